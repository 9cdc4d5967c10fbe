#pragma once

// The kit's own definition of the C++ runtime's throw entry (the Itanium
// ABI's __cxa_throw): every C++ throw of the program passes through it on
// its way to the runtime's, reached through the dynamic linker's next
// definition. While recording is on (the kit's terminate handler is in
// place), it keeps the throwing thread's return addresses (at most
// kMaxFrames, the hook's own first), so that an exception that ends the
// program is reported with the stack of its throw, even when a rethrow or
// a catch on the way has unwound it by the time terminate runs. No lock;
// the record is the thread's own (static thread-local storage, nothing
// allocated).

#include <cstdint>

namespace crashkit {

struct NMBThrowRecord {
  static constexpr int kMaxFrames = 128;
  const void* exception = nullptr;  // the thrown object
  uintptr_t frames[kMaxFrames] = {};
  int count = 0;
};

// Recording on or off (off: throws are only passed on).
void nmbSetThrowRecording(bool on);
// The calling thread's last recorded throw, when it threw exception.
const NMBThrowRecord* nmbThrowRecordFor(const void* exception);

}  // namespace crashkit
