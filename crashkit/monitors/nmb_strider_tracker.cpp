/*
 * Keeps a bounded trail of timestamped lines for page views and lifecycle events. Lines are added
 * on the tracker's queue, and the crash handler gets a fresh copy after every change. Enabling
 * registers the lifecycle listener once per tracker. Disabling stops new lines and publishes an
 * empty copy, but keeps the stored lines.
 */
#include "monitors/nmb_strider_tracker.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "crash/nmb_crash_texts.h"
#include "env/nmb_environment_info.h"

namespace crashkit {

std::shared_ptr<NMBStriderTracker> NMBStriderTracker::sharedTracker() {
  // Never destroyed: the kit's threads may use it while the process exits.
  static auto* shared =
      new std::shared_ptr<NMBStriderTracker>(std::make_shared<NMBStriderTracker>());
  return *shared;
}

bool NMBStriderTracker::enableModule() {
  if (enabled_) return true;
  autoTracking_ = true;
  enabled_ = true;
  startTrack();
  std::lock_guard lock(mutex_);
  publishLocked();
  return true;
}

bool NMBStriderTracker::disableModule() {
  if (!enabled_) return true;
  autoTracking_ = false;
  enabled_ = false;
  std::lock_guard lock(mutex_);
  publishLocked();
  return true;
}

void NMBStriderTracker::publishLocked() {
  // The crash record's copy: the trail as trackLog() gives it.
  std::string out;
  if (enabled_)
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (i) out += "\n";
      out += messages_[i];
    }
  NMBCrashTexts::publish(NMBCrashTexts::kStriderLog, out);
}

void NMBStriderTracker::startTrack() {
  // call_once registers the listener at most once per tracker, however often the module is enabled
  // again.
  std::call_once(started_, [this] {
    std::weak_ptr<NMBStriderTracker> weak = weak_from_this();
    listener_ = NMBEnvironmentInfo::sharedInfo()->addLifecycleListener([weak](int64_t code) {
      if (auto self = weak.lock()) self->didReceiveAppLifeCycleEvent(code);
    });
  });
}

const char* NMBStriderTracker::lifecycleText(int64_t code) {
  switch (code) {
    case 1:
      return "UIApplication DidEnterBackground";
    case 2:
      return "UIApplication WillEnterForeground";
    case 3:
      return "UIApplication DidFinishLaunching";
    case 4:
      return "UIApplication DidBecomeActive";
    case 5:
      return "UIApplication WillResignActive";
    case 6:
      return "UIApplication WillTerminate";
    default:
      return "";
  }
}

void NMBStriderTracker::didReceiveAppLifeCycleEvent(int64_t code) {
  trackAppLifeCycleEvent(lifecycleText(code));
}

void NMBStriderTracker::trackMessage(const std::string& text) {
  std::weak_ptr<NMBStriderTracker> weak = weak_from_this();
  queue_.post([weak, text] {
    auto self = weak.lock();
    // Lines queued before a disable are dropped when they run.
    if (!self || !self->enabled_) return;
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    const time_t now = tv.tv_sec;
    struct tm t {};
    localtime_r(&now, &t);
    char stamp[48];
    // Local time with milliseconds taken from the microseconds, for example "03-07 14:05:09.042 "
    // for month 3, day 7.
    std::snprintf(stamp, sizeof stamp, "%.2d-%.2d %.2d:%.2d:%.2d.%.3ld ", t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, long(tv.tv_usec / 1000));
    std::lock_guard lock(self->mutex_);
    // At kMaxLines the oldest line is dropped before the append, so the trail never grows past
    // kMaxLines.
    if (self->messages_.size() >= kMaxLines) self->messages_.erase(self->messages_.begin());
    self->messages_.push_back(stamp + text);
    self->publishLocked();
  });
}

void NMBStriderTracker::trackPageView(const std::string& page) {
  auto tracker = sharedTracker();
  // Page views are checked against the shared tracker's flag, which enable and disable set
  // together with enabled_.
  if (!tracker->autoTracking_) return;
  tracker->trackMessage("[ " + page + " ] WillAppear");
}

std::string NMBStriderTracker::pageName(const std::string& className, const std::string& title) {
  // Example: class "ListView" with title "Inbox" gives "ListView Inbox"; an empty title gives
  // "ListView".
  return title.empty() ? className : className + " " + title;
}

std::string NMBStriderTracker::allLogs() {
  // Waits for queued lines, so the text includes every message tracked before this call.
  queue_.waitUntilEmpty();
  std::lock_guard lock(mutex_);
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += "\n";
    out += messages_[i];
  }
  return out;
}

std::string NMBStriderTracker::trackLog() {
  auto tracker = sharedTracker();
  // A disabled tracker gives empty text, even though its stored lines are kept.
  return tracker->enabled_ ? tracker->allLogs() : std::string();
}

}  // namespace crashkit
