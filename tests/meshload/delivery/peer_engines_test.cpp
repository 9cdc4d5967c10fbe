// The ordered and the pre-download engines with partners in the resource's
// mesh: the peer window and the next block from peers, a lying peer, the
// mesh's speed meters and the rate limit of the mesh's evolve. Peers are
// the peer block route's fake (testing/fakes/peer_block_fake.py) reached
// through the peer request seam of nan/PeerLink.h; the CDN is the CDN
// fake; the player is a plain HTTP client on another thread; the engine
// runs on the test's thread.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "../engine/engine_test_util.h"
#include "../support/multipart_body.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/tcp/listener.h"
#include "http/tcp/pool.h"
#include "http_client.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Concurrent.h"
#include "rado/delivery/PreSerial.h"
#include "rado/delivery/Serial.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/nan/SpeedRecoder.h"
#include "rado/params.h"
#include "vod/Session.h"

namespace p2p::rado::delivery {
namespace {

using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;

const std::string kPath = "/song.bin";
// Blocks of 140000 (two digest pieces), 100000 and 60000 bytes.
constexpr int64_t kSize = 300000;
const int64_t kStarts[] = {0, 140000, 240000, kSize};

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
}
FakeProcess& peer() {
  static FakeProcess fake("peer_block_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
}

std::string content(int64_t offset, int64_t length) {
  return generatedContent(kPath, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

std::string blockDigest(int64_t start, int64_t end) {
  std::vector<std::string> pieces;
  for (int64_t at = start; at <= end; at += 131072)
    pieces.push_back(digest({content(at, std::min<int64_t>(131072, end - at + 1))}));
  return digest(pieces);
}

std::string metadata() {
  json blocks = json::array();
  for (int i = 0; i < 3; ++i)
    blocks.push_back({{"digest", blockDigest(kStarts[i], kStarts[i + 1] - 1)},
                      {"range", {kStarts[i], kStarts[i + 1] - 1}}});
  return json({{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}}).dump();
}

// The seam: every peer URL goes to the peer fake over loopback TCP.
http::Request* toFake(const std::string& url) {
  http::Request* r = http::Request::with("tcp");
  r->setUrl("http://127.0.0.1:" + std::to_string(peer().port()) + url.substr(url.find("/", 7)));
  return r;
}
nan::PeerLink gFakeLink{&toFake, nullptr, nullptr, nullptr};

class Host : public http::Server {
 public:
  explicit Host(const std::string& n) { name = n; }
};

class PeerEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    ASSERT_EQ(kConfig->produce("fs"), 0);
    kConfig->set<int>("fs/traffic_error_interval", 0);
    kConfig->set<int>("fs/allow_private_xhost", 1);
    ASSERT_EQ(server_.init(), 0);
    ctx_.reset(Object::create<cache::Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
    cdn().reset();
    ASSERT_EQ(
        cdn()
            .control("POST", "/__control/generate", json({{"path", kPath}, {"size", kSize}}).dump())
            .status,
        200);
    peer().reset();
    peer().control("POST", "/__control/peer", "{}");
    me_.name = "me-node";
    me_.ipv4PeerName = "mypeer";
    kad::kMyself = &me_;
    nan::kPeerLink = &gFakeLink;
    listener_ = new http::tcp::Listener();
    port_ = listener_->listen(0, false);
    ASSERT_GT(port_, 1);
    hub_.add(listener_);
    auto* h = new Host("music.local");
    h->get(http::PrefixMatch("/"), [this](http::Request* req, http::Response* res) {
      Traffic* t = Traffic::with(mode_);
      ASSERT_NE(t, nullptr);
      t->request = req;
      t->response = res;
      t->url = cdn().url(kPath);
      t->setResource(res_);
      live_.insert(t);
      res_->runningTraffics[t] = time::currentMilliSecond();
      t->on("end", [this](Traffic* x) { finish(x); });
      t->on("error", [this](Traffic* x) {
        ++errors_;
        finish(x);
      });
      if (t->prepare() == 0) t->retrieve();
    });
    hub_.add(h);
  }
  void TearDown() override {
    for (Traffic* t : live_) delete t;
    live_.clear();
    hub_.destroy();
    defer::process();
    nan::kPeerLink = nullptr;
    kad::kMyself = nullptr;
    ctx_.reset();
    defer::process();
    delete http::tcp::kConnPools;
    http::tcp::kConnPools = nullptr;
    server_.destroy();
    app_.reset();
  }
  void finish(Traffic* t) {
    Traffic::beforeTrafficDestroy(t);
    live_.erase(t);
    t->destroy();
    defer::del(t);
  }
  void fresh(const std::string& id) {
    res_ = ctx_->resourceWith(id, "");
    ASSERT_NE(res_, nullptr);
    ASSERT_TRUE(res_->handleMetaResp(metadata()));
  }
  // A partner that announced every block.
  nan::Partner* partner(const std::string& name) {
    kad::Node n(name, false);
    n.ipv4PeerName = name + "-peer";
    n.id[19] = 0x3c;
    auto* p = new nan::Partner(n);
    p->master = res_->master;
    p->downSpeed = Object::create<nan::SpeedRecoder>("SpeedRecoder");
    for (uint16_t b : {0, 1, 2}) p->add(b);
    res_->master->partners.push_back(p);
    return p;
  }
  bool isPartner(nan::Partner* p) {
    for (nan::Partner* q : res_->master->partners)
      if (q == p) return true;
    return false;
  }
  HttpResponse get() {
    HttpResponse out;
    bool done = false;
    std::string failure;
    std::thread player([&] {
      try {
        HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
        out = c.request("GET", "/music.local/song?xresid=" + res_->resid, {});
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    runUntil([&] { return done; }, std::chrono::seconds(40));
    player.join();
    EXPECT_TRUE(failure.empty()) << failure;
    return out;
  }
  template <class F>
  bool runUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return true;
  }
  void settle() {
    ASSERT_TRUE(runUntil([&] { return res_->isAllDataWroteFile(); }));
  }
  // The block ids the peer fake was asked for, in order.
  std::vector<std::string> peerBlocks() {
    std::vector<std::string> ids;
    for (const auto& r : peer().requests("/rado.vhost/res/block"))
      ids.push_back(r["query"]["blkid"].get<std::string>());
    return ids;
  }
  json peerCounts() { return json::parse(peer().control("GET", "/__control/peer").body); }
  // Lets a player that has not started playing take peers for the block it
  // needs now (a preview buffer well ahead of the play position).
  void previewAhead() {
    res_->playReportTime = time::currentMilliSecond();
    res_->playState = 0;
    res_->playPos = 0;
    res_->bufferPos = 60000;
    res_->duration = 60000;
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<SyncApplication> app_;
  Server server_;
  std::unique_ptr<cache::Context> ctx_;
  cache::Resource* res_ = nullptr;
  http::Hub hub_;
  http::tcp::Listener* listener_ = nullptr;
  int port_ = 0;
  std::set<Traffic*> live_;
  int errors_ = 0;
  kad::Node me_;
  std::string mode_ = "ordered";
};

// With partners, the blocks after the one the player needs now come from
// them (the peer window); the player gets the file's bytes in order, the
// CDN is asked only for the first block, and the speed meters have seen
// both kinds of bytes.
TEST_F(PeerEngines, ThePeerWindowFetchesTheLaterBlocksFromPartners) {
  fresh("window");
  // Without a play report the player counts as short of data: a block it
  // needs while a peer still delivers it would be switched to the CDN at
  // once (a slow peer on a busy machine). That switch is off here, so that
  // what the window fetched is what gets counted.
  kConfig->set<int>("fs/urgent_cdn", 0);
  nan::Partner* a = partner("nodeA");
  const HttpResponse r = get();
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), static_cast<size_t>(kSize));
  EXPECT_TRUE(r.body == content(0, kSize)) << "body differs from the file";
  const auto asked = peerBlocks();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), (std::set<std::string>{"1", "2"}));
  const auto fromCdn = cdn().requests(kPath);
  ASSERT_EQ(fromCdn.size(), 1u);
  EXPECT_EQ(fromCdn[0]["range"], "bytes=0-139999");
  EXPECT_EQ(res_->stat->counters.p2pDownBytes1, static_cast<uint64_t>(kSize - kStarts[1]));
  EXPECT_EQ(a->downSpeed->total, static_cast<uint64_t>(kSize - kStarts[1]));
  EXPECT_EQ(res_->master->cdnSpeed->total, static_cast<uint64_t>(kStarts[1]));
  EXPECT_EQ(errors_, 0);
  settle();
  for (uint16_t b = 0; b < 3; ++b) EXPECT_TRUE(res_->hasCachedBlock(b)) << b;
}

// The mesh's meter of the whole resource sees every byte of a play, from
// the CDN and from partners, while the CDN's and each partner's meters see
// their own; once the resource's last user (a traffic, or a range session
// of the media proxy) ends, the whole resource's history is cleared and the
// others keep theirs.
TEST_F(PeerEngines, TheWholeResourcesMeterCountsEverySourceUntilTheLastUserEnds) {
  fresh("whole-meter");
  kConfig->set<int>("fs/urgent_cdn", 0);
  nan::Partner* a = partner("nodeA");
  nan::SpeedRecoder* whole = res_->master->downSpeed;
  ASSERT_NE(whole, nullptr) << "the mesh has its own meter";
  // A second user of the resource: a traffic that has not started.
  Traffic* other = Traffic::with("ordered");
  ASSERT_NE(other, nullptr);
  other->setResource(res_);
  ASSERT_EQ(res_->userCount, 1);
  const HttpResponse r = get();
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == content(0, kSize));
  ASSERT_TRUE(runUntil([&] { return live_.empty(); })) << "the player's traffic ended";
  EXPECT_EQ(res_->userCount, 1) << "the other user remains";
  EXPECT_EQ(whole->total, static_cast<uint64_t>(kSize)) << "CDN and partner bytes together";
  EXPECT_EQ(res_->master->cdnSpeed->total, static_cast<uint64_t>(kStarts[1]));
  EXPECT_EQ(a->downSpeed->total, static_cast<uint64_t>(kSize - kStarts[1]));
  EXPECT_GT(whole->speed(), 0u);

  other->destroy();
  delete other;
  EXPECT_EQ(res_->userCount, 0);
  EXPECT_TRUE(whole->chunks.empty()) << "the last user ended: the history is gone";
  EXPECT_EQ(whole->total, 0u);
  EXPECT_EQ(whole->speed(), 0u);
  EXPECT_EQ(res_->master->cdnSpeed->total, static_cast<uint64_t>(kStarts[1]))
      << "the CDN's meter keeps its samples";
  EXPECT_EQ(a->downSpeed->total, static_cast<uint64_t>(kSize - kStarts[1]));

  // A range session of the media proxy is a user as well: when it ends as
  // the last one, the history goes too.
  whole->record(5000);
  auto* session = Object::create<vod::Session>("Session");
  session->setResource(res_);
  EXPECT_EQ(res_->userCount, 1);
  session->destroy();
  delete session;
  EXPECT_EQ(res_->userCount, 0);
  EXPECT_TRUE(whole->chunks.empty());
  EXPECT_EQ(whole->total, 0u);
}

// A player far enough ahead takes the block it needs now from a partner
// too: with the CDN refusing, the whole song comes from the peer.
TEST_F(PeerEngines, APlayerAheadGetsEveryBlockFromPeersWhileTheCdnRefuses) {
  fresh("next-block");
  partner("nodeA");
  previewAhead();
  cdn().setFault(json({{"path", kPath}, {"status", 503}}).dump());
  const HttpResponse r = get();
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), static_cast<size_t>(kSize));
  EXPECT_TRUE(r.body == content(0, kSize)) << "body differs from the file";
  const auto asked = peerBlocks();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
            (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(res_->stat->counters.p2pDownBytes1, static_cast<uint64_t>(kSize));
  EXPECT_EQ(res_->stat->counters.cdnBytes, 0u);
}

