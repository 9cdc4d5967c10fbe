// Two engines punching through real NATs: network namespaces on one
// "internet" bridge with the binding/relay fake,
//
//   server 198.51.100.1/.2 (bridge)
//     |-- open peer 198.51.100.1X              (no NAT)
//     `-- router 198.51.100.1X --- 10.77.X.1 | 10.77.X.2 peer   (one-to-one NAT:
//         every outer port is its inner port, unsolicited datagrams pass: a cone)
//
// and, where a case asks for it, a lossy internet link of one router (5 %
// of the datagrams dropped each way by nftables: this kernel has no netem,
// so there is no added delay either) or no direct way between the two
// routers (only the relay carries). Root only; the namespaces are removed even when a check fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_process.h"
#include "framework/logger.h"
#include "peer_node.h"
#include "temp_dir.h"
#include "testing_dirs.h"

namespace p2p::net {
namespace {

using testing::Node;
using testing::randomBytes;
using testing::waitFor;

int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

bool have(const char* tool) {
  return sh(std::string("command -v ") + tool) == 0;
}

std::string in(const std::string& ns, const std::string& cmd) {
  return "ip netns exec " + ns + " " + cmd;
}

struct Side {
  bool nat = false;
  int lossPercent = 0;  // datagrams dropped on the side's internet link, both ways
};

class Internet {
 public:
  Internet(const Side& a, const Side& b, bool directBlocked)
      : tag_(std::to_string(getpid() % 100000)) {
    s_ = "mps" + tag_;
    removeAll();
    run("ip netns add " + s_);
    run(in(s_, "ip link set lo up"));
    run(in(s_, "ip link add br" + tag_ + " type bridge"));
    run(in(s_, "ip addr add 198.51.100.1/24 dev br" + tag_));
    run(in(s_, "ip addr add 198.51.100.2/24 dev br" + tag_));
    run(in(s_, "ip link set br" + tag_ + " up"));
    add('a', a);
    add('b', b);
    if (directBlocked) {
      // Each side's edge drops what it would send the other: only the
      // server (the agents' relay) joins them.
      run(in(edge('a'), "ip route add blackhole 198.51.100.11"));
      run(in(edge('b'), "ip route add blackhole 198.51.100.10"));
    }
  }
  ~Internet() { removeAll(); }
  const std::string& error() const { return error_; }
  const std::string& server() const { return s_; }
  // The namespace an engine of side 'a' or 'b' runs in.
  std::string peer(char side) const { return "mpp" + std::string(1, side) + tag_; }
  // The side's namespace on the bridge: its router, or the open peer itself.
  std::string edge(char side) const {
    return nat_[side == 'a' ? 0 : 1] ? "mpr" + std::string(1, side) + tag_ : peer(side);
  }

