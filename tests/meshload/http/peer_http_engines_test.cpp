// Two engines on loopback, each on a thread of its own with the HTTP
// module started as an engine starts it (hub, peer network, peer HTTP
// pool): after NAT detection against the binding/relay fake, A's requests
// to B's peer host name punch a peer connection to B and are answered by
// B's hub over XNTP.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "fake_process.h"
#include "http/buffer_ops.h"
#include "http/http.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/url.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "net/Address.h"
#include "net/Connection.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/net.h"
#include "net/stun/Detector.h"
#include "peer_engine_node.h"
#include "peer_files_host.h"
#include "vhosts.h"

namespace p2p::http {
namespace {

using lirra::testing::FakeProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using peer_engines::binding;
using peer_engines::bindingPort;
using peer_engines::Fetched;
using peer_engines::Node;
using peer_engines::waitFor;

// The generated body is 4 MiB (4194304 bytes), so every range the tests ask for lies inside it:
// for example, "bytes=3500000-" yields 4194304 - 3500000 = 694304 bytes.
constexpr size_t kSize = 4 * 1024 * 1024;

// Two nodes share the binding fake's port. Only B gets a setup callback, so only B's hub serves
// anything, and A acts purely as the requester.
struct PeerEngines : ::testing::Test {
  void SetUp() override {
    content = peertest::generatedBody(kSize);
    // The fake is reset before either node is built, so both nodes detect against it from the same
    // starting state.
    binding().reset();
    const uint16_t port = bindingPort();
    a = std::make_unique<Node>(port, nullptr);
    b = std::make_unique<Node>(port, [this] {
      // files.h serves `content`, which is why every body below is compared against slices of it.
      kHub->add(peertest::filesHost(&content));
      // Stand-ins of the media proxy and the HLS server under their names:
      // like them, they serve this machine only.
      for (const char* n : {vhost::kVod, vhost::kHlsVod}) {
        auto* h = new Server();
        h->name = n;
        h->get(PrefixMatch("/"), [](Request*, Response* res) { res->status = 200; });
        kHub->add(h);
      }
    });
    // The wait also ends as soon as either node fails, so a failed detection does not sit out the
    // timeout. The next assertion then reports which case happened.
    ASSERT_TRUE(waitFor([&] { return (a->ready && b->ready) || a->failed || b->failed; }, 10));
    ASSERT_TRUE(a->ready && b->ready) << "both nodes detect against the fake";
  }
  void TearDown() override {
    // `a` is null if SetUp stopped before creating it. The requests are deleted on A's thread,
    // where they were created and executed, before either node goes away.
    if (a) {
      a->call([this] {
        for (Request* r : requests) delete r;
        requests.clear();
      });
    }
    a.reset();
    b.reset();
  }
  // Starts a request on A's thread for B's peer host; `order` records which
  // fetch received body bytes, one entry per run of deliveries.
  void fetch(const std::string& target, const std::string& range, Fetched* out) {
    // `target`, `range` and `out` are captured by value. The fields `out` points to are written
    // later from A's thread, under `seen`.
    ASSERT_TRUE(a->call([&, target, range, out] {
      Request* r = Request::with("xntp");
      ASSERT_NE(r, nullptr);
      r->setUrl("http://" + b->name + kPeerHostSuffix + target);
      if (!range.empty()) r->setHeader("Range", range);
      // An entry is appended only when the delivering fetch changes. For example, deliveries to
      // whole, whole, middle, whole give the order [whole, middle, whole].
      r->response->on("chunk", [this, out](Response*) {
        std::lock_guard<std::mutex> g(seen);
        if (order.empty() || order.back() != out) order.push_back(out);
      });
      // The completion fields are written under `seen` because the test thread reads them through
      // allComplete and the assertions.
      r->response->on("complete", [this, out](Response* x) {
        std::lock_guard<std::mutex> g(seen);
        out->status = x->status;
        out->error = x->errorCode();
        out->body = buf::toString(x->body);
        out->complete = true;
      });
      EXPECT_EQ(r->execute(), 0);
      requests.push_back(r);
    }));
  }
  // The `complete` flags are read under the same mutex that the handlers write them under.
  bool allComplete(const std::vector<Fetched*>& f) {
    std::lock_guard<std::mutex> g(seen);
    for (Fetched* x : f)
      if (!x->complete) return false;
    return true;
  }

