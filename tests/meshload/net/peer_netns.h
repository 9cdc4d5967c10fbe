// Test equipment: network namespaces on one "internet" bridge with the
// binding/relay fake, for two engines behind (or without) NATs,
//
//   server 198.51.100.1/.2 (bridge)
//     |-- open peer 198.51.100.1X              (no NAT)
//     `-- router 198.51.100.1X --- 10.77.X.1 | 10.77.X.2 peer   (one-to-one NAT:
//         every outer port is its inner port, unsolicited datagrams pass: a
//         cone; or a masquerade that lets in only answers, port-preserving or
//         fully random)
//
// optionally with a lossy internet link of a side (nftables drops a random
// share of TCP and UDP each way; this kernel has no netem), a delayed one
// (vde2: the link is two tap devices, each on a hub, joined by wirefilter)
// or no direct way between the two sides. Root only; everything, the vde2
// processes too, is removed on destruction.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_process.h"
#include "temp_dir.h"
#include "testing_dirs.h"

namespace p2p::net::testing {

inline int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

inline bool have(const char* tool) {
  return sh(std::string("command -v ") + tool) == 0;
}

inline std::string in(const std::string& ns, const std::string& cmd) {
  return "ip netns exec " + ns + " " + cmd;
}

struct Side {
  bool nat = false;
  int lossPercent = 0;  // TCP and UDP packets dropped on the side's internet link, both ways
  std::string rate;     // a rate limit (tc tbf) on the side's way out, "" none
  // With nat: "" one-to-one (a cone); "restricted" port-preserving
  // masquerade that lets in only answers (a port-restricted cone);
  // "symmetric" fully random masquerade, answers only.
  std::string mapping;
  // A delay of the side's internet link each way, wirefilter's "MS" or
  // "MS+JITTER" (packets keep their order); "" none.
  std::string delay;
};

class Internet {
 public:
  Internet(const Side& a, const Side& b, bool directBlocked)
      : tag_(std::to_string(getpid() % 100000)) {
    s_ = "mps" + tag_;
    vde_ = "/tmp/lirra-vde" + tag_;
    removeAll();
    run("ip netns add " + s_);
    run(in(s_, "ip link set lo up"));
    run(in(s_, "ip link add br" + tag_ + " type bridge"));
    run(in(s_, "ip addr add 198.51.100.1/24 dev br" + tag_));
    run(in(s_, "ip addr add 198.51.100.2/24 dev br" + tag_));
    run(in(s_, "ip link set br" + tag_ + " up"));
    add('a', a);
    add('b', b);
    if (a.lossPercent > 0 || b.lossPercent > 0) {
      // The drops count packets: TCP sends one segment a packet (no
      // segmentation offload), as XNTP sends one datagram a packet.
      for (const char side : {'a', 'b'}) {
        const std::string n(1, side);
        const std::string device = (nat_[side == 'a' ? 0 : 1] ? "h" : "u") + n + tag_;
        run(in(peer(side), "ip link set " + device + " gso_max_segs 1"));
      }
    }
    if (directBlocked) {
      // Each side's edge drops what it would send the other: only the
      // server (the agents' relay) joins them.
      run(in(edge('a'), "ip route add blackhole 198.51.100.11"));
      run(in(edge('b'), "ip route add blackhole 198.51.100.10"));
    }
  }
  ~Internet() { removeAll(); }
  // Removes everything at once (again on destruction): for a program that
  // ends on a signal.
  void remove() { removeAll(); }
  const std::string& error() const { return error_; }
  const std::string& server() const { return s_; }
  // The namespace an engine of side 'a' or 'b' runs in.
  std::string peer(char side) const { return "mpp" + std::string(1, side) + tag_; }
  // The side's device on its internet link, in its edge namespace.
  std::string link(char side) const { return "u" + std::string(1, side) + tag_; }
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
    if (s.delay.empty())
      run("ip link add " + up + " netns " + edge + " type veth peer name " + port + " netns " + s_);
    else
      delayedLink(n, edge, up, port, s.delay);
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
      if (s.mapping.empty()) {
        run(in(edge, "nft add rule ip nat post oifname " + up + " snat to " + outer));
        run(in(edge, "nft add rule ip nat pre iifname " + up + " dnat to " + net + ".2"));
      } else {
        run(in(edge, "nft add rule ip nat post oifname " + up + " masquerade" +
                         (s.mapping == "symmetric" ? " fully-random" : "")));
        // What nobody inside asked for is dropped before its connection
        // entry is confirmed, so that it leaves no entry behind that would
        // move a later mapping to another port.
        run(in(edge, "nft add table ip gate"));
        run(in(edge,
               "nft 'add chain ip gate pre { type filter hook prerouting priority -150 ; }'"));
        run(in(edge, "nft add rule ip gate pre iifname " + up + " ct state new drop"));
      }
    }
    if (!s.rate.empty())
      run(in(edge,
             "tc qdisc add dev " + up + " root tbf rate " + s.rate + " burst 64kb latency 100ms"));
    if (s.lossPercent > 0) {
      // This kernel has no netem: nftables drops a random share of the TCP
      // and UDP packets that cross the side's internet link, both ways
      // (the binding server's port excepted, so that detection holds).
      const std::string pct = std::to_string(s.lossPercent);
      run(in(edge, "nft add table ip loss"));
      run(in(edge, "nft 'add chain ip loss out { type filter hook postrouting priority 200 ; }'"));
      run(in(edge, "nft 'add chain ip loss in { type filter hook prerouting priority -200 ; }'"));
      run(in(edge, "nft 'add rule ip loss out oifname " + up +
                       " meta l4proto { tcp, udp } th dport != 3478 numgen random mod 100 < " +
                       pct + " drop'"));
      run(in(edge, "nft 'add rule ip loss in iifname " + up +
                       " meta l4proto { tcp, udp } th sport != 3478 numgen random mod 100 < " +
                       pct + " drop'"));
    }
  }
  // The side's internet link as two taps, `up` in its edge and `port` in
  // the server's namespace, each on a vde_switch hub, the hubs joined by
  // wirefilter with the delay. The taps belong to the switches: they go
  // when the switches end.
  void delayedLink(const std::string& n, const std::string& edge, const std::string& up,
                   const std::string& port, const std::string& delay) {
    if (!error_.empty()) return;
    if (!have("vde_switch") || !have("wirefilter")) {
      error_ = "vde2 (vde_switch, wirefilter) is not installed";
      return;
    }
    mkdir(vde_.c_str(), 0700);
    const std::string here = vde_ + "/" + n;
    // Each program writes its pid file once it runs: wirefilter plugs into
    // switches that are up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto started = [&](const char* which) {
      long pid = 0;
      while (error_.empty() && !(std::ifstream(here + which + ".pid") >> pid && pid > 1)) {
        if (std::chrono::steady_clock::now() > until) error_ = "vde2 did not start for side " + n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid > 1) vdePids_.push_back(static_cast<pid_t>(pid));
    };
    // vde2's programs pass packets over Unix datagram sockets, whose queue
    // holds 10 by default: a burst would lose packets there that neither
    // the loss nor a rate limit dropped. Wirefilter runs in the server's
    // namespace, so that every socket takes the longer queue.
    for (const std::string& ns : {edge, s_}) run(in(ns, "sysctl -w net.unix.max_dgram_qlen=4096"));
    run(in(edge, "vde_switch --hub -d -t " + up + " -s " + here + "u.sw -p " + here + "u.pid"));
    started("u");
    run(in(s_, "vde_switch --hub -d -t " + port + " -s " + here + "b.sw -p " + here + "b.pid"));
    started("b");
    run(in(s_, "wirefilter --daemon -v " + here + "u.sw:" + here + "b.sw -d " + delay +
                   " --pidfile " + here + "w.pid"));
    started("w");
    while (error_.empty() &&
           (sh(in(edge, "ip link show " + up)) != 0 || sh(in(s_, "ip link show " + port)) != 0)) {
      if (std::chrono::steady_clock::now() > until)
        error_ = "the taps of side " + n + " are missing";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Only the processes this rig started.
  void stopVde() {
    for (const pid_t pid : vdePids_) kill(pid, SIGTERM);
    vdePids_.clear();
    sh("rm -rf " + vde_);
  }
  void removeAll() {
    stopVde();
    for (const char side : {'a', 'b'}) {
      sh("ip netns del " + peer(side));
      sh("ip netns del mpr" + std::string(1, side) + tag_);
    }
    sh("ip netns del " + s_);
  }
  std::string tag_, s_, vde_, error_;
  std::vector<pid_t> vdePids_;
  bool nat_[2] = {false, false};
};

inline std::unique_ptr<lirra::testing::FakeProcess> startFakeIn(
    const std::string& ns, const lirra::testing::TempDir& tmp) {
  const std::string fake = lirra::testing::sourceDir() + "/testing/fakes/binding_fake.py";
  const std::string launcher = tmp.path() + "/in_netns.py";
  std::ofstream(launcher) << "import os, sys\n"
                          << "os.execvp('ip', ['ip', 'netns', 'exec', '" << ns
                          << "', 'python3', '-B', '-S', '" << fake << "'] + sys.argv[1:])\n";
  return std::make_unique<lirra::testing::FakeProcess>(
      launcher, std::vector<std::string>{"--bind", "198.51.100.1,198.51.100.2", "--udp-port",
                                         "3478", "--udp-port2", "3479"});
}

}  // namespace p2p::net::testing
