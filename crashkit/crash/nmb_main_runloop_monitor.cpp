/*
 * Watches the main thread for stalls. Dispatcher signals and an application-wide event filter call
 * activityChanged on the main thread, which records the activity and wakes the watcher thread. The
 * watcher's run loop waits in 97 ms steps and resets its measured duration on every change. When
 * check says the current activity has lasted past the threshold, it writes one stall record.
 * enableModule must run with a Qt application whose main thread has a dispatcher; disableModule
 * stops and joins the watcher before unhooking.
 */
#include "crash/nmb_main_runloop_monitor.h"

#include <pthread.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <chrono>

#include "crash/nmb_crash_handler.h"
#include "entry/nmb_sdk_manager.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

// Every event the main thread delivers starts a new activity: a handler
// that blocks is measured from its event's start.
class EventHook : public QObject {
 public:
  explicit EventHook(NMBMainRunloopMonitorManager* m) : m_(m) {}
  bool eventFilter(QObject*, QEvent*) override {
    m_->activityChanged(NMBMainRunloopMonitorManager::kAfterWaiting);
    return false;
  }

 private:
  NMBMainRunloopMonitorManager* m_;
};

}  // namespace

bool NMBMainRunloopMonitorManager::check(int activity, double durationMs, double thresholdMs) {
  // Before-waiting never counts, since idle blocking is not a stall; with a 400 ms threshold the
  // time-outs reach 97, 194, 291, 388 and 485 ms, so the fifth one reports.
  return (activity == kBeforeSources || activity == kAfterWaiting) && durationMs >= thresholdMs;
}

double NMBMainRunloopMonitorManager::thresholdFor(double monitorTimeoutSeconds) {
  const double ms = monitorTimeoutSeconds * 1000.0;
  // 0.15 s gives 150 ms, outside the range, so 400 ms; 2 s gives 2000 ms.
  return ms > 199.0 && ms < 10000.0 ? ms : 400.0;
}

NMBMainRunloopMonitorManager& NMBMainRunloopMonitorManager::sharedManager() {
  static auto* shared = new NMBMainRunloopMonitorManager;  // used until the process ends
  return *shared;
}

void NMBMainRunloopMonitorManager::activityChanged(int activity) {
  // changed_ is set under the mutex so the watcher's wait predicate cannot miss it between
  // checking and sleeping; the activity itself is atomic.
  activity_ = activity;
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  wake_.notify_one();
}

bool NMBMainRunloopMonitorManager::enableModule() {
  std::lock_guard toggle(toggle_);
  // Already running counts as success, so repeated enables install no second hook.
  if (watcher_.joinable()) return true;
  QCoreApplication* app = QCoreApplication::instance();
  QAbstractEventDispatcher* dispatcher =
      app ? QAbstractEventDispatcher::instance(app->thread()) : nullptr;
  if (!dispatcher) {
    nmbLogError("stall monitor: no main event dispatcher");
    return false;
  }
  threshold_ = thresholdFor(NMBSDKManager::sharedManager()->config().monitorTimeout);
  hook_ = new EventHook(this);
  // The hook lives on the main thread so that its later deleteLater is carried out by that
  // thread's event loop.
  hook_->moveToThread(app->thread());
  app->installEventFilter(hook_);
  QObject::connect(
      dispatcher, &QAbstractEventDispatcher::aboutToBlock, hook_,
      [this] { activityChanged(kBeforeWaiting); }, Qt::DirectConnection);
  QObject::connect(
      dispatcher, &QAbstractEventDispatcher::awake, hook_,
      [this] { activityChanged(kAfterWaiting); }, Qt::DirectConnection);
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  watcher_ = std::thread([this] { run(); });
  return true;
}

bool NMBMainRunloopMonitorManager::disableModule() {
  std::lock_guard toggle(toggle_);
  if (!watcher_.joinable()) return true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The watcher is joined before the hook is removed; after this the watcher makes no further
  // calls.
  watcher_.join();
  if (hook_) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(hook_);
    hook_->deleteLater();
    hook_ = nullptr;
  }
  return true;
}

void NMBMainRunloopMonitorManager::run() {
  pthread_setname_np(pthread_self(), "nimbra.runloop");  // 15 characters at most
  NMBCrashHandler::prepareThread();
  double duration = 0;
  bool reported = false;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const bool woke = wake_.wait_for(lock, std::chrono::milliseconds(int(kStepMs)),
                                     [this] { return changed_ || stopping_; });
    if (stopping_) break;
    if (woke) {
      changed_ = false;
      duration = 0;
      reported = false;
      continue;
    }
    duration += kStepMs;
    if (!check(activity_, duration, threshold_)) continue;
    if (reported) continue;
    reported = true;
    // The mutex is released while logging and writing the record, so the main thread's
    // activityChanged is not blocked behind the stall capture.
    lock.unlock();
    nmbLogInfo("check runloop time out " + std::to_string(threshold_.load()) + " vs " +
               std::to_string(duration));
    if (NMBCrashHandler::writeStallRecord())
      ++stalls_;
    else
      nmbLogError("stall monitor: no stall record (crash handlers not installed or busy)");
    lock.lock();
  }
}

}  // namespace crashkit