// A partner whose blocks fail their digest: none of its bytes reach the
// player or the cache, it leaves the mesh, and the CDN delivers instead.
TEST_F(PeerEngines, ALyingPartnersBlocksNeverReachThePlayerNorTheCache) {
  for (const char* lie : {"corrupt", "corrupt_tail"}) {
    SCOPED_TRACE(lie);
    fresh(std::string("liar-") + lie);
    peer().control("POST", "/__control/peer", json({{"lie", lie}}).dump());
    cdn().reset();
    ASSERT_EQ(
        cdn()
            .control("POST", "/__control/generate", json({{"path", kPath}, {"size", kSize}}).dump())
            .status,
        200);
    nan::Partner* a = partner("nodeA");
    const HttpResponse r = get();
    ASSERT_EQ(r.body.size(), static_cast<size_t>(kSize));
    EXPECT_TRUE(r.body == content(0, kSize)) << "a lying peer's bytes reached the player";
    EXPECT_GE(peerCounts()["bad"].get<int>(), 1) << "the fake did lie";
    // The CDN may have brought the song whole before the liar's block was
    // in and checked.
    runUntil([&] { return res_->stat->delivery.peer.badBlocks >= 1; }, std::chrono::seconds(10));
    EXPECT_FALSE(isPartner(a)) << "the liar is still a partner";
    EXPECT_TRUE(res_->blocklist->contains("nodeA")) << "the liar is not held off";
    EXPECT_GE(res_->stat->delivery.peer.badBlocks, 1u);
    settle();
    // What is cached is the file's bytes: a second play with the CDN
    // refusing and no partner left comes from the disk.
    cdn().setFault(json({{"path", kPath}, {"status", 503}}).dump());
    const HttpResponse again = get();
    ASSERT_EQ(again.body.size(), static_cast<size_t>(kSize));
    EXPECT_TRUE(again.body == content(0, kSize)) << "the cache holds a liar's bytes";
  }
}

