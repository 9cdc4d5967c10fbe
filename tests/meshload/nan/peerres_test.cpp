// The peer resource exchange: the body's size bound, which connections a
// sync run gives a full or an incremental update, what a received body
// changes, and the "/peerres" route (the sender's own connection only),
// over the in-memory transport on one test engine.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "memory_stream.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/kad/Node.h"
#include "rado/nan/PeerLink.h"

namespace {

using p2p::http::Request;
using p2p::http::Response;
using p2p::rado::cache::PeerConnection;
using p2p::rado::cache::PeerResourceManager;
using p2p::rado::cache::PeerResources;
namespace memory = p2p::http::memory;

// Builds a 16-byte id: n big-endian in bytes 0 to 3, zeros, then 'z' last. id16(1) starts with the
// bytes 00 00 00 01.
std::string id16(int n) {
  std::string s(16, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  s[15] = 'z';
  return s;
}

// The first 4 bytes, which is the short id the receiving side stores.
std::string shortOf(int n) {
  return id16(n).substr(0, 4);
}

// The test's peer network: connections by peer name, peer requests to the
// memory listener carrying the sender's peer name.
std::map<std::string, PeerConnection> gConns;
// The order in which conns() hands out connections.
std::vector<std::string> gOrder;
// The memory listener's port, set in SetUp.
uint16_t gResPort = 0;
std::string gResSender = "PeerSelf";
// The peer names toMemory was asked for, in call order.
std::vector<std::string> gAskedPeers;

Request* toMemory(const std::string& url) {
  const size_t start = std::string("http://").size();
  gAskedPeers.push_back(url.substr(start, url.find(".xntp") - start));
  Request* r = Request::with("memory");
  r->setUrl("http://127.0.0.1:" + std::to_string(gResPort) + url.substr(url.find("/rado.vhost")));
  r->setHeader("X-Test-Peer", gResSender);
  return r;
}
// With no header the sender is the empty name.
std::string resSenderOf(const Request* req) {
  const std::string* v = req->header("X-Test-Peer");
  return v ? *v : std::string();
}
// Only names in gOrder are looked up, and connect() puts each of them in gConns first.
std::vector<PeerConnection*> conns() {
  std::vector<PeerConnection*> out;
  for (const std::string& name : gOrder) out.push_back(&gConns[name]);
  return out;
}
// A lookup that never inserts, unlike gConns[name].
PeerConnection* connOf(const std::string& name) {
  auto it = gConns.find(name);
  return it == gConns.end() ? nullptr : &it->second;
}
// Wires the four test functions into the PeerLink that SetUp installs.
p2p::rado::nan::PeerLink gResLink{&toMemory, &resSenderOf, &conns, &connOf};

TEST(PeerResourcesBody, AThousandAndTwentyIdsFitFourKilobytes) {
  PeerResources r;
  r.idLen = 4;
  // 1020 ids × 4 bytes = 4080; the encoding adds 13, so the result is 4093.
  for (int i = 0; i < 1020; ++i) r.full += shortOf(i);
  std::string out;
  ASSERT_TRUE(p2p::rado::cache::encodePeerResources(r, 4096, out));
  EXPECT_EQ(out.size(), 4093u);
  r.full += shortOf(1020);
  EXPECT_FALSE(p2p::rado::cache::encodePeerResources(r, 4096, out)) << "4097 bytes";
  PeerResources back;
  // Cut back to 4080 bytes so it fits again for the round trip.
  r.full.resize(4080);
  ASSERT_TRUE(p2p::rado::cache::encodePeerResources(r, 4096, out));
  ASSERT_TRUE(p2p::rado::cache::decodePeerResources(out, back));
  EXPECT_EQ(back.idLen, 4);
  EXPECT_EQ(back.full, r.full);
  // These three bytes do not decode.
  EXPECT_FALSE(p2p::rado::cache::decodePeerResources("\x3d\x7f\xff", back));
}

TEST(PeerResourcesBody, PiecesSplitOnlyEvenly) {
  std::set<std::string> s;
  // An empty body is valid and gives no ids.
  EXPECT_TRUE(PeerResourceManager::_parseRessData("", 4, s));
  // 7 bytes do not split into 4-byte pieces, and a length of 0 is refused; neither failure leaves
  // anything in s.
  EXPECT_FALSE(PeerResourceManager::_parseRessData("abcdefg", 4, s));
  EXPECT_FALSE(PeerResourceManager::_parseRessData("abcd", 0, s));
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(PeerResourceManager::_parseRessData("abcdefgh", 4, s));
  EXPECT_EQ(s, (std::set<std::string>{"abcd", "efgh"}));
}

class PeerRes : public ::testing::Test {
 protected:
  // The global test state outlives each test, so every SetUp resets it.
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    app_->cacheDir = tmp_.path();
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    (*p2p::kConfig->objectOf({"fs"}))["hp_server"] = "127.0.0.1:1";
    peers_ = new memory::Listener("xntp");
    // Port 0 takes a free port; requests from toMemory go to it.
    gResPort = peers_->listen(0, false);
    hub_.add(peers_);
    server_ = new p2p::rado::Server();
    ASSERT_EQ(server_->init(), 0);
    server_->stamp("Server");
    ASSERT_EQ(hub_.add(server_), 0);
    p2p::rado::nan::kPeerLink = &gResLink;
    gConns.clear();
    gOrder.clear();
    gAskedPeers.clear();
    gResSender = "PeerSelf";
    self_ = std::make_unique<p2p::rado::kad::Node>("SELF-PeerSelf", false);
    // This engine's own name, "SELF-PeerSelf", is the src the tests post with.
    p2p::rado::kad::kMyself = self_.get();
    mgr_ = server_->context_->peerResources;
    ASSERT_NE(mgr_, nullptr);
  }
  void TearDown() override {
    // The link and identity are cleared before the hub and server go.
    p2p::rado::nan::kPeerLink = nullptr;
    p2p::rado::kad::kMyself = nullptr;
    hub_.destroy();
    p2p::defer::process();
    app_.reset();
  }
  void connect(const std::string& name, uint64_t mark) {
    // The fields are name, connected, remote ids (empty) and syncMark. A mark of 0 puts the
    // connection behind any run.
    gConns[name] = PeerConnection{name, true, {}, mark};
    gOrder.push_back(name);
  }
  template <class F>
  bool runUntil(F done) {
    // Up to 20000 non-blocking engine passes, each followed by deferred work, then one last check.
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
      p2p::defer::process();
    }
    return done();
  }
  // POSTs a body to the route as the test's sender.
  int post(const std::string& src, const std::string& body) {
    int status = 0;
    bool done = false;
    Request* r = toMemory("http://x.xntp/rado.vhost/peerres?src=" + src);
    r->method = p2p::http::kPost;
    r->setHeader("Version", p2p::rado::kVersion);
    r->setBody(body);
    r->response->on("complete", [&](Response* x) {
      status = x->status;
      done = true;
    });
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return done; }));
    delete r;
    return status;
  }
  std::string body(int64_t len, const std::string& full, const std::string& added,
                   const std::string& removed) {
    std::string out;
    // The brace fields are idLen, full, added and removed, encoded under the 4096-byte limit.
    EXPECT_TRUE(p2p::rado::cache::encodePeerResources({len, full, added, removed}, 4096, out));
    return out;
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::http::Hub hub_;
  memory::Listener* peers_ = nullptr;
  p2p::rado::Server* server_ = nullptr;
  std::unique_ptr<p2p::rado::kad::Node> self_;
  PeerResourceManager* mgr_ = nullptr;
};

