// Two meshes of one resource talk over the sync stream, on one test engine:
// the file service (node A, its resource a Depositor) answers POST
// /index/sync over the in-memory transport standing in for the peer
// transport; a second mesh (node B) starts the partnership. Both learn the
// other's role, count and blocks, later changes travel as messages, and
// an ended stream drops the partner on both sides.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../support/peer_address_cases.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "memory_stream.h"
#include "net/Peer.h"
#include "net/base62.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/nan/Sync.h"

namespace {

using p2p::http::Request;
using p2p::http::Response;
using p2p::rado::cache::Block;
using p2p::rado::cache::Resource;
using p2p::rado::kad::Node;
using p2p::rado::nan::kDepositor;
using p2p::rado::nan::kVisitor;
using p2p::rado::nan::Master;
using p2p::rado::nan::Partner;
namespace memory = p2p::http::memory;
namespace sync = p2p::rado::nan::sync;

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

// The seam of the test: peer URLs go to the memory listener standing in for
// the peer transport, and carry the sender's peer name for `peerOf`.
uint16_t gPeerPort = 0;
std::string gSender;
std::string gForgedSender;

Request* memoryRequest(const std::string& url) {
  const size_t at = url.find("/rado.vhost");
  if (at == std::string::npos) return nullptr;
  Request* r = Request::with("memory");
  r->setUrl("http://127.0.0.1:" + std::to_string(gPeerPort) + url.substr(at));
  r->setHeader("X-Test-Peer", gForgedSender.empty() ? gSender : gForgedSender);
  return r;
}

std::string senderOf(const Request* req) {
  const std::string* v = req->header("X-Test-Peer");
  return v ? *v : std::string();
}

p2p::rado::nan::PeerLink gLink{&memoryRequest, &senderOf};

void addBlocks(Resource* r, int count) {
  for (uint16_t i = 0; i < count; ++i) {
    auto* b = new Block;
    b->id = i;
    b->start = i * 16384;
    b->end = b->start + 16383;
    b->size = 16384;
    r->blocks[i] = b;
  }
}

class MeshSync : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    app_->cacheDir = tmp_.path();
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    (*p2p::kConfig->objectOf({"fs"}))["hp_server"] = "127.0.0.1:1";
    peers_ = new memory::Listener("xntp");
    gPeerPort = peers_->listen(0, false);
    hub_.add(peers_);
    server_ = new p2p::rado::Server();
    ASSERT_EQ(server_->init(), 0);
    server_->stamp("Server");
    ASSERT_EQ(hub_.add(server_), 0);
    p2p::rado::nan::kPeerLink = &gLink;

    a_ = std::make_unique<Node>(Node::parse(nodeName(1, "203.0.113.1"), 3));
    b_ = std::make_unique<Node>(Node::parse(nodeName(2, "203.0.113.2"), 3));
    gSender = b_->ipv4PeerName;
    gForgedSender.clear();
    p2p::rado::kad::kMyself = a_.get();
    // Node A: the file service's resource, held blocks 0 and 1.
    served_ = server_->context_->resourceWith("R1", "");
    ASSERT_NE(served_, nullptr);
    addBlocks(served_, 8);
    served_->master->enterRole(kDepositor);
    served_->master->add(0);
    served_->master->add(1);
    // Node B: a mesh of its own for the same resource, blocks 2 and 3.
    asker_ = p2p::Object::create<Resource>("Resource");
    asker_->resid = "R1";
    asker_->prepare();
    addBlocks(asker_, 8);
    mb_ = asker_->master;
    mb_->node = *b_;
    mb_->role = kDepositor;
    mb_->add(2);
    mb_->add(3);
  }
  void TearDown() override {
    delete asker_;
    p2p::rado::nan::kPeerLink = nullptr;
    p2p::rado::kad::kMyself = nullptr;
    hub_.destroy();
    p2p::defer::process();
    app_.reset();
  }
  template <class F>
  bool runUntil(F done) {
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
      p2p::defer::process();
    }
    return done();
  }
  // Node B starts the partnership with A (its own identity while it builds
  // the request).
  Partner* partnerWithA() {
    p2p::rado::kad::kMyself = b_.get();
    Partner* p = mb_->partnerWith(a_->name, 2, false);
    EXPECT_EQ(mb_->add(p), 0);
    p2p::rado::kad::kMyself = a_.get();
    return p;
  }
  Partner* partnerOfB() { return served_->master->neighborOf(b_->name); }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::http::Hub hub_;
  memory::Listener* peers_ = nullptr;
  p2p::rado::Server* server_ = nullptr;
  std::unique_ptr<Node> a_, b_;
  Resource* served_ = nullptr;
  Resource* asker_ = nullptr;
  Master* mb_ = nullptr;
};

