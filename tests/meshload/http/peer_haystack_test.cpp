// The small-file store across three engines on loopback (the two-engine
// rig of peer_http_engines_test with a third): A holds a small file in its
// index, C is connected to A, B asks C. C does not hold the file, passes
// the question on to its connected peers one level deeper, and answers B
// with A's name; B then downloads the file whole from A, byte for byte the
// origin's. B's player also gets the file from a peer that the P2P service
// (the maker fake) names, from A's answer to the optimistic whole-file
// request when A announced the file, and, above the peer-fetch size, from
// the multipart fetch instead.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../support/loopback_hosts.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/buffer_ops.h"
#include "http/http.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/tcp/ca_certs.h"
#include "http/url.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "memory_stream.h"
#include "net/Address.h"
#include "net/Connection.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/net.h"
#include "net/stun/Detector.h"
#include "peer_engine_node.h"
#include "rado/HashCalculator.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/HaystackCache.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/delivery/Haystack.h"
#include "rado/kad/Node.h"
#include "test_ca.h"
#include "vhosts.h"

namespace p2p::http {
namespace {

using lirra::testing::FakeProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", "/small/cover.jpg=300000"});
  return fake;
}

lirra::testing::TestCa& testCa() {
  static lirra::testing::TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

// The maker's services: the P2P service's peers and the metadata.
FakeProcess& maker() {
  static FakeProcess fake("maker_fake", {}, {.tls = testCa().server()});
  return fake;
}

using peer_engines::binding;
using peer_engines::bindingPort;
using peer_engines::Fetched;
using peer_engines::Node;
using peer_engines::waitFor;

const std::string kPath = "/small/cover.jpg";
constexpr int64_t kFileSize = 300000;

// The engine's file service on a node's thread, its cache in `dir`, and the
// node's own identity under its peer name.
struct FileService {
  // Owned by the hub once added.
  rado::Server* server = nullptr;
  rado::kad::Node me;
  memory::Listener* local = nullptr;  // owned by the hub
  uint16_t localPort = 0;
};

void startFileService(FileService* fs, const std::string& dir) {
  // The folder's hp.conf names every service host on loopback too, for
  // whatever reads the configuration from there.
  meshloadtest::writeLoopbackHosts(dir);
  kApp->filesDir = dir;
  kApp->cacheDir = dir;
  ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
  // Every service host on loopback, where nothing listens (the node id and
  // the peer list come from the maker fake below).
  const json hosts = meshloadtest::loopbackServiceHosts();
  for (const auto& [key, value] : hosts.items()) (*p2p::kConfig->objectOf({"fs"}))[key] = value;
  // The node's IPv6 echo is no part of these tests.
  (*p2p::kConfig->objectOf({"fs"}))["check_ipv6"] = 0;
  // The origin of the tests listens on loopback.
  p2p::kConfig->set<int>("fs/allow_private_xhost", 1);
  kApp->appId = "app1";
  kApp->appKey = "key1";
  kApp->appName = "com.lirra.music";
  const std::string service = "127.0.0.1:" + std::to_string(maker().port());
  (*p2p::kConfig->objectOf({"fs"}))["p2p_server"] = service;
  (*p2p::kConfig->objectOf({"fs"}))["hp_server"] = service;
  // The player's loopback side (the listener's kind, in memory).
  fs->local = new memory::Listener("tcp");
  fs->localPort = fs->local->listen(0, false);
  kHub->add(fs->local);
  fs->server = new rado::Server();
  ASSERT_EQ(fs->server->init(), 0);
  fs->server->stamp("Server");
  ASSERT_EQ(kHub->add(fs->server), 0);
}

void stopFileService(FileService* fs) {
  rado::kad::kMyself = nullptr;
  if (!fs->server) return;
  fs->server->destroy();
}

struct Asked {
  bool complete = false;
  int status = 0;
  std::string body;
  std::string location;
};

const std::string kTarget = kPath + "?xmode=haystack&xresid=h1";

struct HaystackEngines : ::testing::Test {
  void SetUp() override {
    binding().reset();
    maker().reset();
    // The nodes' identities are the test's own (below): the maker's node-id
    // service gives none.
    ASSERT_EQ(maker()
                  .control("POST", "/__control/gen_id",
                           json({{"ret", 1}, {"msg", "the test names the nodes"}}).dump())
                  .status,
              200);
    const uint16_t port = bindingPort();
    a = std::make_unique<Node>(port, [this] { startFileService(&fa, dirA.path()); });
    b = std::make_unique<Node>(port, [this] { startFileService(&fb, dirB.path()); });
    c = std::make_unique<Node>(port, [this] { startFileService(&fc, dirC.path()); });
    ASSERT_TRUE(waitFor(
        [&] { return (a->ready && b->ready && c->ready) || a->failed || b->failed || c->failed; },
        10));
    ASSERT_TRUE(a->ready && b->ready && c->ready) << "the nodes detect against the fake";
    for (const std::pair<Node*, FileService*>& nf :
         {std::pair{a.get(), &fa}, {b.get(), &fb}, {c.get(), &fc}}) {
      Node* n = nf.first;
      FileService* f = nf.second;
      ASSERT_TRUE(n->call([n, f] {
        f->me = rado::kad::Node::parse("1-" + n->name, 0);
        rado::kad::kMyself = &f->me;
      }));
    }
  }
  void TearDown() override {
    for (const std::pair<Node*, FileService*>& nf :
         {std::pair{a.get(), &fa}, {b.get(), &fb}, {c.get(), &fc}}) {
      Node* n = nf.first;
      FileService* f = nf.second;
      if (!n) continue;
      n->call([this, n, f] {
        for (Request* r : requests[n]) delete r;
        stopFileService(f);
      });
    }
    a.reset();
    b.reset();
    c.reset();
  }
  // A GET from `from` to `to`'s file service over XNTP.
  void ask(Node* from, const std::string& to, const std::string& target, Asked* out) {
    ASSERT_TRUE(from->call([&, to, target, out] {
      Request* r = Request::with("xntp");
      ASSERT_NE(r, nullptr);
      r->setUrl("http://" + to + kPeerHostSuffix + "/rado.vhost" + target);
      r->setHeader("Version", rado::kVersion);
      r->response->on("complete", [this, out](Response* x) {
        std::lock_guard<std::mutex> g(seen);
        out->status = x->status;
        out->body = buf::toString(x->body);
        out->complete = true;
      });
      EXPECT_EQ(r->execute(), 0);
      requests[from].push_back(r);
    }));
  }
  bool done(const Asked& x) {
    std::lock_guard<std::mutex> g(seen);
    return x.complete;
  }
  // The player's request for the small file on a node's loopback side;
  // a redirect is what the test looks at, not followed.
  void play(Node* n, FileService* f, Asked* out) {
    const std::string url = "http://127.0.0.1:" + std::to_string(f->localPort) +
                            "/rado.vhost/127.0.0.1:" + std::to_string(cdn().port()) + kTarget;
    ASSERT_TRUE(n->call([&, url, out] {
      Request* r = Request::with("memory");
      ASSERT_NE(r, nullptr);
      r->options = 0;
      r->setUrl(url);
      r->response->on("complete", [this, r, out](Response* x) {
        std::lock_guard<std::mutex> g(seen);
        out->status = x->status;
        out->body = buf::toString(x->body);
        if (const std::string* l = x->header("Location")) out->location = *l;
        out->complete = true;
        p2p::defer::del(r);
      });
      EXPECT_EQ(r->execute(), 0);
    }));
    ASSERT_TRUE(waitFor([&] { return done(*out); }, 30));
  }
  // The small-file statistics of "h1" on a node, taken (the next read
  // starts from zero).
  rado::Stat::HaystackResource takeStats(Node* n) {
    rado::Stat::HaystackResource st;
    EXPECT_TRUE(n->call([&] {
      st = rado::kStat.haystack["h1"];
      rado::kStat.haystack.erase("h1");
    }));
    return st;
  }
  // The origin's file with its MD5 announced by the CDN fake.
  std::string announceOrigin() {
    const std::string origin = lirra::testing::generatedContent(kPath, 0, kFileSize);
    std::unique_ptr<rado::HashCalculator> md5(rado::HashCalculator::Create(1));
    md5->update(origin.data(), origin.size());
    hash = md5->finish();
    cdn().reset();
    EXPECT_EQ(cdn()
                  .control("POST", "/__control/headers",
                           json({{"path", kPath}, {"headers", {{"X-OBX-META-MD5", hash}}}}).dump())
                  .status,
              200);
    return origin;
  }
  std::string originUrl() const {
    return "http://127.0.0.1:" + std::to_string(cdn().port()) + kPath;
  }

  enginetest::TempDir dirA, dirB, dirC;
  FileService fa, fb, fc;
  std::unique_ptr<Node> a, b, c;
  // The test's requests, each deleted on its node's thread at the end.
  std::map<Node*, std::vector<Request*>> requests;
  std::mutex seen;
  std::string hash;
};

TEST_F(HaystackEngines, ASmallFileOnAIsFoundThroughCAndFetchedByB) {
  const std::string origin = lirra::testing::generatedContent(kPath, 0, kFileSize);
  const std::string file = dirA.path() + "/cover.jpg";
  enginetest::writeFile(file, origin);
  ASSERT_TRUE(a->call([&] { fa.server->context_->haystack->add("h1", "abc", 1, file, false, 0); }));
  // C has a connection to A (an earlier exchange of theirs).
  Asked warm;
  Node* cp = c.get();
  Node* ap = a.get();
  {
    Asked* w = &warm;
    ASSERT_TRUE(cp->call([&, w] {
      Request* r = Request::with("xntp");
      r->setUrl("http://" + ap->name + kPeerHostSuffix +
                "/rado.vhost/haystack/find?deep=1&xresid=none&hash=x&peer=1-" + cp->name);
      r->setHeader("Version", rado::kVersion);
      r->response->on("complete", [this, w, r](Response* x) {
        std::lock_guard<std::mutex> g(seen);
        w->status = x->status;
        w->complete = true;
        p2p::defer::del(r);
      });
      r->execute();
    }));
  }
  ASSERT_TRUE(waitFor([&] { return done(warm); }, 30));
  EXPECT_EQ(warm.status, 404);

  Asked found;
  ask(b.get(), c->name,
      "/haystack/find?deep=0&xresid=h1&hash=abc&size=" + std::to_string(kFileSize) + "&peer=1-" +
          b->name,
      &found);
  ASSERT_TRUE(waitFor([&] { return done(found); }, 30));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, a->name) << "C names the node that holds the file";

  Asked got;
  ask(b.get(), found.body, "/haystack/block?xresid=h1&size=" + std::to_string(kFileSize), &got);
  ASSERT_TRUE(waitFor([&] { return done(got); }, 30));
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(got.body.size(), static_cast<size_t>(kFileSize));
  EXPECT_TRUE(got.body == origin) << "the origin's bytes";

  // A file nobody holds: C asks A, which answers 404, and C answers with
  // its own status once A's answer is in.
  Asked missing;
  ask(b.get(), c->name, "/haystack/find?deep=0&xresid=h2&hash=abc&peer=1-" + b->name, &missing);
  ASSERT_TRUE(waitFor([&] { return done(missing); }, 30));
  EXPECT_EQ(missing.status, 404);
  // A peer's hash that is not the file's finds nothing either.
  Asked otherHash;
  ask(b.get(), c->name, "/haystack/find?deep=0&xresid=h1&hash=abd&peer=1-" + b->name, &otherHash);
  ASSERT_TRUE(waitFor([&] { return done(otherHash); }, 30));
  EXPECT_EQ(otherHash.status, 404);

  // C itself holds nothing and a question at the last level is not passed on.
  Asked local;
  ask(b.get(), c->name, "/haystack/find?deep=1&xresid=h1&hash=abc&peer=1-" + b->name, &local);
  ASSERT_TRUE(waitFor([&] { return done(local); }, 30));
  EXPECT_EQ(local.status, 404);
}

TEST_F(HaystackEngines, BsPlayerGetsTheFileFromAThroughCVerifiedAgainstTheOrigin) {
  const std::string origin = lirra::testing::generatedContent(kPath, 0, kFileSize);
  std::unique_ptr<rado::HashCalculator> md5(rado::HashCalculator::Create(1));
  md5->update(origin.data(), origin.size());
  const std::string hash = md5->finish();
  cdn().reset();
  ASSERT_EQ(cdn()
                .control("POST", "/__control/headers",
                         json({{"path", kPath}, {"headers", {{"X-OBX-META-MD5", hash}}}}).dump())
                .status,
            200);
  const std::string file = dirA.path() + "/cover.jpg";
  enginetest::writeFile(file, origin);
  ASSERT_TRUE(a->call([&] { fa.server->context_->haystack->add("h1", hash, 1, file, false, 0); }));
  // C is connected to A, B to C (earlier exchanges of theirs).
  Asked warmC, warmB;
  ask(c.get(), a->name, "/haystack/find?deep=1&xresid=none&hash=x&peer=1-" + c->name, &warmC);
  ASSERT_TRUE(waitFor([&] { return done(warmC); }, 30));
  ask(b.get(), c->name, "/haystack/find?deep=1&xresid=none&hash=x&peer=1-" + b->name, &warmB);
  ASSERT_TRUE(waitFor([&] { return done(warmB); }, 30));

  // The player's request on B's loopback side.
  Asked played;
  const std::string target =
      "/rado.vhost/127.0.0.1:" + std::to_string(cdn().port()) + kPath + "?xmode=haystack&xresid=h1";
  ASSERT_TRUE(b->call([&] {
    Request* r = Request::with("memory");
    ASSERT_NE(r, nullptr);
    r->setUrl("http://127.0.0.1:" + std::to_string(fb.localPort) + target);
    r->response->on("complete", [this, r, out = &played](Response* x) {
      std::lock_guard<std::mutex> g(seen);
      out->status = x->status;
      out->body = buf::toString(x->body);
      if (const std::string* l = x->header("Location")) out->body = "Location: " + *l;
      out->complete = true;
      p2p::defer::del(r);
    });
    EXPECT_EQ(r->execute(), 0);
  }));
  ASSERT_TRUE(waitFor([&] { return done(played); }, 30));
  EXPECT_EQ(played.status, 200);
  ASSERT_EQ(played.body.size(), static_cast<size_t>(kFileSize)) << played.body.substr(0, 200);
  EXPECT_TRUE(played.body == origin) << "the origin's bytes, from A";
  const auto asked = cdn().requests(kPath);
  ASSERT_EQ(asked.size(), 1u) << "the origin was only probed";
  EXPECT_EQ(asked[0]["method"], "HEAD");

  // A holds the file itself: its player gets it from its own store.
  Asked own;
  ASSERT_TRUE(a->call([&] {
    Request* r = Request::with("memory");
    r->options = 0;
    r->setUrl("http://127.0.0.1:" + std::to_string(fa.localPort) + target);
    r->response->on("complete", [this, r, out = &own](Response* x) {
      std::lock_guard<std::mutex> g(seen);
      out->status = x->status;
      out->body = buf::toString(x->body);
      out->complete = true;
      p2p::defer::del(r);
    });
    EXPECT_EQ(r->execute(), 0);
  }));
  ASSERT_TRUE(waitFor([&] { return done(own); }, 30));
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(own.body == origin) << "from A's own store";
  EXPECT_EQ(cdn().requests(kPath).size(), 2u) << "one more probe, no GET";

  // A peer that sends other bytes under the same size: the player goes to
  // the origin, never gets them.
  enginetest::writeFile(file, std::string(kFileSize, 'x'));
  Asked lied;
  ASSERT_TRUE(b->call([&] {
    Request* r = Request::with("memory");
    r->options = 0;  // the redirect is what the test looks at
    r->setUrl("http://127.0.0.1:" + std::to_string(fb.localPort) + target);
    r->response->on("complete", [this, r, out = &lied](Response* x) {
      std::lock_guard<std::mutex> g(seen);
      out->status = x->status;
      if (const std::string* l = x->header("Location")) out->body = *l;
      out->complete = true;
      p2p::defer::del(r);
    });
    EXPECT_EQ(r->execute(), 0);
  }));
  ASSERT_TRUE(waitFor([&] { return done(lied); }, 30));
  EXPECT_EQ(lied.status, 302);
  EXPECT_EQ(lied.body, "http://127.0.0.1:" + std::to_string(cdn().port()) + kPath);
}

TEST_F(HaystackEngines, BAsksAPeerTheServiceNamesAndABadAnswerKeepsTheList) {
  const std::string origin = announceOrigin();
  const std::string file = dirA.path() + "/cover.jpg";
  enginetest::writeFile(file, origin);
  ASSERT_TRUE(a->call([&] { fa.server->context_->haystack->add("h1", hash, 1, file, false, 0); }));
  const std::string nodeA = "1-" + a->name;

  // B knew A from an earlier answer, too long ago to count: each bad
  // answer leaves that list and its time as they were, and B, with nobody
  // else to ask, sends its player to the origin.
  int64_t before = 0;
  ASSERT_TRUE(b->call([&] {
    rado::delivery::Haystack::sFetchPeers = {a->name};
    rado::delivery::Haystack::sFetchTime = before = rado::delivery::Haystack::Now() - 100;
  }));
  struct Bad {
    const char* name;
    json answer;
    bool answered;
  } bad[] = {
      {"an answer that does not decode", {{"raw_hex", "0602"}}, true},
      {"a refusal code", {{"code", 3}, {"msg", "busy"}, {"nodes", {nodeA}}}, true},
      {"a failed status", {{"status", 503}, {"nodes", {nodeA}}}, false},
  };
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(maker().control("POST", "/__control/random", row.answer.dump()).status, 200);
    Asked played;
    play(b.get(), &fb, &played);
    EXPECT_EQ(played.status, 302);
    EXPECT_EQ(played.location, originUrl());
    std::vector<std::string> list;
    int64_t at = 0;
    ASSERT_TRUE(b->call([&] {
      list = rado::delivery::Haystack::sFetchPeers;
      at = rado::delivery::Haystack::sFetchTime;
    }));
    EXPECT_EQ(list, std::vector<std::string>{a->name});
    EXPECT_EQ(at, before);
    const rado::Stat::HaystackResource st = takeStats(b.get());
    EXPECT_EQ(st.serviceAnswered, row.answered ? 1u : 0u);
    EXPECT_EQ(st.serviceFailed, row.answered ? 0u : 1u);
    EXPECT_EQ(st.noPeerToFind, 1u);
    EXPECT_EQ(st.originBytes, static_cast<uint64_t>(kFileSize));
  }