// The pre-download takes its first blocks from a partner, stores them and
// marks them for the ordered engine; a lying partner's blocks are neither
// stored nor marked, and the partner leaves the mesh.
TEST_F(PeerEngines, ThePreDownloadStoresOnlyTrueBlocksFromPartners) {
  struct Case {
    const char* lie;
    bool stored;
  } cases[] = {{"none", true}, {"corrupt", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lie);
    fresh("predownload-" + std::to_string(++n));
    peer().control("POST", "/__control/peer", json({{"lie", c.lie}}).dump());
    nan::Partner* a = partner("nodeA");
    res_->sizeConfirmed = true;
    // A liar leaves nothing to fetch: the time-out ends it.
    (*kConfig->objectOf({"fs"}))["preplay_timeout"] = 0.5;
    auto* t = Object::create<PreSerial>("PreSerial");
    t->setResource(res_);
    t->url = cdn().url(kPath);
    int ends = 0;
    t->on("end", [&](Traffic*) { ++ends; });
    t->inited();
    ASSERT_EQ(t->prepare(), 0);
    t->retrieve();
    ASSERT_TRUE(runUntil([&] { return ends > 0; }, std::chrono::seconds(10)));
    Traffic::beforeTrafficDestroy(t);
    t->destroy();
    defer::del(t);
    settle();
    for (uint16_t b = 0; b < 2; ++b) {
      cache::Block* cb = res_->blocks.count(b) ? res_->blocks[b] : nullptr;
      ASSERT_NE(cb, nullptr);
      EXPECT_EQ(res_->hasCachedBlock(b), c.stored) << b;
      EXPECT_EQ(cb->preDownloaded, c.stored) << b;
    }
    EXPECT_FALSE(res_->hasCachedBlock(2)) << "only the first two blocks are pre-downloaded";
    EXPECT_EQ(isPartner(a), c.stored);
    EXPECT_TRUE(cdn().requests(kPath).empty()) << "no block data from the CDN";
    if (c.stored) {
      EXPECT_EQ(a->downSpeed->total, static_cast<uint64_t>(kStarts[2]));
    }
  }
}

