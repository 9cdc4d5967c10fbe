// NAT detection through real NATs: network namespaces joined by veth pairs,
//
//   client 10.77.0.2 --- 10.77.0.1 router 198.51.100.254 --- 198.51.100.1/.2 server
//
// the router masquerading with nftables (port-preserving, or fully random)
// or only routing, and the binding fake in the server namespace. An engine
// thread joins the client namespace (setns) before it makes its sockets.
// Root only; the namespaces are removed even when a check fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <event2/event.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "fake_process.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/net.h"
#include "net/stun/Detector.h"
#include "temp_dir.h"
#include "testing_dirs.h"

namespace p2p::net {
namespace {

int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

bool have(const char* tool) {
  return sh(std::string("command -v ") + tool) == 0;
}

// The three namespaces and their links; removed on destruction.
class Topology {
 public:
  explicit Topology(const std::string& nat) : tag_(std::to_string(getpid() % 100000)) {
    s_ = "mls" + tag_;
    r_ = "mlr" + tag_;
    c_ = "mlc" + tag_;
    removeAll();
    const std::vector<std::string> steps = {
        "ip netns add " + s_,
        "ip netns add " + r_,
        "ip netns add " + c_,
        "ip link add s" + tag_ + " netns " + s_ + " type veth peer name rs" + tag_ + " netns " + r_,
        "ip link add c" + tag_ + " netns " + c_ + " type veth peer name rc" + tag_ + " netns " + r_,
        in(s_, "ip link set lo up"),
        in(r_, "ip link set lo up"),
        in(c_, "ip link set lo up"),
        in(s_, "ip addr add 198.51.100.1/24 dev s" + tag_),
        in(s_, "ip addr add 198.51.100.2/24 dev s" + tag_),
        in(s_, "ip link set s" + tag_ + " up"),
        in(s_, "ip route add 10.77.0.0/24 via 198.51.100.254"),
        in(r_, "ip addr add 198.51.100.254/24 dev rs" + tag_),
        in(r_, "ip addr add 10.77.0.1/24 dev rc" + tag_),
        in(r_, "ip link set rs" + tag_ + " up"),
        in(r_, "ip link set rc" + tag_ + " up"),
        in(r_, "sysctl -w net.ipv4.ip_forward=1"),
        in(c_, "ip addr add 10.77.0.2/24 dev c" + tag_),
        in(c_, "ip link set c" + tag_ + " up"),
        in(c_, "ip route add default via 10.77.0.1"),
    };
    for (const auto& step : steps) {
      if (sh(step) != 0) {
        error_ = step;
        return;
      }
    }
    if (nat != "none") {
      const std::string rule = nat == "random" ? "masquerade fully-random" : "masquerade";
      for (const std::string& step :
           {in(r_, "nft add table ip nat"),
            in(r_, "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'"),
            in(r_, "nft add rule ip nat post oifname rs" + tag_ + " " + rule)}) {
        if (sh(step) != 0) {
          error_ = step;
          return;
        }
      }
    }
  }
  ~Topology() { removeAll(); }
  const std::string& error() const { return error_; }
  const std::string& server() const { return s_; }
  const std::string& client() const { return c_; }

 private:
  static std::string in(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " " + cmd;
  }
  void removeAll() {
    // Deleting a namespace removes its veth ends and their peers.
    for (const std::string& ns : {c_, r_, s_}) sh("ip netns del " + ns);
  }
  std::string tag_, s_, r_, c_, error_;
};

// The binding fake started inside a namespace: a small launcher script
// that execs `ip netns exec <ns> python3 binding_fake.py ...`, so that the
// fake keeps the launcher's process id (stopped by FakeProcess).
std::unique_ptr<lirra::testing::FakeProcess> startFakeIn(const std::string& ns,
                                                         const lirra::testing::TempDir& tmp) {
  const std::string fake = lirra::testing::sourceDir() + "/testing/fakes/binding_fake.py";
  const std::string launcher = tmp.path() + "/in_netns.py";
  std::ofstream(launcher) << "import os, sys\n"
                          << "os.execvp('ip', ['ip', 'netns', 'exec', '" << ns
                          << "', 'python3', '-B', '-S', '" << fake << "'] + sys.argv[1:])\n";
  lirra::testing::FakeOptions o;
  return std::make_unique<lirra::testing::FakeProcess>(
      launcher,
      std::vector<std::string>{"--bind", "198.51.100.1,198.51.100.2", "--udp-port", "3478",
                               "--udp-port2", "3479"},
      o);
}

struct Result {
  bool ready = false;
  bool failed = false;
  uint8_t netType = 0x80;
  std::string outer;
  std::string name;
};

// One engine thread in the client namespace detects against the server.
Result detectFrom(const std::string& ns) {
  Result out;
  std::thread engine([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      out.failed = true;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
    Detector::kServer = Address();
    net::init();
    p2p::Object owner;
    kMyself->on(
        "ready", [&](Peer*) { out.ready = true; }, &owner);
    kMyself->on(
        "error", [&](Peer*) { out.failed = true; }, &owner);
    kContext->detectWith({Address::fromText("198.51.100.1", 3478)});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out.ready && !out.failed && std::chrono::steady_clock::now() < end) {
      const timeval slice{0, 50000};
      event_base_loopexit(kEngine, &slice);
      event_base_loop(kEngine, EVLOOP_ONCE);
    }
    out.netType = kContext->detector->netType;
    out.outer = kMyself->info.outer.toString();
    out.name = kMyself->name();
    kMyself->offAll(&owner);
    net::destroy();
  });
  engine.join();
  return out;
}

class RealNat : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!have("ip") || !have("nft"))
      GTEST_SKIP() << "ip and nft are needed (tools/install-deps.sh)";
  }
};

TEST_P(RealNat, DetectsTheNatType) {
  const auto [nat, type] = GetParam();
  Topology topo(nat);
  ASSERT_EQ(topo.error(), "") << "setting up the namespaces failed";
  lirra::testing::TempDir tmp;
  auto fake = startFakeIn(topo.server(), tmp);
  const Result r = detectFrom(topo.client());
  fake->stop();
  ASSERT_TRUE(r.ready) << "no detection result; net type 0x" << std::hex << int(r.netType);
  EXPECT_STREQ(natTypeName(r.netType), type) << "net type 0x" << std::hex << int(r.netType);
  if (std::string(nat) == "none") {
    EXPECT_EQ(r.outer.substr(0, 10), "10.77.0.2:") << "no NAT: the outer address is its own";
  } else {
    EXPECT_EQ(r.outer.substr(0, 15), "198.51.100.254:") << "behind the router's address";
  }
  EXPECT_FALSE(r.name.empty());
}

// Behind the port-preserving masquerade the filtering probes' answers
// (from the server's second address and second port) reach the router
// unsolicited and leave conntrack entries for those remote addresses; the
// probe to the second address and port then cannot keep the source port
// and is mapped anew: the detector sees a mapping that depends on the
// destination's port, 0x27, Dynamic. Fully random mappings differ for
// every destination address: 0x32, Symmetric. Without NAT the node is
// reached from everywhere: 0x00, FullCone (the open type).
INSTANTIATE_TEST_SUITE_P(Namespaces, RealNat,
                         ::testing::Values(std::make_pair("none", "FullCone"),
                                           std::make_pair("masquerade", "Dynamic"),
                                           std::make_pair("random", "Symmetric")),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace p2p::net