 private:
  void run(const std::string& step) {
    if (!error_.empty()) return;
    if (sh(step) != 0) error_ = step;
  }
  // Side 'a' gets 198.51.100.10 outside, 'b' 198.51.100.11; inside 10.77.1.x / 10.77.2.x.
  void add(char side, const Side& s) {
    const std::string n(1, side);
    const std::string outer = side == 'a' ? "198.51.100.10" : "198.51.100.11";
    const std::string net = side == 'a' ? "10.77.1" : "10.77.2";
    const std::string p = peer(side);
    nat_[side == 'a' ? 0 : 1] = s.nat;
    const std::string edge = this->edge(side);
    const std::string up = "u" + n + tag_;    // its internet end
    const std::string port = "b" + n + tag_;  // the bridge's end
    run("ip netns add " + p);
    run(in(p, "ip link set lo up"));
    if (s.nat) {
      run("ip netns add " + edge);
      run(in(edge, "ip link set lo up"));
    }
    run("ip link add " + up + " netns " + edge + " type veth peer name " + port + " netns " + s_);
    run(in(s_, "ip link set " + port + " master br" + tag_));
    run(in(s_, "ip link set " + port + " up"));
    run(in(edge, "ip addr add " + outer + "/24 dev " + up));
    run(in(edge, "ip link set " + up + " up"));
    if (s.nat) {
      const std::string lan = "l" + n + tag_, host = "h" + n + tag_;
      run("ip link add " + lan + " netns " + edge + " type veth peer name " + host + " netns " + p);
      run(in(edge, "ip addr add " + net + ".1/24 dev " + lan));
      run(in(edge, "ip link set " + lan + " up"));
      run(in(edge, "sysctl -w net.ipv4.ip_forward=1"));
      run(in(p, "ip addr add " + net + ".2/24 dev " + host));
      run(in(p, "ip link set " + host + " up"));
      run(in(p, "ip route add default via " + net + ".1"));
      run(in(edge, "nft add table ip nat"));
      run(in(edge, "nft 'add chain ip nat pre { type nat hook prerouting priority -100 ; }'"));
      run(in(edge, "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'"));
      run(in(edge, "nft add rule ip nat post oifname " + up + " snat to " + outer));
      run(in(edge, "nft add rule ip nat pre iifname " + up + " dnat to " + net + ".2"));
    }
    if (s.lossPercent > 0) {
      // This kernel has no netem: nftables drops a random share of what
      // crosses the side's internet link, both ways.
      const std::string pct = std::to_string(s.lossPercent);
      run(in(edge, "nft add table ip loss"));
      run(in(edge, "nft 'add chain ip loss out { type filter hook postrouting priority 200 ; }'"));
      run(in(edge, "nft 'add chain ip loss in { type filter hook prerouting priority -200 ; }'"));
      run(in(edge, "nft 'add rule ip loss out oifname " + up +
                       " udp dport != 3478 numgen random mod 100 < " + pct + " drop'"));
      run(in(edge, "nft 'add rule ip loss in iifname " + up +
                       " udp sport != 3478 numgen random mod 100 < " + pct + " drop'"));
    }
  }
  void removeAll() {
    for (const char side : {'a', 'b'}) {
      sh("ip netns del " + peer(side));
      sh("ip netns del mpr" + std::string(1, side) + tag_);
    }
    sh("ip netns del " + s_);
  }
  std::string tag_, s_, error_;
  bool nat_[2] = {false, false};
};

std::unique_ptr<lirra::testing::FakeProcess> startFakeIn(const std::string& ns,
                                                         const lirra::testing::TempDir& tmp) {
  const std::string fake = lirra::testing::sourceDir() + "/testing/fakes/binding_fake.py";
  const std::string launcher = tmp.path() + "/in_netns.py";
  std::ofstream(launcher) << "import os, sys\n"
                          << "os.execvp('ip', ['ip', 'netns', 'exec', '" << ns
                          << "', 'python3', '-B', '-S', '" << fake << "'] + sys.argv[1:])\n";
  return std::make_unique<lirra::testing::FakeProcess>(
      launcher, std::vector<std::string>{"--bind", "198.51.100.1,198.51.100.2", "--udp-port",
                                         "3478", "--udp-port2", "3479"});
}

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
  if (getenv("NET_TEST_LOG")) {
    auto sink = [](const char* t) { fprintf(stderr, "%s\n", t); };
    p2p::logger::set(sink, sink, sink, sink, sink);
    p2p::logger::enable("net", 0);
  }
  Internet net(k.a, k.b, k.directBlocked);
  ASSERT_EQ(net.error(), "") << "setting up the namespaces failed";
  lirra::testing::TempDir tmp;
  auto fake = startFakeIn(net.server(), tmp);
  const Address stun = Address::fromText("198.51.100.1", 3478);
  // The agent level is punched beside the outer one for every pair, so that
  // the relay carries when nothing else does.
  const std::vector<std::pair<std::string, int>> settings = {{"net/punch_agent_ff", 1}};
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
  auto seen = [](Node& n) {
    std::lock_guard<std::mutex> g(n.seen);
    std::string out;
    for (const auto& e : n.events) out += e + " ";
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return joined(*a) && joined(*b); }, 20))
      << (relayed ? "both sides contacted over the relay" : "both sides connected")
      << "; A saw: " << seen(*a) << "; B saw: " << seen(*b);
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
  ASSERT_TRUE(a->call([&] {
    if (a->connection) level = a->connection->currentLevel();
    lost = kStat->xntpLostBytes;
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
  std::printf("%s: level %d, %llu bytes taken back for resending\n", k.name, level,
              static_cast<unsigned long long>(lost));
  a.reset();
  b.reset();
  fake->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, ThroughNats,
    ::testing::Values(Case{"OpenToCone", {false, 0}, {true, 0}, false, 62},
                      Case{"ConeToCone", {true, 0}, {true, 0}, false, 62},
                      Case{"ConeBehindTheRelay", {true, 0}, {true, 0}, true, 63},
                      Case{"LossyLink", {true, 5}, {true, 0}, false, 62}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p::net
