// The tracker client of a resource against the tracker fake over HTTPS
// (its test CA trusted): the signed locate request as the tracker sees it,
// an answer whose nodes fill the routing table, limited, failed and refused
// answers, an idle resource, the locate timer's period, and the grade kept
// with a cached resource's data file across a restart.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "fake_process.h"
#include "framework/utilities.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/pool.h"
#include "net/Peer.h"
#include "net/base62.h"
#include "net/net.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/PropertyFile.h"
#include "rado/heavy/Thread.h"
#include "rado/kad/Node.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/Polyfill.h"
#include "test_ca.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::TestCa;
using p2p::rado::cache::Resource;
using p2p::rado::kad::Node;
using p2p::rado::kad::Table;
using p2p::rado::nan::Polyfill;

TestCa& testCa() {
  static TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

FakeProcess& tracker() {
  static FakeProcess fake("tracker_fake", {}, {.tls = testCa().server()});
  return fake;
}

std::string peerName(const std::string& outer) {
  p2p::net::Peer p(AF_INET);
  p.info.agent = p2p::net::Address::fromText("192.0.2.1", 3478);
  p.info.outer = p2p::net::Address::fromText(outer, 40000);
  p.info.netType = 0x04;
  return p.name();
}

std::string nodeName(uint8_t tag, const std::string& outer) {
  Node::Id id{};
  id[0] = 0x80;
  id[19] = tag;
  return p2p::net::base62::encode(id.data(), id.size()) + "-" + peerName(outer);
}

class LocateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker().reset();
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    app_->appId = "app1";
    app_->appKey = "key1";
    app_->appName = "lirra.test";
    app_->uniqueId = "install-1";
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    (*p2p::kConfig->objectOf({"fs"}))["tracker_server_host"] =
        "127.0.0.1:" + std::to_string(tracker().port());
    ASSERT_EQ(p2p::kConfig->set("fs/dht_tracker", 1u), 0);
    ASSERT_EQ(p2p::kConfig->set("fs/upload", 1u), 0);
    ASSERT_EQ(server_.init(), 0);
    self_ = std::make_unique<Node>(Node::parse("A-" + peerName("198.51.100.1"), 1));
    p2p::rado::kad::kMyself = self_.get();
    table_.reset(p2p::Object::create<Table>("Table"));
    res_.resid = "R1";
    res_.userCount = 1;
    client_ = std::make_unique<Polyfill>(&res_, table_.get());
    client_->bootTime = p2p::time::currentSecond();
  }
  void TearDown() override {
    client_.reset();
    table_.reset();
    p2p::rado::kad::kMyself = nullptr;
    delete p2p::http::tcp::kConnPools;
    p2p::http::tcp::kConnPools = nullptr;
    server_.destroy();
    app_.reset();
  }
  void answer(const json& spec) {
    ASSERT_EQ(tracker().control("POST", "/__control/locate", spec.dump()).status, 200);
  }
  // Runs the loop until the request in flight has completed.
  bool locate() { return locate(*client_); }
  bool locate(Polyfill& client) {
    if (client._boot() != 0) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (client.request) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }

  // Lets every command already posted to the disk thread finish.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      p2p::RCPtr<p2p::Command> c(new p2p::CommonCommand(enginetest::drainSyncLane));
      ASSERT_TRUE(p2p::rado::heavy::kHeavy->app()->sendCommand(c));
      enginetest::pass(app_.get());
    }
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::rado::Server server_;
  std::unique_ptr<Node> self_;
  std::unique_ptr<Table> table_;
  Resource res_;
  std::unique_ptr<Polyfill> client_;
};