TEST_F(MeshSync, BothSidesLearnTheOtherAndLaterChangesFollow) {
  ASSERT_EQ(p2p::kConfig->set("fs/enable_task_stat", 1u), 0);
  auto* tasks = p2p::rado::TaskStatModule::GetInstance();
  tasks->StartTaskStat("R1");
  // B's clock moves 10 ms at every reading: the answer comes after a cost.
  double clock = 1000000.0;
  mb_->now = [&clock] { return clock += 0.01; };
  ASSERT_EQ(p2p::kConfig->set("fs/report_punch_detail", 1u), 0);
  p2p::rado::kStat.punchV4.clear();
  Partner* toA = partnerWithA();
  ASSERT_TRUE(runUntil(
      [&] { return partnerOfB() && partnerOfB()->blkids.size() == 2 && toA->blkids.size() == 2; }));
  Partner* toB = partnerOfB();
  EXPECT_EQ(toB->role, kDepositor);
  EXPECT_EQ(std::set<uint16_t>(toB->blkids), (std::set<uint16_t>{2, 3}));
  EXPECT_EQ(toA->role, kDepositor);
  EXPECT_EQ(std::set<uint16_t>(toA->blkids), (std::set<uint16_t>{0, 1}));
  EXPECT_TRUE(served_->master->has(3)) << "a partner's block counts in the mesh";
  EXPECT_EQ(served_->master->holders[0], 1);
  EXPECT_EQ(served_->stat->info.neighbors, 1u);
  EXPECT_EQ(served_->master->table->alive.count(b_->name), 1u)
      << "a Depositor partner enters the table as connected";
  // The task's statistics: a peer reached, its cost the first, the least
  // and the most.
  int64_t first = -1, total = -1, most = -1, least = -1;
  EXPECT_EQ(tasks->GetTaskStatInfo("R1", "firstPeerTimeOffset", first), 0);
  EXPECT_EQ(tasks->GetTaskStatInfo("R1", "succPeersCost", total), 0);
  EXPECT_EQ(tasks->GetTaskStatInfo("R1", "maxPunchCost", most), 0);
  EXPECT_EQ(tasks->GetTaskStatInfo("R1", "minPunchCost", least), 0);
  EXPECT_GE(first, 0);
  EXPECT_GT(most, 0);
  EXPECT_EQ(most, least) << "one peer so far";
  EXPECT_EQ(total, most);
  tasks->StopTaskStat("R1");
  // The punch table by A's ISP code and geo hash (bytes 0-3 and 4-11 of its
  // id, all 0x80 0 ... here): one attempt, one success.
  ASSERT_EQ(p2p::rado::kStat.punchV4.size(), 1u);
  const auto& [loc, tally] = *p2p::rado::kStat.punchV4.begin();
  EXPECT_EQ(loc.first, static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(loc.second, 0);
  EXPECT_EQ(tally.attempts, 1u);
  EXPECT_EQ(tally.successes, 1u);

  // Later messages: A holds block 5 and drops 0; B becomes a Visitor.
  served_->master->add(5);
  served_->master->del(0);
  ASSERT_TRUE(runUntil([&] { return toA->blkids == std::set<uint16_t>{1, 5}; }));
  mb_->enterRole(kVisitor);
  ASSERT_TRUE(runUntil([&] { return toB->role == kVisitor; }));
  EXPECT_TRUE(toB->blkids.empty()) << "a Visitor holds nothing for the mesh";
  EXPECT_EQ(served_->master->table->alive.count(b_->name), 0u);
  EXPECT_GT(served_->master->table->blocklist->expiry(b_->name), 0) << "kept out 600 s";

  // B ends the partnership: A drops B and keeps the name out for a while.
  EXPECT_EQ(served_->stat->mesh.partnersRemoved, 0u);
  EXPECT_EQ(mb_->del(toA), 0);
  ASSERT_TRUE(runUntil([&] { return served_->master->partners.empty(); }));
  // Both meshes of this one engine count into the resource's one record.
  EXPECT_EQ(served_->stat->mesh.partnersRemoved, 2u);
  EXPECT_GT(served_->master->table->blocklist->expiry(b_->name), 0);
  EXPECT_EQ(served_->master->holders.count(2), 0u);
}

TEST_F(MeshSync, TheAnsweringSideRefusesWhatItMustNot) {
  struct Case {
    const char* what;
    std::string query;
    int status;
  } cases[] = {
      {"no neighbors", "xresid=R1&src=" + b_->name + "&role=Depositor", 400},
      {"no such resource", "xresid=R9&src=" + b_->name + "&role=Depositor&neighbors=1", 404},
      {"another node's name",
       "xresid=R1&src=" + nodeName(3, "203.0.113.3") + "&role=Depositor&neighbors=1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    bool done = false;
    Request* r = memoryRequest("http://x.xntp/rado.vhost/index/sync?" + c.query);
    r->method = p2p::http::kPost;
    r->setHeader("Version", p2p::rado::kVersion);
    r->response->on("complete", [&](Response* x) {
      status = x->status;
      done = true;
    });
    ASSERT_EQ(r->execute(), 0);
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(status, c.status);
    delete r;
  }
  EXPECT_TRUE(served_->master->partners.empty());

  // A Visitor mesh answers 404: it shares nothing.
  served_->master->enterRole(kVisitor);
  Partner* toA = partnerWithA();
  (void)toA;
  ASSERT_TRUE(runUntil([&] { return mb_->partners.empty(); }));
  EXPECT_EQ(asker_->stat->mesh.noResPeers, 1u);
}

// GET /ping answers a Depositor mesh's resource, and the caller enters the
// table only when it came over its own connection.
TEST_F(MeshSync, APingIsAnsweredAndTakesOnlyTheSendersOwnName) {
  auto ping = [&](const std::string& query) {
    int status = 0;
    bool done = false;
    Request* r = memoryRequest("http://x.xntp/rado.vhost/ping?" + query);
    r->setHeader("Version", p2p::rado::kVersion);
    r->response->on("complete", [&](Response* x) {
      status = x->status;
      done = true;
    });
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return done; }));
    delete r;
    return status;
  };
  auto* table = served_->master->table;
  const std::string other = nodeName(3, "203.0.113.3");
  EXPECT_EQ(ping("xresid=R1"), 400);
  EXPECT_EQ(ping("xresid=R9&src=" + b_->name + "&ipv=4"), 404);
  EXPECT_EQ(ping("xresid=R1&src=" + other + "&ipv=4"), 200);
  EXPECT_EQ(table->alive.count(other), 0u) << "another node's name is not taken";
  EXPECT_EQ(ping("xresid=R1&src=" + b_->name + "&ipv=4"), 200);
  EXPECT_EQ(table->alive.count(b_->name), 1u) << "the sender's own name enters as connected";
  served_->master->enterRole(kVisitor);
  EXPECT_EQ(ping("xresid=R1&src=" + b_->name + "&ipv=4"), 404) << "a Visitor shares nothing";
}

