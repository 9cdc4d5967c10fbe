// The delivery frame without a network: the traffic base, the data flow's
// graphs, the digest filter, the block chain's fall-back and the listener
// traffic, on a resource of a temporary cache.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../http/http_test_support.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/api/digest/DigestFilter.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/Concurrent.h"
#include "rado/delivery/Filter.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/LocalBlock.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/Traffic.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/kad/Blocklist.h"
#include "rado/nan/Master.h"
#include "rado/params.h"

namespace p2p::rado::delivery {
namespace {

using json = nlohmann::json;

// Makes the same bytes for the same n and seed, so tests can rebuild expected data; each byte is
// the top eight bits of a running multiply-add state.
std::string bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x = x * 16777619u + 0x9e3779b9u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The digest of one piece, as a list of a single element.
std::string b3(const std::string& data) {
  return digest({data});
}

// The BLAKE3 block digest and its sub-digests.
std::string blockDigest(const std::string& data, std::vector<std::string>* subs = nullptr) {
  // Cuts the data into kPieceSize pieces, the last one shorter, and digests the list of piece
  // digests: a 140000-byte block gives two sub-digests, for 131072 and 8928 bytes.
  std::vector<std::string> pieces;
  for (size_t at = 0; at < data.size(); at += DigestFilter::kPieceSize)
    pieces.push_back(b3(data.substr(at, DigestFilter::kPieceSize)));
  if (subs) *subs = pieces;
  return digest(pieces);
}

// A traffic that records what its blocks tell it.
class Recorder : public Traffic {
 public:
  int retrieve() override { return 0; }
  // Drains what it took, so the next chunk is not counted twice; 1 tells the block to stop.
  int onChunk(Block* b) override {
    got += http::buf::toString(b->output_);
    b->output_.drain(b->output_.length());
    return refuse ? 1 : 0;
  }
  // Both callbacks keep the reporting block, so tests can check which block of a chain reported.
  int onDone(Block* b) override {
    dones.push_back(b);
    return 0;
  }
  int onError(Block* b) override {
    errors.push_back(b);
    return 0;
  }
  std::string got;
  bool refuse = false;
  std::vector<Block*> dones, errors;
};

// A source that records its starts and fails over when asked to.
class Source : public Block {
 public:
  explicit Source(std::vector<std::string>* log, std::string n) : log_(log), name_(std::move(n)) {}
  // Returns onError's result, so a failing tail passes the whole fall-back result up to its
  // caller.
  int _retrieve() override {
    log_->push_back(name_);
    return fail ? onError(true, 0) : 0;
  }
  // Counts the cancel, then keeps the base cancel so the chain's own clean-up still runs.
  void cancel() override {
    ++cancels;
    Block::cancel();
  }
  bool fail = true;
  int cancels = 0;

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

class Delivery : public ::testing::Test {
 protected:
  // The order matters: the sync application and its files dir come before the "fs" config, the
  // server before the cache context. The resource then gets metadata for two blocks of kBlock
  // bytes with inclusive ranges, block 0 at 0..139999 and block 1 at 140000..279999, for a
  // 280000-byte file. The recorder is bound last as a user.
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    ASSERT_EQ(kConfig->produce("fs"), 0);
    ASSERT_EQ(server_.init(), 0);
    ctx_.reset(Object::create<cache::Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
    res_ = ctx_->resourceWith("c0ffee", "");
    ASSERT_NE(res_, nullptr);
    data_ = bytes(kBlock * 2, 7);
    json blocks = json::array();
    for (int i = 0; i < 2; ++i)
      blocks.push_back({{"digest", blockDigest(data_.substr(i * kBlock, kBlock))},
                        {"range", {i * kBlock, (i + 1) * kBlock - 1}}});
    ASSERT_TRUE(res_->handleMetaResp(
        json({{"mime", "audio/flac"}, {"file_size", 2 * kBlock}, {"blocks", blocks}}).dump()));
    traffic_.setResource(res_);
  }
  // Tears down in reverse: the traffic before the context, and deferred deletions run before the
  // server and the application go.
  void TearDown() override {
    traffic_.destroy();
    ctx_.reset();
    defer::process();
    server_.destroy();
    app_.reset();
  }
  // Turns the engine loop once at a time without blocking until done() holds; it returns false
  // after 20 s, so callers can ASSERT rather than hang.
  template <class F>
  bool runUntil(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return true;
  }
  // A standalone block of the given id over the whole fixture resource; its range {0, 0} is
  // changed by tests that need another range.
  Block* head(uint16_t id, bool cdnData) {
    auto* b = new Block;
    b->blkid_ = id;
    b->resource_ = res_;
    b->traffic_ = &traffic_;
    b->range_ = {0, 0};
    // What a CDN request sets: a "tcp" request delivering CDN data.
    if (cdnData) {
      b->request_ = http::Request::with("tcp");  // never executed
      b->requestKind_ = "tcp";
      b->dataType_ = kCdnData;
    } else {
      b->dataType_ = kP2pData;
    }
    return b;
  }
  // Feeds the block's bytes in chunks through the chain's data flow.
  int32_t feed(Block* b, const std::string& data, size_t step = 50000) {
    for (size_t at = 0; at < data.size(); at += step) {
      p2p::Buffer buf;
      http::buf::append(buf, data.substr(at, step));
      if (b->onChunk(buf) == 1) return 1;
    }
    return 0;
  }

