// The multipart engine's pure rules: the only-CDN piece sizes, the CDN
// bandwidth share, the chunk picker's order, the part framing, and the
// block map file of a download to a path.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/Concurrent.h"
#include "rado/delivery/Metadata.h"

namespace p2p::rado::delivery {
namespace {

namespace fs = std::filesystem;

TEST(MultipartRules, OnlyCdnPiecesFollowTheDefaultBlockSize) {
  struct Case {
    const char* name;
    int64_t first, size, requestLast;
    int64_t last;
  };
  const int64_t MiB = 1024 * 1024;
  const Case cases[] = {
      {"size unknown: 256 KiB", 0, 0, 0, 262143},
      {"size unknown, mid file", 100000, 0, 0, 362143},
      {"size unknown, cut at the request's end", 0, 0, 9999, 9999},
      {"300000 B: 32 KiB blocks, to the end of the block", 262144, 300000, 0, 294911},
      {"300000 B: inside a block", 270000, 300000, 0, 294911},
      {"300000 B: last block cut at the file's end", 294912, 300000, 0, 299999},
      {"3 MiB: 64 KiB blocks", 65536, 3 * MiB, 0, 131071},
      {"request's end inside the block", 65536, 3 * MiB, 70000, 70000},
      {"request's end beyond the block", 65536, 3 * MiB, 200000, 131071},
      {"8 MiB: 128 KiB blocks", 0, 8 * MiB, 0, 131071},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Concurrent::onlyCdnPieceLast(c.first, c.size, c.requestLast, 256), c.last);
  }
  EXPECT_EQ(Concurrent::onlyCdnPieceLast(0, 0, 0, 64), 65535) << "fs/first_request_size";
}

// Without a P2P time-out the CDN is asked in the first round, not half a
// second later; the start time is read from the clock that elapsed times
// are measured with, so no elapsed time is ever negative.
TEST(MultipartRules, TheCdnGateOpensAtOnceWithoutAP2PTimeOut) {
  EXPECT_TRUE(Concurrent::cdnWithoutLimit(0, 0));
  EXPECT_FALSE(Concurrent::cdnWithoutLimit(0, 3000));
  EXPECT_FALSE(Concurrent::cdnWithoutLimit(3000, 3000));
  EXPECT_TRUE(Concurrent::cdnWithoutLimit(3001, 3000));
  for (int i = 0; i < 200; ++i) {
    Concurrent c;
    c.init();
    ASSERT_GE(c.nowSeconds() - c.startTime, 0.0) << "start time ahead of the traffic's clock";
  }
}

TEST(MultipartRules, TheCdnIsNeededWhilePeersBringLittle) {
  struct Case {
    double p2p, pcdn, all, threshold;
    bool need;
  };
  const Case cases[] = {
      {0, 0, 0, 0.8, true},       // nothing runs: the CDN
      {80, 0, 100, 0.8, true},    // exactly the share
      {81, 0, 100, 0.8, false},   // above it
      {40, 40, 100, 0.8, true},   // peers and peer CDN together
      {50, 25, 100, 0.7, false},  // the lower threshold while the CDN runs
      {1000, 0, 0, 0.8, false},   // peer bytes without a total
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Concurrent::needCdnRule(c.p2p, c.pcdn, c.all, c.threshold), c.need)
        << c.p2p << " " << c.pcdn << " " << c.all << " " << c.threshold;
  }
}

TEST(MultipartRules, ThePickerHandsOutChunksInBlockOrder) {
  ChunkPicker* p = ChunkPicker::create();
  for (uint16_t id : {5, 1, 3, 0}) EXPECT_EQ(p->add(Traffic::Chunk{id, false, {0, id}}), 0);
  EXPECT_EQ(p->add(Traffic::Chunk{3, false, {7, 9}}), 1) << "a block id goes in once";
  EXPECT_EQ(p->chunks.at(3).range.first, 0) << "the first chunk of a block id stays";
  EXPECT_TRUE(p->pickP2P(3, {}).empty()) << "no partners: nothing for peers";
  EXPECT_EQ(p->size(), 4u);

  auto two = p->pickCDN(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].chunk.blkid, 0);
  EXPECT_EQ(two[1].chunk.blkid, 1);
  EXPECT_EQ(two[0].node, nullptr);
  auto rest = p->pickCDN(10);
  ASSERT_EQ(rest.size(), 2u) << "more than held: all of them";
  EXPECT_EQ(rest[0].chunk.blkid, 3);
  EXPECT_EQ(rest[1].chunk.blkid, 5);
  EXPECT_TRUE(p->empty());
  p->add(Traffic::Chunk{9, false, {}});
  p->add(Traffic::Chunk{8, false, {}});
  EXPECT_EQ(p->pickCDN(0).size(), 2u) << "0 takes every chunk";
  delete p;
}