TEST_F(MeshSync, ASecondStreamFromAnOpenPartnerDropsItOnBothSides) {
  Partner* toA = partnerWithA();
  ASSERT_TRUE(runUntil([&] { return partnerOfB() && toA->role == kDepositor; }));
  // A second mesh of node B (say, restarted) asks again.
  Resource* again = p2p::Object::create<Resource>("Resource");
  again->resid = "R1";
  again->prepare();
  again->master->node = *b_;
  again->master->role = kDepositor;
  p2p::rado::kad::kMyself = b_.get();
  Partner* second = again->master->partnerWith(a_->name, 2, false);
  again->master->add(second);
  p2p::rado::kad::kMyself = a_.get();
  ASSERT_TRUE(runUntil([&] {
    return served_->master->partners.empty() && again->master->partners.empty() &&
           mb_->partners.empty();
  }));
  EXPECT_EQ(again->stat->mesh.conRefusePeers, 1u) << "answered 500";
  EXPECT_GT(mb_->blocklist->expiry(a_->name), 0) << "the dropped stream's name is kept out";
  delete again;
}

// One peer is one partner of a resource, whatever node ids it invents: a
// sync stream from B's peer under another node id is refused while B is a
// partner, and B's partnership stays.
TEST_F(MeshSync, APeerIsOnePartnerWhateverNodeIdsItNames) {
  Partner* toA = partnerWithA();
  ASSERT_TRUE(runUntil([&] { return partnerOfB() && toA->role == kDepositor; }));
  for (uint8_t tag : {7, 8, 9}) {
    SCOPED_TRACE(tag);
    Node invented = Node::parse(nodeName(tag, "203.0.113.2"), 3);
    ASSERT_EQ(invented.ipv4PeerName, b_->ipv4PeerName);
    Resource* again = p2p::Object::create<Resource>("Resource");
    again->resid = "R1";
    again->prepare();
    again->master->node = invented;
    again->master->role = kDepositor;
    p2p::rado::kad::kMyself = &invented;
    Partner* second = again->master->partnerWith(a_->name, 2, false);
    again->master->add(second);
    p2p::rado::kad::kMyself = a_.get();
    ASSERT_TRUE(runUntil([&] { return again->master->partners.empty(); }));
    delete again;
  }
  ASSERT_EQ(served_->master->partners.size(), 1u);
  EXPECT_EQ(served_->master->partners[0]->node.name, b_->name);
  EXPECT_EQ(toA->role, kDepositor) << "B's own stream is untouched";
}