  // The service names A: B asks A, which holds the file, and downloads it.
  ASSERT_EQ(
      maker()
          .control("POST", "/__control/random", json({{"nodes", {"not a node", nodeA}}}).dump())
          .status,
      200);
  Asked played;
  play(b.get(), &fb, &played);
  EXPECT_EQ(played.status, 200) << played.location;
  EXPECT_TRUE(played.body == origin) << "the origin's bytes, from A";
  std::vector<std::string> list;
  int64_t at = 0;
  ASSERT_TRUE(b->call([&] {
    list = rado::delivery::Haystack::sFetchPeers;
    at = rado::delivery::Haystack::sFetchTime;
  }));
  EXPECT_EQ(list, std::vector<std::string>{a->name});
  EXPECT_GT(at, before);
  const rado::Stat::HaystackResource st = takeStats(b.get());
  EXPECT_EQ(st.serviceAnswered, 1u);
  EXPECT_EQ(st.findHolder, 1u);
  EXPECT_EQ(st.peerBytes, static_cast<uint64_t>(kFileSize));
  EXPECT_EQ(cdn().requests(kPath).size(), 4u) << "the origin was only probed, once a play";

  // What B sent: the resource, its own node name and the peers wanted;
  // mode 0 left out; signed (else the fake answers 400), with its package
  // and the protocol version.
  json decoded = json::array();
  for (const json& d : json::parse(maker().control("GET", "/__control/decoded").body))
    if (d["path"] == "/dht/api/v3/random") decoded.push_back(d["fields"]);
  ASSERT_EQ(decoded.size(), 4u);
  for (const json& d : decoded) EXPECT_EQ(d, json({{"0", "h1"}, {"1", fb.me.name}, {"2", 5}}));
  const auto sent = maker().requests("/dht/api/v3/random");
  ASSERT_EQ(sent.size(), 4u);
  std::map<std::string, std::string> headers;
  for (const json& h : sent[0]["headers"]) headers[h[0].get<std::string>()] = h[1];
  EXPECT_EQ(headers["Version"], rado::kVersion);
  EXPECT_EQ(headers["X-Package"], "com.lirra.music");
  EXPECT_TRUE(sent[0]["tls"].get<bool>());

