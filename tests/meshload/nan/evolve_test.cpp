// The neighbour selection of a mesh under the test's clock: which partners
// a crowded mesh trims, and which candidates of the routing table a mesh
// short of Depositors asks, in which order (the outside of a pre-play
// window, its quotas, full-cone candidates taken last).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/request.h"
#include "net/Peer.h"
#include "net/base62.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"

namespace {

using p2p::rado::cache::Resource;
using p2p::rado::kad::Node;
using p2p::rado::nan::kDepositor;
using p2p::rado::nan::kIdle;
using p2p::rado::nan::kVisitor;
using p2p::rado::nan::Master;
using p2p::rado::nan::Partner;

// A peer name of the NAT kind given by its net type byte (0x00 full cone,
// 0x04 restricted cone, 0x10 symmetric).
std::string natPeerName(int host, uint8_t netType) {
  p2p::net::Peer p(AF_INET);
  p.info.agent = p2p::net::Address::fromText("192.0.2.1", 3478);
  p.info.outer = p2p::net::Address::fromText("203.0.113." + std::to_string(host), 40000);
  p.info.netType = netType;
  return p.name();
}

std::string natNodeName(uint8_t tag, uint8_t netType) {
  Node::Id id{};
  id[0] = 0x80;
  id[19] = tag;
  return p2p::net::base62::encode(id.data(), id.size()) + "-" + natPeerName(tag, netType);
}

// Every partner the selection adds asks for its sync stream here; the
// test records the peer and lets the stream fail at once.
std::vector<std::string> gAsked;
p2p::http::Request* recordPeer(const std::string& url) {
  const size_t start = std::string("http://").size();
  gAsked.push_back(url.substr(start, url.find(".xntp") - start));
  return nullptr;
}
p2p::rado::nan::PeerLink gEvolveRecorder{&recordPeer, nullptr};

class Evolve : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    self_ = std::make_unique<Node>(Node::parse(natNodeName(200, 0x04), 1));
    p2p::rado::kad::kMyself = self_.get();
    p2p::rado::nan::kPeerLink = &gEvolveRecorder;
    gAsked.clear();
    res_ = p2p::Object::create<Resource>("Resource");
    res_->resid = "R1";
    res_->prepare();
    res_->userCount = 1;  // in use: the mesh needs peers, hc = 5
    m_ = res_->master;
    m_->now = [this] { return now_; };
    m_->role = kDepositor;
    m_->node = *self_;
  }
  void TearDown() override {
    delete res_;
    p2p::rado::nan::kPeerLink = nullptr;
    p2p::rado::kad::kMyself = nullptr;
    p2p::defer::process();
    app_.reset();
  }
  // A member partner (no stream), joined long ago.
  Partner* member(const std::string& name, int role, uint16_t count, double joined = 1000) {
    auto* p = new Partner(Node(name, false));
    p->master = m_;
    p->role = role;
    p->neighborCount = count;
    p->joinTime = now_ - joined;
    m_->partners.push_back(p);
    return p;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Partner* p : m_->partners) out.push_back(p->node.name);
    return out;
  }
  // Candidates in the routing table; the tag orders their similarity.
  std::vector<std::string> candidates(const std::vector<uint8_t>& netTypes) {
    std::vector<std::string> out;
    uint8_t tag = 1;
    for (uint8_t t : netTypes) {
      out.push_back(natNodeName(tag++, t));
      EXPECT_EQ(m_->table->insert(Node::parse(out.back(), 2), true, ""), 0);
    }
    return out;
  }
  std::string peerOf(const std::string& name) { return name.substr(name.find('-') + 1); }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  std::unique_ptr<Node> self_;
  Resource* res_ = nullptr;
  Master* m_ = nullptr;
  double now_ = 1000000.0;
};

