// The routing table as tables of pure operations: decoding node names,
// similarity, the table's and the buckets' insert rules, the challenge of a
// full bucket's oldest node, removal, nearest nodes and the blocklist.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../support/peer_address_cases.h"
#include "Config.h"
#include "framework/utilities.h"
#include "net/Address.h"
#include "net/Peer.h"
#include "net/base62.h"
#include "net/net.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/kad/Table.h"

namespace {

using enginetest::LogCapture;
using p2p::rado::kad::Blocklist;
using p2p::rado::kad::Bucket;
using p2p::rado::kad::Node;
using p2p::rado::kad::Table;

// A valid IPv4 peer name (two usable addresses).
const char kPeer[] = "AWkL20rTh47pJnTIKc";

std::string idText(Node::Id id) {
  std::string t = p2p::net::base62::encode(id.data(), id.size());
  return t;
}

// An id whose first set bit is `bit` (0 = the top bit), told apart by tag
// in the last byte (the tag must not reach the bit).
Node::Id idAt(int bit, uint8_t tag) {
  Node::Id id{};
  id[bit / 8] = static_cast<uint8_t>(0x80u >> (bit % 8));
  id[19] = static_cast<uint8_t>(id[19] | tag);
  return id;
}

// A valid IPv4 peer name of its own for each n.
std::string peerNo(int n) {
  p2p::net::Peer p(AF_INET);
  p.info.agent = p2p::net::Address::fromText("192.0.2.1", 3478);
  p.info.outer = p2p::net::Address::fromText("203.0.113.7", static_cast<uint16_t>(20000 + n));
  p.info.netType = 0x04;
  return p.name();
}

// A parsed node in the bucket `bit` of a table whose own id is zero, on a
// peer of its own unless one is given.
Node nodeAt(int bit, uint8_t tag, const std::string& peer = std::string()) {
  return Node::parse(idText(idAt(bit, tag)) + "-" + (peer.empty() ? peerNo(bit * 256 + tag) : peer),
                     p2p::rado::kad::kSourceTracker);
}

class KadTable : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = std::make_unique<Node>(Node::parse("A-" + std::string(kPeer), 1));
    ASSERT_FALSE(self_->name.empty());
    p2p::rado::kad::kMyself = self_.get();
    table_.reset(p2p::Object::create<Table>("Table"));
    table_->resid = "R1";
  }
  void TearDown() override {
    table_.reset();
    p2p::rado::kad::kMyself = nullptr;
  }
  std::unique_ptr<Node> self_;
  std::unique_ptr<Table> table_;
};