  // Larger than one digest piece, so each block has two sub-digests.
  static constexpr int64_t kBlock = 140000;
  enginetest::TempDir tmp_;
  std::unique_ptr<SyncApplication> app_;
  Server server_;
  std::unique_ptr<cache::Context> ctx_;
  cache::Resource* res_ = nullptr;
  std::string data_;
  Recorder traffic_;
};

// Traffic::with matches names exactly and case-sensitively: "ordered" makes a Serial, "multipart"
// and "autosave" a Concurrent, "block" a Single, anything else nullptr.
TEST(TrafficFactory, OnlyExactModeNamesMakeATraffic) {
  std::unique_ptr<SyncApplication> app(enginetest::makeSync());
  std::unique_ptr<Traffic> t(Traffic::with("ordered"));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->className(), "Serial");
  EXPECT_NE(dynamic_cast<Serial*>(t.get()), nullptr);
  for (const char* mode : {"multipart", "autosave"}) {
    std::unique_ptr<Traffic> c(Traffic::with(mode));
    ASSERT_NE(c, nullptr) << mode;
    EXPECT_STREQ(c->className(), "Concurrent");
    EXPECT_NE(dynamic_cast<Concurrent*>(c.get()), nullptr);
  }
  std::unique_ptr<Traffic> single(Traffic::with("block"));
  ASSERT_NE(single, nullptr);
  EXPECT_STREQ(single->className(), "Single");
  for (const char* mode : {"Ordered", "Block", "", "serial", "Multipart"})
    EXPECT_EQ(Traffic::with(mode), nullptr) << mode;
}

// setResource counts a traffic once however often it binds, the destructor gives the count back, a
// direct assignment counts nothing, and giving back at 0 stays 0.
TEST_F(Delivery, ATrafficCountsOnceAsAUserOfItsResource) {
  const int32_t before = res_->userCount;  // the fixture's recorder is one
  {
    Recorder t;
    t.setResource(res_);
    t.setResource(res_);
    EXPECT_EQ(res_->userCount, before + 1);
  }
  EXPECT_EQ(res_->userCount, before);
  {
    Recorder never;
    never.resource = res_;  // bound directly: not counted
  }
  EXPECT_EQ(res_->userCount, before);
  res_->userCount = 0;
  {
    Recorder t;
    t.setResource(res_);
    res_->userCount = 0;  // someone else let go of it
  }
  EXPECT_EQ(res_->userCount, 0) << "never below 0";
  res_->userCount = before;
}

// The level depends on the global playing and priority ids, this resource's priority and the
// mark's age by traffic_.now: peers are limited (1) at priority 0, the CDN (2) at priority 1. The
// level stays 0 when no priority id is set, when the resource is itself the priority one, at
// priority 2, when the mark is 10001 ms old, or when the playing and priority ids differ.
TEST_F(Delivery, LimitLevelFollowsThePriorityResource) {
  GlobalInfo* g = GlobalInfo::GetInstance();
  int64_t now = 1'000'000;
  traffic_.now = [&] { return now; };
  struct Case {
    const char* name;
    std::string playing, prio;
    int64_t prioAge;
    int32_t priority;
    int want;
  } cases[] = {
      {"no priority resource", "other", "", 0, 0, 0},
      {"the playing resource itself", "c0ffee", "c0ffee", 0, 0, 0},
      {"priority 0 limits peers", "other", "other", 0, 0, 1},
      {"priority 1 limits the CDN", "other", "other", 5000, 1, 2},
      {"priority 2 is never limited", "other", "other", 0, 2, 0},
      {"older than 10 s", "other", "other", 10001, 0, 0},
      {"playing and priority differ", "other", "third", 0, 0, 0},
  };
  // Both global ids are set on each case and cleared after the loop, so no case leaks into another
  // test.
  for (const Case& c : cases) {
    g->setPlayingResid(c.playing);
    g->setPriorityResid(c.prio, now - c.prioAge);
    res_->priority = c.priority;
    EXPECT_EQ(traffic_.limitLevel(), c.want) << c.name;
  }
  g->setPlayingResid("");
  g->setPriorityResid("", 0);
  res_->priority = 0;
}

// Deleting a host traffic fails each of its listeners once and clears each one's hostTraffic_
// before the error callback runs.
TEST_F(Delivery, ADestroyedHostEndsEachListenerOnceWithoutItself) {
  auto* t = new Recorder;
  t->setResource(res_);
  std::vector<std::unique_ptr<TrafficListener>> ls;
  int errors = 0;
  for (int i = 0; i < 2; ++i) {
    ls.emplace_back(new TrafficListener);
    TrafficListener* l = ls.back().get();
    l->resource = res_;
    l->hostTraffic_ = t;
    l->on("error", [&](TrafficListener* x) {
      EXPECT_EQ(x->hostTraffic_, nullptr) << "the host is cleared first";
      ++errors;
    });
    ASSERT_EQ(l->prepare(), 0);
  }
  EXPECT_EQ(t->listeners.size(), 2u);
  delete t;
  // Nothing was written for them: each fails once, and none calls back.
  EXPECT_EQ(errors, 2);
  for (auto& l : ls) EXPECT_EQ(l->hostTraffic_, nullptr);
}

// What reaches the block (the player) and the disk, before and after the
// end of a block whose digest fails, in each graph of the data flow.
TEST_F(Delivery, DataFlowGraphsHoldBackOnlyNonCdnData) {
  struct Case {
    const char* name;
    bool cdn;
    uint8_t fastResponse;
    bool check;
    bool playerBeforeEnd;  // bytes reach the player as they arrive
    bool diskBeforeEnd;
    bool playerAfterEnd;
    bool diskAfterEnd;
    bool endFails;
  } cases[] = {
      {"no digest check", false, 0, false, true, true, true, true, false},
      {"CDN block", true, 0, true, true, true, true, false, false},
      {"fast response of the traffic", false, 1, true, true, false, true, false, true},
      {"peer block", false, 0, true, false, false, false, false, true},
  };
  // A different seed from data_, so every digest check of block 1 fails.
  const std::string bad = bytes(kBlock, 99);  // not the metadata's bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears block 1 before each case, so one case's write cannot pass the next case's disk check.
    res_->disCached(1);
    traffic_.got.clear();
    traffic_.fastResponse = c.fastResponse;
    Block* b = head(1, c.cdn);
    b->needCheck_ = c.check ? 1 : 0;
    EXPECT_EQ(feed(b, bad), 0);
    ASSERT_NE(b->dataFlow_, nullptr);
    EXPECT_EQ(traffic_.got.size() == static_cast<size_t>(kBlock), c.playerBeforeEnd);
    EXPECT_EQ(res_->hasCached(kBlock, kBlock), c.diskBeforeEnd);
    EXPECT_EQ(b->dataFlow_->onEnd() == 1, c.endFails);
    EXPECT_EQ(traffic_.got.size() == static_cast<size_t>(kBlock), c.playerAfterEnd);
    EXPECT_EQ(res_->hasCachedBlock(1), c.diskAfterEnd);
    EXPECT_FALSE(c.check && res_->master->holds(1)) << "a failed block is never offered";
    delete b;
  }
  traffic_.fastResponse = 0;
}

TEST_F(Delivery, APeerBlockPassingItsDigestReachesPlayerAndDisk) {
  Block* b = head(1, false);
  b->range_ = {100, 199};
  EXPECT_EQ(feed(b, data_.substr(kBlock, kBlock), 7000), 0);
  EXPECT_TRUE(traffic_.got.empty()) << "held until the digest passed";
  EXPECT_EQ(b->dataFlow_->onEnd(), 0);
  EXPECT_EQ(traffic_.got, data_.substr(kBlock + 100, 100)) << "cut to the wanted range";
  EXPECT_TRUE(res_->hasCachedBlock(1));
  EXPECT_EQ(res_->stat->delivery.digestPasses, 1u);
  delete b;
}

// A block the master already holds gets no disk writer, so its bytes go only to the player.
TEST_F(Delivery, ABlockHeldLocallyGetsNoDiskWriter) {
  res_->master->add(0);
  Block* b = head(0, true);
  EXPECT_EQ(feed(b, data_.substr(0, 10)), 0);
  EXPECT_EQ(b->dataFlow_->diskWriter, nullptr);
  EXPECT_FALSE(res_->hasCached(0, 10));
  delete b;
}

// Takes the resource's download file away so every disk write is refused, then gives it back; the
// player still gets all 140000 bytes.
TEST_F(Delivery, ARefusingDiskWriterNeverStopsThePlayersBytes) {
  // Without its download file the store refuses every write.
  heavy::DownloadFile* file = res_->downloadFile;
  res_->downloadFile = nullptr;
  Block* b = head(1, false);
  EXPECT_EQ(feed(b, data_.substr(kBlock, kBlock)), 0);
  EXPECT_EQ(b->dataFlow_->onEnd(), 0);
  EXPECT_EQ(traffic_.got.size(), static_cast<size_t>(kBlock));
  delete b;
  res_->downloadFile = file;
}

// 131072 bytes make one piece and 131073 two, the second of one byte; with no expected
// sub-digests, a first pass stores the ones it computed.
TEST_F(Delivery, DigestPiecesAndTypes) {
  // One piece for 131072 bytes, two for 131073 (the second of one byte).
  for (size_t n : {size_t(131072), size_t(131073)}) {
    const std::string d = bytes(n, 3);
    cache::Block* rec = res_->blocks[0];
    rec->digest = blockDigest(d);
    rec->subDigests.clear();
    rec->digestType = 0;
    Block owner;
    owner.blkid_ = 0;
    owner.resource_ = res_;
    DigestFilter f(&owner);
    f.prepare();
    p2p::Buffer buf;
    http::buf::append(buf, d);
    EXPECT_EQ(f.onRecv(&buf), 0);
    EXPECT_EQ(f.onEnd(), 0) << n;
    EXPECT_EQ(f.subDigests.size(), n == 131072 ? 1u : 2u);
    EXPECT_EQ(rec->subDigests, f.subDigests) << "a first pass fills the expected list";
  }
  // Whole-block types: an empty digest passes, the store flag keeps the
  // computed one; the piece path with an empty digest fails.
  struct Case {
    int type;
    std::string digest;
    bool store;
    int want;
  } cases[] = {
      {1, "", false, 0},  {2, "", false, 0}, {1, "00", false, 1},
      {1, "00", true, 0}, {3, "", true, 0},  {0, "", false, 1},
  };
  for (const Case& c : cases) {
    cache::Block* rec = res_->blocks[0];
    rec->digestType = c.type;
    rec->digest = c.digest;
    rec->subDigests.clear();
    Block owner;
    owner.blkid_ = 0;
    owner.resource_ = res_;
    DigestFilter f(&owner);
    f.store = c.store;
    f.prepare();
    p2p::Buffer buf;
    http::buf::append(buf, std::string("hello"));
    f.onRecv(&buf);
    EXPECT_EQ(f.onEnd(), c.want) << c.type << "/" << c.digest << "/" << c.store;
    if (c.type == 1 && c.store) {
      EXPECT_EQ(rec->digest, "5d41402abc4b2a76b9719d911017c592");
    }
  }
  res_->blocks[0]->digestType = 0;
}

// With sub-digest checks on, each verified piece goes on at once: the first 131072 bytes reach the
// player before the block ends. Byte 135000 lies in the second piece, 131072..139999, so only that
// piece fails; the end returns 1 and the player keeps just the first piece.
TEST_F(Delivery, SubDigestsHandOnEachVerifiedPieceAndStopAtABadOne) {
  kConfig->set<int>("fs/check_sub_digest", 1);
  const std::string d = data_.substr(0, kBlock);  // pieces of 131072 and 8928
  cache::Block* rec = res_->blocks[0];
  std::vector<std::string> subs;
  rec->digest = blockDigest(d, &subs);
  rec->subDigests = subs;
  Block* b = head(0, false);
  EXPECT_EQ(feed(b, d.substr(0, 131072), 131072), 0);
  EXPECT_EQ(traffic_.got.size(), 131072u) << "the first piece went on at once";
  delete b;
  traffic_.got.clear();
  // A bad second piece stops the flow; the good first one went on.
  std::string broken = d;
  broken[135000] ^= 1;
  b = head(0, false);
  EXPECT_EQ(feed(b, broken.substr(0, 131072), 131072), 0);
  p2p::Buffer rest;
  http::buf::append(rest, broken.substr(131072));
  EXPECT_EQ(b->onChunk(rest), 0);
  EXPECT_EQ(b->dataFlow_->onEnd(), 1);
  EXPECT_EQ(traffic_.got.size(), 131072u);
  delete b;
  kConfig->set<int>("fs/check_sub_digest", 0);
}

// A failing tail falls back to the block before it, and that block to the head; only the head
// reports to the traffic. The middle block's node name is put on the blocklist, and nextTo copies
// the head's resource into each linked block.
TEST_F(Delivery, AFailingTailFallsBackToTheHeadThenTheTraffic) {
  std::vector<std::string> log;
  auto* h = new Source(&log, "head");
  h->resource_ = res_;
  h->traffic_ = &traffic_;
  h->blkid_ = 0;
  auto* m = new Source(&log, "middle");
  auto* t = new Source(&log, "tail");
  h->nextTo(m);
  m->nextTo(t);
  m->nodeName_ = "peer-1";
  EXPECT_EQ(t->resource_, res_) << "links copy the slot";
  EXPECT_EQ(t->_retrieve(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"tail", "middle", "head"}));
  ASSERT_EQ(traffic_.errors.size(), 1u);
  EXPECT_EQ(traffic_.errors[0], h) << "only the head reports";
  EXPECT_TRUE(res_->blocklist->contains("peer-1")) << "a failed peer is blocklisted";
  delete h;
}

