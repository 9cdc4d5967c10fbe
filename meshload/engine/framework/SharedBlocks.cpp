#include "framework/SharedBlocks.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "framework/logger.h"

namespace p2p::blocks {

// A block is one mapping of kBlockSize bytes aligned to kBlockSize: this
// head, then the bytes. The alignment finds the block of any byte in it.
struct Block {
  std::atomic<int> refs{0};
};

namespace {

constexpr size_t kHead = 64;

struct Pool {
  std::mutex lock;
  std::vector<Block*> free;
  std::unordered_set<uintptr_t> live;  // every mapped block, free or in use
};

// Never destroyed: slices may be freed by buffers that outlive static
// destruction.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

Block* mapBlock() {
  // Twice the size, then the unaligned ends go back.
  void* m =
      ::mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + kBlockSize - 1) & ~(kBlockSize - 1);
  if (aligned > start) ::munmap(m, aligned - start);
  const uintptr_t end = start + 2 * kBlockSize;
  if (end > aligned + kBlockSize)
    ::munmap(reinterpret_cast<void*>(aligned + kBlockSize), end - (aligned + kBlockSize));
#ifdef MADV_POPULATE_WRITE
  // All pages at once: a socket read into fresh pages would otherwise take
  // a page fault per 4 KiB (a fifth of the engine thread's time when the
  // disk thread holds the pooled blocks). Without it the pages still come,
  // one fault each.
  static std::atomic<bool> warned{false};
  if (::madvise(reinterpret_cast<void*>(aligned), kBlockSize, MADV_POPULATE_WRITE) != 0 &&
      !warned.exchange(true)) {
    logger::warn("[BUF]read blocks are not prefaulted: madvise: %s", std::strerror(errno));
  }
#endif
  return new (reinterpret_cast<void*>(aligned)) Block;
}

void cleanup(const void*, size_t, void* extra) {
  release(static_cast<Block*>(extra));
}

// The block holding p, or null when p is not in a pool block.
Block* blockOf(const void* p) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(p) & ~(kBlockSize - 1);
  Pool& pl = pool();
  std::lock_guard<std::mutex> g(pl.lock);
  return pl.live.count(base) ? reinterpret_cast<Block*>(base) : nullptr;
}

}  // namespace

Block* acquire() {
  Pool& pl = pool();
  {
    std::lock_guard<std::mutex> g(pl.lock);
    if (!pl.free.empty()) {
      Block* b = pl.free.back();
      pl.free.pop_back();
      b->refs.store(1, std::memory_order_relaxed);
      return b;
    }
  }
  Block* b = mapBlock();
  if (!b) {
    logger::error("[BUF]no memory for a read block of %zu bytes", kBlockSize);
    return nullptr;
  }
  b->refs.store(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(pl.lock);
  pl.live.insert(reinterpret_cast<uintptr_t>(b));
  return b;
}

void release(Block* b) {
  if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Pool& pl = pool();
  {
    std::lock_guard<std::mutex> g(pl.lock);
    if (pl.free.size() < kKeepFree) {
      pl.free.push_back(b);
      return;
    }
    pl.live.erase(reinterpret_cast<uintptr_t>(b));
  }
  b->~Block();
  ::munmap(b, kBlockSize);
}

unsigned char* data(Block* b) {
  return reinterpret_cast<unsigned char*>(b) + kHead;
}

size_t capacity() {
  return kBlockSize - kHead;
}

int addSlice(evbuffer* dst, Block* b, const unsigned char* p, size_t n) {
  if (!dst || !b || n == 0) return -1;
  b->refs.fetch_add(1, std::memory_order_relaxed);
  if (evbuffer_add_reference(dst, p, n, &cleanup, b) != 0) {
    release(b);
    return -1;
  }
  return 0;
}

int shareInto(evbuffer* dst, evbuffer* src) {
  if (!dst || !src) return -1;
  const int n = evbuffer_peek(src, -1, nullptr, nullptr, 0);
  if (n <= 0) return 0;
  std::vector<evbuffer_iovec> vec(static_cast<size_t>(n));
  const int got = evbuffer_peek(src, -1, nullptr, vec.data(), n);
  for (int i = 0; i < got; ++i) {
    const auto* p = static_cast<const unsigned char*>(vec[i].iov_base);
    const size_t len = vec[i].iov_len;
    if (len == 0) continue;
    // src holds a count on the block while we look: it cannot go away.
    if (Block* b = blockOf(p)) {
      if (addSlice(dst, b, p, len) != 0) return -1;
    } else if (evbuffer_add(dst, p, len) != 0) {
      return -1;
    }
  }
  return 0;
}

size_t freeCount() {
  Pool& pl = pool();
  std::lock_guard<std::mutex> g(pl.lock);
  return pl.free.size();
}

size_t liveCount() {
  Pool& pl = pool();
  std::lock_guard<std::mutex> g(pl.lock);
  return pl.live.size() - pl.free.size();
}

}  // namespace p2p::blocks