  // Whether B asks at all, with A out of the lists (it failed with 400):
  // never with a sampling of 0, unless forced ("fs/haystack_force_peercgi").
  ASSERT_TRUE(b->call([&] { rado::delivery::Haystack::AddInvalidPeer(a->name, 400); }));
  struct Ask {
    int force, sample;
    bool asked;
  } asks[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}};
  for (const Ask& row : asks) {
    SCOPED_TRACE(testing::Message() << "force " << row.force << ", sample " << row.sample);
    ASSERT_TRUE(b->call([&] {
      p2p::kConfig->set<int>("fs/haystack_force_peercgi", row.force);
      p2p::kConfig->set<int>("fs/haystack_peer_sample", row.sample);
    }));
    const size_t earlier = maker().requests("/dht/api/v3/random").size();
    Asked again;
    play(b.get(), &fb, &again);
    EXPECT_EQ(again.status, 302) << "A is not asked";
    EXPECT_EQ(maker().requests("/dht/api/v3/random").size(), earlier + (row.asked ? 1 : 0));
  }
}

TEST_F(HaystackEngines, AnAnnouncingPeersWholeFileIsServedOnlyWhenItsHashIsTheOrigins) {
  const std::string origin = announceOrigin();
  const std::string file = dirA.path() + "/cover.jpg";
  enginetest::writeFile(file, origin);
  ASSERT_TRUE(a->call([&] {
    // A tells each new connection soon what it holds.
    p2p::kConfig->set<int>("fs/res_sync", 1);
    p2p::kConfig->set<int>("fs/peerres_sync_quick", 1);
    fa.server->context_->haystack->add("h1", hash, 1, file, false, 0);
  }));
  // B's search has time: the probe of the origin stalls below.
  ASSERT_TRUE(b->call([] { p2p::kConfig->set<int>("fs/haystack_peertime_normal", 10); }));
  Asked warm;
  ask(b.get(), a->name, "/haystack/find?deep=1&xresid=none&hash=x&peer=1-" + b->name, &warm);
  ASSERT_TRUE(waitFor([&] { return done(warm); }, 30));
  auto announced = [&] {
    std::string first;
    b->call([&] {
      std::vector<std::string> peers, others;
      rado::delivery::Haystack::GetPeers("h1", true, 0, 0, {}, peers, others, first);
    });
    return first == a->name;
  };
  ASSERT_TRUE(waitFor(announced, 20)) << "A announced the file to B";

  // The whole file from A arrives while the origin's answer is held back;
  // it is served once the origin named its size and hash, without a find.
  const json stall = {{"path", kPath}, {"stall_ms", 2500}, {"times", 1}};
  ASSERT_EQ(cdn().control("POST", "/__control/faults", stall.dump()).status, 200);
  Asked played;
  play(b.get(), &fb, &played);
  EXPECT_EQ(played.status, 200) << played.location;
  EXPECT_TRUE(played.body == origin) << "A's bytes, checked";
  rado::Stat::HaystackResource st = takeStats(b.get());
  EXPECT_EQ(st.headAccepted, 1u);
  EXPECT_EQ(st.blockOk, 1u);
  EXPECT_EQ(st.findHolder + st.findNamed + st.findFailed, 0u) << "no find was needed";
  EXPECT_EQ(st.peerBytes, static_cast<uint64_t>(kFileSize));

  // A's file goes bad under the same size: its quick answer fails the
  // origin's hash, the search goes on, A's block fails it too, and the
  // player goes to the origin. It never gets A's bytes.
  enginetest::writeFile(file, std::string(kFileSize, 'x'));
  ASSERT_EQ(cdn().control("POST", "/__control/faults", stall.dump()).status, 200);
  Asked lied;
  play(b.get(), &fb, &lied);
  EXPECT_EQ(lied.status, 302);
  EXPECT_EQ(lied.location, originUrl());
  EXPECT_TRUE(lied.body.find('x') == std::string::npos);
  st = takeStats(b.get());
  EXPECT_EQ(st.findHolder, 1u);
  EXPECT_EQ(st.hashMismatch, 1u) << "the block; the quick answer is not counted";
  EXPECT_EQ(st.peerBytes, 0u);
  EXPECT_EQ(st.originBytes, static_cast<uint64_t>(kFileSize));
}