  std::string content;
  std::unique_ptr<Node> a, b;
  // These requests are only touched inside a->call, so they stay on A's thread.
  std::vector<Request*> requests;  // A's thread
  std::mutex seen;
  // Each entry is the Fetched that received the bytes; consecutive repeats are collapsed.
  std::vector<Fetched*> order;
};

TEST_F(PeerEngines, ABodyAndItsRangesOnThreeStreamsArriveWholeAndInterleaved) {
  Fetched whole, middle, tail;
  fetch("/files.h/body", "", &whole);
  fetch("/files.h/body", "bytes=1000000-2999999", &middle);
  fetch("/files.h/body", "bytes=3500000-", &tail);
  // The wait allows 60 instead of 10, because three bodies totalling about 6.7 MB travel over one
  // punched connection.
  ASSERT_TRUE(waitFor([&] { return allComplete({&whole, &middle, &tail}); }, 60));
  std::lock_guard<std::mutex> g(seen);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(whole.error, 0);
  ASSERT_EQ(whole.body.size(), kSize);
  EXPECT_TRUE(whole.body == content) << "byte-identical";
  EXPECT_TRUE(middle.body == content.substr(1000000, 2000000));
  EXPECT_TRUE(tail.body == content.substr(3500000));
  // More than 20 switches between fetches shows that the three streams shared the connection in
  // turns.
  EXPECT_GT(order.size(), 20u) << "the bodies arrived in turns, not one after the other";
  size_t bPooled = 0;
  ASSERT_TRUE(a->call([&] {
    // The pool is read on A's thread. All three requests went to one name, so exactly one
    // connection is expected.
    ASSERT_EQ(xntp::kConnPool->connections.size(), 1u) << "one connection for all three";
    xntp::Connection* c = xntp::kConnPool->connections.begin()->second.first;
    EXPECT_EQ(c->peerName, b->name);
    ASSERT_NE(c->peerConn, nullptr);
    EXPECT_EQ(c->peerConn->state(), net::Connection::Connected);
  }));
  // B's pool is keyed by A's name, so a count of 1 means B took in the connection that A opened.
  ASSERT_TRUE(b->call([&] { bPooled = xntp::kConnPool->connections.count(a->name); }));
  EXPECT_EQ(bPooled, 1u) << "B adopted the connection A opened";
}

TEST_F(PeerEngines, ADirectRequestGoesOnceThePeerConnectionIsConnected) {
  Fetched direct;
  ASSERT_TRUE(a->call([&] {
    Request* r = Request::with("xntp");
    // The direct marker makes the request wait for the connected peer connection before it is
    // sent. The range 100-199 is inclusive, giving the 100 bytes compared below.
    r->setUrl("http://" + b->name + kPeerDirectMarker + kPeerHostSuffix + "/files.h/body");
    r->setHeader("Range", "bytes=100-199");
    r->response->on("complete", [this, &direct](Response* x) {
      std::lock_guard<std::mutex> g(seen);
      direct.status = x->status;
      direct.body = buf::toString(x->body);
      direct.complete = true;
    });
    EXPECT_EQ(r->execute(), 0);
    requests.push_back(r);
  }));
  ASSERT_TRUE(waitFor([&] { return allComplete({&direct}); }, 30));
  std::lock_guard<std::mutex> g(seen);
  EXPECT_EQ(direct.status, 206);
  EXPECT_EQ(direct.body, content.substr(100, 100));
}

TEST_F(PeerEngines, TheLoopbackOnlyHostsAnswerPeers403) {
  Fetched vod, hls, nobody, files;
  // Both loopback-only hosts answer 200 in B's hub, yet a peer must receive 403. nobody.h is not
  // registered at all, so it gets 404. files.h answers with the 10 bytes of its range.
  fetch(std::string("/") + vhost::kVod + "/play?x=1", "", &vod);
  fetch(std::string("/") + vhost::kHlsVod + "/a.m3u8", "", &hls);
  fetch("/nobody.h/x", "", &nobody);
  fetch("/files.h/body", "bytes=0-9", &files);
  ASSERT_TRUE(waitFor([&] { return allComplete({&vod, &hls, &nobody, &files}); }, 30));
  std::lock_guard<std::mutex> g(seen);
  EXPECT_EQ(vod.status, 403);
  EXPECT_EQ(vod.body, "403 Forbidden!");
  EXPECT_EQ(hls.status, 403);
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(files.status, 206);
  EXPECT_EQ(files.body, content.substr(0, 10));
}

}  // namespace
}  // namespace p2p::http