// One engine tells its connected peer (here: itself, the route's sender)
// its set; the receiving side stores the short ids in that connection.
TEST_F(PeerRes, ARunDeliversTheSetAndTheNextOnlyWhatChanged) {
  connect("PeerSelf", 0);
  mgr_->fillRess({id16(1), id16(2), id16(3)});
  mgr_->run();
  // A mark of 0 means the connection has seen nothing, so it gets the full set in one request.
  EXPECT_EQ(mgr_->lastRunRequests, 1u) << "a new connection: full update";
  ASSERT_TRUE(runUntil([&] { return gConns["PeerSelf"].remoteResources.size() == 3; }));
  EXPECT_EQ(gConns["PeerSelf"].remoteResources.count(shortOf(2)), 1u);
  // The mark catches up to baseMark once the update has gone through.
  ASSERT_TRUE(runUntil([&] { return gConns["PeerSelf"].syncMark == mgr_->baseMark; }));

  // One removal and one addition give an incremental update, leaving ids 1, 3 and 4.
  mgr_->notifyResChanged(id16(2), false);
  mgr_->notifyResChanged(id16(4), true);
  mgr_->run();
  EXPECT_EQ(mgr_->lastRunRequests, 1u);
  ASSERT_TRUE(runUntil([&] { return gConns["PeerSelf"].remoteResources.count(shortOf(4)) == 1; }));
  EXPECT_EQ(gConns["PeerSelf"].remoteResources,
            (std::set<std::string>{shortOf(1), shortOf(3), shortOf(4)}));
  ASSERT_TRUE(runUntil([&] { return gConns["PeerSelf"].syncMark == mgr_->baseMark; }));
  mgr_->run();
  EXPECT_EQ(mgr_->lastRunRequests, 0u) << "nothing new, nobody behind";
}