TEST_F(HaystackEngines, AFileAboveThePeerFetchSizeGoesToTheMultipartFetch) {
  const std::string origin = announceOrigin();
  struct Case {
    unsigned peerFetchSize;
    bool handedOver;
  } cases[] = {{1000, true}, {400000, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fs/haystack_peerfetch_size " << c.peerFetchSize);
    cdn().reset();
    announceOrigin();
    ASSERT_TRUE(b->call(
        [&] { p2p::kConfig->set<int>("fs/haystack_peerfetch_size", int(c.peerFetchSize)); }));
    Asked played;
    play(b.get(), &fb, &played);
    const auto asked = cdn().requests(kPath);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0]["method"], "HEAD");
    const rado::Stat::HaystackResource st = takeStats(b.get());
    if (c.handedOver) {
      // The multipart fetch answers: the file from the origin.
      EXPECT_EQ(played.status, 200) << played.location;
      EXPECT_TRUE(played.body == origin);
      EXPECT_GE(asked.size(), 2u);
      EXPECT_EQ(st.headAccepted + st.headUnsupported + st.originBytes, 0u)
          << "the small-file engine stopped after the probe";
    } else {
      // Nobody to ask: the small-file engine itself sends the player on.
      EXPECT_EQ(played.status, 302);
      EXPECT_EQ(asked.size(), 1u);
      EXPECT_EQ(st.headAccepted, 1u);
    }
  }
}

}  // namespace
}  // namespace p2p::http
