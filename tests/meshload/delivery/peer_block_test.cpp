// The peer block fetch against a fake of another node's block route on
// loopback (testing/fakes/peer_block_fake.py), reached through the peer
// request seam of nan/PeerLink.h: what it asks, what it takes, and what a
// lying, slow, refusing or redirecting peer gets. Chains of a CDN block
// (the CDN fake) and a peer block, the engine on the test's thread.
//
// The single-block engine's "block" mode on the same resource: heads and
// bytes for a loopback request, the CDN behind it.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "fake_process.h"
#include "fixtures.h"
#include "framework/logger.h"
#include "http/buffer_ops.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "memory_stream.h"
#include "net/Address.h"
#include "net/Peer.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/Single.h"
#include "rado/delivery/Traffic.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/params.h"

namespace p2p::rado::delivery {
namespace {

using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;

const std::string kPath = "/peer.bin";
// Three blocks of 150000 bytes: two sub digests each.
constexpr int64_t kBlock = 150000;
constexpr int64_t kSize = 3 * kBlock;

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

std::vector<std::string> subDigests(int64_t start, int64_t length) {
  std::vector<std::string> pieces;
  for (int64_t at = start; at < start + length; at += 131072)
    pieces.push_back(digest({content(at, std::min<int64_t>(131072, start + length - at))}));
  return pieces;
}

std::string metadata() {
  json blocks = json::array();
  for (int64_t s = 0; s < kSize; s += kBlock)
    blocks.push_back({{"digest", digest(subDigests(s, kBlock))}, {"range", {s, s + kBlock - 1}}});
  return json({{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}}).dump();
}

template <class T>
void setFs(const std::string& key, T value) {
  (*kConfig->objectOf({"fs"}))[key] = value;
}

// The seam: every peer URL goes to the peer fake over loopback TCP.
http::Request* toFake(const std::string& url) {
  http::Request* r = http::Request::with("tcp");
  r->setUrl("http://127.0.0.1:" + std::to_string(peer().port()) + url.substr(url.find("/", 7)));
  return r;
}
nan::PeerLink gFakeLink{&toFake, nullptr, nullptr, nullptr};

// A peer name whose agent and outer address are on loopback.
std::string loopbackPeer() {
  net::Peer p(AF_INET);
  p.info.agent = net::Address::fromText("127.0.0.1", 3478);
  p.info.outer = net::Address::fromText("127.0.0.1", 40000);
  p.info.netType = 0x04;
  return p.name();
}

std::string fmt(const json& headers, const std::string& name) {
  for (const auto& h : headers)
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return "<none>";
}

// Every log line while alive, debug lines of the delivery included.
class Lines {
 public:
  Lines() {
    current() = this;
    logger::enable("rado", 0);
    logger::set(&add, &add, &add, &add, &add);
  }
  ~Lines() {
    logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
    current() = nullptr;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool saw(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static Lines*& current() {
    static Lines* c = nullptr;
    return c;
  }
  static void add(const char* text) {
    if (Lines* c = current()) {
      std::lock_guard lock(c->mutex_);
      c->lines_.push_back(text);
    }
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A traffic that records what its blocks tell it.
class Recorder : public Traffic {
 public:
  int retrieve() override { return 0; }
  int onChunk(Block* b) override {
    got += http::buf::toString(b->output_);
    b->output_.drain(b->output_.length());
    return 0;
  }
  int onDone(Block*) override {
    ++dones;
    return 0;
  }
  int onError(Block*) override {
    ++errors;
    return 0;
  }
  std::string got;
  int dones = 0, errors = 0;
};

class PeerBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    ASSERT_EQ(kConfig->produce("fs"), 0);
    kConfig->set<int>("fs/allow_private_xhost", 1);
    ASSERT_EQ(server_.init(), 0);
    ctx_.reset(Object::create<cache::Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
    peer().reset();
    peer().control("POST", "/__control/peer", "{}");
    cdn().reset();
    me_.name = "me-node";
    me_.ipv4PeerName = "mypeer";
    kad::kMyself = &me_;
    nan::kPeerLink = &gFakeLink;
  }
  void TearDown() override {
    nan::kPeerLink = nullptr;
    kad::kMyself = nullptr;
    ctx_.reset();
    defer::process();
    server_.destroy();
    app_.reset();
  }
  cache::Resource* fresh(const std::string& id) {
    cache::Resource* r = ctx_->resourceWith(id, "");
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_TRUE(r->handleMetaResp(metadata()));
    }
    return r;
  }
  nan::Partner* partner(cache::Resource* r, const std::string& name) {
    kad::Node n(name, false);
    n.ipv4PeerName = name + "-peer";
    n.id[19] = 0x3c;  // xenc 12
    auto* p = new nan::Partner(n);
    p->master = r->master;
    for (uint16_t b : {0, 1, 2}) p->add(b);
    r->master->partners.push_back(p);
    return p;
  }
  // CDN block (head) <- peer block (tail) for block id of r, for traffic t.
  Block* chain(cache::Resource* r, Recorder& t, uint16_t id, nan::Partner* p) {
    InsureBlock* h = InsureBlock::create();
    h->url_ = cdn().url(kPath);
    h->resource_ = r;
    h->traffic_ = &t;
    h->blkid_ = id;
    h->range_ = {0, kBlock - 1};
    auto* q = Object::create<Block>("Block");
    q->node_ = &p->node;
    h->nextTo(q);
    return q;
  }
  template <class F>
  bool runUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return true;
  }
  json peerRequests() { return peer().requests("/rado.vhost/res/block"); }

  enginetest::TempDir tmp_;
  std::unique_ptr<SyncApplication> app_;
  Server server_;
  std::unique_ptr<cache::Context> ctx_;
  kad::Node me_;
};

TEST_F(PeerBlock, AnHonestPeerDeliversTheBlockAsAsked) {
  cache::Resource* r = fresh("honest");
  nan::Partner* p = partner(r, "nodeA");
  Recorder t;
  t.setResource(r);
  Block* q = chain(r, t, 1, p);
  EXPECT_EQ(q->_retrieve(), 0);
  ASSERT_EQ(p->requests.size(), 1u) << "the request runs to the partner";
  ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
  EXPECT_EQ(t.dones, 1);
  EXPECT_EQ(t.errors, 0);
  EXPECT_EQ(t.got, content(kBlock, kBlock));
  EXPECT_EQ(q->dataType_, kP2pData);
  EXPECT_EQ(q->head()->dataType_, kP2pData);
  EXPECT_TRUE(p->requests.empty());
  EXPECT_EQ(r->stat->counters.p2pDownBytes1, static_cast<uint64_t>(kBlock));
  EXPECT_EQ(r->stat->counters.p2pSuccess, 1u);
  EXPECT_GT(p->avgSpeed, 0);
  EXPECT_EQ(p->speedSamples, 1);
  EXPECT_EQ(r->fastestNeighbour, "nodeA");
  EXPECT_TRUE(cdn().requests(kPath).empty()) << "the CDN was not asked";

  const json reqs = peerRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& q0 = reqs[0];
  EXPECT_EQ(q0["query"]["xresid"], "honest");
  EXPECT_EQ(q0["query"]["blkid"], "1");
  EXPECT_EQ(q0["query"]["ipv"], "4");
  EXPECT_EQ(q0["query"]["xenc"], "12");
  EXPECT_EQ(fmt(q0["headers"], "Version"), kVersion);
  EXPECT_EQ(fmt(q0["headers"], "FileSize"), std::to_string(kSize));
  EXPECT_EQ(fmt(q0["headers"], "X-Forwarded-For"), "me-node");
  EXPECT_EQ(fmt(q0["headers"], "X-DIGESTS"), "1");
  EXPECT_EQ(fmt(q0["headers"], "X-BRANGE"), "bytes=150000-299999");
  t.destroy();
  delete q;
  defer::process();
}

// Sub digests offered by the peer are taken only when they make up the
// block's digest; once taken they are not asked for again.
TEST_F(PeerBlock, SubDigestsAreTakenOnlyWhenTheyMatchTheDigest) {
  const auto good = subDigests(kBlock, kBlock);
  struct Row {
    const char* name;
    std::string offered;
    bool stored;
  };
  const Row rows[] = {
      {"matching", good[0] + "," + good[1], true},
      {"in the wrong order", good[1] + "," + good[0], false},
      {"one missing", good[0], false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lines log;
    cache::Resource* r = fresh("subs" + std::to_string(++n));
    nan::Partner* p = partner(r, "nodeA");
    peer().reset();
    peer().control("POST", "/__control/peer", json({{"digests", row.offered}}).dump());
    Recorder t;
    t.setResource(r);
    Block* q = chain(r, t, 1, p);
    q->_retrieve();
    ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
    EXPECT_EQ(t.got, content(kBlock, kBlock)) << "the block passes its digest either way";
    EXPECT_EQ(log.saw("update sub digests, blkid:1"), row.stored);
    EXPECT_EQ(log.saw("sub digests of blkid:1 do not match its digest; dropped"), !row.stored);
    // Either way the record ends with the true list: the offered one, or
    // the one the digest check computed.
    EXPECT_EQ(r->blocks[1]->subDigests, good);
    t.destroy();
    delete q;
    defer::process();
    {
      Recorder t2;
      t2.setResource(r);
      Block* q2 = chain(r, t2, 1, p);
      q2->_retrieve();
      ASSERT_TRUE(runUntil([&] { return t2.dones + t2.errors > 0; }));
      const json reqs = peerRequests();
      EXPECT_EQ(fmt(reqs.back()["headers"], "X-DIGESTS"), "<none>");
      t2.destroy();
      delete q2;
      defer::process();
    }
  }
}

// Whatever a peer does wrongly, the traffic gets the block's true bytes
// from the CDN; only a peer that sent wrong bytes is dropped.
TEST_F(PeerBlock, AWrongAnswerFallsBackToTheCdnAndALiarIsDropped) {
  struct Row {
    const char* name;
    json fake;
    bool dropped;      // bad bytes: counted and out of the mesh
    bool blocklisted;  // on the resource's peer block list afterwards
  };
  const Row rows[] = {
      {"a corrupted byte", {{"lie", "corrupt"}}, true, true},
      // Checked piece by piece, the first piece has reached the traffic
      // already: the CDN's bytes follow without repeating it.
      {"a corrupted last byte", {{"lie", "corrupt_tail"}}, true, true},
      {"more bytes than the block", {{"lie", "overrun"}}, true, true},
      {"half of the block", {{"lie", "short"}}, false, true},
      {"a 404", {{"status", 404}}, false, true},
      {"no upload capacity", {{"maxupload", true}}, false, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int sub : {0, 1}) {
      SCOPED_TRACE(sub ? "checked piece by piece" : "checked whole");
      setFs("check_sub_digest", sub);
      cache::Resource* r = fresh("liar" + std::to_string(++n));
      if (sub) r->blocks[2]->subDigests = subDigests(2 * kBlock, kBlock);
      nan::Partner* p = partner(r, "nodeA");
      const std::string name = p->node.name;
      peer().reset();
      peer().control("POST", "/__control/peer", row.fake.dump());
      cdn().reset();
      Recorder t;
      t.setResource(r);
      Block* q = chain(r, t, 2, p);
      q->_retrieve();
      ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
      EXPECT_EQ(t.dones, 1);
      EXPECT_EQ(t.got, content(2 * kBlock, kBlock)) << "only true bytes reach the traffic";
      EXPECT_EQ(cdn().requests(kPath).size(), 1u) << "the CDN delivered it";
      EXPECT_EQ(r->stat->delivery.peer.badBlocks, row.dropped ? 1u : 0u);
      EXPECT_EQ(r->master->neighborOf(name) != nullptr, !row.dropped);
      EXPECT_EQ(r->blocklist->contains(name), row.blocklisted);
      EXPECT_EQ(r->master->blocklist->contains(name), row.dropped)
          << "a liar is kept out of the mesh";
      t.destroy();
      delete q;
      defer::process();
    }
  }
  setFs("check_sub_digest", 0);
}

// With the CDN down too, a lying peer's bytes reach nobody and are not
// cached.
TEST_F(PeerBlock, ALiarsBytesAreNeverCachedNorPassedOn) {
  cache::Resource* r = fresh("liar-nocdn");
  nan::Partner* p = partner(r, "nodeA");
  peer().control("POST", "/__control/peer", R"({"lie": "corrupt"})");
  cdn().setFault({{"path", kPath}, {"status", 503}});
  Recorder t;
  t.setResource(r);
  Block* q = chain(r, t, 0, p);
  q->_retrieve();
  ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
  EXPECT_EQ(t.errors, 1);
  EXPECT_EQ(t.got, "");
  EXPECT_FALSE(r->master->holds(0));
  EXPECT_EQ(r->stat->delivery.digestFailures, 1u);
  EXPECT_EQ(peer().control("GET", "/__control/peer").status, 200);
  EXPECT_EQ(json::parse(peer().control("GET", "/__control/peer").body)["bad"], 1);
  t.destroy();
  delete q;
  defer::process();
  EXPECT_FALSE(r->master->holds(0)) << "nothing of the block was cached";
  cdn().clearFaults();
}

// The relay path: a request that came from a peer names the nodes it
// passed; it goes at most 4 hops, and never back to a node on it.
TEST_F(PeerBlock, ARelayedRequestKeepsItsPathShortAndLoopFree) {
  struct Row {
    const char* name;
    std::string forwarded;  // "" for a local request
    bool asked;
    std::string sent;
  };
  const Row rows[] = {
      {"three names", "n1,n2,n3", true, "n1,n2,n3,me-node"},
      {"four names", "n1,n2,n3,n4", false, ""},
      {"the partner on the path", "n1,nodeA", false, ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cache::Resource* r = fresh("relay" + std::to_string(++n));
    nan::Partner* p = partner(r, "nodeA");
    peer().reset();
    Recorder t;
    t.setResource(r);
    http::Request* player = http::Request::with("tcp");  // never executed
    player->setHeader("X-Forwarded-For", row.forwarded);
    t.request = player;
    Block* q = chain(r, t, 1, p);
    q->_retrieve();
    ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
    EXPECT_EQ(t.got, content(kBlock, kBlock));
    const json reqs = peerRequests();
    ASSERT_EQ(reqs.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      EXPECT_EQ(fmt(reqs[0]["headers"], "X-Forwarded-For"), row.sent);
      EXPECT_EQ(q->dataType_, kRelayData);
      EXPECT_EQ(r->stat->counters.p2pRelayBytes, static_cast<uint64_t>(kBlock));
    }
    t.request = nullptr;
    t.destroy();
    delete q;
    delete player;
    defer::process();
  }
}

// A redirect is followed only to the node it names: the Location's peer is
// the peer part of the "X-Redirect" node. Any other leaves the redirecting
// node as the one asked (a liar cannot lay its bytes at another's door),
// and the block comes from the CDN without a second peer request.
TEST_F(PeerBlock, ARedirectNamingAnotherNodeThanItLeadsToIsRefused) {
  const std::string target = "/rado.vhost/res/block?xresid=x&blkid=1";
  const struct Row {
    const char* name;
    std::string node;
    std::string location;
    bool privateAllowed = true;  // fs/allow_private_xhost
  } rows[] = {
      {"names an honest node, leads to the liar", "nodeC-honestpeer",
       "http://liarpeer.xntp" + target},
      {"names no node", "-", "http://nodeB-peer.xntp" + target},
      {"names a node of no node name form", "nodeB", "http://nodeB-peer.xntp" + target},
      {"leads to no peer", "nodeB-peer", target},
      {"leads to a host of the caller's choice", "nodeB-peer", "http://127.0.0.1:1" + target},
      // Named consistently, but the peer's addresses are this machine's.
      {"leads to a loopback peer", "nodeL-" + loopbackPeer(),
       "http://" + loopbackPeer() + ".xntp" + target, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cache::Resource* r = fresh("redirect" + std::to_string(++n));
    nan::Partner* p = partner(r, "nodeA");
    kConfig->set<int>("fs/allow_private_xhost", row.privateAllowed ? 1 : 0);
    peer().reset();
    peer().control("POST", "/__control/peer",
                   json({{"redirect_node", row.node}, {"redirect_location", row.location}}).dump());
    cdn().reset();
    Recorder t;
    t.setResource(r);
    Block* q = chain(r, t, 1, p);
    q->_retrieve();
    ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
    EXPECT_EQ(peerRequests().size(), 1u) << "the redirect was not followed";
    if (row.privateAllowed) {
      // (Without the setting the CDN fake on loopback is refused too.)
      EXPECT_EQ(t.got, content(kBlock, kBlock));
      EXPECT_EQ(cdn().requests(kPath).size(), 1u) << "the CDN delivered it";
    }
    EXPECT_EQ(q->nodeName_, "nodeA") << "the redirecting node stays the one asked";
    EXPECT_EQ(r->stat->delivery.peer.badBlocks, 0u);
    kConfig->set<int>("fs/allow_private_xhost", 1);
    t.destroy();
    delete q;
    defer::process();
  }
}

// A block whose record has no digest is never asked of a peer; with the
// peer download switched off neither.
TEST_F(PeerBlock, NoPeerIsAskedWithoutADigestOrWithPeersOff) {
  for (int row : {0, 1}) {
    SCOPED_TRACE(row == 0 ? "no digest" : "fs/disable_p2p_download");
    cache::Resource* r = fresh(row == 0 ? "nodigest" : "p2poff");
    if (row == 0) r->blocks[1]->digest.clear();
    setFs("disable_p2p_download", row == 1 ? 1 : 0);
    nan::Partner* p = partner(r, "nodeA");
    peer().reset();
    Recorder t;
    t.setResource(r);
    Block* q = chain(r, t, 1, p);
    q->_retrieve();
    ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
    EXPECT_TRUE(peerRequests().empty());
    EXPECT_EQ(t.got, content(kBlock, kBlock)) << "the CDN serves it";
    if (row == 0) {
      EXPECT_EQ(r->stat->delivery.peer.noDigest, 1u);
    }
    t.destroy();
    delete q;
    defer::process();
  }
  setFs("disable_p2p_download", 0);
}

// A peer that sends less than fs/fast_timeout_kb KiB in a period of
// fs/fast_timeout seconds is given up and blocklisted.
TEST_F(PeerBlock, ASlowPeerIsGivenUp) {
  setFs("fast_timeout", 1);
  cache::Resource* r = fresh("slow");
  nan::Partner* p = partner(r, "nodeA");
  peer().setFault({{"path", "/rado.vhost/res/block"}, {"stall_after", 5000}, {"stall_ms", 5000}});
  Recorder t;
  t.setResource(r);
  Block* q = chain(r, t, 1, p);
  q->_retrieve();
  ASSERT_TRUE(runUntil([&] { return t.dones + t.errors > 0; }));
  EXPECT_EQ(t.got, content(kBlock, kBlock));
  EXPECT_EQ(r->stat->delivery.peer.lowSpeedBlocks, 1u);
  EXPECT_TRUE(r->blocklist->contains("nodeA"));
  EXPECT_NE(r->master->neighborOf("nodeA"), nullptr) << "slow is no lie";
  t.destroy();
  delete q;
  defer::process();
  peer().clearFaults();
  setFs("fast_timeout", 3);
}

// ---- the peer's side: the single-block engine behind a block route

// What the file service's peer block route does with a block request: the
// single-block engine on the served resource, its head answered here, the
// CDN not allowed.
class BlockRoute : public http::Server {
 public:
  explicit BlockRoute(cache::Resource* served) : served_(served) {}
  int init() override {
    name = "blocks.vhost";
    version = kVersion;
    setPeerReachable(true);
    return 0;
  }
  int prepare() override {
    get(http::SuffixMatch("/res/block"), [this](http::Request* req, http::Response* res) {
      auto* t = Object::create<Single>("Single");
      t->request = req;
      t->response = res;
      t->resource = served_;
      t->blkid = static_cast<uint16_t>(std::atoi(req->query["blkid"].c_str()));
      if (const std::string* fwd = req->header("X-Forwarded-For")) {
        const auto path = util::split(*fwd, ",");
        if (!path.empty()) t->srcNodeId = path.back();
      }
      t->allowCdn = 0;
      const cache::Block* b = served_->blocks[t->blkid];
      res->status = 200;
      res->setHeader("Content-Length", std::to_string(b->end - b->start + 1));
      res->serveContent(http::kContentLength);
      t->on("end", [this](Traffic* x) {
        ++ended;
        x->offAll();
        defer::del(x);
      });
      t->retrieve();
    });
    return 0;
  }
  int ended = 0;

 private:
  cache::Resource* served_;
};

uint16_t gMemoryPort = 0;
http::Request* toMemory(const std::string& url) {
  http::Request* r = http::Request::with("memory");
  r->setUrl("http://127.0.0.1:" + std::to_string(gMemoryPort) + "/blocks.vhost" +
            url.substr(url.find("/res/block")));
  return r;
}
nan::PeerLink gMemoryLink{&toMemory, nullptr, nullptr, nullptr};

// Node B fetches block 1 from node A's single-block engine over a stream
// of the peer kind ("xntp", the in-memory transport): A serves it from its
// cache (in pieces of at most 102400 bytes) and counts the upload, B checks
// it before its traffic gets it and never asks the CDN.
TEST_F(PeerBlock, ThePeersSingleBlockEngineServesItsCache) {
  http::Hub hub;
  auto* peers = new http::memory::Listener("xntp");
  gMemoryPort = peers->listen(0, false);
  hub.add(peers);
  cache::Resource* served = fresh("served");
  auto* route = new BlockRoute(served);
  ASSERT_EQ(route->init(), 0);
  ASSERT_EQ(hub.add(route), 0);
  // A fills its cache from the CDN.
  {
    Recorder fill;
    fill.setResource(served);
    InsureBlock* h = InsureBlock::create();
    h->url_ = cdn().url(kPath);
    h->resource_ = served;
    h->traffic_ = &fill;
    h->blkid_ = 1;
    h->range_ = {0, kBlock - 1};
    h->_retrieve();
    ASSERT_TRUE(runUntil([&] { return fill.dones > 0 && served->master->holds(1); }));
    fill.destroy();
    delete h;
    defer::process();
  }
  const size_t cdnAsked = cdn().requests(kPath).size();
  nan::kPeerLink = &gMemoryLink;
  cache::Resource* asker = fresh("asker");
  nan::Partner* p = partner(asker, "nodeA");
  Recorder t;
  t.setResource(asker);
  Lines log;
  Block* q = chain(asker, t, 1, p);
  q->_retrieve();
  const bool ok = runUntil([&] { return t.dones + t.errors > 0 && route->ended > 0; });
  if (!ok) {
    for (const auto& l : log.all()) std::cerr << l << "\n";
  }
  ASSERT_TRUE(ok);
  EXPECT_TRUE(log.saw("single done, blkid:1"));
  EXPECT_EQ(t.dones, 1);
  EXPECT_EQ(t.got, content(kBlock, kBlock));
  EXPECT_EQ(q->dataType_, kP2pData);
  EXPECT_EQ(cdn().requests(kPath).size(), cdnAsked) << "B did not ask the CDN";
  EXPECT_EQ(asker->stat->counters.p2pDownBytes1, static_cast<uint64_t>(kBlock));
  EXPECT_GE(served->stat->counters.p2pUpBytes1 + served->stat->counters.p2pUpBytes2,
            static_cast<uint64_t>(kBlock))
      << "A counts the upload";
  t.destroy();
  delete q;
  defer::process();
  nan::kPeerLink = &gFakeLink;
  hub.destroy();
  defer::process();
}

}  // namespace
}  // namespace p2p::rado::delivery
