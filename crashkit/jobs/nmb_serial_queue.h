#pragma once

// A serial task queue on a thread of its own (the kit's stand-in for a
// serial dispatch or operation queue): tasks run one at a time in the order
// they were posted. waitUntilEmpty() blocks until every task posted before
// and while it waits has run; it must not be called from the queue's own
// thread. The destructor runs what is still queued, then ends the thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace crashkit {

class NMBSerialQueue {
 public:
  explicit NMBSerialQueue(std::string name);
  ~NMBSerialQueue();
  NMBSerialQueue(const NMBSerialQueue&) = delete;
  NMBSerialQueue& operator=(const NMBSerialQueue&) = delete;

  void post(std::function<void()> task);
  void waitUntilEmpty();
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  void run();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace crashkit