TEST_F(LocateE2e, TheTrackerNamesTwoNodesAndTheTableHoldsBoth) {
  const std::string a = nodeName(1, "203.0.113.5"), b = nodeName(2, "203.0.113.6");
  answer({{"resid", "R1"},
          {"grade", 4},
          {"md5", "0123456789abcdef0123456789abcdef"},
          {"nodes", {a, b}}});
  int ready = 0;
  table_->on("ready", [&](Table*) { ++ready; });
  ASSERT_TRUE(locate());
  EXPECT_TRUE(client_->last.ok);
  EXPECT_EQ(table_->size(), 2u);
  EXPECT_EQ(table_->alive.count(a), 1u);
  EXPECT_EQ(table_->alive.count(b), 1u);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(res_.fileMD5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(table_->fileMD5, res_.fileMD5);
  EXPECT_EQ(res_.grade, 4);
  EXPECT_EQ(client_->timerPeriod, 10) << "re-armed, first minute after the boot";

  // What the tracker received: signed, with the package and the version.
  json reqs = tracker().requests("/dht/api/v3/locate");
  ASSERT_EQ(reqs.size(), 1u);
  json decoded = json::parse(tracker().control("GET", "/__control/decoded").body);
  ASSERT_EQ(decoded.size(), 1u);
  const json& f = decoded[0]["fields"];
  EXPECT_EQ(f["0"], "R1");
  EXPECT_EQ(f["1"], self_->name);
  EXPECT_EQ(f["2"], 10);
  EXPECT_EQ(f["3"], "install-1");
  EXPECT_EQ(f["4"], 6 + 1) << "uploads on";
  EXPECT_FALSE(f.contains("6")) << "no file MD5 yet";

  // The second locate sends the digest the tracker gave.
  ASSERT_TRUE(locate());
  decoded = json::parse(tracker().control("GET", "/__control/decoded").body);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1]["fields"]["6"], res_.fileMD5);
}

// The tracker's grade of a cached resource is written to its data file's
// property at once, and a restarted cache reads it back; the nodes the
// answer put into the table are counted in the resource's statistics.
TEST_F(LocateE2e, TheGradeOutlivesARestartAndTheTrackerNodesAreCounted) {
  using p2p::rado::cache::Context;
  const std::string id = "4b2f0c1d9e8a7b6c5d4e3f2a1b0c9d8e";
  const std::string meta = R"({"mime":"audio/mpeg","file_size":65636,"blocks":[)"
                           R"({"digest":"d0","range":[0,32767]},)"
                           R"({"digest":"d1","range":[32768,65535]},)"
                           R"({"digest":"d2","range":[65536,65635]}]})";
  std::string propertyPath;
  // The cache owns the own node from here (it deletes it when it stops).
  (void)self_.release();
  {
    std::unique_ptr<Context> ctx(p2p::Object::create<Context>("Context"));
    ASSERT_EQ(ctx->prepare(), 0);
    Resource* res = ctx->resourceWith(id, "");
    ASSERT_NE(res, nullptr);
    ASSERT_TRUE(res->handleMetaResp(meta));
    p2p::Buffer block;
    block.add(std::string(32768, 'b'));
    uint64_t op = 0;
    ASSERT_EQ(res->reqWrite(block, 0, &op, false), 0);
    settle();
    ASSERT_TRUE(res->hasCachedBlock(0));
    ASSERT_EQ(res->grade, 0);
    // The resource's own tracker client stays quiet: this test's asks.
    if (res->master && res->master->polyfill) res->master->polyfill->exit();
    res->userCount = 1;
    ASSERT_NE(res->stat, nullptr);
    const uint32_t before = res->stat->mesh.trackerNodes;
    answer({{"resid", id},
            {"grade", 7},
            {"nodes", {nodeName(1, "203.0.113.5"), nodeName(2, "203.0.113.6")}}});
    std::unique_ptr<Table> table(p2p::Object::create<Table>("Table"));
    Polyfill client(res, table.get());
    client.bootTime = p2p::time::currentSecond();
    ASSERT_TRUE(locate(client));
    EXPECT_EQ(res->grade, 7);
    EXPECT_EQ(table->size(), 2u);
    EXPECT_EQ(res->stat->mesh.trackerNodes, before + 2);
    settle();
    propertyPath = fs::path(res->dataPath).parent_path().string() + "/.property";
    p2p::rado::heavy::PropertyFile written;
    ASSERT_EQ(written.Init(propertyPath.c_str()), 0);
    EXPECT_EQ(written.property().grade, 7) << "on disk before the engine stops";
    client.exit();
    res->userCount = 0;
  }
  settle();
  // The cache starts again from what is on disk.
  std::unique_ptr<Context> ctx(p2p::Object::create<Context>("Context"));
  ASSERT_EQ(ctx->prepare(), 0);
  Resource* res = ctx->resourceWith(id, "");
  ASSERT_NE(res, nullptr);
  ASSERT_TRUE(res->loadResFromDisk());
  EXPECT_TRUE(res->hasCachedBlock(0));
  EXPECT_EQ(res->grade, 7);
}

