/*
 * Runs the kit's jobs one at a time on a dedicated thread. addLogic puts each job into held_ with
 * a completion logger and an observer that wakes the queue thread. run() picks the
 * highest-priority held job and calls start() outside the mutex. A job's later finish(), possibly
 * from another thread, lets run() drop it and pick the next. held_ and running_ are shared under
 * mutex_, and idle_ wakes waitUntilEmpty callers once held_ empties.
 */
#include "jobs/nmb_logic.h"

#include <pthread.h>

#include <cstdlib>

#include "log/nmb_platform_log.h"

namespace crashkit {

// ---- jobs ----

std::optional<NMBError> NMBAbstractLogic::error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

void NMBAbstractLogic::setError(std::optional<NMBError> e) {
  std::lock_guard lock(errorMutex_);
  error_ = std::move(e);
}

NMBError NMBAbstractLogic::errorWithDescription(const std::string& text) {
  return NMBError{"com.zentra.nimbra.error", 105, text.empty() ? "unknown error" : text};
}

std::string NMBAbstractLogic::description() const {
  return "<logic #" + std::to_string(number_) + (cancelled_ ? " cancelled" : "") +
         (executing_ ? " executing" : "") + (finished_ ? " finished" : "") + ">";
}

void NMBAbstractLogic::start() {
  nmbLogDebug("start logic: " + description());
  if (cancelled_) {
    // A job cancelled while it waited leaves the queue unrun.
    finish();
    return;
  }
  main();
}

void NMBAbstractLogic::cancel() {
  nmbLogDebug("cancel logic: " + description());
  // main() sets the executing flag, so from then on cancel() on the base class is ignored.
  if (executing_ || cancelled_) return;
  cancelled_ = true;
}

void NMBAbstractLogic::finish() {
  nmbLogDebug("finish logic: " + description());
  std::function<void()> observer;
  {
    std::lock_guard lock(lock_);
    if (finished_) return;  // finish runs once
    finished_ = true;
    executing_ = false;
    // completion_ runs under lock_ and is guarded by finished_, so it runs at most once.
    if (completion_) completion_();
    observer = onFinished_;
  }
  // The observer runs after lock_ is released because it takes mutex_, while the destructor takes
  // mutex_ first and then lock_; calling it under lock_ would invert that order.
  if (observer) observer();
}

// ---- queue ----

NMBLogicManager& NMBLogicManager::sharedManager() {
  // Never deleted, so the destructor's join does not run at exit.
  static NMBLogicManager* shared = new NMBLogicManager();  // lives until exit
  return *shared;
}

NMBLogicManager::NMBLogicManager() {
  thread_ = std::thread([this] { run(); });
}

NMBLogicManager::~NMBLogicManager() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Jobs that end later must not reach this manager.
    for (const auto& job : held_) {
      std::lock_guard jobLock(job->lock_);
      job->onFinished_ = nullptr;
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t NMBLogicManager::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

size_t NMBLogicManager::heldCount() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void NMBLogicManager::setMainThreadRunner(MainThreadRunner runner) {
  std::lock_guard lock(runnerMutex_);
  runner_ = std::move(runner);
}

void NMBLogicManager::addLogic(const std::shared_ptr<NMBAbstractLogic>& logic) {
  if (!logic) {
    nmbLogDebug("Logic Manager | try to add invalid logic");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // held_ includes the running job, so the limit counts it; a job beyond the limit is dropped
    // with only a log line.
    if (held_.size() >= kMaxLogics) {
      nmbLogError("Max operation count reached !");
      return;
    }
    logic->number_ = count_;
    std::weak_ptr<NMBAbstractLogic> weak = logic;
    // The job owns completion_, so capturing it weakly avoids a reference cycle.
    logic->completion_ = [weak] {
      auto job = weak.lock();
      if (!job) return;
      nmbLogDebug("Logic complete: " + job->description());
      if (auto e = job->error())
        nmbLogDebug("excute logic error " + e->description + " " +
                    (job->isCancelled() ? "1" : "0") + " " + (job->isFinished() ? "1" : "0") +
                    " #" + std::to_string(job->logicNumber()));
    };
    logic->onFinished_ = [this] {
      // Notifying under mutex_ means run() cannot sit between its predicate check and its wait, so
      // the wake is not lost.
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    };
    nmbLogDebug("add operation before: " + logic->description() + "!");
    held_.push_back(logic);
    nmbLogDebug("add operation after: " + logic->description() + "!");
    ++count_;
  }
  wake_.notify_all();
}

void NMBLogicManager::run() {
  pthread_setname_np(pthread_self(), "nimbra.logics");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] {
      return stopping_ || (running_ && running_->isFinished()) || (!running_ && !held_.empty());
    });
    if (running_ && running_->isFinished()) {
      std::erase(held_, running_);
      running_.reset();
      if (held_.empty()) idle_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (running_ || held_.empty()) continue;
    // The highest priority first; equal priorities in order of addition.
    auto next = held_.begin();
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if ((*it)->priority() > (*next)->priority()) next = it;
    running_ = *next;
    std::shared_ptr<NMBAbstractLogic> job = running_;
    // Unlocked while start() runs, because a main() that calls finish() on this thread reaches the
    // observer, which locks mutex_.
    lock.unlock();
    job->start();
    lock.lock();
  }
}