// The mesh is asked to evolve at most once per fs/serial_evole_interval,
// and only by a node with its own identity.
TEST_F(PeerEngines, TheMeshEvolvesAtMostOncePerInterval) {
  fresh("evolve");
  auto* s = Object::create<Serial>("Serial");
  s->setResource(res_);
  int64_t now = 100000;
  s->now = [&] { return now; };
  struct Row {
    const char* name;
    bool identity;
    uint32_t interval;
    int64_t at;
    int64_t lastAfter;  // lastEvolveTime afterwards
  } rows[] = {
      {"first call", true, 2000, 100000, 100000},
      {"too soon", true, 2000, 101999, 100000},
      {"just in time", true, 2000, 102000, 102000},
      {"no identity", false, 2000, 110000, 102000},
      {"interval 0 never", true, 0, 120000, 102000},
      {"longer interval", true, 30000, 131999, 102000},
      {"longer interval passed", true, 30000, 132000, 132000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kad::kMyself = r.identity ? &me_ : nullptr;
    kConfig->set<uint32_t>("fs/serial_evole_interval", r.interval);
    now = r.at;
    s->_tryEvolveMaster();
    EXPECT_EQ(s->lastEvolveTime, r.lastAfter);
  }
  s->destroy();
  delete s;
}

// The multipart engine asks the CDN while partners and the peer CDN bring
// no more than the threshold's share of the mesh's download bandwidth: 0.8
// while the CDN meter is silent, 0.7 once it has seen bytes. The meters
// hold samples of the last 30 s (speed = bytes / span to now).
TEST_F(PeerEngines, TheMultipartAsksTheCdnWhilePeersBringLittleOfTheBandwidth) {
  fresh("share");
  nan::Partner* a = partner("nodeA");
  nan::Partner* b = partner("nodeB");
  auto* c = Object::create<Concurrent>("Concurrent");
  c->setResource(res_);
  const int64_t nowMs = 1700000000000;
  const double now = static_cast<double>(nowMs) / 1000.0;
  c->now = [&] { return nowMs; };
  struct Row {
    const char* name;
    uint64_t peerA, peerB, pcdn, cdn;  // bytes per second over the last 10 s
    uint64_t bandwidth;
    bool need;
  } rows[] = {
      {"nothing known", 0, 0, 0, 0, 0, true},
      {"peers at 80 % of a silent CDN's share", 5000, 3000, 0, 0, 10000, true},
      {"peers just above 80 %", 5000, 3010, 0, 0, 10000, false},
      {"peer CDN counts as peers", 4000, 0, 4010, 0, 10000, false},
      {"a running CDN lowers the share to 70 %", 7000, 0, 0, 3000, 10000, true},
      {"just above 70 % with the CDN running", 7010, 0, 0, 3000, 10000, false},
      {"peers without a bandwidth figure", 1000, 0, 0, 0, 0, false},
  };
  auto fill = [&](nan::SpeedRecoder* m, uint64_t perSecond) {
    m->chunks.clear();
    m->total = 0;
    if (perSecond) m->record(perSecond * 10, now - 10);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fill(a->downSpeed, r.peerA);
    fill(b->downSpeed, r.peerB);
    fill(res_->master->pcdnSpeed, r.pcdn);
    fill(res_->master->cdnSpeed, r.cdn);
    res_->master->downloadBandwidth = r.bandwidth;
    EXPECT_EQ(c->needCdn(), r.need);
  }
  // Samples older than 30 s are forgotten: the CDN is needed again.
  fill(a->downSpeed, 0);
  a->downSpeed->record(9000 * 10, now - 40);
  fill(b->downSpeed, 0);
  fill(res_->master->pcdnSpeed, 0);
  res_->master->downloadBandwidth = 10000;
  EXPECT_TRUE(c->needCdn());
  c->destroy();
  delete c;
}

std::string multipartFile(const std::string& body) {
  return meshloadtest::multipartFile(body, kSize);
}

// The multipart engine's peer rounds: a partner that holds the file
// delivers every block; a lying one's blocks go back to the picker, it
// leaves the mesh, and the CDN delivers them. The client and the cache only
// ever get the origin's bytes.
TEST_F(PeerEngines, TheMultipartEngineTakesBlocksFromPartners) {
  mode_ = "multipart";
  struct Case {
    const char* lie;
    bool honest;
  } cases[] = {{"none", true}, {"corrupt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lie);
    fresh(std::string("multipart-") + c.lie);
    peer().control("POST", "/__control/peer", json({{"lie", c.lie}}).dump());
    cdn().reset();
    nan::Partner* a = partner("nodeA");
    const HttpResponse r = get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(multipartFile(r.body) == content(0, kSize)) << "the client's bytes differ";
    settle();
    for (uint16_t b = 0; b < 3; ++b) EXPECT_TRUE(res_->hasCachedBlock(b)) << b;
    EXPECT_FALSE(peerBlocks().empty()) << "the partner was asked";
    if (c.honest) {
      EXPECT_TRUE(cdn().requests(kPath).empty()) << "no CDN block was needed";
      EXPECT_EQ(res_->stat->counters.p2pDownBytes1, static_cast<uint64_t>(kSize));
      EXPECT_TRUE(isPartner(a));
    } else {
      EXPECT_GE(peerCounts()["bad"].get<int>(), 1);
      EXPECT_FALSE(isPartner(a)) << "the liar is still a partner";
      EXPECT_EQ(cdn().requests(kPath).size(), 3u) << "every block came from the CDN";
    }
  }
}

}  // namespace
}  // namespace p2p::rado::delivery