TEST(KadNode, DecodesNamesAsTheTableOfCasesSays) {
  const std::string nines26(26, '9');
  const std::string nines27(27, '9');
  struct Case {
    std::string name;
    bool valid;
    std::string peer6;
  } cases[] = {
      {nines26 + "-" + kPeer, true, ""},
      {nines27 + "-" + kPeer, false, ""},
      {"-" + std::string(kPeer), true, ""},
      {"B-" + std::string(kPeer) + "-" + kPeer, true, kPeer},
      {"B", false, ""},
      {"B-a-b-c", false, ""},
      {"B+-" + std::string(kPeer), false, ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Node n = Node::parse(c.name, 2);
    EXPECT_EQ(!n.name.empty(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_FALSE(log.lines().empty()) << "a bad name is logged: " << c.name;
      continue;
    }
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.ipv4PeerName, kPeer);
    EXPECT_EQ(n.ipv6PeerName, c.peer6);
    EXPECT_EQ(n.sourceType, 2);
    EXPECT_EQ(n.lastSeen, 0);
  }
  {
    LogCapture log;
    Node::parse("B", 2);
    EXPECT_TRUE(log.saw("[RADO]invalid node source:B"));
    Node::parse("B+-x", 2);
    EXPECT_TRUE(log.saw("[RADO]node id decode error\xEF\xBC\x8Csource:B+-x, str:B+"));
  }
  // The empty first part is the zero id; leading "A" digits change nothing.
  EXPECT_EQ(Node::parse("-" + std::string(kPeer), 2).id, Node::Id{});
  EXPECT_EQ(Node::parse("AAAB-x", 2).id, Node::parse("B-x", 2).id);
  EXPECT_EQ(Node::parse("B-x", 2).id[19], 1);
  EXPECT_EQ(Node::parse("B-x", 2).nodeIdPart(), "B");
}

TEST(KadNode, SimilarityCountsEqualLeadingBits) {
  Node a = Node::parse("B-x", 2);
  Node b = a;
  EXPECT_EQ(a.similarity(b), 160);
  b.id[19] ^= 1;
  EXPECT_EQ(a.similarity(b), 159);
  b = a;
  b.id[0] ^= 0x80;
  EXPECT_EQ(a.similarity(b), 0);
  b = a;
  b.id[2] ^= 0x10;  // byte 2, fourth bit: 16 + 3
  EXPECT_EQ(a.similarity(b), 19);
}

TEST(KadBlocklist, ABlockNeverShortens) {
  Blocklist list;
  int64_t now = p2p::time::currentMilliSecond();
  list.add("n", 500 * 1000);
  int64_t long_ = list.expiry("n");
  EXPECT_GE(long_, now + 500 * 1000);
  list.add("n", 30 * 1000);
  EXPECT_EQ(list.expiry("n"), long_) << "a shorter block keeps the longer one";
  list.add("n", 900 * 1000);
  EXPECT_GT(list.expiry("n"), long_) << "a longer block extends it";
  EXPECT_EQ(list.expiry("absent"), 0);
}

TEST_F(KadTable, InsertRefusalsInTheirOrder) {
  Node good = nodeAt(3, 1);
  // Blocklisted.
  table_->blocklist->add(good.name, 60000);
  EXPECT_EQ(table_->insert(good, true, "t"), 1);
  table_->blocklist->destroy();
  // The own node, and no own node at all.
  EXPECT_EQ(table_->insert(*self_, true, "t"), 1);
  p2p::rado::kad::kMyself = nullptr;
  EXPECT_EQ(table_->insert(good, true, "t"), 1);
  p2p::rado::kad::kMyself = self_.get();
  // An empty (undecodable) node.
  EXPECT_EQ(table_->insert(Node::parse("bad", 2), true, "t"), 1);
  EXPECT_EQ(table_->size(), 0u);

  // An invalid peer part: refused, blocked for 300 s, counted by source.
  {
    LogCapture log;
    Node bad = nodeAt(3, 2, "xx");
    int64_t now = p2p::time::currentMilliSecond();
    EXPECT_EQ(table_->insert(bad, true, "tracker"), 1);
    EXPECT_TRUE(log.saw("[RADO]invalid peername:xx, source:2, origin:tracker"));
    EXPECT_GE(table_->blocklist->expiry(bad.name), now + 299 * 1000);
    EXPECT_EQ(table_->invalidTrackerNames, 1u);
    Node inbound = Node::parse(idText(idAt(3, 3)) + "-yy", p2p::rado::kad::kSourceInbound);
    EXPECT_EQ(table_->insert(inbound, true, ""), 1);
    EXPECT_EQ(table_->invalidOtherNames, 1u);
  }

  // Stored; an unconnected insert of an alive name is refused.
  EXPECT_EQ(table_->insert(good, false, "t"), 0);
  EXPECT_EQ(table_->alive.count(good.name), 1u);
  EXPECT_EQ(table_->insert(good, false, "t"), 1);
  EXPECT_EQ(Table::bucketIndexOf(good), 3u);
  ASSERT_NE(table_->bucket(3), nullptr);
  EXPECT_EQ(table_->bucket(3)->nodes.size(), 1u);
}

TEST_F(KadTable, BucketOrderAndAConnectedInsertMovesTheNodeNewest) {
  Node a = nodeAt(0, 1), b = nodeAt(0, 2), c = nodeAt(0, 3);
  ASSERT_EQ(table_->insert(a, true, ""), 0);
  ASSERT_EQ(table_->insert(b, true, ""), 0);
  ASSERT_EQ(table_->insert(c, false, ""), 0);  // unconnected: oldest end, lastSeen 0
  Bucket* bk = table_->bucket(0);
  ASSERT_NE(bk, nullptr);
  ASSERT_EQ(bk->nodes.size(), 3u);
  EXPECT_EQ(bk->nodes[0].name, c.name);
  EXPECT_EQ(bk->nodes[0].lastSeen, 0);
  EXPECT_EQ(bk->nodes[2].name, b.name);
  EXPECT_GT(bk->nodes[2].lastSeen, 0);
  // A connected insert of a stored node: answered "known", moved newest.
  EXPECT_EQ(bk->insert(a, true), 2);
  EXPECT_EQ(bk->nodes.back().name, a.name);
  EXPECT_EQ(bk->nodes.size(), 3u);
  EXPECT_EQ(bk->insert(b, false), 2);
  EXPECT_EQ(bk->nodes[1].name, b.name) << "an unconnected insert changes nothing";
}

TEST_F(KadTable, AFullBucketWithAFreshOldestNodeRefusesAndBlocks) {
  for (uint8_t i = 1; i <= 16; ++i) ASSERT_EQ(table_->insert(nodeAt(0, i), true, ""), 0);
  Bucket* bk = table_->bucket(0);
  EXPECT_TRUE(bk->full());
  bk->nodes.front().lastSeen = p2p::time::currentSecond() - 10;
  Node late = nodeAt(0, 17);
  int64_t now = p2p::time::currentMilliSecond();
  EXPECT_EQ(table_->insert(late, true, ""), 0) << "handed to its bucket";
  EXPECT_FALSE(bk->holds(late.name));
  EXPECT_EQ(bk->pingAttempts, 0u);
  EXPECT_GE(table_->blocklist->expiry(late.name), now + 29 * 1000);
  EXPECT_LE(table_->blocklist->expiry(late.name), now + 31 * 1000);
  EXPECT_EQ(table_->size(), 16u);
}

// A stale oldest node is challenged; the outcome decides who stays.
TEST_F(KadTable, AStaleOldestNodeIsPingedAndTheAnswerDecides) {
  struct Case {
    bool answered;
    bool oldStays;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    table_.reset(p2p::Object::create<Table>("Table"));
    table_->resid = "R1";
    std::vector<std::string> pinged;
    table_->pinger = [&](Bucket*, const Node&, bool, const Node& old) {
      pinged.push_back(old.name);
    };
    Node oldest = nodeAt(0, 1);
    ASSERT_EQ(table_->insert(oldest, false, ""), 0);  // never seen: stale at once
    for (uint8_t i = 2; i <= 16; ++i) ASSERT_EQ(table_->insert(nodeAt(0, i), true, ""), 0);
    Bucket* bk = table_->bucket(0);
    Node challenger = nodeAt(0, 17);
    EXPECT_EQ(bk->insert(challenger, true), 2);
    ASSERT_EQ(pinged, std::vector<std::string>{oldest.name});
    EXPECT_EQ(bk->pingAttempts, 1u);
    ASSERT_EQ(bk->tbd.size(), 1u);
    EXPECT_EQ(table_->alive.count(oldest.name), 0u);
    // While the ping runs, both names are known to the bucket.
    EXPECT_EQ(bk->insert(oldest, true), 2);
    EXPECT_EQ(bk->insert(challenger, true), 2);
    EXPECT_EQ(table_->insert(challenger, true, ""), 0);
    EXPECT_FALSE(table_->blocklist->contains(challenger.name))
        << "a waiting challenger is not blocked";
    EXPECT_EQ(pinged.size(), 1u);

    bk->pingDone(challenger, true, oldest, c.answered);
    EXPECT_TRUE(bk->tbd.empty());
    EXPECT_EQ(bk->nodes.size(), 16u);
    EXPECT_EQ(bk->holds(oldest.name), c.oldStays);
    EXPECT_EQ(bk->holds(challenger.name), !c.oldStays);
    EXPECT_EQ(table_->blocklist->contains(oldest.name), !c.oldStays);
    if (c.oldStays) {
      EXPECT_EQ(bk->nodes.back().name, oldest.name) << "stored as connected: newest";
      EXPECT_EQ(bk->pingSuccesses, 1u);
    } else {
      int64_t now = p2p::time::currentMilliSecond();
      EXPECT_GE(table_->blocklist->expiry(oldest.name), now + 599 * 1000);
    }
  }
}

TEST_F(KadTable, PingUrlNamesThePeerTheResourceAndTheOwnNode) {
  Node old = nodeAt(0, 0x2b);
  Bucket b(table_->blocklist, &table_->alive, "R1", "M");
  EXPECT_EQ(b.pingUrl(old), std::string("http://") + old.ipv4PeerName +
                                ".xntp/rado.vhost/ping?xresid=R1&src=" + self_->name +
                                "&ipv=4&xenc=11");
}

TEST_F(KadTable, RemoveBlocksAndTakesTheNodeOut) {
  Node a = nodeAt(5, 1);
  ASSERT_EQ(table_->insert(a, true, ""), 0);
  table_->remove(a, 60);
  EXPECT_FALSE(table_->bucket(5)->holds(a.name));
  EXPECT_EQ(table_->alive.count(a.name), 0u);
  EXPECT_TRUE(table_->blocklist->contains(a.name));
  EXPECT_EQ(table_->insert(a, true, ""), 1);
  // No bucket for the node: blocked all the same.
  Node b = nodeAt(40, 1);
  table_->remove(b, 60);
  EXPECT_TRUE(table_->blocklist->contains(b.name));
}

TEST_F(KadTable, NearestTakesOwnBucketThenHigherThenLower) {
  std::vector<std::string> in10, in11, in9;
  for (uint8_t i = 1; i <= 3; ++i) {
    Node n = nodeAt(10, i);
    in10.push_back(n.name);
    ASSERT_EQ(table_->insert(n, true, ""), 0);
  }
  {
    Node n = nodeAt(11, 1);
    in11.push_back(n.name);
    ASSERT_EQ(table_->insert(n, true, ""), 0);
  }
  for (uint8_t i = 1; i <= 4; ++i) {
    Node n = nodeAt(9, i);
    in9.push_back(n.name);
    ASSERT_EQ(table_->insert(n, true, ""), 0);
  }
  Node target = nodeAt(10, 0);
  std::vector<Node> got = table_->nearest(5, target);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(std::find(in10.begin(), in10.end(), got[i].name), in10.end()) << i;
  EXPECT_EQ(got[3].name, in11[0]);
  EXPECT_NE(std::find(in9.begin(), in9.end(), got[4].name), in9.end());
  // Within a bucket: most similar to the target first (tag 1 differs in
  // the lowest bit only), ties keep the older first.
  EXPECT_EQ(got[0].name, in10[0]);
  // A blocklisted node is dropped after collection.
  table_->blocklist->add(in11[0], 60000);
  got = table_->nearest(5, target);
  EXPECT_EQ(got.size(), 4u);
  // No own node: nothing.
  p2p::rado::kad::kMyself = nullptr;
  EXPECT_TRUE(table_->nearest(5, target).empty());
}

// One peer is a few places in the table, whatever node ids it invents:
// further nodes of its peer name are refused, whichever bucket their ids
// aim at; other peers still get in, and a known node is still refreshed.
TEST_F(KadTable, APeerNameHoldsOnlyAFewEntries) {
  const std::string liar = peerNo(9999);
  for (uint8_t tag = 1; tag <= 40; ++tag) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(table_->insert(nodeAt(tag % 8, tag, liar), true, "ping"), tag <= 2 ? 0 : 1);
  }
  EXPECT_EQ(table_->size(), p2p::rado::kad::kNodesPerPeer);
  EXPECT_EQ(table_->nodesOnPeer(liar, ""), p2p::rado::kad::kNodesPerPeer);
  const Node first = nodeAt(1, 1, liar);
  EXPECT_EQ(table_->insert(first, true, "ping"), 0) << "a stored node is refreshed";
  EXPECT_EQ(table_->size(), p2p::rado::kad::kNodesPerPeer);
  EXPECT_EQ(table_->insert(nodeAt(1, 2), true, "ping"), 0) << "another peer gets in";
  EXPECT_EQ(table_->size(), p2p::rado::kad::kNodesPerPeer + 1);
  // Nearest hands out at most the few of the liar.
  size_t liars = 0;
  for (const Node& n : table_->nearest(20, *self_)) liars += n.ipv4PeerName == liar ? 1 : 0;
  EXPECT_EQ(liars, p2p::rado::kad::kNodesPerPeer);
  // Its name as the other family's part under invented first parts (what a
  // ping taken from the peer of either family allows) counts the same.
  for (uint8_t tag = 41; tag <= 60; ++tag) {
    SCOPED_TRACE(tag);
    const Node n = Node::parse(idText(idAt(tag % 8, tag)) + "-" + peerNo(5000 + tag) + "-" + liar,
                               p2p::rado::kad::kSourceInbound);
    ASSERT_FALSE(n.name.empty());
    EXPECT_EQ(table_->insert(n, true, "ping"), 1);
  }
  EXPECT_EQ(table_->nodesOnPeer(liar, ""), p2p::rado::kad::kNodesPerPeer);
  EXPECT_EQ(table_->size(), p2p::rado::kad::kNodesPerPeer + 1);
}

