#pragma once

// The stall monitor of the main thread (module NMBMainRunloopMonitorManager,
// off unless the start option blockMonitorEnable and the strategy's "B1"
// allow it). The main thread's event dispatcher reports its activity
// (about to block: before waiting; awake, and every event the application
// delivers: after waiting); a watcher thread
// "MainRunloopMonitor" waits at most 97 ms for the next change and adds 97
// ms to the current activity's duration at every time-out. When the main
// thread has stayed past the threshold in an activity other than waiting,
// the watcher writes a stall record with every thread's stack (crash
// handler, kind "stall"); the crash module sends it with the next start's
// crash records, as type "103". One record per stall: the next one needs an
// activity change first.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class QObject;

namespace crashkit {

class NMBMainRunloopMonitorManager {
 public:
  static constexpr int kBeforeSources = 4;
  static constexpr int kBeforeWaiting = 32;
  static constexpr int kAfterWaiting = 64;
  static constexpr double kStepMs = 97.0;

  // A stall: in before-sources or after-waiting for at least the threshold.
  static bool check(int activity, double durationMs, double thresholdMs);
  // The start option in seconds → the threshold in ms (kept at 400 ms
  // unless 199 < ms < 10000).
  static double thresholdFor(double monitorTimeoutSeconds);

  static NMBMainRunloopMonitorManager& sharedManager();
  // Hooks the main thread's event dispatcher (call on the main thread, with
  // a Qt application) and starts the watcher.
  bool enableModule();
  bool disableModule();
  void activityChanged(int activity);
  double threshold() const { return threshold_; }
  void setThreshold(double ms) { threshold_ = ms; }
  size_t stallsRecorded() const { return stalls_; }

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
  bool stopping_ = false;
  std::atomic<int> activity_{kAfterWaiting};
  std::atomic<double> threshold_{400.0};
  std::atomic<size_t> stalls_{0};
  // Enabling and disabling come from the strategy's subscribers and the
  // manager's own calls, on different threads: one at a time.
  std::mutex toggle_;
  std::thread watcher_;
  QObject* hook_ = nullptr;
};

}  // namespace crashkit