// When exitOnError_ returns true, the failing block reports itself and the blocks before it never
// start.
TEST_F(Delivery, AnExitOnErrorStopsTheFallBackAtOnce) {
  std::vector<std::string> log;
  auto* h = new Source(&log, "head");
  h->traffic_ = &traffic_;
  auto* t = new Source(&log, "tail");
  h->nextTo(t);
  t->exitOnError_ = [] { return true; };
  t->_retrieve();
  EXPECT_EQ(log, (std::vector<std::string>{"tail"}));
  ASSERT_EQ(traffic_.errors.size(), 1u);
  EXPECT_EQ(traffic_.errors[0], t);
  delete h;
}

// Deleting any block of a chain, here the middle one, deletes all three, each exactly once.
TEST_F(Delivery, DeletingAnyBlockDeletesTheChainOnce) {
  std::vector<std::string> log;
  int deleted = 0;
  struct Counted : Source {
    Counted(std::vector<std::string>* l, int* d) : Source(l, "x"), d_(d) {}
    ~Counted() override { ++*d_; }
    int* d_;
  };
  auto* h = new Counted(&log, &deleted);
  auto* m = new Counted(&log, &deleted);
  auto* t = new Counted(&log, &deleted);
  h->nextTo(m);
  m->nextTo(t);
  delete m;
  EXPECT_EQ(deleted, 3);
}