TEST_F(LocateE2e, LimitedFailedAndRefusedAnswersChangeNothing) {
  const std::string a = nodeName(1, "203.0.113.5");
  struct Case {
    const char* what;
    json spec;
    const char* fault;
    bool limited;
  } cases[] = {
      {"limited", {{"resid", "R1"}, {"limit", 1}, {"nodes", {a}}}, nullptr, true},
      {"code not 0",
       {{"resid", "R1"}, {"code", 5}, {"msg", "busy"}, {"nodes", {a}}},
       nullptr,
       false},
      {"not Vek", {{"resid", "R1"}, {"raw_hex", "3d7fffffff"}}, nullptr, false},
      {"status 503",
       {{"resid", "R1"}, {"nodes", {a}}},
       R"({"path": "/dht/api/v3/locate", "status": 503, "times": 1})",
       false},
  };
  for (const Case& c : cases) {
    res_.locateLimited = false;
    answer(c.spec);
    if (c.fault) tracker().setFault(json::parse(c.fault));
    ASSERT_TRUE(locate()) << c.what;
    EXPECT_EQ(table_->size(), 0u) << c.what;
    EXPECT_EQ(res_.locateLimited, c.limited) << c.what;
    EXPECT_TRUE(res_.fileMD5.empty()) << c.what;
    EXPECT_EQ(client_->timerPeriod, 10) << c.what << ": the timer goes on";
  }
  EXPECT_EQ(tracker().requests("/dht/api/v3/locate").size(), 4u);
}

TEST_F(LocateE2e, AnIdleResourceOnlyArmsTheTimer) {
  res_.userCount = 0;
  EXPECT_EQ(client_->_boot(), 0);
  EXPECT_EQ(client_->request, nullptr);
  EXPECT_EQ(client_->timerPeriod, 10);
  // A minute after the boot the period is 60 s.
  client_->bootTime = p2p::time::currentSecond() - 61;
  client_->startLocateTimer();
  EXPECT_EQ(client_->timerPeriod, 60);
  EXPECT_TRUE(tracker().requests("/dht/api/v3/locate").empty());
}

TEST_F(LocateE2e, TimerTicksAskOnlyWhilePeersAreNeededAndTheTableIsSmall) {
  std::vector<std::string> names;
  for (uint8_t i = 1; i <= 5; ++i) names.push_back(nodeName(i, "203.0.113." + std::to_string(i)));
  answer({{"resid", "R1"}, {"nodes", names}});
  // A limited resource needs no peers: the tick sends nothing.
  res_.locateLimited = true;
  client_->tick();
  EXPECT_EQ(client_->request, nullptr);
  res_.locateLimited = false;
  // Needed and the table empty: the tick asks; the answer fills 5 nodes.
  client_->tick();
  ASSERT_NE(client_->request, nullptr);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client_->request && std::chrono::steady_clock::now() < end)
    event_base_loop(p2p::kEngine, EVLOOP_ONCE);
  ASSERT_EQ(client_->request, nullptr);
  EXPECT_EQ(table_->size(), 5u);
  // Five nodes ("fs/server_locate_count"): the next tick sends nothing.
  client_->tick();
  EXPECT_EQ(client_->request, nullptr);
  EXPECT_EQ(tracker().requests("/dht/api/v3/locate").size(), 1u);
}

// The real challenge of a stale node goes over the peer transport; with no
// peer connections yet it fails: the old node is blocked and the challenger
// takes its place, and no request is left behind.
TEST_F(LocateE2e, AChallengeOverThePeerTransportThatFailsReplacesTheOldNode) {
  const std::string oldName = nodeName(1, "203.0.113.1");
  ASSERT_EQ(table_->insert(Node::parse(oldName, 2), false, ""), 0);  // never seen: stale
  for (uint8_t i = 2; i <= 16; ++i)
    ASSERT_EQ(table_->insert(Node::parse(nodeName(i, "203.0.113." + std::to_string(100 + i)), 2),
                             true, ""),
              0);
  const std::string challenger = nodeName(17, "203.0.113.3");
  ASSERT_EQ(table_->insert(Node::parse(challenger, 2), true, ""), 0);
  p2p::rado::kad::Bucket* b = table_->bucket(0);
  ASSERT_NE(b, nullptr);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!b->pings.empty() && std::chrono::steady_clock::now() < end)
    event_base_loop(p2p::kEngine, EVLOOP_ONCE);
  EXPECT_TRUE(b->pings.empty());
  EXPECT_EQ(b->pingAttempts, 1u);
  EXPECT_EQ(b->pingSuccesses, 0u);
  EXPECT_TRUE(b->tbd.empty());
  EXPECT_TRUE(table_->blocklist->contains(oldName));
  EXPECT_FALSE(b->holds(oldName));
  EXPECT_TRUE(b->holds(challenger));
  EXPECT_EQ(table_->size(), 16u);
}

}  // namespace
