// A cached resource: its block list, reads and writes through the disk
// thread, restart from what is on disk, dismissal, destruction and the
// memory cache.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/heavy/Thread.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/nan/Partner.h"

namespace {

namespace fs = std::filesystem;
using p2p::Buffer;
using p2p::rado::cache::BlockMemCache;
using p2p::rado::cache::Context;
using p2p::rado::cache::Resource;
using p2p::rado::heavy::range;

const std::string kId = "297042b195d000edba8043a09abb1731";
constexpr int64_t kBlock = 32768;
constexpr int64_t kSize = 4 * kBlock + 100;  // blocks 0-3 full, block 4 of 100 bytes

std::string content(int64_t offset, int64_t length) {
  std::string s(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) s[i] = static_cast<char>(((offset + i) * 131) >> 3);
  return s;
}

// A metadata answer of the test file: five blocks with their ranges.
std::string metaAnswer() {
  std::string blocks;
  for (int i = 0; i < 5; ++i) {
    const int64_t start = i * kBlock, end = std::min((i + 1) * kBlock, kSize) - 1;
    if (i) blocks += ",";
    blocks += R"({"digest":"d)" + std::to_string(i) + R"(","range":[)" + std::to_string(start) +
              "," + std::to_string(end) + "]}";
  }
  return R"({"mime":"audio/mpeg","file_size":)" + std::to_string(kSize) + R"(,"blocks":[)" +
         blocks + "]}";
}

struct Read {
  int calls = 0;
  int err = -1;
  std::string bytes;
  Resource::ReadCallback cb() {
    return [this](int e, Buffer& b, void*) {
      ++calls;
      err = e;
      bytes = b.toString();
    };
  }
};

// One engine: its application, disk threads (started as the file server
// starts them) and cache context.
struct Engine {
  explicit Engine(const std::string& dir) {
    app.reset(enginetest::makeSync());
    app->filesDir = dir;
    EXPECT_EQ(p2p::kConfig->produce("fs"), 0);
    EXPECT_EQ(server.init(), 0);
    ctx.reset(p2p::Object::create<Context>("Context"));
    EXPECT_EQ(ctx->prepare(), 0);
  }
  ~Engine() { stop(); }
  // Every command already on the disk threads has run and its result has
  // reached the engine.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      for (auto* t : {p2p::rado::heavy::kHeavy, p2p::rado::heavy::kMD5Thread}) {
        if (!t) continue;
        p2p::RCPtr<p2p::Command> c(new p2p::CommonCommand(enginetest::drainSyncLane));
        EXPECT_TRUE(t->app()->sendCommand(c));
      }
      enginetest::pass(app.get());
    }
  }
  // The engine's teardown: resources, disk threads, application.
  void stop() {
    if (!app) return;
    ctx.reset();
    server.destroy();
    app.reset();
  }
  int write(Resource* res, int64_t offset, int64_t length) {
    Buffer b;
    b.add(content(offset, length));
    uint64_t id = 0;
    return res->reqWrite(b, offset, &id, false);
  }

  std::unique_ptr<p2p::SyncApplication> app;
  p2p::rado::Server server;
  std::unique_ptr<Context> ctx;
};

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = std::make_unique<Engine>(tmp_.path()); }
  void TearDown() override { engine_.reset(); }
  Resource* resource() {
    Resource* res = engine_->ctx->resourceWith(kId, "");
    EXPECT_NE(res, nullptr);
    return res;
  }
  Resource* withBlocks() {
    Resource* res = resource();
    EXPECT_TRUE(res->handleMetaResp(metaAnswer()));
    return res;
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

// The side contents (cached metadata "hp", cached playlist "m3u8") never
// land on the data file, whatever the resource's id.
TEST_F(ResourceTest, SideContentsNeverShareTheDataFilesName) {
  for (const std::string id : {"hp", "m3u8", "other"}) {
    SCOPED_TRACE(id);
    Resource* res = engine_->ctx->resourceWith(id, "");
    ASSERT_NE(res, nullptr);
    ASSERT_TRUE(res->handleMetaResp(metaAnswer()));
    ASSERT_EQ(engine_->write(res, 0, kBlock), 0);
    engine_->settle();
    for (const std::string name : {"hp", "m3u8"}) {
      Buffer side;
      side.add("side contents of " + name);
      res->saveContent(name, side);
      Buffer back;
      ASSERT_EQ(res->loadContent(name, back), 0);
      EXPECT_EQ(back.toString(), "side contents of " + name);
    }
    EXPECT_TRUE(enginetest::readFile(res->dataPath) == content(0, kBlock)) << "data file intact";
  }
}

TEST_F(ResourceTest, PreparedWithoutPathsItLivesInItsOwnDirectory) {
  Resource* res = resource();
  const std::string duty = engine_->ctx->dutyDir;
  EXPECT_EQ(res->dir, duty + "/" + kId);
  EXPECT_EQ(res->dataPath, duty + "/" + kId + "/" + kId);
  ASSERT_NE(res->downloadFile, nullptr);
  EXPECT_EQ(res->downloadFile->m_name, kId);
  EXPECT_EQ(res->downloadFile->m_filePath, res->dataPath);
  EXPECT_EQ(res->downloadFile->m_cacheRoot, duty);
  // A full path is the data file; the directory still holds side contents.
  res->setPath(duty + "/side", duty + "/data/file.bin");
  EXPECT_EQ(res->dataPath, duty + "/data/file.bin");
  EXPECT_EQ(res->dir, duty + "/side");
  EXPECT_EQ(res->propertyPath(), duty + "/data/.property");
}

TEST_F(ResourceTest, FilledBlockByBlockAndReadBackByteIdentical) {
  Resource* res = withBlocks();
  ASSERT_EQ(res->blocks.size(), 5u);
  for (uint16_t id = 0; id < 5; ++id) {
    const auto* b = res->blocks[id];
    ASSERT_EQ(engine_->write(res, b->start, b->size), 0);
    // Counted as cached as soon as the write of its last byte is queued.
    EXPECT_TRUE(res->hasCachedBlock(id));
    EXPECT_TRUE(res->master->holds(id));
  }
  EXPECT_EQ(res->cacheBytes(), kSize);
  EXPECT_EQ(res->diskCacheBytes(), static_cast<uint64_t>(kSize));
  EXPECT_FALSE(res->isAllDataWroteFile());  // queued, not yet written
  Read reads[5];
  for (uint16_t id = 0; id < 5; ++id) {
    uint64_t opid = 0;
    ASSERT_EQ(res->load(id, reads[id].cb(), nullptr, &opid), 0);
    EXPECT_NE(opid, 0u);
    EXPECT_EQ(reads[id].calls, 0);  // never inside the call
  }
  engine_->settle();
  for (uint16_t id = 0; id < 5; ++id) {
    const auto* b = res->blocks[id];
    EXPECT_EQ(reads[id].calls, 1);
    EXPECT_EQ(reads[id].err, 0);
    EXPECT_TRUE(reads[id].bytes == content(b->start, b->size)) << "block " << id;
  }
  EXPECT_TRUE(res->isAllDataWroteFile());
  EXPECT_TRUE(res->pendingReads.empty());
  EXPECT_EQ(enginetest::readFile(res->dataPath), content(0, kSize));
  // A byte range inside one block reads as well.
  Read part;
  ASSERT_EQ(res->reqRead(1000, 50, part.cb(), nullptr, nullptr), 0);
  engine_->settle();
  EXPECT_EQ(part.bytes, content(1000, 50));
  // Unknown blocks and unwritten ranges are refused without a callback.
  Read none;
  EXPECT_NE(res->load(9, none.cb(), nullptr, nullptr), 0);
  EXPECT_NE(res->reqRead(kSize, 10, none.cb(), nullptr, nullptr), 0);
  engine_->settle();
  EXPECT_EQ(none.calls, 0);
}

TEST_F(ResourceTest, ARestartHoldsExactlyTheBlocksThatWereWritten) {
  {
    Resource* res = withBlocks();
    ASSERT_EQ(engine_->write(res, 0, kBlock), 0);
    ASSERT_EQ(engine_->write(res, 2 * kBlock, kBlock), 0);
    engine_->settle();
    // The engine stops while a write is queued behind a busy disk thread.
    std::mutex m;
    std::condition_variable cv;
    bool release = false, holding = false;
    p2p::RCPtr<p2p::Command> gate(new p2p::CommonCommand([&] {
      std::unique_lock lock(m);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
    ASSERT_TRUE(p2p::rado::heavy::kHeavy->post(gate));
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return holding; });
    }
    ASSERT_EQ(engine_->write(res, kBlock, kBlock), 0);
    EXPECT_TRUE(res->hasCachedBlock(1));
    engine_->ctx.reset();  // the resources go first, the disk thread is still held
    {
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    }
    engine_->stop();
  }
  engine_.reset();
  engine_ = std::make_unique<Engine>(tmp_.path());
  Resource* res = resource();
  ASSERT_TRUE(res->loadResFromDisk());
  EXPECT_EQ(res->fileSize, kSize);
  ASSERT_EQ(res->blocks.size(), 5u);
  std::vector<bool> held;
  for (uint16_t id = 0; id < 5; ++id) held.push_back(res->hasCachedBlock(id));
  // The write queued at the stop still reached the disk, and the last
  // property counts it.
  EXPECT_EQ(held, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(res->master->own(), (std::set<uint16_t>{0, 1, 2}));
  for (uint16_t id : {1, 2}) {
    Read r;
    ASSERT_EQ(res->load(id, r.cb(), nullptr, nullptr), 0);
    engine_->settle();
    EXPECT_TRUE(r.bytes == content(id * kBlock, kBlock)) << id;
  }
}

TEST_F(ResourceTest, LoadingFromDiskNeedsASizeAndABlockLayout) {
  Resource* res = resource();
  EXPECT_FALSE(res->loadResFromDisk());  // nothing on disk
  // A 100-byte file with the default block size gets one block 0-99.
  res->fileSize = 100;
  ASSERT_EQ(engine_->write(res, 0, 100), 0);
  engine_->settle();
  // The files found in a resource directory at start.
  const std::string other = engine_->ctx->dutyDir + "/abcd";
  fs::create_directories(other);
  fs::copy_file(res->dataPath, other + "/abcd");
  fs::copy_file(res->dir + "/.property", other + "/.property");
  Resource* again = engine_->ctx->resourceWith("abcd", "");
  ASSERT_TRUE(again->loadResFromDisk());
  ASSERT_EQ(again->blocks.size(), 1u);
  EXPECT_EQ(again->blocks[0]->start, 0);
  EXPECT_EQ(again->blocks[0]->end, 99);
  EXPECT_EQ(again->blocks[0]->mime, "application/octet-stream");
  EXPECT_TRUE(again->hasCachedBlock(0));
}

TEST_F(ResourceTest, AFailedWriteUncachesEveryBlockItTouched) {
  Resource* res = withBlocks();
  fs::create_directories(res->dataPath);  // a folder where the data file belongs
  res->master->add(1);
  ASSERT_EQ(engine_->write(res, kBlock - 100, 200), 0);  // blocks 0 and 1
  EXPECT_TRUE(res->hasCached(kBlock - 100, 200));
  engine_->settle();
  EXPECT_FALSE(res->master->holds(0));
  EXPECT_FALSE(res->master->holds(1));
  EXPECT_FALSE(res->hasCached(kBlock - 100, 200));
  EXPECT_EQ(res->cacheBytes(), 0);
}

TEST_F(ResourceTest, CachedOnlyAfterTheWriteWhenSoConfigured) {
  ASSERT_EQ(p2p::kConfig->set("fs/write_sync_cached", 0), 0);
  Resource* res = withBlocks();
  ASSERT_EQ(engine_->write(res, 0, kBlock), 0);
  EXPECT_FALSE(res->master->holds(0));
  engine_->settle();
  EXPECT_TRUE(res->master->holds(0));
  // An id outside the block list is refused.
  res->cached(7);
  EXPECT_FALSE(res->master->holds(7));
}

// The origin often answers before the metadata service: the blocks whose
// bytes came first are held (and offered to the partners) once the answer
// names them, and a block still short of bytes is not.
TEST_F(ResourceTest, BytesWrittenBeforeTheMetadataAreHeldOnceItComes) {
  Resource* res = resource();
  ASSERT_TRUE(res->blocks.empty());
  res->fileSize = kSize;
  ASSERT_EQ(engine_->write(res, 0, 2 * kBlock + 10), 0);              // blocks 0, 1 and a bit of 2
  ASSERT_EQ(engine_->write(res, 4 * kBlock, kSize - 4 * kBlock), 0);  // the short last one
  EXPECT_TRUE(res->master->own().empty());
  ASSERT_TRUE(res->handleMetaResp(metaAnswer()));
  EXPECT_EQ(res->master->own(), (std::set<uint16_t>{0, 1, 4}));
  ASSERT_EQ(engine_->write(res, 2 * kBlock + 10, kBlock - 10), 0);
  EXPECT_EQ(res->master->own(), (std::set<uint16_t>{0, 1, 2, 4}));
  engine_->settle();
  EXPECT_EQ(res->master->own(), (std::set<uint16_t>{0, 1, 2, 4}));
}

TEST_F(ResourceTest, CancelledAndDestroyedReadsNeverCallBack) {
  Resource* res = withBlocks();
  ASSERT_EQ(engine_->write(res, 0, kBlock), 0);
  Read cancelled, orphan;
  uint64_t opid = 0;
  ASSERT_EQ(res->load(0, cancelled.cb(), nullptr, &opid), 0);
  EXPECT_EQ(res->cancelOperation(opid), 0);
  EXPECT_TRUE(res->pendingReads.empty());
  EXPECT_EQ(res->cancelOperation(0), 1);
  ASSERT_EQ(res->load(0, orphan.cb(), nullptr, &opid), 0);
  const std::string id = res->resid;
  engine_->ctx->registry.erase(id);
  delete res;  // with a read pending
  EXPECT_EQ(p2p::rado::kStat.find(id), nullptr);
  engine_->settle();
  EXPECT_EQ(cancelled.calls, 0);
  EXPECT_EQ(orphan.calls, 0);
}

TEST_F(ResourceTest, DismissalWaitsForPendingReadsAndRemovesTheFiles) {
  Resource* res = withBlocks();
  ASSERT_EQ(engine_->write(res, 0, kBlock), 0);
  engine_->settle();
  res->userCount = 1;
  engine_->ctx->exit(res, true);  // in use: refused
  EXPECT_FALSE(res->exited);
  Read r;
  ASSERT_EQ(res->load(0, r.cb(), nullptr, nullptr), 0);
  int dismissed = -1;
  EXPECT_EQ(res->reqDismiss([&](int code) { dismissed = code; }, nullptr),
            p2p::rado::heavy::kFileOpInvalid);
  engine_->settle();
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(fs::exists(res->dataPath));
  uint64_t opid = 0;
  ASSERT_EQ(res->reqDismiss([&](int code) { dismissed = code; }, &opid), 0);
  EXPECT_NE(opid, 0u);
  EXPECT_EQ(dismissed, -1);
  engine_->settle();
  EXPECT_EQ(dismissed, 0);
  EXPECT_FALSE(fs::exists(res->dir));
  EXPECT_EQ(res->cacheBytes(), 0);
}

TEST_F(ResourceTest, AnExternalFileIsNeverWrittenNorDeleted) {
  fs::create_directories(tmp_ / "music");
  enginetest::writeFile(tmp_ / "music/song.mp3", "precious");
  Resource* res = withBlocks();
  res->external = 1;
  res->setPath(tmp_ / "music", tmp_ / "music/song.mp3");
  EXPECT_EQ(engine_->write(res, 0, 10), 0);
  EXPECT_EQ(res->cacheBytes(), 0);
  EXPECT_EQ(res->disCached(0), 0);
  EXPECT_TRUE(res->blocks[0]->discached);
  EXPECT_FALSE(res->hasCachedBlock(0));
  EXPECT_EQ(
      res->reqDismiss([](int) { ADD_FAILURE() << "no callback for an external file"; }, nullptr),
      0);
  engine_->settle();
  EXPECT_EQ(enginetest::readFile(tmp_ / "music/song.mp3"), "precious");
  EXPECT_EQ(res->external, 0);
  EXPECT_EQ(res->dir, engine_->ctx->dutyDir + "/" + kId);
}

TEST(BlockMemCache, AddAndGet) {
  BlockMemCache blk;
  blk.start = 1000;
  blk.length = 100;
  auto add = [&](uint64_t off, const std::string& s) {
    Buffer b;
    b.add(s);
    return blk.addBuffer(off, b);
  };
  EXPECT_EQ(add(1000, ""), 1);
  EXPECT_EQ(add(999, "a"), 1);
  EXPECT_EQ(add(1095, "abcdef"), 1);  // past the span
  EXPECT_EQ(add(1010, "abcde"), 0);
  EXPECT_EQ(add(1011, "XY"), 0);   // already held: kept as it was
  EXPECT_EQ(add(1015, "fgh"), 0);  // touching: one range, one array
  EXPECT_EQ(add(1050, "zz"), 0);
  ASSERT_EQ(blk.buffers.size(), 2u);
  EXPECT_EQ(blk.buffers.begin()->first, range(1010, 8));
  EXPECT_EQ(blk.buffers.begin()->second, "abcdefgh");
  EXPECT_EQ(add(1008, "12345"), 0);  // new bytes win where they overlap
  EXPECT_EQ(blk.buffers.begin()->second, "12345defgh");
  EXPECT_EQ(blk.heldBytes(), 12u);
  Buffer out;
  out.add("old");
  EXPECT_EQ(blk.getBuffer(1012, 4, out), 0);
  EXPECT_EQ(out.toString(), "5def");
  EXPECT_EQ(blk.getBuffer(1016, 40, out), 1);  // spans a hole
  EXPECT_EQ(blk.getBuffer(1012, 0, out), 1);
  EXPECT_EQ(blk.getBuffer(900, 4, out), 1);
}

class MemCacheTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    ASSERT_EQ(p2p::kConfig->set("fs/enable_res_cache", 1), 0);
    ASSERT_EQ(p2p::kConfig->set("fs/block_cache_length", 1024), 0);
    ASSERT_EQ(p2p::kConfig->set("fs/res_cache_blocks", 3), 0);
  }
  Resource* res() {
    Resource* r = resource();
    r->fileSize = 10 * 1024 + 10;
    r->now = [this] { return now_; };
    return r;
  }
  int64_t now_ = 5000000;
};

