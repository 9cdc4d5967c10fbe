#pragma once

// Who finishes the crash record file: the capture (it wrote the record to
// its end) or the watchdog (the capture took too long, and the watchdog
// cuts it). Exactly one side ends the file, renames it and starts the
// courier; the other leaves it alone. One word holds the state, changed
// only by compare and swap:
//   kNone       no file yet (or opening it failed)
//   fd >= 0     the capture is writing through fd
//   kFinishing  the capture took the file back to finish it (fsync, rename)
//   kCut        the watchdog took it (or there was none to take)
// Lock-free and async-signal-safe.

#include <atomic>

namespace crashkit {

class RecordOwner {
 public:
  enum : int { kNone = -1, kFinishing = -2, kCut = -3 };

  // The capture opened its file: false when the watchdog has cut already
  // (the caller closes fd and writes nothing).
  bool open(int fd) {
    int none = kNone;
    return word_.compare_exchange_strong(none, fd);
  }
  // The descriptor the capture's threads write through, or a negative
  // state (nothing to write to).
  int fd() const { return word_.load(); }
  // The capture has written its end line: true when it finishes the file;
  // false when the watchdog took it meanwhile.
  bool finish(int fd) { return word_.compare_exchange_strong(fd, kFinishing); }
  // The watchdog's time is up: what it found. fd >= 0: the watchdog owns
  // the file now and cuts it; kFinishing: the capture is finishing it;
  // kNone: there is no file.
  int cut() {
    int seen = word_.load();
    while (seen != kFinishing && seen != kCut && !word_.compare_exchange_weak(seen, kCut)) {
    }
    return seen;
  }
  // Between two records of one process (stall records).
  void reset() { word_.store(kNone); }

  static_assert(std::atomic<int>::is_always_lock_free);

 private:
  std::atomic<int> word_{kNone};
};

}  // namespace crashkit
