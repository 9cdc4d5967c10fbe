// Two engines punching through real NATs (see peer_netns.h for the
// namespaces) carry 8 MiB byte-identical: an open peer to one behind a
// cone, two behind cones, two that only the agents' relay joins, a link
// that drops 5 % each way, two port-restricted cones (the knock opens the
// way), a port-restricted cone to a symmetric NAT (the symmetric side
// probes from fresh mappings, the other sprays its ports) and a link that
// drops 2 % each way with a 20 ms delay each way (vde2). Root only; the
// namespaces are removed even when a check fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "peer_netns.h"
#include "peer_node.h"

namespace p2p::net {
namespace {

using testing::have;
using testing::Internet;
using testing::Node;
using testing::randomBytes;
using testing::Side;
using testing::startFakeIn;
using testing::waitFor;

struct Case {
  const char* name;
  Side a, b;
  bool directBlocked;  // only the agents' relay joins them
  int expectLevel;     // the level of the path that carries the stream
};

class ThroughNats : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!have("ip") || !have("nft"))
      GTEST_SKIP() << "ip and nft are needed (tools/install-deps.sh)";
  }
};

TEST_P(ThroughNats, EightMebibytesArriveWhole) {
  const Case& k = GetParam();
  if (!k.a.delay.empty() && (!have("vde_switch") || !have("wirefilter")))
    GTEST_SKIP() << "vde2 is needed for a delay (tools/install-deps.sh)";
  Internet net(k.a, k.b, k.directBlocked);
  ASSERT_EQ(net.error(), "") << "setting up the namespaces failed";
  lirra::testing::TempDir tmp;
  auto fake = startFakeIn(net.server(), tmp);
  const Address stun = Address::fromText("198.51.100.1", 3478);
  // The agent level is punched beside the outer one for every pair, so that
  // the relay carries when nothing else does.
  // Collision sprays every port of the symmetric side (a slice per turn of
  // the loop), so that the walk through a symmetric NAT does not depend on
  // luck.
  const std::vector<std::pair<std::string, int>> settings = {{"net/punch_agent_ff", 1},
                                                             {"punch/collision_count", 400000}};
  auto a = std::make_unique<Node>(stun, net.peer('a'), settings);
  auto b = std::make_unique<Node>(stun, net.peer('b'), settings);
  ASSERT_TRUE(waitFor([&] { return (a->ready && b->ready) || a->failed || b->failed; }, 20));
  ASSERT_TRUE(a->ready && b->ready) << "both nodes detect through their NATs";

  ASSERT_TRUE(a->call([&] {
    Connection* c = kContext->connect(b->name, 0);
    ASSERT_NE(c, nullptr);
    a->watch(c);
  }));
  const bool relayed = k.expectLevel == 63;
  auto joined = [&](Node& n) {
    std::lock_guard<std::mutex> g(n.seen);
    for (const auto& e : n.events)
      if (e == (relayed ? "contacted" : "connected")) return true;
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return joined(*a) && joined(*b); }, 20))
      << (relayed ? "both sides contacted over the relay" : "both sides connected")
      << "; A saw: " << a->seenEvents() << "; B saw: " << b->seenEvents();
  // A later, better path may still take over; the data tells which one
  // carried it.
  const std::string data = randomBytes(8 << 20);
  ASSERT_TRUE(a->call([&] {
    p2p::Buffer out;
    out.add(data);
    ASSERT_NE(a->connection, nullptr);
    EXPECT_EQ(a->connection->transmission()->write(out), 0);
    EXPECT_EQ(a->connection->transmission()->close(), 0);
  }));
  ASSERT_TRUE(waitFor([&] { return b->complete.load(); }, 60))
      << "B got " << b->receivedBytes << " of " << data.size() << " bytes";
  int level = 0;
  uint64_t lost = 0;
  double minRtt = 0;
  ASSERT_TRUE(a->call([&] {
    if (a->connection) level = a->connection->currentLevel();
    lost = kStat->xntpLostBytes;
    if (a->connection) minRtt = a->connection->transmission()->sender->minRtt;
  }));
  {
    std::lock_guard<std::mutex> g(b->seen);
    ASSERT_EQ(b->received.size(), data.size());
    EXPECT_TRUE(b->received == data) << "byte-identical";
  }
  EXPECT_EQ(level, k.expectLevel);
  if (k.a.lossPercent > 0) {
    EXPECT_GT(lost, 0u) << "the lossy link made the sender take datagrams back";
  }
  if (!k.a.delay.empty()) {
    // The sender's figure is the echo's round trip less the receiver's own
    // hold time, which the receiver measures on its clock: a little of the
    // link's time can go with it (39.92 ms seen).
    EXPECT_GE(minRtt, 0.038) << "the link's 20 ms each way is in every round trip";
    EXPECT_LT(minRtt, 0.5);
  }
  std::printf("%s: level %d, %llu bytes taken back for resending\n", k.name, level,
              static_cast<unsigned long long>(lost));
  a.reset();
  b.reset();
  fake->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, ThroughNats,
    ::testing::Values(
        Case{"OpenToCone", {false, 0, "", ""}, {true, 0, "", ""}, false, 62},
        Case{"ConeToCone", {true, 0, "", ""}, {true, 0, "", ""}, false, 62},
        Case{"ConeBehindTheRelay", {true, 0, "", ""}, {true, 0, "", ""}, true, 63},
        Case{"LossyLink", {true, 5, "", ""}, {true, 0, "", ""}, false, 62},
        Case{"DelayedLossyLink", {true, 2, "", "", "20"}, {true, 0, "", ""}, false, 62},
        Case{"RestrictedToRestricted",
             {true, 0, "", "restricted"},
             {true, 0, "", "restricted"},
             false,
             62},
        Case{"RestrictedToSymmetric",
             {true, 0, "", "restricted"},
             {true, 0, "", "symmetric"},
             false,
             62}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p::net