// An empty buffer makes nothing. The first bytes make a data flow only on the head, even when they
// enter at the tail, and one block with needCheck_ 0 leaves the whole flow without a digest
// filter, so the bytes reach the player at once.
TEST_F(Delivery, TheFirstBytesMakeTheHeadsDataFlowWithTheChainsCheck) {
  std::vector<std::string> log;
  Block* h = head(0, false);
  auto* t = new Source(&log, "tail");
  h->nextTo(t);
  t->needCheck_ = 0;  // one block of the chain asks for no check
  p2p::Buffer empty;
  EXPECT_EQ(t->onChunk(empty), 0);
  EXPECT_EQ(h->dataFlow_, nullptr) << "an empty buffer is ignored";
  EXPECT_EQ(feed(t, data_.substr(0, 1000)), 0);
  ASSERT_NE(h->dataFlow_, nullptr);
  EXPECT_EQ(t->dataFlow_, nullptr) << "only the head holds it";
  EXPECT_EQ(h->dataFlow_->digestFilter, nullptr);
  EXPECT_EQ(traffic_.got, data_.substr(0, 1000));
  delete h;
}

// An InsureBlock with no URL, so any CDN request it starts fails at once.
InsureBlock* cdnBlock(cache::Resource* res, Traffic* t, uint16_t id) {
  InsureBlock* h = InsureBlock::create();
  h->resource_ = res;
  h->traffic_ = t;
  h->blkid_ = id;
  return h;
}

