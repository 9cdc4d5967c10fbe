#pragma once

// The kit's jobs and their queue.
//
// NMBAbstractLogic: a job that the queue starts (start() runs main() on the
// queue's thread) and that reports its own end with finish(), exactly once,
// possibly later from another thread: until then it keeps the queue's only
// slot. A job cancelled while waiting never runs main(); cancel() on a job
// that has begun changes nothing.
//
// NMBLogicManager: one serial queue ("com.zentra.nimbra.operationQueue")
// holding at most 200 jobs, the running one included; a higher priority
// starts first, equal priorities in the order of addition. The emergency
// path (a crash being handled): every held job is cancelled (the running one
// runs on), the crash job goes in at the top priority, the main thread waits
// two passes of one second for it, and a watchdog aborts the process when
// that wait itself has not returned after abortAfterCrashTimeout seconds.
//
// Time: the pass and the watchdog's tick are members (one second each), so
// that tests need not wait seconds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/nmb_error.h"

namespace crashkit {

class NMBLogicManager;

class NMBAbstractLogic : public std::enable_shared_from_this<NMBAbstractLogic> {
 public:
  virtual ~NMBAbstractLogic() = default;

  bool shouldRetry() const { return shouldRetry_; }
  void setShouldRetry(bool v) { shouldRetry_ = v; }
  bool isExecuting() const { return executing_; }
  bool isFinished() const { return finished_; }
  bool isReady() const { return true; }
  bool isCancelled() const { return cancelled_; }
  uint64_t logicNumber() const { return number_; }
  std::optional<NMBError> error() const;
  void setError(std::optional<NMBError> e);
  int priority() const { return priority_; }
  void setPriority(int p) { priority_ = p; }

  // Runs main() unless cancelled (then the job just ends).
  void start();
  virtual void cancel();
  void finish();

  virtual std::string persistFileKey() const { return {}; }
  virtual int persistType() const { return 0; }
  virtual std::string vekCMDString() const { return {}; }
  // Code 105 with the text ("unknown error" without one).
  static NMBError errorWithDescription(const std::string& text);
  std::string description() const;

 protected:
  // The job's work; sets the executing flag when it begins (setExecuting).
  virtual void main() {}
  void setExecuting(bool v) { executing_ = v; }
  std::recursive_mutex lock_;  // "com.zentra.nimbra.logicOperation.lock"

 private:
  friend class NMBLogicManager;
  std::atomic<bool> shouldRetry_{true};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> number_{0};
  std::atomic<int> priority_{0};
  mutable std::mutex errorMutex_;
  std::optional<NMBError> error_;
  std::function<void()> completion_;
  std::function<void()> onFinished_;  // the queue's observer
};

class NMBLogicManager {
 public:
  static constexpr size_t kMaxLogics = 200;
  static constexpr int kEmergencyPriority = 1 << 30;
  // Runs a task on the main thread and waits for it (the host installs one
  // over its event loop); none: the task runs on the calling thread.
  using MainThreadRunner = std::function<void(const std::function<void()>&)>;

  static NMBLogicManager& sharedManager();
  NMBLogicManager();
  ~NMBLogicManager();

  void addLogic(const std::shared_ptr<NMBAbstractLogic>& logic);
  void executeEmergencyLogic(const std::shared_ptr<NMBAbstractLogic>& logic);
  void abortAfterSendingReportIfNeed();

  uint64_t count() const;
  size_t heldCount() const;
  bool enableAbortAction() const { return enableAbortAction_; }
  void setEnableAbortAction(bool v) { enableAbortAction_ = v; }
  uint64_t abortAfterCrashTimeout() const { return abortAfterCrashTimeout_; }
  void setAbortAfterCrashTimeout(uint64_t seconds) { abortAfterCrashTimeout_ = seconds; }
  void setMainThreadRunner(MainThreadRunner runner);
  void setTimeUnit(std::chrono::milliseconds oneSecond) { second_ = oneSecond; }
  // Blocks until no job is held (tests, exit).
  void waitUntilEmpty();
  // The same for at most `limit`; false when jobs are still held.
  bool waitUntilEmptyFor(std::chrono::milliseconds limit);

 private:
  void run();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<NMBAbstractLogic>> held_;  // waiting and running
  std::shared_ptr<NMBAbstractLogic> running_;
  uint64_t count_ = 0;
  bool stopping_ = false;
  std::atomic<bool> enableAbortAction_{true};
  std::atomic<uint64_t> abortAfterCrashTimeout_{5};
  std::atomic<std::chrono::milliseconds> second_{std::chrono::milliseconds(1000)};
  std::mutex runnerMutex_;
  MainThreadRunner runner_;
  std::thread thread_;
};

}  // namespace crashkit