TEST_F(MemCacheTest, SmallWritesGatherUntilTheCacheBlockIsComplete) {
  Resource* r = res();
  ASSERT_EQ(engine_->write(r, 0, 500), 0);
  EXPECT_EQ(r->memCache.size(), 1u);
  EXPECT_EQ(r->cacheBytes(), 500);
  EXPECT_EQ(r->downloadFile->m_rqReqWrite.ranges(), (std::vector<range>{range(0, 0)}));
  // The cache check counts the bytes held in memory up to their end.
  EXPECT_EQ(r->diskCacheBytes(), 500u);
  // A read that the memory cache holds needs no disk.
  Read hit;
  uint64_t opid = 0;
  ASSERT_EQ(r->reqRead(100, 50, hit.cb(), nullptr, &opid), 0);
  EXPECT_NE(opid, 0u);
  EXPECT_EQ(hit.calls, 0);
  enginetest::pass(engine_->app.get());
  EXPECT_EQ(hit.calls, 1);
  EXPECT_EQ(hit.bytes, content(100, 50));
  // The last missing bytes send the whole cache block to the file.
  ASSERT_EQ(engine_->write(r, 500, 524), 0);
  EXPECT_EQ(r->downloadFile->m_rqReqWrite.ranges(), (std::vector<range>{range(0, 1024)}));
  engine_->settle();
  EXPECT_EQ(enginetest::readFile(r->dataPath), content(0, 1024));
  EXPECT_EQ(r->memCache.size(), 1u);  // still readable from memory
  // A buffer crossing a cache-block boundary is written directly.
  ASSERT_EQ(engine_->write(r, 2000, 100), 0);
  EXPECT_EQ(r->memCache.size(), 1u);
  EXPECT_TRUE(r->downloadFile->m_rqReqWrite.ranges().back() == range(2000, 100));
  EXPECT_EQ(r->diskCacheBytes(), 2100u);
  ASSERT_EQ(engine_->write(r, 1500, 100), 0);  // in memory, below the file's end
  EXPECT_EQ(r->diskCacheBytes(), 2100u);
}