// Another request marked block 0 as downloading at the same time, in seconds while now counts
// milliseconds. Within 30 s a second CDN block starts no request, reports an error and leaves the
// mark; 30001 ms later it takes the mark over, is counted, fails for want of a URL and releases
// the mark.
TEST_F(Delivery, ASecondCdnRequestForABlockWithin30SecondsFallsBack) {
  int64_t now = 1'000'000;
  traffic_.now = [&] { return now; };
  cache::Block* cb = res_->blocks[0];
  cb->cdnDownloading = true;
  cb->cdnStartTime = now / 1000.0;
  InsureBlock* h = cdnBlock(res_, &traffic_, 0);
  EXPECT_EQ(h->_retrieve(), 0);
  EXPECT_EQ(h->request_, nullptr) << "no second request";
  ASSERT_EQ(traffic_.errors.size(), 1u);
  EXPECT_TRUE(cb->cdnDownloading) << "the other request's mark stays";
  EXPECT_EQ(res_->stat->delivery.cdnRequests, 0u);
  delete h;
  // After 30 s the mark is taken over (the request then fails here: the
  // block has no URL).
  now += 30001;
  h = cdnBlock(res_, &traffic_, 0);
  EXPECT_EQ(h->_retrieve(), 0);
  EXPECT_EQ(res_->stat->delivery.cdnRequests, 1u);
  EXPECT_FALSE(cb->cdnDownloading) << "released with the failed request";
  EXPECT_EQ(traffic_.errors.size(), 2u);
  delete h;
  defer::process();
}

