#pragma once

// Network bytes that several buffers, on several threads, hold without
// copying.
//
// A connection reads its socket into blocks of kBlockSize bytes and hands
// each read to its input buffer as a slice: an evbuffer reference to the
// bytes just read, holding one count on the block. The bytes of a slice
// never change once read (later reads fill the block behind them), so a
// second buffer may reference the same bytes: shareInto gives the cache's
// disk write the bytes that go to the player as well, with one more count,
// and no copy. The block is back in the pool when its last slice is freed,
// on whichever thread that happens; the counts are atomic and the pool
// has its own lock.
//
// The pool keeps up to kKeepFree free blocks: their pages stay mapped and
// warm, where freshly allocated memory would cost a page fault per 4 KiB
// on every read.

#include <event2/buffer.h>

#include <cstddef>

namespace p2p::blocks {

constexpr size_t kBlockSize = 256 * 1024;
constexpr size_t kKeepFree = 32;

struct Block;

// A block with one count (the caller's), or null when memory ran out.
Block* acquire();
// Gives up one count; the last one puts the block back into the pool.
void release(Block* b);
// The writable bytes of a block: [data(b), data(b) + capacity()).
unsigned char* data(Block* b);
size_t capacity();

// Appends bytes [p, p + n) of block b to dst as a slice (one more count on
// b); 0, or -1 when libevent refused (b's count is then as before).
int addSlice(evbuffer* dst, Block* b, const unsigned char* p, size_t n);

// Appends src's bytes to dst, src unchanged: slices of pool blocks by
// reference, any other bytes copied. 0, or -1 (dst may hold a part).
int shareInto(evbuffer* dst, evbuffer* src);

// Free blocks held by the pool and blocks in use, for tests.
size_t freeCount();
size_t liveCount();

}  // namespace p2p::blocks
