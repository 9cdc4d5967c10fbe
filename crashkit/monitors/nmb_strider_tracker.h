#pragma once

// NMBStriderTracker: the short trail of what the user saw last, attached to
// crash reports as "striderlog.txt": the application's life-cycle events
// (from the environment module) and the pages about to appear, at most 21
// time-stamped lines ("MM-dd HH:mm:ss.SSS <text>"), oldest first. Changes
// run in order on the tracker's queue; messages that arrive while the
// module is off are dropped. The App's views announce no appearance that
// the kit could hook, so pages arrive only through trackPageView().

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/nmb_serial_queue.h"

namespace crashkit {

class NMBStriderTracker : public std::enable_shared_from_this<NMBStriderTracker> {
 public:
  static constexpr size_t kMaxLines = 21;
  static std::shared_ptr<NMBStriderTracker> sharedTracker();

  bool enableModule();
  bool disableModule();
  bool isEnabled() const { return enabled_; }
  bool isAutoTrackingEnabled() const { return autoTracking_; }
  void setAutoTrackingEnable(bool on) { autoTracking_ = on; }

  // Observes the environment's life-cycle events, once per tracker.
  void startTrack();
  void didReceiveAppLifeCycleEvent(int64_t code);
  void trackMessage(const std::string& text);
  void trackAppLifeCycleEvent(const std::string& text) { trackMessage(text); }
  // "[ <page> ] WillAppear" for the shared tracker.
  static void trackPageView(const std::string& page);
  // "<class> <title>", or the class alone without a title.
  static std::string pageName(const std::string& className, const std::string& title);
  static const char* lifecycleText(int64_t code);

  std::string allLogs();
  static std::string trackLog();
  // Blocks until every queued change has run (tests).
  void waitUntilIdle() { queue_.waitUntilEmpty(); }

 private:
  // Gives the crash handler a copy of the trail (crash/nmb_crash_texts.h).
  void publishLocked();
  std::atomic<bool> enabled_{false};
  std::atomic<bool> autoTracking_{true};
  std::once_flag started_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  NMBSerialQueue queue_{"com.zentra.nimbra.StriderTrackerQueue"};
};

}  // namespace crashkit
