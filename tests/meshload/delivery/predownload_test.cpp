// The pre-download engine and its chunk picker on a temporary cache, the
// engine on the test's thread: which blocks it chooses, its time-out, its
// end conditions, the size request against the CDN fake, the pre-downloaded
// mark, and the peer source that this build does not have yet.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "fake_process.h"
#include "fixtures.h"
#include "framework/logger.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "net/Peer.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/PreSerial.h"
#include "rado/kad/Blocklist.h"
#include "rado/nan/Master.h"
#include "rado/params.h"

namespace p2p::rado::delivery {
namespace {

using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;

// Path of the generated file at the CDN fake; TheSizeRequest also asks for other paths, and
// start() falls back to a loopback URL that only the size request would use.
const std::string kPath = "/pre.bin";
// Three blocks of 100000 bytes.
constexpr int64_t kBlock = 100000;
// The metadata claims this file_size; TheSizeRequest compares the length the CDN reports against
// it, e.g. /short.bin at kSize - 5 = 299995 bytes ends the engine with sizes that differ.
constexpr int64_t kSize = 3 * kBlock;

// Function-local static: one CDN fake, constructed on the first call and shared by every test
// here, so each test that needs a known state calls reset() and sets its own faults.
FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
}

// The same bytes the fakes generate for kPath, so digests and a DeliveringPeer's payload match
// what the CDN would serve.
std::string content(int64_t offset, int64_t length) {
  return generatedContent(kPath, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

// A block's digest is the digest of the digests of its 131072-byte pieces, the last piece clipped
// to start + length - at; with 100000-byte blocks every block is a single piece, e.g. start
// 100000, length 100000 gives one piece of content(100000, 100000).
std::string blockDigest(int64_t start, int64_t length) {
  std::vector<std::string> pieces;
  for (int64_t at = start; at < start + length; at += 131072)
    pieces.push_back(digest({content(at, std::min<int64_t>(131072, start + length - at))}));
  return digest(pieces);
}

// Three blocks with inclusive ranges [0,99999], [100000,199999] and [200000,299999] and their
// digests; handleMetaResp takes this, and the digests are what a delivered block is checked
// against.
std::string metadata() {
  json blocks = json::array();
  for (int64_t s = 0; s < kSize; s += kBlock)
    blocks.push_back({{"digest", blockDigest(s, kBlock)}, {"range", {s, s + kBlock - 1}}});
  return json({{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}}).dump();
}

// A key of the "fs" section, as hp.conf would set it.
template <class T>
void setFs(const std::string& key, T value) {
  (*kConfig->objectOf({"fs"}))[key] = value;
}
// Removing the key lets the engine use its built-in default; kConfig outlives each test, so tests
// erase what they set.
void eraseFs(const std::string& key) {
  kConfig->objectOf({"fs"})->erase(key);
}

// Every log line of every level while alive, the delivery module's debug
// lines included.
class AllLines {
 public:
  // Only one instance receives lines: the newest constructed replaces any earlier one in
  // current(). All five logger levels go to add.
  AllLines() {
    current() = this;
    logger::enable("rado", 0);
    logger::set(&add, &add, &add, &add, &add);
  }
  // Callbacks are detached before current() is cleared, so the logger holds no route to this
  // instance once it is gone.
  ~AllLines() {
    logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
    current() = nullptr;
  }
  // Lines that contain the text.
  size_t count(const std::string& text) {
    // Same mutex as add, so a scan never runs while a line is appended.
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Counts lines, not occurrences: a line with the text twice counts once.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool saw(const std::string& text) { return count(text) > 0; }

 private:
  // The logger takes plain function pointers, so this static is the only link from add back to an
  // instance; null means lines are dropped.
  static AllLines*& current() {
    static AllLines* c = nullptr;
    return c;
  }
  // Copies the C string at once; the pointer is not kept.
  static void add(const char* text) {
    if (AllLines* c = current()) {
      std::lock_guard lock(c->mutex_);
      c->lines_.push_back(text);
    }
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A peer that delivers its block's bytes at once (what the peer block
// fetch does once the peer network is there).
class DeliveringPeer : public Block {
 public:
  // Marks the block's bytes as peer data, the kind a partner's block fetch produces.
  explicit DeliveringPeer(std::string bytes) : bytes_(std::move(bytes)) { dataType_ = kP2pData; }
  // Hands over every byte in one synchronous chunk, then completes. A result of 1 from onChunk
  // stops here without onDone and is passed up; otherwise 0. The engine's "end" can therefore fire
  // inside this call.
  int _retrieve() override {
    p2p::Buffer buf;
    http::buf::append(buf, bytes_);
    if (onChunk(buf) == 1) return 1;
    onDone();
    return 0;
  }

 private:
  std::string bytes_;
};

class Predownload : public ::testing::Test {
 protected:
  // Every test gets a fresh files directory, the "fs" section produced, the server and cache
  // context prepared, and res_ bound to resource "pre0" with the three-block metadata.
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    ASSERT_EQ(kConfig->produce("fs"), 0);
    // The CDN of the test listens on loopback.
    kConfig->set<int>("fs/allow_private_xhost", 1);
    ASSERT_EQ(server_.init(), 0);
    ctx_.reset(Object::create<cache::Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
    // Tests that need more than one resource, or a clean one per row, call fresh with their own
    // id.
    res_ = fresh("pre0");
  }
  // Engines made by start() are deleted first; deferred deletions are drained before and after the
  // context goes, and the server and application are torn down last.
  void TearDown() override {
    for (PreSerial* t : made_) delete t;
    made_.clear();
    defer::process();
    ctx_.reset();
    defer::process();
    server_.destroy();
    app_.reset();
  }
  // A null resource fails the test but is still returned, so callers that dereference it crash
  // instead of silently passing.
  cache::Resource* fresh(const std::string& id) {
    cache::Resource* r = ctx_->resourceWith(id, "");
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_TRUE(r->handleMetaResp(metadata()));
    }
    return r;
  }
  // What the media proxy's preloadPlay does, without the request of its
  // own; "end" counted. Only the size request uses the URL.
  PreSerial* start(cache::Resource* r, const std::string& url = "http://127.0.0.1:9/pre.bin") {
    // Tracked in made_ so TearDown deletes it even when a test ends early. Order: resource, URL,
    // "end" handler, inited(); prepare() and retrieve() are left to the test.
    auto* t = Object::create<PreSerial>("PreSerial");
    made_.push_back(t);
    t->setResource(r);
    t->url = url;
    // ended_ counts "end" from any engine made here; tests that loop over rows reset it per row.
    t->on("end", [this](Traffic*) { ++ended_; });
    t->inited();
    return t;
  }
  // Partners are appended in call order, and the picker walks the mesh in that order (row "the
  // mesh's order decides").
  nan::Partner* partner(cache::Resource* r, const std::string& name, std::vector<uint16_t> blocks) {
    auto* p = new nan::Partner(kad::Node(name, false));
    p->master = r->master;  // the mesh counts the partner's blocks
    for (uint16_t b : blocks) p->add(b);
    r->master->partners.push_back(p);
    return p;
  }
  template <class F>
  bool runUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Turns the event loop one non-blocking pass at a time, so the test thread stays the engine's
    // thread; false means the limit passed first.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return true;
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<SyncApplication> app_;
  Server server_;
  std::unique_ptr<cache::Context> ctx_;
  cache::Resource* res_ = nullptr;
  std::vector<PreSerial*> made_;
  int ended_ = 0;
};

// Each row builds its own resource: chunk_pick_self set, clock fixed, own blocks added to the
// mesh, names blocklisted, partners given pending requests, then three whole-block chunks offered
// to pickP2P with the row's count and excluded names.
TEST_F(Predownload, ChunkPickerGivesEachChunkToTheFirstSuitablePartner) {
  struct Peer {
    std::string name;
    std::vector<uint16_t> blocks;
    size_t requests;
  };
  struct Row {
    const char* name;
    std::vector<Peer> peers;
    size_t n;
    std::vector<std::string> excluded, blocklisted;
    uint32_t self;
    std::vector<uint16_t> own;
    std::vector<std::pair<uint16_t, std::string>> picks;  // "" for no node
  };
  const Row rows[] = {
      {"no partner", {}, 3, {}, {}, 0, {}, {}},
      {"one partner takes every chunk it holds",
       {{"p1", {0, 2}, 0}},
       3,
       {},
       {},
       0,
       {},
       {{0, "p1"}, {2, "p1"}}},
      {"the count ends the pick", {{"p1", {0, 1, 2}, 0}}, 2, {}, {}, 0, {}, {{0, "p1"}, {1, "p1"}}},
      {"a busy partner is passed over",
       {{"p1", {0, 1, 2}, 1}, {"p2", {1}, 0}},
       3,
       {},
       {},
       0,
       {},
       {{1, "p2"}}},
      {"an excluded partner", {{"p1", {0}, 0}}, 3, {"p1"}, {}, 0, {}, {}},
      {"a blocklisted partner", {{"p1", {0}, 0}}, 3, {}, {"p1"}, 0, {}, {}},
      {"a partner without a name", {{"", {0}, 0}, {"p2", {0}, 0}}, 3, {}, {}, 0, {}, {{0, "p2"}}},
      {"a partner without blocks", {{"p1", {}, 0}, {"p2", {2}, 0}}, 3, {}, {}, 0, {}, {{2, "p2"}}},
      {"the mesh's order decides",
       {{"p1", {1}, 0}, {"p2", {0, 1}, 0}},
       3,
       {},
       {},
       0,
       {},
       {{1, "p1"}, {0, "p2"}}},
      {"own blocks first when picking self",
       {{"p1", {0, 1, 2}, 0}},
       3,
       {},
       {},
       1,
       {1},
       {{1, ""}, {0, "p1"}, {2, "p1"}}},
      {"own blocks are not picked by default", {{"p1", {1}, 0}}, 3, {}, {}, 0, {1}, {{1, "p1"}}},
      {"a count of 0 picks every chunk",
       {{"p1", {0, 1, 2}, 0}},
       0,
       {},
       {},
       0,
       {},
       {{0, "p1"}, {1, "p1"}, {2, "p1"}}},
  };
  // A new resource per row keeps one row's partners, blocklist and own blocks out of the next.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Per row, so the log checks below see only this row's lines.
    AllLines log;
    cache::Resource* r = fresh("pick" + std::to_string(++n));
    setFs("chunk_pick_self", row.self);
    // A fixed 5,000,000 ms clock makes pickTime exact: a picked partner gets 5000.0, the clock in
    // seconds.
    int64_t now = 5'000'000;
    r->now = [&] { return now; };
    for (uint16_t id : row.own) r->master->add(id);
    for (const std::string& b : row.blocklisted) r->blocklist->add(b, 60000);
    std::vector<nan::Partner*> ps;
    for (const Peer& p : row.peers) {
      ps.push_back(partner(r, p.name, p.blocks));
      // Only the number of entries matters: one pending request is enough for the picker to pass
      // the partner over.
      for (size_t i = 0; i < p.requests; ++i) ps.back()->requests.push_back(&p);
    }
    std::unique_ptr<ChunkPicker> picker(ChunkPicker::create());
    picker->resource = r;
    for (uint16_t id = 0; id < 3; ++id)
      EXPECT_EQ(picker->add(Traffic::Chunk{id, false, http::Range{0, kBlock - 1}}), 0);
    // A duplicate id returns 1 and leaves the table at three chunks, which the size check below
    // relies on.
    EXPECT_EQ(picker->add(Traffic::Chunk{1, true, {}}), 1) << "an id already there";
    const auto picks = picker->pickP2P(row.n, row.excluded);
    std::vector<std::pair<uint16_t, std::string>> got;
    // A pick with no node is an own block picked as self; it is recorded as "".
    for (const auto& p : picks) got.emplace_back(p.chunk.blkid, p.node ? p.node->name : "");
    EXPECT_EQ(got, row.picks);
    // Only picked chunks leave: "the count ends the pick" picks 2 of 3, so 1 remains.
    EXPECT_EQ(picker->size(), 3 - got.size()) << "only picked chunks leave the table";
    for (const auto& [id, name] : row.picks) EXPECT_FALSE(picker->has(id));
    for (nan::Partner* p : ps) {
      bool picked = false;
      for (const auto& [id, name] : row.picks)
        picked = picked || (name == p->node.name && !name.empty());
      // Only a partner that received a pick has its pickTime stamped; the rest keep 0.
      EXPECT_EQ(p->pickTime, picked ? 5000.0 : 0.0) << p->node.name;
      p->requests.clear();
    }
    // A count of 0 logs this line and, per the last row, still picks every chunk.
    EXPECT_EQ(log.saw("num must not be zero"), row.n == 0);
    EXPECT_EQ(log.saw("nodename is empty"), row.name == std::string("a partner without a name"));
  }
  // The config outlives the test, so the key goes back to 0, the value most rows use.
  setFs("chunk_pick_self", 0);
}

// A node whose IPv4 peer name carries the NAT byte given.
kad::Node natNode(const std::string& name, int host, uint8_t netType) {
  // The NAT byte travels inside the peer name built from the agent and outer addresses; host
  // varies the outer address so each partner's name differs.
  net::Peer p(AF_INET);
  p.info.agent = net::Address::fromText("192.0.2.1", 3478);
  p.info.outer = net::Address::fromText("203.0.113." + std::to_string(host), 40000);
  p.info.netType = netType;
  kad::Node n(name, false);
  n.ipv4PeerName = p.name();
  return n;
}

// Each row: NAT byte, average speed, held blocks and pending requests per partner, and whether the
// pre-play is young, with the full-cone and low-speed reserves switched by fs keys.
TEST_F(Predownload, ChunkPickerHoldsBackFullConeAndSlowPartners) {
  // NAT bytes: 0x00 full cone, 0x04 restricted cone, 0x10 symmetric,
  // 0x80 not detected.
  struct Peer {
    std::string name;
    uint8_t netType;
    double speed;
    std::vector<uint16_t> blocks;
    size_t requests;
  };
  struct Row {
    const char* name;
    std::vector<Peer> peers;
    size_t n;
    bool youngPreplay;
    uint32_t fullConeLater, lowSpeedLater;
    std::vector<std::pair<uint16_t, std::string>> picks;
  };
  const Row rows[] = {
      {"a full-cone partner comes after an ordinary one",
       {{"fc", 0x00, 0, {0, 1, 2}, 0}, {"rc", 0x04, 0, {1}, 0}},
       3,
       false,
       1,
       1,
       {{1, "rc"}, {0, "fc"}, {2, "fc"}}},
      {"only full-cone partners outside a young pre-play get the chunks",
       {{"fc1", 0x00, 0, {0}, 0}, {"fc2", 0x00, 0, {1, 2}, 0}},
       3,
       false,
       1,
       1,
       {{0, "fc1"}, {1, "fc2"}, {2, "fc2"}}},
      {"in a young pre-play full-cone partners get nothing once another was picked",
       {{"fc", 0x00, 0, {0, 1, 2}, 0}, {"rc", 0x04, 0, {1}, 0}},
       3,
       true,
       1,
       1,
       {{1, "rc"}}},
      {"in a young pre-play a busy partner keeps the full-cone ones back",
       {{"fc", 0x00, 0, {0, 1, 2}, 0}, {"busy", 0x04, 0, {1}, 1}},
       3,
       true,
       1,
       1,
       {}},
      {"in a young pre-play full-cone partners serve when nothing else could",
       {{"fc1", 0x00, 0, {0}, 0}, {"fc2", 0x00, 0, {1}, 0}},
       3,
       true,
       1,
       1,
       {{0, "fc1"}}},
      {"outside a young pre-play a busy partner does not hold full cone back",
       {{"fc", 0x00, 0, {0, 2}, 0}, {"busy", 0x04, 0, {1}, 1}},
       3,
       false,
       1,
       1,
       {{0, "fc"}, {2, "fc"}}},
      {"symmetric and undetected NATs are no full cone",
       {{"sym", 0x10, 0, {2}, 0}, {"unk", 0x80, 0, {0}, 0}, {"fc", 0x00, 0, {1}, 0}},
       3,
       true,
       1,
       1,
       {{2, "sym"}, {0, "unk"}}},
      {"with the reserve off full cone is ordinary",
       {{"fc", 0x00, 0, {0, 1, 2}, 0}, {"rc", 0x04, 0, {1}, 0}},
       3,
       true,
       0,
       1,
       {{0, "fc"}, {1, "fc"}, {2, "fc"}}},
      {"a slow partner gets chunks only when nobody else got any",
       {{"slow", 0x04, 10, {0, 1}, 0}, {"fast", 0x04, 100, {2}, 0}},
       3,
       false,
       1,
       1,
       {{2, "fast"}}},
      {"a slow partner serves when it alone holds the blocks",
       {{"slow", 0x04, 39, {0, 1}, 0}, {"fast", 0x04, 100, {}, 0}},
       3,
       false,
       1,
       1,
       {{0, "slow"}, {1, "slow"}}},
      {"a busy partner keeps the slow ones back",
       {{"slow", 0x04, 10, {0, 1}, 0}, {"fast", 0x04, 100, {2}, 1}},
       3,
       false,
       1,
       1,
       {}},
      {"40 % of the fastest is not slow",
       {{"edge", 0x04, 40, {0}, 0}, {"fast", 0x04, 100, {1}, 0}},
       3,
       false,
       1,
       1,
       {{0, "edge"}, {1, "fast"}}},
      {"a partner of speed 0 is never slow",
       {{"zero", 0x04, 0, {0}, 0}, {"fast", 0x04, 100, {1}, 0}},
       3,
       false,
       1,
       1,
       {{0, "zero"}, {1, "fast"}}},
      {"with the slow reserve off a slow partner is ordinary",
       {{"slow", 0x04, 10, {0, 1}, 0}, {"fast", 0x04, 100, {2}, 0}},
       3,
       false,
       1,
       0,
       {{0, "slow"}, {1, "slow"}, {2, "fast"}}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new resource per row; fastestNeighbour and the partner list start empty.
    cache::Resource* r = fresh("reserve" + std::to_string(++n));
    setFs("pick_full_cone_later", row.fullConeLater);
    setFs("pick_low_speed_later", row.lowSpeedLater);
    int64_t now = 5'000'000;
    r->now = [&] { return now; };
    // A pre-play of 20 s: young when 2 s in (18 s left), not when 9 s in.
    r->playState = 1;
    r->preP2PTimeout = 20000;
    // With a 20000 ms pre-play, a deadline 18000 ms ahead means 2 s have passed (young); 11000 ms
    // ahead means 9 s.
    r->preP2PDeadline = now + (row.youngPreplay ? 18000 : 11000);
    std::vector<nan::Partner*> ps;
    int host = 0;
    for (const Peer& p : row.peers) {
      auto* partner = new nan::Partner(natNode(p.name, ++host, p.netType));
      partner->master = r->master;
      for (uint16_t b : p.blocks) partner->add(b);
      // Rows show the rule: against a fastest neighbour at 100, speed 10 and 39 are slow, 40 is
      // not, and 0 never is.
      partner->avgSpeed = p.speed;
      for (size_t i = 0; i < p.requests; ++i) partner->requests.push_back(&p);
      r->master->partners.push_back(partner);
      ps.push_back(partner);
      // Only the partner named "fast" becomes the fastest neighbour that speeds are measured
      // against.
      if (p.name == "fast") r->fastestNeighbour = p.name;
    }
    std::unique_ptr<ChunkPicker> picker(ChunkPicker::create());
    picker->resource = r;
    for (uint16_t id = 0; id < 3; ++id)
      picker->add(Traffic::Chunk{id, false, http::Range{0, kBlock - 1}});
    const auto picks = picker->pickP2P(row.n, {});
    std::vector<std::pair<uint16_t, std::string>> got;
    for (const auto& p : picks) got.emplace_back(p.chunk.blkid, p.node ? p.node->name : "");
    EXPECT_EQ(got, row.picks);
    EXPECT_EQ(picker->size(), 3 - got.size());
    for (nan::Partner* p : ps) p->requests.clear();
  }
  // Both reserves go back to 1, the value used by every row except the two that switch one off.
  setFs("pick_full_cone_later", 1);
  setFs("pick_low_speed_later", 1);
}

// By this table a NAT byte is full cone when none of 0x04, 0x10, 0x40, 0x80 is set: 0x23 =
// 0x20|0x02|0x01 is full cone, 0x04 is not. An empty or unparsable name never is.
TEST(ChunkPickerNat, FullConeIsANatByteWithoutTheFourBits) {
  const std::pair<uint8_t, bool> rows[] = {{0x00, true},  {0x01, true},  {0x02, true},
                                           {0x20, true},  {0x04, false}, {0x10, false},
                                           {0x40, false}, {0x80, false}, {0x23, true}};
  for (const auto& [nat, full] : rows)
    EXPECT_EQ(ChunkPicker::isFullCone(natNode("x", 1, nat).ipv4PeerName), full) << int(nat);
  EXPECT_FALSE(ChunkPicker::isFullCone(""));
  EXPECT_FALSE(ChunkPicker::isFullCone("not-a-peer-name"));
}

// pickCDN ignores partners and order of arrival: ids added as 4, 1, 3 come out 1, then 3 and 4,
// each with a null node.
TEST_F(Predownload, ChunkPickerForTheCdnTakesChunksInOrder) {
  std::unique_ptr<ChunkPicker> picker(ChunkPicker::create());
  EXPECT_STREQ(picker->className(), "ChunkPicker");
  for (uint16_t id : {4, 1, 3}) picker->add(Traffic::Chunk{id, false, {}});
  auto first = picker->pickCDN(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].chunk.blkid, 1);
  EXPECT_EQ(first[0].node, nullptr);
  auto rest = picker->pickCDN(10);
  ASSERT_EQ(rest.size(), 2u) << "a count beyond the table takes the whole table";
  EXPECT_EQ(rest[0].chunk.blkid, 3);
  EXPECT_EQ(rest[1].chunk.blkid, 4);
  EXPECT_TRUE(picker->empty());
  for (uint16_t id : {2, 0}) picker->add(Traffic::Chunk{id, false, {}});
  // A picker with no resource has no mesh to consult, so P2P picks are empty.
  EXPECT_EQ(picker->pickCDN(0).size(), 2u) << "0 takes every chunk";
  EXPECT_TRUE(picker->pickP2P(3, {}).empty()) << "no resource, no partner";
}

// Outside pre-play (playState 0 or 8), fs/preplay_blocks blocks from block 0, default two, capped
// at three. In pre-play (playState 1) the budget is preCDNSize + preP2PSize: 0 picks nothing,
// block 0 comes first, and blocks are added while the sum so far is below the budget, e.g. 100001
// takes blocks 0 and 1 (200000 bytes), 60000 + 40000 takes block 0 only, and preplay_blocks does
// not cap it.
TEST_F(Predownload, WhichBlocksItChooses) {
  struct Row {
    const char* name;
    uint32_t playState, preCDN, preP2P;
    int64_t blocksKey;  // fs/preplay_blocks, -1 for the default
    std::vector<uint16_t> ids;
  };
  const Row rows[] = {
      {"outside pre-play: the first two", 0, 0, 0, -1, {0, 1}},
      {"fs/preplay_blocks 0 chooses none", 0, 0, 0, 0, {}},
      {"never beyond the block count", 0, 0, 0, 5, {0, 1, 2}},
      {"outside pre-play the sizes do not count", 8, 10, 0, 1, {0}},
      {"pre-play without sizes chooses none", 1, 0, 0, -1, {}},
      {"pre-play: the first block always", 1, 1000, 0, -1, {0}},
      {"pre-play: a budget of exactly one block", 1, 60000, 40000, -1, {0}},
      {"pre-play: the last block may reach past the budget", 1, 100001, 0, -1, {0, 1}},
      {"pre-play: a budget beyond the file", 1, 0, 104857600, 1, {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // -1 erases the key so the default is exercised.
    if (row.blocksKey < 0)
      eraseFs("preplay_blocks");
    else
      setFs("preplay_blocks", static_cast<uint32_t>(row.blocksKey));
    res_->playState = row.playState;
    res_->preCDNSize = row.preCDN;
    res_->preP2PSize = row.preP2P;
    std::vector<uint16_t> ids;
    // Every chosen chunk is uncached and spans the whole block, its range running from 0 to kBlock
    // - 1.
    for (const Traffic::Chunk& c : PreSerial::chooseChunks(*res_)) {
      ids.push_back(c.blkid);
      EXPECT_FALSE(c.cached);
      EXPECT_EQ(c.range.first, 0);
      EXPECT_EQ(c.range.last, kBlock - 1) << "the whole block";
    }
    EXPECT_EQ(ids, row.ids);
  }
  eraseFs("preplay_blocks");
  res_->playState = 0;
}

// Outside pre-play: fs/preplay_timeout seconds, default 20. In pre-play: preP2PTimeout in ms, key
// ignored, e.g. 1500 gives 1.5; a time-out of 0 gives 0.01 s.
TEST_F(Predownload, ItsTimeOut) {
  struct Row {
    const char* name;
    uint32_t playState, preP2PTimeout;
    double key;  // fs/preplay_timeout, below 0 for the default
    double seconds;
  };
  const Row rows[] = {
      {"outside pre-play: 20 s", 0, 5000, -1, 20.0},
      {"outside pre-play: fs/preplay_timeout", 8, 5000, 0.25, 0.25},
      {"pre-play: the resource's time-out in ms", 1, 1500, 7, 1.5},
      {"pre-play without a time-out: at once", 1, 0, 7, 0.01},
  };
  for (const Row& row : rows) {
    if (row.key < 0)
      eraseFs("preplay_timeout");
    else
      setFs("preplay_timeout", row.key);
    res_->playState = row.playState;
    res_->preP2PTimeout = row.preP2PTimeout;
    EXPECT_DOUBLE_EQ(PreSerial::timeoutSeconds(*res_), row.seconds) << row.name;
  }
  eraseFs("preplay_timeout");
  res_->playState = 0;
  res_->preP2PTimeout = 0;
}

// Without a partner nothing is fetched; the engine's timer ends it.
TEST_F(Predownload, WithoutPeersTheTimeOutEndsIt) {
  AllLines log;
  // 0.05 s, so the timer ends the engine within the runUntil limit.
  setFs("preplay_timeout", 0.05);
  res_->sizeConfirmed = true;
  PreSerial* t = start(res_);
  // The timer is armed by inited(), before prepare runs.
  ASSERT_NE(t->preplayTimer, nullptr);
  ASSERT_EQ(t->prepare(), 0);
  EXPECT_EQ(t->pendingRequest, nullptr) << "a confirmed size is not asked again";
  // Two chunks: the default two blocks, neither cached.
  EXPECT_EQ(t->picker->size(), 2u);
  EXPECT_EQ(t->retrieve(), 0);
  EXPECT_TRUE(log.saw("predownload no partner holds its chunks. xresid:pre0, chunks:2"));
  // A second round inside the rate-limit interval returns 1 and logs the busy line instead of
  // picking.
  EXPECT_EQ(t->retrieve(), 1) << "at most one round in 50 ms";
  EXPECT_TRUE(log.saw("predownload retieve too busy."));
  // Only the timer can end it; it ends once and clears its own timer pointer.
  EXPECT_TRUE(runUntil([&] { return ended_ > 0; }));
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(t->preplayTimer, nullptr);
  EXPECT_TRUE(log.saw("predownload timeout. xresid:pre0"));
  EXPECT_FALSE(log.saw("all chunks complete"));
  eraseFs("preplay_timeout");
}

// A partner's block that fails at once (peer downloads switched off) gives
// its chunk back to the picker, and a later round tries again.
TEST_F(Predownload, APeerBlockThatFailsGivesItsChunkBack) {
  AllLines log;
  // No rate limit: the block that fails while it starts must not start a
  // nested round.
  setFs("preplay_retrieve_interval", 0);
  // Peer downloads off: each peer block fails while it starts.
  setFs("disable_p2p_download", 1);
  res_->sizeConfirmed = true;
  nan::Partner* p = partner(res_, "peer-1", {0, 1, 2});
  PreSerial* t = start(res_);
  ASSERT_EQ(t->prepare(), 0);
  // Both blocks fail during the round: 1 is returned, nothing stays running, both chunks go back
  // to the picker and the partner keeps no request.
  EXPECT_EQ(t->retrieve(), 1) << "the blocks' start failed";
  EXPECT_TRUE(t->runnings.empty());
  EXPECT_EQ(t->picker->size(), 2u) << "both chunks back";
  EXPECT_EQ(log.count("disable p2p. blkid:0"), 1u);
  EXPECT_EQ(log.count("disable p2p. blkid:1"), 1u);
  EXPECT_EQ(log.count("predownload onError, xresid:pre0"), 2u);
  EXPECT_TRUE(p->requests.empty());
  EXPECT_EQ(ended_, 0);
  // The failed partner is blocklisted for fs/error_blocklist_time; once it
  // is off the list the next round tries it again.
  EXPECT_TRUE(res_->blocklist->contains("peer-1"));
  EXPECT_EQ(t->retrieve(), 0) << "no partner while it is blocklisted";
  EXPECT_EQ(log.count("disable p2p. blkid:0"), 1u);
  // Expiring the list at the partner's own expiry lifts it, so the following round tries it again
  // and fails the same way.
  res_->blocklist->expire(res_->blocklist->expiry("peer-1"));
  EXPECT_EQ(t->retrieve(), 1) << "tried again on the next round";
  EXPECT_EQ(log.count("disable p2p. blkid:0"), 2u);
  defer::process();
  // The keys go back to their defaults for later tests.
  eraseFs("preplay_retrieve_interval");
  eraseFs("disable_p2p_download");
}

// A peer's block passes its digest, reaches the disk and is marked
// pre-downloaded; once every chosen block is done the traffic ends.
TEST_F(Predownload, DeliveredBlocksAreMarkedAndTheTrafficEnds) {
  AllLines log;
  // No rate limit, as in a real round that may start both blocks back to back.
  setFs("preplay_retrieve_interval", 0);
  res_->sizeConfirmed = true;
  PreSerial* t = start(res_);
  ASSERT_EQ(t->prepare(), 0);
  // What a pick round does with two partners: both blocks run at once.
  std::vector<Block*> peers;
  // pickCDN(0) drains both chosen chunks; each becomes a DeliveringPeer wired to the resource, the
  // engine and its chunk, and registered in runnings as a pick round would.
  for (const auto& pick : t->picker->pickCDN(0)) {
    const uint16_t id = pick.chunk.blkid;
    auto* b = new DeliveringPeer(content(id * kBlock, kBlock));
    b->resource_ = res_;
    b->traffic_ = t;
    b->blkid_ = id;
    b->range_ = pick.chunk.range;
    t->runnings[id] = b;
    peers.push_back(b);
  }
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0]->_retrieve(), 0);
  // The engine ends only when every chosen block is done, so one completed block is not enough.
  EXPECT_EQ(ended_, 0) << "one block still running";
  EXPECT_EQ(peers[1]->_retrieve(), 0);
  EXPECT_EQ(ended_, 1);
  // The writes are asynchronous; the marks are checked once all data reached the file.
  ASSERT_TRUE(runUntil([&] { return res_->isAllDataWroteFile(); }));
  EXPECT_TRUE(log.saw("predownload all chunks complete. xresid:pre0"));
  for (uint16_t id : {0, 1}) {
    EXPECT_TRUE(res_->blocks[id]->preDownloaded) << id;
    EXPECT_TRUE(res_->hasCachedBlock(id)) << id;
  }
  // Block 2 was never chosen, so it is neither marked nor cached.
  EXPECT_FALSE(res_->blocks[2]->preDownloaded) << "not chosen";
  EXPECT_FALSE(res_->hasCachedBlock(2));
  eraseFs("preplay_retrieve_interval");
}

// Each row's setUp alters the resource or config after start(); ends says whether the rounds emit
// "end", line is the log text expected, and rounds is how many retrieve calls are made.
TEST_F(Predownload, WhatEndsItAndWhatLetsItWait) {
  struct Row {
    const char* name;
    std::function<void(cache::Resource*)> setUp;
    bool ends;
    const char* line;
    int rounds = 1;
  };
  // A process-wide instance; the priority row's state is cleared at the end of every row.
  GlobalInfo* g = GlobalInfo::GetInstance();
  const Row rows[] = {
      {"pre-play without sizes: nothing to fetch, success",
       [](cache::Resource* r) {
         r->playState = 1;
         r->preP2PTimeout = 60000;
       },
       true, "predownload all chunks complete"},
      {"cached blocks are skipped: success",
       [this](cache::Resource* r) {
         for (uint16_t id : {0, 1}) {
           p2p::Buffer b;
           http::buf::append(b, content(id * kBlock, kBlock));
           uint64_t opid = 0;
           // Blocks 0 and 1 are written to the cache first, so both chosen chunks already exist;
           // it takes two rounds before success is logged.
           ASSERT_EQ(r->reqWrite(b, id * kBlock, &opid, false), 0);
         }
         partner(r, "peer-1", {0, 1});
       },
       true, "predownload retriveBlock resource block is exist", 2},
      {"sizes that differ", [](cache::Resource* r) { r->fileSize = kSize - 1; }, true,
       "predownload resource size not equal"},
      {"a locate-limited resource", [](cache::Resource* r) { r->locateLimited = true; }, true,
       "predownload resource locate limit"},
      {"locate limit not checked",
       [](cache::Resource* r) {
         r->locateLimited = true;
         // With the check off the locate limit is ignored, the engine looks for partners and finds
         // none holding its chunks.
         setFs("preplay_check_locate_limit", 0);
       },
       false, "predownload no partner holds its chunks"},
      {"a size not yet confirmed", [](cache::Resource* r) { r->sizeConfirmed = false; }, false,
       "predownload wait for filesize"},
      {"a priority limit",
       [g](cache::Resource*) {
         // Another resource playing with a current priority holds the pre-download back without
         // ending it.
         g->setPlayingResid("playing");
         g->setPriorityResid("playing", time::currentMilliSecond());
       },
       false, "predownload limiting"},
      {"a window of 0", [](cache::Resource*) { setFs("preplay_p2p_window", 0); }, false,
       "predownload retieve running."},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AllLines log;
    ended_ = 0;
    const std::string id = "end" + std::to_string(++n);
    cache::Resource* r = fresh(id);
    r->sizeConfirmed = true;
    r->preP2PTimeout = 60000;
    PreSerial* t = start(r);
    row.setUp(r);
    // A confirmed size while preparing: no size request.
    const bool confirmed = r->sizeConfirmed;
    r->sizeConfirmed = true;
    ASSERT_EQ(t->prepare(), 0);
    r->sizeConfirmed = confirmed;
    for (int i = 0; i < row.rounds; ++i) {
      // Clearing lastRetrieveTime lets each round pass the rate limit.
      t->lastRetrieveTime = 0;
      t->retrieve();
    }
    EXPECT_EQ(ended_, row.ends ? 1 : 0);
    EXPECT_TRUE(log.saw(row.line)) << row.line;
    g->setPlayingResid("");
    g->setPriorityResid("", 0);
    // Only these two keys are set by rows; the others the rows change live on their own resource.
    for (const char* key : {"preplay_check_locate_limit", "preplay_p2p_window"}) eraseFs(key);
  }
}

// The one CDN request: a GET of the whole file whose head is enough.
TEST_F(Predownload, TheSizeRequest) {
  // Each row: the path asked, a fault injected into the CDN fake, preload_ignore_zero_size, the
  // expected confirmation, whether the engine ends, the resulting fileSize and a log line.
  struct Row {
    const char* name;
    std::string path;
    json fault;  // null for none
    uint32_t ignoreZero;
    bool confirmed, ends;
    int64_t fileSize;
    const char* line;
  };
  const Row rows[] = {
      {"the metadata's size confirmed", kPath, nullptr, 1, true, false, kSize,
       "predownload res:sz1, filesize:300000"},
      {"the head is enough: a body held past the 3 s time-out",
       kPath,
       {{"path", kPath}, {"stall_after", 1000}, {"stall_ms", 20000}, {"times", 1}},
       1,
       true,
       false,
       kSize,
       "predownload res:sz2, filesize:300000"},
      {"a followed redirect",
       "/moved.bin",
       {{"path", "/moved.bin"}, {"redirect", kPath}},
       1,
       true,
       false,
       kSize,
       "predownload res:sz3, filesize:300000"},
      {"another size: not confirmed, then sizes that differ", "/short.bin", nullptr, 1, false, true,
       kSize - 5, "predownload resource size not equal. xresid:sz4"},
      {"a length of 0: the metadata's size", "/empty.bin", nullptr, 1, true, false, kSize,
       "predownload res:sz5, filesize:300000"},
      {"a length of 0 taken as it is", "/empty.bin", nullptr, 0, false, true, kSize,
       "predownload fileSize is 0. xresid:sz6"},
      {"no Content-Length",
       kPath,
       {{"path", kPath}, {"chunked", true}},
       1,
       false,
       true,
       kSize,
       "predownload res:sz7 not have content length"},
      {"a failed request",
       kPath,
       {{"path", kPath}, {"status", 404}},
       1,
       false,
       true,
       kSize,
       "predownload head size error. xresid:sz8, status:404"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // reset clears the fake's files and faults, so both extra files are generated again each row.
    cdn().reset();
    ASSERT_EQ(cdn()
                  .control("POST", "/__control/generate",
                           json({{"path", "/short.bin"}, {"size", kSize - 5}}).dump())
                  .status,
              200);
    ASSERT_EQ(cdn()
                  .control("POST", "/__control/generate",
                           json({{"path", "/empty.bin"}, {"size", 0}}).dump())
                  .status,
              200);
    if (!row.fault.is_null()) cdn().setFault(row.fault);
    setFs("preload_ignore_zero_size", static_cast<int>(row.ignoreZero));
    AllLines log;
    ended_ = 0;
    cache::Resource* r = fresh("sz" + std::to_string(++n));
    PreSerial* t = start(r, cdn().url(row.path));
    // Timed to show the head alone settles the size: a body stalled for 20 s must not hold the
    // request up to 3 s.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(t->prepare(), 0);
    ASSERT_NE(t->pendingRequest, nullptr);
    // The request is done when the engine clears pendingRequest.
    ASSERT_TRUE(runUntil([&] { return t->pendingRequest == nullptr; }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3))
        << "no response time-out involved";
    EXPECT_EQ(r->sizeConfirmed, row.confirmed);
    EXPECT_EQ(r->fileSize, row.fileSize);
    EXPECT_EQ(ended_, row.ends ? 1 : 0);
    EXPECT_TRUE(log.saw(row.line)) << row.line;
    const json reqs = cdn().requests();
    ASSERT_FALSE(reqs.empty());
    // Every request is a GET of the whole file: no range, or "bytes=0-" after a redirect.
    for (const json& q : reqs) {
      EXPECT_EQ(q["method"], "GET");
      // A redirect's follow-up asks "from byte 0": the whole file as well.
      EXPECT_TRUE(q["range"].is_null() || q["range"] == "bytes=0-")
          << "the whole file is asked, and only its head read";
    }
    // A redirect adds at most one follow-up request; otherwise exactly one request is made.
    EXPECT_LE(reqs.size(), row.fault.contains("redirect") ? 2u : 1u);
    // An engine not ended moves on to peers and, with none, logs that none holds its chunks.
    if (!row.ends) {
      EXPECT_TRUE(log.saw("predownload no partner holds its chunks")) << "fetching from peers";
    }
  }
  cdn().reset();
  eraseFs("preload_ignore_zero_size");
}

// Destroyed while its size request runs: nothing of it is called later.
TEST_F(Predownload, DestroyCancelsTheSizeRequestAndTheTimers) {
  cdn().reset();
  // One response stalled for 20 s keeps the size request pending while the engine is destroyed.
  cdn().setFault(json({{"path", kPath}, {"stall_ms", 20000}, {"times", 1}}));
  PreSerial* t = start(res_, cdn().url(kPath));
  ASSERT_EQ(t->prepare(), 0);
  ASSERT_NE(t->pendingRequest, nullptr);
  // A retry timer runs alongside the pending request; destroy must cancel both.
  ASSERT_NE(t->retryTimer, nullptr);
  // destroy releases the request, every timer and the picker.
  t->destroy();
  EXPECT_EQ(t->pendingRequest, nullptr);
  EXPECT_EQ(t->retryTimer, nullptr);
  EXPECT_EQ(t->preplayTimer, nullptr);
  EXPECT_EQ(t->picker, nullptr);
  // Twenty loop passes give any leftover callback a chance to fire; none ends the engine.
  for (int i = 0; i < 20; ++i) event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(ended_, 0);
  // The stalled fault is cleared so later tests start from a clean CDN fake.
  cdn().reset();
}

}  // namespace
}  // namespace p2p::rado::delivery