// A range whose end lies before its start reports the block done at once, with no request and no
// count.
TEST_F(Delivery, AnInvertedCdnRangeEndsAtOnce) {
  InsureBlock* h = cdnBlock(res_, &traffic_, 0);
  EXPECT_EQ(h->request({10, 5}, 0), 0);
  EXPECT_EQ(h->request_, nullptr);
  ASSERT_EQ(traffic_.dones.size(), 1u);
  EXPECT_EQ(traffic_.dones[0], h);
  EXPECT_EQ(res_->stat->delivery.cdnRequests, 0u);
  delete h;
}

// enhance refuses with 1 while a callback runs or a CDN request is in flight. Once idle it drops
// the rest of the chain, counts one enhancement and starts a CDN fetch.
TEST_F(Delivery, EnhanceRefusesWhileBusyElseDropsTheRestOfTheChain) {
  std::vector<std::string> log;
  InsureBlock* h = cdnBlock(res_, &traffic_, 0);
  auto* peer = new Source(&log, "peer");
  peer->fail = false;
  h->nextTo(peer);
  h->inCallback_ = true;
  EXPECT_EQ(h->enhance(), 1);
  h->inCallback_ = false;
  h->request_ = http::Request::with("tcp");  // a CDN request runs
  EXPECT_EQ(h->enhance(), 1);
  EXPECT_EQ(h->next_, peer) << "nothing changed";
  h->cancel();
  EXPECT_EQ(h->enhance(), 0);
  EXPECT_EQ(h->next_, nullptr) << "the peer block is gone";
  EXPECT_EQ(res_->stat->delivery.enhancements, 1u);
  EXPECT_EQ(res_->stat->delivery.cdnRequests, 1u) << "the CDN fetch started";
  delete h;
  defer::process();
}

