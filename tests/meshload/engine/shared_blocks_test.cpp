// Shared read blocks: slices that two buffers hold without a copy, the
// block's way back into the pool, and releases from another thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/Buffer.h"
#include "framework/SharedBlocks.h"

namespace {

namespace blocks = p2p::blocks;
using p2p::Buffer;

// A block whose first bytes are text, sliced into buf; the caller's count
// is given up, so buf's slice is the only holder.
blocks::Block* sliceInto(Buffer& buf, const std::string& text) {
  blocks::Block* b = blocks::acquire();
  if (!b) return nullptr;
  std::memcpy(blocks::data(b), text.data(), text.size());
  EXPECT_EQ(blocks::addSlice(buf.raw(), b, blocks::data(b), text.size()), 0);
  blocks::release(b);
  return b;
}

const unsigned char* firstByte(const Buffer& buf) {
  evbuffer_iovec v;
  return buf.peek(-1, &v, 1) >= 1 ? static_cast<const unsigned char*>(v.iov_base) : nullptr;
}

TEST(SharedBlocks, ASharedSliceIsTheSameBytesAndKeepsTheBlockUntilBothGo) {
  const size_t inUse = blocks::liveCount();
  auto first = std::make_unique<Buffer>();
  blocks::Block* b = sliceInto(*first, "abcdef");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(blocks::liveCount(), inUse + 1);

  Buffer second;
  ASSERT_EQ(blocks::shareInto(second.raw(), first->raw()), 0);
  EXPECT_EQ(second.toString(), "abcdef");
  EXPECT_EQ(first->toString(), "abcdef");           // the source is left as it was
  EXPECT_EQ(firstByte(second), firstByte(*first));  // referenced, not copied

  first.reset();
  EXPECT_EQ(blocks::liveCount(), inUse + 1);  // the second buffer still holds it
  EXPECT_EQ(second.toString(), "abcdef");
  second.drain(second.length());
  EXPECT_EQ(blocks::liveCount(), inUse);
}

TEST(SharedBlocks, OtherBytesAreCopiedAndTheOrderIsKept) {
  Buffer src;
  src.add("head-");
  sliceInto(src, "middle");
  src.add("-tail");
  Buffer dst;
  dst.add(">");
  ASSERT_EQ(blocks::shareInto(dst.raw(), src.raw()), 0);
  EXPECT_EQ(dst.toString(), ">head-middle-tail");
  EXPECT_EQ(src.toString(), "head-middle-tail");
  // The plain bytes are dst's own: src may drop them.
  src.drain(src.length());
  EXPECT_EQ(dst.toString(), ">head-middle-tail");
}

TEST(SharedBlocks, APartOfASliceMovedOnStaysValid) {
  Buffer src;
  sliceInto(src, "0123456789");
  Buffer shared;
  ASSERT_EQ(blocks::shareInto(shared.raw(), src.raw()), 0);
  Buffer front;
  ASSERT_EQ(src.removeBuffer(front, 4), 4);
  EXPECT_EQ(front.toString(), "0123");
  EXPECT_EQ(src.toString(), "456789");
  src.drain(src.length());
  front.drain(front.length());
  EXPECT_EQ(shared.toString(), "0123456789");
}

TEST(SharedBlocks, TheLastHolderMayLetGoOnAnotherThread) {
  const size_t inUse = blocks::liveCount();
  for (int round = 0; round < 50; ++round) {
    auto engine = std::make_unique<Buffer>();
    sliceInto(*engine, std::string(1000, static_cast<char>('a' + round % 26)));
    auto disk = std::make_unique<Buffer>();
    ASSERT_EQ(blocks::shareInto(disk->raw(), engine->raw()), 0);
    std::string seen;
    std::thread t([&] {
      seen = disk->toString();
      disk.reset();
    });
    engine.reset();
    t.join();
    EXPECT_EQ(seen, std::string(1000, static_cast<char>('a' + round % 26)));
  }
  EXPECT_EQ(blocks::liveCount(), inUse);
  EXPECT_LE(blocks::freeCount(), blocks::kKeepFree);
}

TEST(SharedBlocks, FreeBlocksAreReusedUpToTheKeptNumber) {
  std::vector<blocks::Block*> held;
  for (size_t i = 0; i < blocks::kKeepFree + 4; ++i) held.push_back(blocks::acquire());
  for (blocks::Block* b : held) {
    ASSERT_NE(b, nullptr);
    blocks::release(b);
  }
  EXPECT_EQ(blocks::freeCount(), blocks::kKeepFree);
  blocks::Block* again = blocks::acquire();
  EXPECT_NE(std::find(held.begin(), held.end(), again), held.end());
  EXPECT_EQ(blocks::freeCount(), blocks::kKeepFree - 1);
  blocks::release(again);
}

}  // namespace
