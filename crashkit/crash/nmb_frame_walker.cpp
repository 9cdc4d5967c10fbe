/*
 * Walks frame-pointer chains through a caller-supplied reader. nmbFrameCount measures the chain
 * and nmbWalkFrames copies return addresses after skipping inner records, while nmbThreadBacktrace
 * uses the count to choose the skip.
 */
#include "crash/nmb_frame_walker.h"

#include <sys/uio.h>
#include <unistd.h>

namespace crashkit {

namespace {

struct Record {
  uint64_t callerFp;
  uint64_t returnAddress;
};

bool readRecord(uint64_t at, Record* r, NMBReadMemory read, void* user) {
  return at != 0 && read(at, r, sizeof *r, user);
}

}  // namespace

bool nmbReadOwnMemory(uint64_t address, void* out, size_t size, void*) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // Succeeds only when all size bytes were copied; a partial read counts as failure.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

size_t nmbFrameCount(const NMBFrameContext& c, NMBReadMemory read, void* user) {
  if (c.pc == 0) return 0;
  Record r{};
  if (!readRecord(c.fp, &r, read, user)) return 1;
  size_t n = 1;
  while (n < kNmbMaxFrameChain) {
    const uint64_t link = r.callerFp;
    if (link == 0 || !readRecord(link, &r, read, user)) break;
    ++n;
  }
  return n;
}

size_t nmbWalkFrames(const NMBFrameContext& c, uint64_t* out, size_t skip, size_t max,
                     NMBReadMemory read, void* user) {
  if (max == 0) return 0;
  size_t n = 0;
  if (skip == 0) {
    out[0] = c.pc;
    n = 1;
    if (max == 1) return 1;
  }
  if (c.hasLinkRegister && skip <= 1 && c.lr != 0) {
    out[n++] = c.lr;
    if (n == max) return max;
  }
  Record r{};
  if (!readRecord(c.fp, &r, read, user)) return 0;
  if (skip >= 2) {
    // The record at fp is already the first one, so skip minus one further caller links are
    // followed.
    for (size_t i = 0; i + 1 < skip; ++i)
      if (!readRecord(r.callerFp, &r, read, user)) return 0;
  }
  if (n >= max) return n;
  for (size_t i = n;;) {
    out[i] = r.returnAddress;
    // A zero return address or caller link is written at out[i] but not counted, so the outermost
    // record adds nothing.
    if (r.returnAddress == 0 || r.callerFp == 0) return i;
    if (!readRecord(r.callerFp, &r, read, user)) return i;
    if (++i == max) return max;
  }
}

size_t nmbThreadBacktrace(const NMBFrameContext& c, uint64_t* out, size_t count, NMBReadMemory read,
                          void* user) {
  const size_t total = nmbFrameCount(c, read, user);
  // With 1000 records and count 100, skip is 900 and the outermost 100 are kept; 500 records give
  // skip 0.
  const size_t skip = total >= kNmbDeepChain && total > count ? total - count : 0;
  return nmbWalkFrames(c, out, skip, count, read, user);
}

}  // namespace crashkit