// Local blocks over a cached block whose bytes on disk are not the
// metadata's: who checks them, what is counted, what is un-cached.
class Local : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    p2p::Buffer w;
    http::buf::append(w, bytes(kBlock, 42));
    ASSERT_EQ(res_->reqWrite(w, 0, nullptr, true), 0);
    ASSERT_TRUE(runUntil([&] { return res_->isAllDataWroteFile(); }));
    ASSERT_TRUE(res_->hasCachedBlock(0));
    player_ = new http::Request();
    traffic_.request = player_;
  }
  void TearDown() override {
    traffic_.request = nullptr;
    delete player_;
    Delivery::TearDown();
  }
  // A chain head that records whether the local block fell back to it.
  LocalBlock* chain(std::vector<std::string>* log) {
    auto* h = new Source(log, "network");
    h->fail = false;
    h->resource_ = res_;
    h->traffic_ = &traffic_;
    h->blkid_ = 0;
    h->range_ = {0, kBlock - 1};
    LocalBlock* l = LocalBlock::create();
    h->nextTo(l);
    head_ = h;
    return l;
  }
  http::Request* player_ = nullptr;
  Block* head_ = nullptr;
};

// Bad cached bytes never reach the player; the block is un-cached, one digest failure is counted,
// and the chain falls back to the network.
TEST_F(Local, BadBytesForThePlayerAreUncachedAndFetchedAgain) {
  std::vector<std::string> log;
  LocalBlock* l = chain(&log);
  EXPECT_EQ(l->_retrieve(), 0);
  ASSERT_TRUE(runUntil([&] { return !log.empty(); }));
  EXPECT_EQ(log, (std::vector<std::string>{"network"}));
  EXPECT_TRUE(traffic_.got.empty()) << "nothing of the bad block reached the player";
  EXPECT_FALSE(res_->hasCachedBlock(0));
  EXPECT_EQ(res_->stat->delivery.digestFailures, 1u);
  delete head_;
}

// With the local check off, the cached bytes go straight to the player as local data and are
// counted as read from cache; the block stays cached. The test sets the config back to 1.
TEST_F(Local, WithoutTheLocalCheckCachedBytesGoStraightOn) {
  kConfig->set<int>("fs/local_need_check", 0);
  std::vector<std::string> log;
  LocalBlock* l = chain(&log);
  EXPECT_EQ(l->_retrieve(), 0);
  ASSERT_TRUE(runUntil([&] { return traffic_.dones.size() == 1; }));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(traffic_.got.size(), static_cast<size_t>(kBlock));
  EXPECT_TRUE(res_->hasCachedBlock(0));
  EXPECT_EQ(res_->stat->counters.fromCacheBytes, static_cast<uint64_t>(kBlock));
  EXPECT_EQ(head_->dataType_, kLocalData);
  delete head_;
  kConfig->set<int>("fs/local_need_check", 1);
}

// An X-Forwarded-For header marks the player as a peer: no check, the bytes count as upload and
// not as cache reads, and the data is local relay data.
TEST_F(Local, BytesForAPeerSkipTheCheckAndCountAsUpload) {
  player_->setHeader("X-Forwarded-For", "node-a");
  std::vector<std::string> log;
  LocalBlock* l = chain(&log);
  EXPECT_EQ(l->_retrieve(), 0);
  ASSERT_TRUE(runUntil([&] { return traffic_.dones.size() == 1; }));
  EXPECT_EQ(traffic_.got.size(), static_cast<size_t>(kBlock));
  EXPECT_EQ(res_->stat->counters.p2pUpBytes1, static_cast<uint64_t>(kBlock));
  EXPECT_EQ(res_->stat->counters.fromCacheBytes, 0u);
  EXPECT_EQ(head_->dataType_, kLocalRelayData);
  delete head_;
}