// A sync partner and a ping's sender are taken only when every peer name of
// theirs carries addresses that the node may send to: the sender check
// binds the name of the stream's family alone, and the partner would be
// reached at the other one too. A refused sync is answered 403 and counted;
// a refused ping's sender stays out of the table.
TEST_F(MeshSync, PartnersAndPingsWhosePeerNamesLeadWhereNoPeerMayBeAreRefused) {
  const meshloadtest::OwnNetworks networks;
  auto* table = served_->master->table;
  int n = 0;
  uint32_t refused = 0;
  for (const auto& c : meshloadtest::peerAddressCases()) {
    SCOPED_TRACE(c.what);
    ++n;
    Node::Id id{};
    id[0] = 0x40;
    id[19] = static_cast<uint8_t>(n);
    Node node = Node::parse(
        meshloadtest::nodeNameOf(p2p::net::base62::encode(id.data(), id.size()), c, n), 3);
    ASSERT_FALSE(node.name.empty());
    gSender = node.ipv4PeerName;
    // Its mesh starts a partnership with A.
    Resource* asker = p2p::Object::create<Resource>("Resource");
    asker->resid = "R1";
    asker->prepare();
    addBlocks(asker, 8);
    asker->master->node = node;
    asker->master->role = kDepositor;
    p2p::rado::kad::kMyself = &node;
    Partner* toA = asker->master->partnerWith(a_->name, 2, false);
    asker->master->add(toA);
    p2p::rado::kad::kMyself = a_.get();
    if (c.kept) {
      ASSERT_TRUE(runUntil([&] {
        const Partner* p = served_->master->neighborOf(node.name);
        return p && p->role == kDepositor;
      }));
    } else {
      ++refused;
      ASSERT_TRUE(runUntil([&] { return asker->master->partners.empty(); }));
      EXPECT_EQ(served_->master->neighborOf(node.name), nullptr);
    }
    EXPECT_EQ(served_->stat->mesh.addressRefusals, refused);
    delete asker;
    ASSERT_TRUE(runUntil([&] { return served_->master->partners.empty(); }));
    table->blocklist->destroy();
    table->remove(node, 0);
    table->blocklist->destroy();
    table->alive.erase(node.name);

    // The same node's ping.
    int status = 0;
    bool done = false;
    Request* r = memoryRequest("http://x.xntp/rado.vhost/ping?xresid=R1&ipv=4&src=" + node.name);
    r->setHeader("Version", p2p::rado::kVersion);
    r->response->on("complete", [&](Response* x) {
      status = x->status;
      done = true;
    });
    ASSERT_EQ(r->execute(), 0);
    ASSERT_TRUE(runUntil([&] { return done; }));
    delete r;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(table->alive.count(node.name), c.kept ? 1u : 0u);
  }
  gSender = b_->ipv4PeerName;
}

}  // namespace