// A challenger waiting for its challenge counts for its peer: a peer whose
// invented nodes challenge stale nodes of full buckets gets no more places
// than the few once the stale nodes fail their pings.
TEST_F(KadTable, ChallengersCountForTheirPeer) {
  struct Challenge {
    Bucket* bucket;
    Node challenger;
    Node old;
  };
  std::vector<Challenge> pings;
  table_->pinger = [&](Bucket* b, const Node& challenger, bool, const Node& old) {
    pings.push_back({b, challenger, old});
  };
  // Two full buckets of nodes never seen (stale at once).
  for (int bit : {0, 1})
    for (uint8_t i = 1; i <= 16; ++i) ASSERT_EQ(table_->insert(nodeAt(bit, i), false, ""), 0);
  const std::string liar = peerNo(7777);
  for (uint8_t tag = 100; tag < 106; ++tag)
    table_->insert(nodeAt(tag % 2, tag, liar), true, "ping");
  EXPECT_EQ(pings.size(), p2p::rado::kad::kNodesPerPeer);
  for (const Challenge& c : pings) c.bucket->pingDone(c.challenger, true, c.old, false);
  EXPECT_EQ(table_->nodesOnPeer(liar, ""), p2p::rado::kad::kNodesPerPeer);
}

// A node enters the table only when its peer names carry addresses that
// the node may send to, whoever named it (a ping's sender, a sync partner,
// the tracker): refused nodes are counted and leave the table as it was.
TEST_F(KadTable, ANodeWhosePeerNamesLeadWhereNoPeerMayBeIsRefused) {
  const meshloadtest::OwnNetworks networks;
  int n = 0;
  uint64_t refused = 0;
  for (const auto& c : meshloadtest::peerAddressCases()) {
    SCOPED_TRACE(c.what);
    ++n;
    const Node node =
        Node::parse(meshloadtest::nodeNameOf(idText(idAt(5, static_cast<uint8_t>(n))), c, n),
                    p2p::rado::kad::kSourceInbound);
    ASSERT_FALSE(node.name.empty());
    const size_t before = table_->size();
    EXPECT_EQ(table_->insert(node, true, "ping"), c.kept ? 0 : 1);
    EXPECT_EQ(table_->size(), before + (c.kept ? 1 : 0));
    EXPECT_EQ(table_->alive.count(node.name), c.kept ? 1u : 0u);
    if (!c.kept) ++refused;
    EXPECT_EQ(table_->refusedAddressNames, refused);
  }
  const auto& loopback = meshloadtest::peerAddressCases()[3];
  const auto& elsewhere = meshloadtest::peerAddressCases()[5];
  ASSERT_EQ(std::string(loopback.what), "loopback");
  ASSERT_EQ(std::string(elsewhere.what), "private outside the node's networks");
  const auto insert = [&](const meshloadtest::PeerAddressCase& c, uint8_t tag) {
    return table_->insert(Node::parse(meshloadtest::nodeNameOf(idText(idAt(6, tag)), c, 100 + tag),
                                      p2p::rado::kad::kSourceInbound),
                          true, "ping");
  };
  // A node that itself lives on loopback speaks to loopback peers.
  p2p::net::Peer own(AF_INET);
  own.info.agent = p2p::net::Address::fromText("127.0.0.1", 3478);
  own.info.outer = p2p::net::Address::fromText("127.0.0.1", 40000);
  p2p::net::kMyself = &own;
  EXPECT_EQ(insert(loopback, 1), 0);
  EXPECT_EQ(insert(elsewhere, 2), 1);
  p2p::net::kMyself = nullptr;
  // The local setting for tests on loopback opens every address.
  p2p::Config config;
  config.init();
  ASSERT_EQ(config.produce("fs"), 0);
  ASSERT_EQ(config.set("fs/allow_private_xhost", 1), 0);
  p2p::Config* saved = p2p::kConfig;
  p2p::kConfig = &config;
  EXPECT_EQ(insert(loopback, 3), 0);
  EXPECT_EQ(insert(elsewhere, 4), 0);
  p2p::kConfig = saved;
}

}  // namespace