// Block 1 was never written, so the local block falls back at once without a disk load. Block 0
// starts a load with a nonzero id; deleting the chain cancels it, and 200 loop turns later nothing
// has logged or been delivered.
TEST_F(Local, AnUncachedBlockFallsBackAtOnceAndADeletedOneCancelsItsLoad) {
  std::vector<std::string> log;
  LocalBlock* l = chain(&log);
  l->blkid_ = 1;  // never written
  EXPECT_EQ(l->_retrieve(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"network"})) << "without touching the disk";
  delete head_;
  log.clear();
  l = chain(&log);
  EXPECT_EQ(l->_retrieve(), 0);
  EXPECT_NE(l->loadId_, 0u);
  delete head_;
  for (int i = 0; i < 200; ++i) event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(traffic_.got.empty()) << "the cancelled load reached nobody";
}

// A listener on a host that is ahead: it first reads the gap from the
// cache, then follows the host's bytes, never past its range.
class Host : public IHostTracffic {
 public:
  int64_t currentOffset() override { return offset; }
  int attachListener(TrafficListener* l) override {
    attached.insert(l);
    return 0;
  }
  int detachListener(TrafficListener* l) override {
    attached.erase(l);
    return 0;
  }
  int64_t offset = 0;
  std::set<TrafficListener*> attached;
};

// The range is 1000..159999 and the host is at 150000: the listener reads 1000..149999 from cache,
// and retrieve then returns 1 to wait. The host's next 20000 bytes run past 159999, so only 10000
// of them are written and the end fires once. Content-Length is 159999 - 1000 + 1 = 159000, out of
// 280000.
TEST_F(Delivery, AListenerCatchesUpFromTheCacheThenFollowsItsHost) {
  // The host has delivered (and written) the first 150000 bytes.
  p2p::Buffer w;
  http::buf::append(w, data_.substr(0, 150000));
  ASSERT_EQ(res_->reqWrite(w, 0, nullptr, false), 0);
  Host host;
  host.offset = 150000;
  http::test::CaptureStream* s = new http::test::CaptureStream();
  auto* req = new http::Request();
  s->serverSide = 1;
  s->request = req;
  s->response = req->response;
  req->bind(s, 0);
  req->response->bind(s, 1);
  req->rangeValue = {1000, 159999};
  TrafficListener l;
  l.request = req;
  l.response = req->response;
  l.resource = res_;
  l.hostTraffic_ = &host;
  int ends = 0, errors = 0;
  l.on("end", [&](TrafficListener*) { ++ends; });
  l.on("error", [&](TrafficListener*) { ++errors; });
  ASSERT_EQ(l.prepare(), 0);
  EXPECT_EQ(l.retrieve(), 0);
  ASSERT_TRUE(runUntil([&] { return l.writedOffset_ >= 150000; }));
  EXPECT_EQ(l.retrieve(), 1) << "caught up: it waits for the host";
  // The host writes on, beyond the listener's range.
  p2p::Buffer more;
  http::buf::append(more, data_.substr(150000, 20000));
  l.onRecv(150000, more);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(errors, 0);
  const std::string& out = s->out;
  const size_t body = out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(out.find("Content-Range: bytes 1000-159999/280000"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 159000"), std::string::npos);
  EXPECT_TRUE(out.substr(body + 4) == data_.substr(1000, 159000));
  l.destroy();
  s->release();
}

// A range end past the file is clamped to the last byte, 279999, so 200000..999999 becomes a 206
// of 279999 - 200000 + 1 = 80000 bytes.
TEST_F(Delivery, AListenerHeadClampsARangeEndBeyondTheFile) {
  http::test::CaptureStream* s = new http::test::CaptureStream();
  auto* req = new http::Request();
  s->serverSide = 1;
  s->request = req;
  s->response = req->response;
  req->bind(s, 0);
  req->response->bind(s, 1);
  req->rangeValue = {200000, 999999};
  Host host;
  TrafficListener l;
  l.request = req;
  l.response = req->response;
  l.resource = res_;
  l.hostTraffic_ = &host;
  ASSERT_EQ(l.prepare(), 0);
  l.writeHeaders();
  EXPECT_EQ(req->response->status, 206);
  EXPECT_EQ(*req->response->header("Content-Range"), "bytes 200000-279999/280000");
  EXPECT_EQ(*req->response->header("Content-Length"), "80000");
  EXPECT_EQ(l.expectedLength(), 80000);
  l.destroy();
  s->release();
}

}  // namespace
}  // namespace p2p::rado::delivery