TEST_F(Evolve, ACrowdedMeshTrimsByTheRulesOfItsRoles) {
  struct Case {
    const char* what;
    std::vector<int> roles;
    std::vector<std::string> kept;
  } cases[] = {
      // Six Depositors (more than hc 5): the one that announced the most
      // neighbours goes.
      {"6 Depositors",
       {kDepositor, kDepositor, kDepositor, kDepositor, kDepositor, kDepositor},
       {"p1", "p2", "p3", "p4", "p5"}},
      // Nine partners (more than 1.6 * 5): Visitors go while more than 3
      // partners are not Depositors; the idle one always.
      {"9 partners",
       {kVisitor, kVisitor, kDepositor, kVisitor, kIdle, kDepositor, kVisitor, kDepositor,
        kDepositor},
       {"p2", "p3", "p5", "p6", "p7", "p8"}},
      {"8 partners, 4 Depositors",
       {kVisitor, kVisitor, kDepositor, kVisitor, kDepositor, kVisitor, kDepositor, kDepositor},
       {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}},
  };
  ASSERT_EQ(p2p::kConfig->set("fs/newevolve_node_max", 0u), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (Partner* p : std::vector<Partner*>(m_->partners)) m_->del(p);
    for (size_t i = 0; i < c.roles.size(); ++i)
      member("p" + std::to_string(i), c.roles[i], static_cast<uint16_t>(100 - i));
    m_->evolve();
    EXPECT_EQ(names(), c.kept);
  }
}

TEST_F(Evolve, RecentPartnersAreKeptAndAnIdleResourceKeepsNoDepositor) {
  // Six Depositors; the busiest joined 30 s ago, the next was picked 10 s
  // ago: both stay, the third goes.
  member("p0", kDepositor, 9, 30);
  member("p1", kDepositor, 8)->pickTime = now_ - 10;
  for (int i = 2; i < 6; ++i) member("p" + std::to_string(i), kDepositor, 7 - i);
  m_->evolve();
  EXPECT_EQ(names(), (std::vector<std::string>{"p0", "p1", "p3", "p4", "p5"}));
  EXPECT_EQ(res_->stat->mesh.partnersTrimmed, 1u);

  // Not in use: hc is 0, every Depositor past the keep time goes, nothing
  // is added.
  candidates({0x04});
  res_->userCount = 0;
  m_->evolve();
  EXPECT_EQ(names(), (std::vector<std::string>{"p0", "p1"}));
  EXPECT_TRUE(gAsked.empty());
}

TEST_F(Evolve, AMeshShortOfDepositorsAsksTheFirstUsableCandidates) {
  member("d0", kDepositor, 1);
  member("d1", kDepositor, 1);
  const auto c = candidates({0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04});
  m_->blocklist->add(c[0], 60000);  // kept out
  // need = hc 5 + 1, two Depositors: four candidates, in the table's order.
  m_->evolve();
  ASSERT_EQ(gAsked.size(), 4u);
  for (const std::string& peer : gAsked) EXPECT_NE(peer, peerOf(c[0]));
  EXPECT_EQ(m_->partners.size(), 2u) << "the streams failed at once: no partner joined";
}

TEST_F(Evolve, InAPrePlayWindowFullConeCandidatesComeLast) {
  // 30 s of pre-play left, begun 1 s ago: need = min(2, hc).
  res_->playState = 1;
  res_->preP2PTimeout = 31000;
  res_->preP2PDeadline = static_cast<int64_t>(now_ * 1000) + 30000;
  // Candidates in table order: full cone, restricted, full cone, restricted.
  const auto c = candidates({0x00, 0x04, 0x00, 0x04});
  m_->evolve();
  EXPECT_EQ(gAsked, (std::vector<std::string>{peerOf(c[1]), peerOf(c[3])}))
      << "the full-cone candidates were put aside, and the quota was met without them";

  // The own NAT symmetric: one full-cone candidate more, after the others.
  gAsked.clear();
  self_ = std::make_unique<Node>(Node::parse(natNodeName(200, 0x10), 1));
  p2p::rado::kad::kMyself = self_.get();
  m_->natType = 6;
  res_->master->triedPeers = 0;
  m_->evolve();
  ASSERT_EQ(gAsked.size(), 3u);
  std::unique_ptr<p2p::net::Peer> last(p2p::net::Peer::of(gAsked.back()));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->natType(), 2) << "the full-cone candidate last";
  for (size_t i = 0; i + 1 < gAsked.size(); ++i) {
    std::unique_ptr<p2p::net::Peer> p(p2p::net::Peer::of(gAsked[i]));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->natType(), 2);
  }
}

TEST_F(Evolve, WithoutCandidatesNothingHappens) {
  m_->evolve();
  EXPECT_TRUE(gAsked.empty());
  EXPECT_TRUE(m_->partners.empty());
}

}  // namespace
