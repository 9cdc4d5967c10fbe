/*
 * Runs posted tasks one by one on a thread started in the constructor. post appends under mutex_
 * and wakes the thread, run takes tasks in order and drops the lock while each one runs, and idle_
 * tells waitUntilEmpty when the deque is empty and no task is running.
 */
#include "jobs/nmb_serial_queue.h"

#include <pthread.h>

namespace crashkit {

NMBSerialQueue::NMBSerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { run(); });
}

NMBSerialQueue::~NMBSerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NMBSerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void NMBSerialQueue::waitUntilEmpty() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && !running_; });
}

void NMBSerialQueue::run() {
  // Thread names hold 15 characters: the end of the queue's name.
  const std::string shortName = name_.size() > 15 ? name_.substr(name_.size() - 15) : name_;
  pthread_setname_np(pthread_self(), shortName.c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) break;  // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    // Unlocked while the task runs, so a task may post more work without deadlocking.
    lock.unlock();
    task();
    lock.lock();
    running_ = false;
    if (tasks_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace crashkit