TEST_F(MemCacheTest, EvictionBySizeFlushesTheVictimFirst) {
  Resource* r = res();
  // Oldest: one range of 10 bytes; then 300 bytes in one range; then two
  // ranges of 400 bytes in all.
  ASSERT_EQ(engine_->write(r, 0, 10), 0);
  ASSERT_EQ(engine_->write(r, 1024, 300), 0);
  ASSERT_EQ(engine_->write(r, 2048, 200), 0);
  ASSERT_EQ(engine_->write(r, 2548, 200), 0);
  ASSERT_EQ(r->memCache.size(), 3u);
  // A fourth cache block evicts the largest single-range one that is not
  // the oldest, after writing it to the file.
  ASSERT_EQ(engine_->write(r, 3072, 5), 0);
  ASSERT_EQ(r->memCache.size(), 3u);
  std::vector<uint64_t> starts;
  for (auto* b : r->memCache) starts.push_back(b->start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 2048, 3072}));
  EXPECT_TRUE(p2p::rado::heavy::DownloadFile::insideOne(r->downloadFile->m_rqReqWrite, 1024, 300));
  // Then the newest, the only other one holding a single range.
  ASSERT_EQ(engine_->write(r, 4096, 1), 0);
  starts.clear();
  for (auto* b : r->memCache) starts.push_back(b->start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 2048, 4096}));
  engine_->settle();
  EXPECT_EQ(enginetest::readFile(r->dataPath).substr(1024, 300), content(1024, 300));
}