void NMBLogicManager::waitUntilEmpty() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return held_.empty(); });
}

bool NMBLogicManager::waitUntilEmptyFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return held_.empty(); });
}

void NMBLogicManager::abortAfterSendingReportIfNeed() {
  // Ticks are time units: the defaults give 5 × 1000 ms.
  const uint64_t ticks = abortAfterCrashTimeout_;
  if (ticks == 0) return;
  const auto second = second_.load();
  std::thread([this, ticks, second] {
    for (uint64_t i = 0; i < ticks; ++i) std::this_thread::sleep_for(second);
    // The flag is read only after the last tick; executeEmergencyLogic clears it when its wait
    // returns in time.
    if (enableAbortAction_) std::abort();
  }).detach();
}

void NMBLogicManager::executeEmergencyLogic(const std::shared_ptr<NMBAbstractLogic>& logic) {
  nmbLogDebug("Execute Emergency Logic " + (logic ? logic->description() : std::string("nil")));
  {
    std::vector<std::shared_ptr<NMBAbstractLogic>> held;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and cancelled outside it, since cancel() is virtual.
      held = held_;
    }
    for (const auto& job : held) job->cancel();
  }
  // A null logic is only logged by addLogic, and wait then sees no job.
  if (logic) logic->setPriority(kEmergencyPriority);
  addLogic(logic);
  enableAbortAction_ = true;
  abortAfterSendingReportIfNeed();
  std::weak_ptr<NMBAbstractLogic> weak = logic;
  const auto second = second_.load();
  auto wait = [weak, second] {
    auto job = weak.lock();
    nmbLogDebug("Logic: " + (job ? job->description() : std::string("nil")));
    // Each pass sleeps one unit unless the job is done, so the wait lasts at most two units.
    for (int pass = 0; pass < 2; ++pass) {
      job = weak.lock();
      if (job && !job->isExecuting() && job->isFinished()) continue;
      nmbLogDebug("block mainthread 1s for instant crash reporting");
      std::this_thread::sleep_for(second);
    }
    job = weak.lock();
    if (job && (job->isExecuting() || !job->isFinished())) {
      nmbLogInfo("Instant Report Timeout! Abort!");
      job->cancel();
    }
  };
  MainThreadRunner runner;
  {
    std::lock_guard lock(runnerMutex_);
    runner = runner_;
  }
  // The runner blocks until wait has finished on the main thread.
  if (runner)
    runner(wait);
  else
    wait();
  // Once cleared, a watchdog still ticking does not abort.
  enableAbortAction_ = false;
}

}  // namespace crashkit
