#pragma once

// The frame-pointer walk of a stack: each frame record is two words at the
// frame pointer's address, the caller's frame pointer and then the return
// address into the caller. Every record is read through a reader that
// answers false for memory that cannot be read (the kernel's copying read
// on the own process), so a corrupt chain ends the walk instead of
// faulting. Signal-safe: no allocation, no locks.
//
// The crash handler uses it for the crashed thread when libunwind cannot
// unwind from the signal's context (a jump to a bad address, code without
// unwind tables); it finds frames only in code built with frame pointers.

#include <cstddef>
#include <cstdint>

namespace crashkit {

struct NMBFrameContext {
  uint64_t pc = 0;
  uint64_t fp = 0;
  uint64_t lr = 0;               // arm64's link register
  bool hasLinkRegister = false;  // arm64: lr is the first return address
};

using NMBReadMemory = bool (*)(uint64_t address, void* out, size_t size, void* user);

constexpr size_t kNmbMaxFrameChain = 1000;
constexpr size_t kNmbDeepChain = 800;

// The reader over the own process (process_vm_readv).
bool nmbReadOwnMemory(uint64_t address, void* out, size_t size, void* user);

// 0 without a pc; 1 with a zero frame pointer or an unreadable first
// record; otherwise 1 plus the caller links followed (non-zero, readable),
// at most kNmbMaxFrameChain.
size_t nmbFrameCount(const NMBFrameContext& c, NMBReadMemory read, void* user);

// Up to max return addresses into out: pc (unless skipped), lr (arm64,
// unless skip > 1), then the records' return addresses from the skip-th
// one; the outermost record (caller link 0) adds none. 0 when the first
// record cannot be read.
size_t nmbWalkFrames(const NMBFrameContext& c, uint64_t* out, size_t skip, size_t max,
                     NMBReadMemory read, void* user);

// The walk of a thread: an ordinary stack keeps the frames from the crash
// point outward; a chain of kNmbDeepChain records or more keeps its
// outermost count records (a runaway recursion shows where it began).
size_t nmbThreadBacktrace(const NMBFrameContext& c, uint64_t* out, size_t count, NMBReadMemory read,
                          void* user);

}  // namespace crashkit