TEST_F(MemCacheTest, IdleResourcesHandTheirBytesToTheFile) {
  Resource* r = res();
  ASSERT_EQ(engine_->write(r, 0, 10), 0);
  ASSERT_EQ(engine_->write(r, 1024, 10), 0);
  now_ += 19999;
  r->checkIO(30000);
  EXPECT_EQ(r->memCache.size(), 2u);
  now_ += 1;
  r->checkIO(30000);
  EXPECT_TRUE(r->memCache.empty());
  engine_->settle();
  const std::string data = enginetest::readFile(r->dataPath);
  ASSERT_EQ(data.size(), 1034u);
  EXPECT_EQ(data.substr(0, 10), content(0, 10));
  EXPECT_EQ(data.substr(1024, 10), content(1024, 10));
  EXPECT_EQ(r->cacheBytes(), 20);
}

TEST_F(MemCacheTest, NothingIsHeldWhileTheSizeIsUnknownOrTheCacheIsOff) {
  Resource* r = resource();
  Buffer b;
  b.add("abc");
  EXPECT_EQ(r->addMemCache(0, b), 1);  // file size 0
  r->fileSize = 5000;
  Buffer big;
  big.add(std::string(1025, 'x'));
  EXPECT_EQ(r->addMemCache(0, big), 1);
  ASSERT_EQ(p2p::kConfig->set("fs/enable_res_cache", 0), 0);
  EXPECT_EQ(r->addMemCache(0, b), 1);
  EXPECT_TRUE(r->memCache.empty());
}

