#pragma once

// The slot through which the crash handler asks one other thread at a time
// to write its own stack into the record. The asking thread waits a while
// for the answer; a thread that answers late must neither write after the
// asker has given up on it (its lines would land under another thread's
// heading) nor be taken for the answer of the thread asked next. So the
// thread's id and the state are one word, changed only by compare and
// swap: a thread claims the slot only while it is the one asked, and the
// asker takes the question back only while it has not been claimed.
// Lock-free and async-signal-safe.

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace crashkit {

class CaptureSlot {
 public:
  enum State : uint64_t { kIdle = 0, kAsked = 1, kWriting = 2, kWritten = 3 };

  // The asker: tid is asked next.
  void ask(pid_t tid) { word_.store(make(tid, kAsked)); }
  // The asked thread, in its signal handler: true when it may write now.
  bool claim(pid_t self) {
    uint64_t asked = make(self, kAsked);
    return word_.compare_exchange_strong(asked, make(self, kWriting));
  }
  // The asked thread: its stack is written.
  void done(pid_t self) { word_.store(make(self, kWritten)); }
  // The asker: whether tid has written its stack.
  bool written(pid_t tid) const { return word_.load() == make(tid, kWritten); }
  // The asker: whether tid is writing now (it claimed the slot in time).
  bool writing(pid_t tid) const { return word_.load() == make(tid, kWriting); }
  // The asker gives up on tid: true when tid had not claimed the slot, which
  // it then can no longer do; false when it is writing or has written.
  bool takeBack(pid_t tid) {
    uint64_t asked = make(tid, kAsked);
    return word_.compare_exchange_strong(asked, kIdle);
  }
  // The asker, between two threads.
  void reset() { word_.store(kIdle); }

  static_assert(std::atomic<uint64_t>::is_always_lock_free);

 private:
  static constexpr uint64_t make(pid_t tid, State s) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(tid)) << 2) | s;
  }
  std::atomic<uint64_t> word_{kIdle};
};

}  // namespace crashkit