TEST_F(PeerRes, ChangesOutnumberingTheSetGiveEveryConnectionTheWholeSet) {
  mgr_->fillRess({id16(1), id16(2), id16(3)});
  // With no connections yet, this run reaches nobody.
  mgr_->run();
  for (int i = 4; i < 8; ++i) {
    mgr_->notifyResChanged(id16(i), true);
    mgr_->notifyResChanged(id16(i), false);
  }
  // Both up to date; the four removals outnumber the three ids.
  connect("PeerSelf", mgr_->baseMark);
  connect("PeerB", mgr_->baseMark);
  gConns["PeerB"].connected = false;  // skipped: its transport is down
  mgr_->run();
  // Only the host part of each asked URL is recorded; the down PeerB is never asked.
  EXPECT_EQ(gAskedPeers, (std::vector<std::string>{"PeerSelf"}));
  ASSERT_TRUE(runUntil([&] { return gConns["PeerSelf"].remoteResources.size() == 3; }));
}

TEST_F(PeerRes, ChangesAreBatchedIntoOneDelayedRunAndANewConnectionHurriesIt) {
  mgr_->notifyResChanged(id16(1), true);
  // With "fs/res_sync" 0 the change is only kept in local.
  EXPECT_EQ(mgr_->syncTimer, nullptr) << "fs/res_sync 0: recorded, never sent";
  EXPECT_EQ(mgr_->local.size(), 1u);
  ASSERT_EQ(p2p::kConfig->set("fs/res_sync", 1u), 0);
  mgr_->notifyResChanged(id16(2), true);
  ASSERT_NE(mgr_->syncTimer, nullptr);
  const uint64_t due = mgr_->syncDue;
  // The run is set at least 19 s ahead.
  EXPECT_GE(due, static_cast<uint64_t>(p2p::time::currentSecond()) + 19);
  event* first = mgr_->syncTimer;
  mgr_->notifyResChanged(id16(3), true);
  EXPECT_EQ(mgr_->syncTimer, first) << "a later change waits for the same run";
  EXPECT_EQ(mgr_->syncDue, due);
  mgr_->_tryUpdateConnectionsRess(true);
  // The quick run brings the time due at least 14 s earlier.
  EXPECT_LE(mgr_->syncDue, due - 14) << "a quick run (5 s) replaces the later one";
}