TEST_F(MemCacheTest, ADiskReadIsWidenedToFillTheCacheBlock) {
  Resource* r = res();
  ASSERT_EQ(p2p::kConfig->set("fs/enable_res_cache", 0), 0);
  ASSERT_EQ(engine_->write(r, 0, 2048), 0);
  engine_->settle();
  ASSERT_EQ(p2p::kConfig->set("fs/enable_res_cache", 1), 0);
  Read first;
  ASSERT_EQ(r->reqRead(100, 10, first.cb(), nullptr, nullptr), 0);
  engine_->settle();
  EXPECT_EQ(first.bytes, content(100, 10));
  ASSERT_EQ(r->memCache.size(), 1u);
  EXPECT_EQ(r->memCache.front()->heldBytes(), 1024u);
  Read second;
  ASSERT_EQ(r->reqRead(900, 100, second.cb(), nullptr, nullptr), 0);
  enginetest::pass(engine_->app.get());
  EXPECT_EQ(second.bytes, content(900, 100));
}

}  // namespace

namespace {

using p2p::rado::kad::Node;
using p2p::rado::nan::Partner;

TEST_F(ResourceTest, FetchPicksTheLeastBusyPartnerThatMayServeTheBlock) {
  Resource* res = withBlocks();
  auto partner = [&](const std::string& name, bool ipv6, int running, bool holds) {
    auto* p = new Partner(Node(name, ipv6));
    if (holds) p->add(2);
    for (int i = 0; i < running; ++i) p->requests.push_back(p);
    res->master->partners.push_back(p);
    return p;
  };
  partner("lacks", false, 0, false);
  partner("excluded", false, 0, true);
  partner("blocked", false, 0, true);
  partner("v6", true, 0, true);
  partner("busy", false, 3, true);
  Partner* calm = partner("calm", false, 1, true);
  partner("tied", false, 1, true);
  res->blocklist->add("blocked", 60000);
  Node* n = res->fetch(2, {"excluded"}, false);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, &calm->node);  // the earlier of two with one request each
  calm->requests.clear();
  EXPECT_EQ(res->fetch(2, {"excluded"}, false), &calm->node);
  EXPECT_EQ(res->fetch(2, {}, true)->name, "v6");
  EXPECT_EQ(res->fetch(3, {}, false), nullptr);
  EXPECT_EQ(res->fetch(2, {"excluded", "busy", "calm", "tied"}, false), nullptr);

  // A sharing partner means peers are still worth asking.
  res->userCount = 1;
  res->master->triedPeers = 10;
  EXPECT_FALSE(res->needPeers());
  res->master->partners.back()->role = p2p::rado::nan::kDepositor;
  EXPECT_TRUE(res->needPeers());
}

// A node blocked for a while stays blocked that long: a shorter block of
// the same name never cuts it short.
TEST(Blocklist, ALaterShorterBlockNeverShortensOne) {
  p2p::rado::kad::Blocklist list;
  const int64_t now = p2p::time::currentMilliSecond();
  list.add("node", 60000);
  list.add("node", 10);
  list.expire(now + 30000);
  EXPECT_TRUE(list.contains("node")) << "still blocked after 30 s";
  list.add("node", 120000);
  list.expire(now + 90000);
  EXPECT_TRUE(list.contains("node")) << "a longer block extends it";
  list.expire(now + 200000);
  EXPECT_FALSE(list.contains("node"));
}

}  // namespace