TEST(MultipartRules, PartsAreFramedByTheBoundary) {
  Concurrent c;
  EXPECT_EQ(c.partPrefix(http::ContentRange{140000, 239999, 300000}),
            "--vp2pmultipart\r\nContent-Type: application/octet-stream\r\n"
            "Content-Range: bytes 140000-239999/300000\r\n\r\n");
  EXPECT_EQ(c.tailer(), "--vp2pmultipart--\r\n");
  EXPECT_EQ(c.contentLength(), c.tailer().size()) << "no chunks: the closing line alone";
}

class BlockMap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lirra-blockmap-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = (dir_ / "a.bin.meta").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(BlockMap, PrepareKeepsAListOfTheSameSizeAndStartsAnyOtherAnew) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    int64_t size;
    const char* after;
    std::set<uint16_t> blocks;
  };
  const Case cases[] = {
      {"no file", nullptr, 1000, R"({"blocks":[],"size":1000})", {}},
      {"same size",
       R"({"size":1000,"blocks":[2,0]})",
       1000,
       R"({"size":1000,"blocks":[2,0]})",
       {0, 2}},
      {"other size", R"({"size":1000,"blocks":[2,0]})", 2000, R"({"size":2000,"blocks":[]})", {}},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"size\":1000,\"blocks\":[1]}",
       1000,
       R"({"size":1000,"blocks":[1]})",
       {1}},
      {"other members kept",
       R"({"x":"y","size":5,"blocks":[3]})",
       5,
       R"({"x":"y","size":5,"blocks":[3]})",
       {3}},
      {"not JSON", "{\"size\":", 7, R"({"blocks":[],"size":7})", {}},
      {"not an object", "[1,2]", 7, R"({"blocks":[],"size":7})", {}},
      // Only integer ids of the file's blocks (here 0 to 4) count: no
      // text, fraction, negative or out-of-range id marks a block written.
      {"odd elements",
       R"({"size":9,"blocks":[65537,"x",2.9,-1,5,4,null,1]})",
       9,
       R"({"size":9,"blocks":[65537,"x",2.9,-1,5,4,null,1]})",
       {1, 4}},
      {"an id that wraps at 65536",
       R"({"size":9,"blocks":[65536]})",
       9,
       R"({"size":9,"blocks":[65536]})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    if (c.before) write(c.before);
    Metadata* m = Metadata::create(file_, c.size);
    EXPECT_EQ(m->prepare(), 0);
    EXPECT_EQ(read(), c.after);
    EXPECT_EQ(m->blocks(5), c.blocks);
    delete m;
  }
}

TEST_F(BlockMap, BlocksAreAppendedInOrderAndClearEmptiesTheList) {
  Metadata* m = Metadata::create(file_, 4194304);
  m->prepare();
  for (uint16_t id : {0, 3, 1}) EXPECT_EQ(m->append(id), 0);
  EXPECT_EQ(read(), R"({"blocks":[0,3,1],"size":4194304})");
  // Never rewritten in place: a name still bound to the old file (a link,
  // an open reader) keeps the old text whole while the new one replaces it.
  const std::string old = (dir_ / "old-link").string();
  fs::create_hard_link(file_, old);
  EXPECT_EQ(m->append(7), 0);
  EXPECT_EQ(read(), R"({"blocks":[0,3,1,7],"size":4194304})");
  {
    std::ifstream in(old, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              R"({"blocks":[0,3,1],"size":4194304})");
  }
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path() == file_ || e.path() == old) << "no temporary left: " << e.path();
  m->clear();
  EXPECT_EQ(read(), R"({"blocks":[],"size":4194304})");
  delete m;
  Metadata* bad = Metadata::create((dir_ / "no-such-dir" / "x.meta").string(), 10);
  bad->prepare();
  EXPECT_EQ(bad->append(1), -1) << "a file that cannot be written";
  delete bad;
}

}  // namespace
}  // namespace p2p::rado::delivery