TEST_F(PeerRes, WhatAReceivedBodyChanges) {
  // Every step gets 200, including the ones that change nothing.
  connect("PeerSelf", 0);
  PeerConnection& c = gConns["PeerSelf"];
  struct Step {
    const char* what;
    std::string body;
    std::set<std::string> after;
  } steps[] = {
      {"full", body(4, "abcdefgh", "", ""), {"abcd", "efgh"}},
      {"idLen 0 is ignored", body(0, "zzzz", "", ""), {"abcd", "efgh"}},
      {"uneven added, removed applies", body(4, "", "1234567", "abcd"), {"efgh"}},
      {"added", body(4, "", "wxyz", ""), {"efgh", "wxyz"}},
      {"short ids longer than a digest", body(17, std::string(17, 'q'), "", ""), {"efgh", "wxyz"}},
      {"not Vek", "\x3d\x7f\xff\xff", {"efgh", "wxyz"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(post("SELF-PeerSelf", s.body), 200);
    EXPECT_EQ(c.remoteResources, s.after);
  }
}

TEST_F(PeerRes, OnlyTheSendersOwnConnectionTakesItsWord) {
  connect("PeerSelf", 0);
  connect("PeerB", 0);
  // An empty src and a src of "SELFONLY" are refused with 400.
  EXPECT_EQ(post("", body(4, "abcd", "", "")), 400);
  EXPECT_EQ(post("SELFONLY", body(4, "abcd", "", "")), 400);
  // src names PeerB, the request came over PeerSelf's connection.
  EXPECT_EQ(post("B-PeerB", body(4, "abcd", "", "")), 200);
  // The request came in as PeerSelf, so PeerB's set stays untouched, and PeerSelf's too, because
  // src named PeerB.
  EXPECT_TRUE(gConns["PeerB"].remoteResources.empty());
  EXPECT_TRUE(gConns["PeerSelf"].remoteResources.empty());
  // A three-part name over IPv4 means its IPv4 peer.
  EXPECT_EQ(post("S-PeerSelf-PeerSix", body(4, "abcd", "", "")), 200);
  EXPECT_EQ(gConns["PeerSelf"].remoteResources, (std::set<std::string>{"abcd"}));
}

// Incremental updates repeated without end keep at most what the largest
// full update carries; removals still apply, and a full update too large
// for that is cut to it.
TEST_F(PeerRes, AConnectionKeepsNoMoreIdsThanTheLargestFullUpdate) {
  connect("PeerSelf", 0);
  PeerConnection& c = gConns["PeerSelf"];
  const size_t cap = PeerResourceManager::maxRemoteIds(4);
  // 1024 short ids of 4 bytes make 4096 bytes.
  EXPECT_EQ(cap, 1024u);
  int next = 0;
  auto ids = [&next](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += shortOf(next++);
    return out;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(post("SELF-PeerSelf", body(4, "", ids(1000), "")), 200);
    // 1000 after the first round, then min(1024, 2000) = 1024 from the second on.
    EXPECT_EQ(c.remoteResources.size(), std::min<size_t>(cap, 1000u * (round + 1)));
  }
  EXPECT_EQ(c.remoteResources.count(shortOf(0)), 1u) << "the first ids stay";
  // shortOf(4999) is the last id of the fifth round.
  EXPECT_EQ(c.remoteResources.count(shortOf(4999)), 0u) << "ids past the bound are dropped";
  // Removals make room before the additions of the same body are counted.
  EXPECT_EQ(post("SELF-PeerSelf", body(4, "", shortOf(4999), shortOf(0) + shortOf(1))), 200);
  // Two removals leave 1022, and adding 4999 gives 1023.
  EXPECT_EQ(c.remoteResources.size(), cap - 1);
  EXPECT_EQ(c.remoteResources.count(shortOf(4999)), 1u);
  // A full update above 4096 bytes (the route takes up to 16 KiB) is cut.
  std::string big;
  // 3000 ids take 12000 bytes, under the 16384 limit used here; next carries on from 5000.
  ASSERT_TRUE(p2p::rado::cache::encodePeerResources({4, ids(3000), "", ""}, 16384, big));
  EXPECT_EQ(post("SELF-PeerSelf", big), 200);
  EXPECT_EQ(c.remoteResources.size(), cap);
}

}  // namespace
