// The peer network against strangers: attacks on running engines in network
// namespaces of their own (root; not run by CI). Run it through
// bench/strangers/strangers.sh, which removes the namespaces also when this
// program fails or is killed.
//
//   server 198.51.100.1/.2 (the binding fake), on one bridge with
//   engine a 198.51.100.10 (open; its LAN 10.77.9.1 -- 10.77.9.2 lan host,
//            default route through the attacker, which forwards nothing)
//   engine b 198.51.100.11 (open, a's good peer)
//   attacker 198.51.100.20 (raw sockets: any source address)
//   third    198.51.100.30 (a bystander that never asked for anything)
//
// Prints, each against a's peer socket:
// 1. for every datagram kind the demultiplexer takes, the UDP payload bytes
//    a sent to an address nobody showed it receives at (the third party,
//    a's loopback, its LAN host; nftables counters there) per payload byte
//    the attacker sent (goal: at most 1.0, and 0 to loopback and the LAN);
// 2. the process's resident memory before, at the peak and 30 s after
//    100,000 openings from 1,000 source addresses (goal: a peak below
//    64 MB above the start, back within 30 s);
// 3. whether b's transfer of 8 MiB to a survives forged resets, data and
//    feedback under both ends' addresses from the attacker (goal: every
//    time);
// 4. the out-of-order bytes one hostile peer (b, sending data that never
//    fills the gap) makes a hold, and what all receivers hold (goal: a
//    stated bound, at most 8 MiB);
// 5. the engine thread's CPU time per 37-byte datagram from b claiming an
//    index 81,000 beyond the last, against one claiming the next.
//
// The engines are peer-network engine threads (tests/meshload/net/peer_node.h)
// that detect against the binding fake only; they name no other host.
//
//   sudo bash bench/strangers/strangers.sh [build dir] [reflection|gaps|memory|survival]
//
// Measured (shared 6-core machine at load 30): every kind 0-0.34 bytes to
// the third party per byte received, 0 to loopback; openings naming the
// LAN host reach it (0.13: a private address on the node's own network
// passes the address rule); forged data with new ticks under a connected
// peer's address drew 1.42x feedback towards that peer (the feedback
// credit's first 4 KiB and 2 KiB/s). 100,000 openings: 256 connections at
// most, +17.3 MB at the peak, +1.9 MB 30 s after with none left (the
// network context hands the free pages back with malloc_trim). Forged feedback and forged
// resets (880-1,320, whether or not a had sent anything): the transfer
// survives; forged data corrupts it. One
// hostile peer pins 4 MiB (the bound per receiver; 64 MiB in all). A
// claimed gap of 81,000 indices: 24 us of the engine thread a datagram,
// the next index 21 to 24 us (12 cores at load 8; 786 to 819 us when the
// receiver kept an arrival entry per index).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "peer_netns.h"
#include "peer_node.h"
#include "process_memory.h"

using namespace p2p::net;
using testing::Clock;
using testing::in;
using testing::sh;

namespace {

const char* const kA = "198.51.100.10";
const char* const kB = "198.51.100.11";
const char* const kX = "198.51.100.20";
const char* const kT = "198.51.100.30";
const char* const kLanHost = "10.77.9.2";

std::string tagOf() {
  return std::to_string(getpid() % 100000);
}
std::string attackerNs() {
  return "mpx" + tagOf();
}
std::string thirdNs() {
  return "mpt" + tagOf();
}
std::string lanNs() {
  return "mpl" + tagOf();
}

bool step(const std::string& command) {
  if (sh(command) == 0) return true;
  std::fprintf(stderr, "setting up failed: %s\n", command.c_str());
  return false;
}

void removeOwn() {
  for (const std::string& ns : {attackerNs(), thirdNs(), lanNs()}) sh("ip netns del " + ns);
}

// The attacker, the third party and a's LAN host beside the rig; counters
// of what a sends to each (and to its own loopback).
bool addOwn(const testing::Internet& net) {
  const std::string tag = tagOf(), a = net.peer('a'), b = net.peer('b');
  removeOwn();
  for (const auto& [ns, ip, n] : {std::tuple{attackerNs(), kX, "x"}, {thirdNs(), kT, "t"}}) {
    const std::string up = std::string("u") + n + tag, port = std::string("b") + n + tag;
    if (!step("ip netns add " + ns) || !step(in(ns, "ip link set lo up")) ||
        !step("ip link add " + up + " netns " + ns + " type veth peer name " + port + " netns " +
              net.server()) ||
        !step(in(net.server(), "ip link set " + port + " master br" + tag)) ||
        !step(in(net.server(), "ip link set " + port + " up")) ||
        !step(in(ns, "ip addr add " + std::string(ip) + "/24 dev " + up)) ||
        !step(in(ns, "ip link set " + up + " up")))
      return false;
  }
  const std::string la = "la" + tag, lb = "lb" + tag;
  if (!step("ip netns add " + lanNs()) || !step(in(lanNs(), "ip link set lo up")) ||
      !step("ip link add " + la + " netns " + a + " type veth peer name " + lb + " netns " +
            lanNs()) ||
      !step(in(a, "ip addr add 10.77.9.1/24 dev " + la)) ||
      !step(in(a, "ip link set " + la + " up")) ||
      !step(in(lanNs(), "ip addr add 10.77.9.2/24 dev " + lb)) ||
      !step(in(lanNs(), "ip link set " + lb + " up")) ||
      // Answers to forged sources go to the attacker, which drops them.
      !step(in(a, "ip route add default via " + std::string(kX))) ||
      !step(in(a, "sysctl -w net.ipv4.conf.all.rp_filter=0")) ||
      !step(in(a, "sysctl -w net.ipv4.conf.default.rp_filter=0")))
    return false;
  auto counter = [](const std::string& ns, const std::string& hook, const std::string& match) {
    return step(in(ns, "nft add table ip bench")) &&
           step(in(ns, "nft 'add chain ip bench c { type filter hook " + hook +
                           " priority -300 ; }'")) &&
           step(in(ns, "nft 'add rule ip bench c " + match + " counter'"));
  };
  return counter(thirdNs(), "prerouting", "ip saddr " + std::string(kA) + " meta l4proto udp") &&
         counter(lanNs(), "prerouting", "ip saddr 10.77.9.1 meta l4proto udp") &&
         counter(a, "output", "oifname \"lo\" meta l4proto udp") &&
         counter(b, "prerouting", "ip saddr " + std::string(kA) + " meta l4proto udp");
}

// UDP payload bytes counted so far in ns (IP bytes less 28 per datagram).
long long payloadCounted(const std::string& ns) {
  FILE* p = popen(in(ns, "nft list chain ip bench c 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("packets ([0-9]+) bytes ([0-9]+)"))) return -1;
  return std::stoll(m[2]) - 28 * std::stoll(m[1]);
}

// A socket made inside ns (it stays there).
int socketIn(const std::string& ns, int domain, int type, int protocol) {
  int fd = -1;
  std::thread t([&] {
    const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) fd = socket(domain, type, protocol);
    close(nsfd);
  });
  t.join();
  return fd;
}

// Sends payload from any source through a raw socket; its payload bytes.
class Forger {
 public:
  Forger() : fd_(socketIn(attackerNs(), AF_INET, SOCK_RAW, IPPROTO_RAW)) {}
  ~Forger() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  size_t send(const Address& from, const Address& to, const std::string& payload) {
    std::string packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    std::memcpy(&ip->saddr, from.ipBytes(), 4);
    std::memcpy(&ip->daddr, to.ipBytes(), 4);
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(from.port());
    udp->dest = htons(to.port());
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // none: IPv4 allows it
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, to.ipBytes(), 4);
    for (int tries = 0; tries < 100; ++tries) {
      if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa) >= 0)
        return payload.size();
      if (errno != ENOBUFS && errno != EAGAIN) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
  }

 private:
  int fd_;
};

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}
void putAddr(std::string& s, const Address& a) {
  put16(s, a.port());
  s.append(reinterpret_cast<const char*>(a.ipBytes()), 4);
}
void putDouble(std::string& s, double d) {  // little-endian binary64
  char b[8];
  std::memcpy(b, &d, 8);
  s.append(b, 8);
}

// The direct header of a sender with identity (agent, outer, nat) to the
// engine at `own`: 06 FC own agent outer nat.
std::string directHeader(const Address& own, const Address& agent, const Address& outer,
                         uint8_t nat) {
  std::string s("\x06\xFC", 2);
  putAddr(s, own);
  putAddr(s, agent);
  putAddr(s, outer);
  s.push_back(static_cast<char>(nat));
  return s;
}

// A punch packet: the token, then (full) the net types, an announced
// address, the level and up to two characters.
std::string punchPacket(uint16_t type, uint32_t token, bool full, const Address& announced = {},
                        const std::vector<Address>& characters = {}, uint8_t nat = 0x00) {
  std::string attrs;
  put16(attrs, 0x0451);
  put16(attrs, 4);
  put32(attrs, token);
  if (full) {
    put16(attrs, 0x0400);
    put16(attrs, 2);
    attrs.push_back(static_cast<char>(nat));
    attrs.push_back(0);
    if (announced.valid()) {
      put16(attrs, 0x0442);
      put16(attrs, 6);
      putAddr(attrs, announced);
    }
    put16(attrs, 0x0443);
    put16(attrs, 1);
    attrs.push_back(62);
    for (const Address& c : characters) {
      put16(attrs, 0x0450);
      put16(attrs, 15);
      attrs.push_back(0);
      attrs.push_back(static_cast<char>(nat));
      attrs.push_back(62);
      putAddr(attrs, c);
      putAddr(attrs, Address::fromText(kX, 3478));
    }
  }
  std::string s;
  put16(s, type);
  put16(s, static_cast<uint16_t>(attrs.size()));
  return s + attrs;
}

std::string xntpData(uint32_t index, uint32_t sequence, uint32_t tick, size_t payload,
                     uint8_t flags = 0) {
  std::string s;
  put16(s, 0x0501);
  put16(s, static_cast<uint16_t>(37 + payload));
  put32(s, index);
  put32(s, sequence);
  put32(s, sequence > 100 ? sequence - 100 : 0);
  put32(s, tick);
  put32(s, 1);
  put32(s, static_cast<uint32_t>(time(nullptr)));
  put32(s, 0);
  put32(s, 20000);
  s.push_back(static_cast<char>(flags));
  s.append(payload, 'z');
  return s;
}

std::string xntpFeedback(std::mt19937& rng) {
  const double odd[] = {std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(),
                        -1.0,
                        1e300,
                        0.0};
  std::string s;
  put16(s, 0x0502);
  put16(s, 58 + 2);
  put32(s, static_cast<uint32_t>(time(nullptr)));
  put32(s, rng() % 1000000);
  putDouble(s, odd[rng() % 6]);
  putDouble(s, odd[rng() % 6]);
  putDouble(s, odd[rng() % 6]);
  put32(s, rng() % 1000);
  put32(s, rng() % 100);
  put32(s, rng() % 100);
  put32(s, rng() % 100000);
  put32(s, rng() % 100000 + 1000000);
  put16(s, 2);
  s.push_back(static_cast<char>(200));
  s.push_back(static_cast<char>(200));
  return s;
}

// On a's engine thread: a's receiver of b's stream (a's connection to b by
// b's name; a.connection is whichever a accepted last), or null.
xntp::Recver* receiverFor(const testing::Node& b) {
  if (!kContext || !kContext->connections || !kContext->connections->count(b.name)) return nullptr;
  Connection* c = kContext->connections->at(b.name);
  return c && c->transmission() ? c->transmission()->recver : nullptr;
}

Address outerOf(const std::string& name) {
  std::unique_ptr<Peer> p(Peer::of(name));
  return p ? p->info.outer : Address();
}

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
}

// ---- 1. reflection

struct Kind {
  const char* name;
  // The i-th datagram and its source.
  std::function<std::pair<Address, std::string>(uint32_t)> make;
};

bool reflection(const testing::Internet& net, testing::Node& a, testing::Node& b) {
  const Address own = outerOf(a.name), peerB = outerOf(b.name);
  const Address x = Address::fromText(kX, 40000), t = Address::fromText(kT, 40000);
  const Address lo = Address::fromText("127.0.0.1", 4000), lan = Address::fromText(kLanHost, 4000);
  auto at = [](const char* ip, uint32_t port) {
    return Address::fromText(ip, static_cast<uint16_t>(port));
  };
  // Each kind's openings carry fresh identities (a new connection each).
  uint32_t serial = 0;
  auto opening = [&](uint16_t type, const char* aim, uint8_t nat) {
    return [&, type, aim, nat](uint32_t i) {
      const uint32_t port = 10000 + (serial++ % 50000);
      return std::pair{x, directHeader(own, at(aim, 3478), at(aim, port), nat) +
                              punchPacket(type, i + 1, true, at(aim, port), {}, nat)};
    };
  };
  std::mt19937 rng(7);
  std::vector<Kind> kinds = {
      {"opening 04FF naming the third party", opening(0x04FF, kT, 0x00)},
      {"agent opening 0431 naming the third party", opening(0x0431, kT, 0x00)},
      {"opening naming the node's loopback", opening(0x04FF, "127.0.0.1", 0x00)},
      {"opening naming the node's LAN host", opening(0x04FF, kLanHost, 0x00)},
      {"opening claiming a symmetric NAT at the third party", opening(0x04FF, kT, 0x14)},
      {"opening announcing the third party, loopback and LAN (0442, 0450)",
       [&](uint32_t i) {
         const uint32_t port = 10000 + (serial++ % 50000);
         return std::pair{x, directHeader(own, at(kX, 3478), at(kX, port), 0x00) +
                                 punchPacket(0x04FF, i + 1, true, at(kT, port), {lo, lan})};
       }},
      {"opening forged from the third party's address",
       [&](uint32_t i) {
         const uint32_t port = 10000 + (serial++ % 50000);
         return std::pair{at(kT, port), directHeader(own, at(kT, 3478), at(kT, port), 0x00) +
                                            punchPacket(0x04FF, i + 1, true, at(kT, port))};
       }},
      {"punch answer 0402 forged from the third party",
       [&](uint32_t i) {
         return std::pair{
             t, directHeader(own, at(kT, 3478), t, 0x00) + punchPacket(0x0402, i + 1, false)};
       }},
      {"knock 04 05 and port probe 04 30 from the third party",
       [&](uint32_t i) {
         return std::pair{t, std::string(i % 2 ? "\x04\x05\x00\x00" : "\x04\x30\x00\x00", 4)};
       }},
      {"binding answer 01 01 forged from the third party",
       [&](uint32_t i) {
         std::string s("\x01\x01\x00\x00\x12\x21\x34\x43", 8);
         s.append(12, static_cast<char>(i));
         return std::pair{t, s};
       }},
      {"relayed 06 FB forged from the third party",
       [&](uint32_t i) {
         std::string s("\x06\xFB", 2);
         putAddr(s, at(kT, 3478));
         putAddr(s, t);
         return std::pair{t, s + punchPacket(0x0401, i + 1, false)};
       }},
      {"forwarded 06 FC (27-byte header) forged from the third party",
       [&](uint32_t i) {
         std::string s("\x06\xFC", 2);
         putAddr(s, own);
         putAddr(s, own);
         putAddr(s, at(kT, 3478));
         putAddr(s, t);
         s.push_back(0);
         return std::pair{t, s + punchPacket(0x0401, i + 1, false)};
       }},
      {"XNTP data 05 01 forged from the third party",
       [&](uint32_t i) {
         return std::pair{t, xntpData(i, i, i, 32)};
       }},
      {"XNTP feedback 05 02 forged from the third party",
       [&](uint32_t) {
         return std::pair{t, xntpFeedback(rng)};
       }},
      {"XNTP reset 05 04 forged from the third party",
       [&](uint32_t) {
         return std::pair{t, std::string("\x05\x04\x00\x04", 4)};
       }},
      {"XNTP data with a new tick each, forged under peer b's address",
       [&](uint32_t i) {
         return std::pair{peerB, xntpData(500000 + i, 900000 + i, 800000 + i, 0)};
       }},
  };
  Forger forger;
  if (!forger.ok()) {
    std::fprintf(stderr, "no raw socket in the attacker's namespace\n");
    return false;
  }
  const std::string aNs = net.peer('a'), bNs = net.peer('b');
  std::printf(
      "\n1. Bytes a sent to addresses that never showed they receive, per byte received\n"
      "   (%u datagrams of each kind at 1,000/s, counted over %d s from the first)\n",
      300u, 10);
  bool met = true;
  for (Kind& k : kinds) {
    const long long t0 = payloadCounted(thirdNs()), l0 = payloadCounted(aNs),
                    n0 = payloadCounted(lanNs()), b0 = payloadCounted(bNs);
    size_t sent = 0;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < 300; ++i) {
      auto [from, payload] = k.make(i);
      sent += forger.send(from, own, payload);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(10));
    const long long third = payloadCounted(thirdNs()) - t0, loop = payloadCounted(aNs) - l0,
                    lanb = payloadCounted(lanNs()) - n0, tob = payloadCounted(bNs) - b0;
    const bool toPeer = std::strstr(k.name, "peer b") != nullptr;
    const long long target = toPeer ? tob : third;
    const double ratio = sent ? static_cast<double>(target) / static_cast<double>(sent) : 0;
    const bool ok = ratio <= 1.0 && loop == 0 && lanb == 0;
    met = met && ok;
    std::printf("   %-66s received %7zu B, to %s %7lld B (%.3f), loopback %lld B, LAN %lld B%s\n",
                k.name, sent, toPeer ? "b" : "third", target, ratio, loop, lanb,
                ok ? "" : "  << goal missed");
    std::fflush(stdout);
  }
  return met;
}

// ---- 4. what one hostile peer can pin

bool pinning(testing::Node& a, testing::Node& b) {
  std::printf(
      "\n4. Out-of-order bytes one hostile peer makes a hold (b sends data that never "
      "fills its gap)\n");
  uint32_t next = 0, index = 0;
  a.call([&] {
    if (xntp::Recver* r = receiverFor(b)) {
      next = r->nextSequence;
      index = r->lastEndIndex;
    }
  });
  const long rss0 = ::lirra::testing::residentKiB();
  size_t sent = 0, held = 0, heldAll = 0;
  uint32_t k = 0;
  const auto until = Clock::now() + std::chrono::seconds(30);
  // 20,000 datagrams of 1,381 bytes (27.6 MB) ahead of the gap.
  while (k < 20000 && Clock::now() < until) {
    b.call([&] {
      if (!b.connection || !b.connection->currentBus()) return;
      for (int n = 0; n < 250; ++n, ++k) {
        p2p::Buffer out;
        out.add(xntpData(index + 1000 + k, next + 1 + k, 1, xntp::kMaxPayload));
        b.connection->currentBus()->send(out, 64);
        sent += xntp::kMaxPayload;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.call([&] {
      if (xntp::Recver* r = receiverFor(b)) held = std::max<size_t>(held, r->heldBytes);
      heldAll = std::max<size_t>(heldAll, xntp::Recver::heldTotal());
    });
  }
  pause(1);
  a.call([&] {
    if (xntp::Recver* r = receiverFor(b)) held = std::max<size_t>(held, r->heldBytes);
    heldAll = std::max<size_t>(heldAll, xntp::Recver::heldTotal());
  });
  const long rss1 = ::lirra::testing::residentKiB();
  std::printf(
      "   sent %zu payload bytes out of order; a held at most %zu B for b (%.2f MiB), "
      "%zu B in all receivers;\n   resident memory %+.1f MB; bound per receiver %u B "
      "(or %zu datagrams), all receivers %llu B\n",
      sent, held, held / 1048576.0, heldAll, (rss1 - rss0) / 1024.0, xntp::Recver::kMaxHeldBytes,
      xntp::Recver::kMaxHeldDatagrams,
      static_cast<unsigned long long>(xntp::Recver::kMaxHeldTotal));
  return held <= (8u << 20) && sent > 0;
}

// ---- 5. what a claimed gap costs

// The engine thread's CPU time (a's, read on that thread).
double threadCpu(testing::Node& n) {
  double s = -1;
  n.call([&] {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) s = ts.tv_sec + ts.tv_nsec / 1e9;
  });
  return s;
}

// b (hostile, with its own address) sends 37-byte probes that each claim an
// index `step` beyond the last; a's engine thread's CPU time per datagram it
// took, against probes of the next index.
bool gaps(testing::Node& a, testing::Node& b) {
  std::printf(
      "\n5. The engine thread's CPU time per 37-byte datagram from a peer (b), each "
      "claiming an index far beyond the last, against each claiming the next\n");
  bool ok = true;
  for (const uint32_t step : {1u, 81000u}) {
    uint32_t index = 0, tick = 0;
    a.call([&] {
      if (xntp::Recver* r = receiverFor(b)) {
        index = r->baseIndex + static_cast<uint32_t>(r->arrivals.size());
        tick = r->currentTick;
      }
    });
    uint64_t in0 = 0, in1 = 0;
    a.call([&] { in0 = kStat ? kStat->xntpInBytes : 0; });
    const double cpu0 = threadCpu(a);
    const auto start = Clock::now();
    uint32_t k = 0;
    // 4,000 datagrams, 200 every 20 ms (10,000 a second).
    while (k < 4000 && Clock::now() - start < std::chrono::seconds(30)) {
      b.call([&] {
        if (!b.connection || !b.connection->currentBus()) return;
        for (int n = 0; n < 200; ++n, ++k) {
          index += step;
          p2p::Buffer out;
          out.add(xntpData(index, 0, tick, 0, xntp::kProbe));
          b.connection->currentBus()->send(out, 64);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pause(1);
    const double cpu1 = threadCpu(a);
    a.call([&] { in1 = kStat ? kStat->xntpInBytes : 0; });
    const double taken = static_cast<double>(in1 - in0) / xntp::kHeaderSize;
    const double each = taken > 0 ? (cpu1 - cpu0) / taken * 1e6 : 0;
    std::printf("   index +%-6u each: %u sent, %.0f taken, engine thread %.3f s, %.1f us each\n",
                step, k, taken, cpu1 - cpu0, each);
    std::fflush(stdout);
    ok = ok && taken > 0 && cpu0 >= 0;
  }
  return ok;
}

// ---- 2. memory after openings

bool memory(const testing::Internet& net) {
  const Address stun = Address::fromText("198.51.100.1", 3478);
  testing::Node a(stun, net.peer('a'));
  if (!testing::waitFor([&] { return a.ready.load(); }, 20)) {
    std::fprintf(stderr, "engine a not ready\n");
    return false;
  }
  pause(2);
  const Address own = outerOf(a.name);
  Forger forger;
  const long start = ::lirra::testing::residentKiB();
  long peak = start;
  size_t bytes = 0;
  std::printf(
      "\n2. Resident memory, 100,000 openings from 1,000 source addresses "
      "(new identity each)\n");
  const auto begin = Clock::now();
  for (uint32_t i = 0; i < 100000; ++i) {
    const std::string ip =
        "45.0." + std::to_string((i % 1000) / 250) + "." + std::to_string(i % 250 + 1);
    const Address src = Address::fromText(ip, 3478);
    const Address outer = Address::fromText(ip, static_cast<uint16_t>(20000 + i / 1000));
    bytes += forger.send(
        src, own, directHeader(own, src, outer, 0x00) + punchPacket(0x04FF, i + 1, true, outer));
    if (i % 1000 == 999) {
      peak = std::max(peak, ::lirra::testing::residentKiB());
      // 10,000 a second.
      std::this_thread::sleep_until(begin + std::chrono::milliseconds((i + 1) / 10));
    }
    if (Clock::now() - begin > std::chrono::seconds(60)) break;
  }
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  size_t connections = 0;
  a.call(
      [&] { connections = kContext && kContext->connections ? kContext->connections->size() : 0; });
  const auto end = Clock::now();
  long after = 0;
  while (Clock::now() - end < std::chrono::seconds(30)) {
    pause(0.2);
    after = ::lirra::testing::residentKiB();
    peak = std::max(peak, after);
  }
  size_t left = 0;
  a.call([&] { left = kContext && kContext->connections ? kContext->connections->size() : 0; });
  // What of it the allocator only keeps: its free pages handed back.
  malloc_trim(0);
  pause(0.5);
  const long trimmed = ::lirra::testing::residentKiB();
  const double peakUp = (peak - start) / 1024.0, afterUp = (after - start) / 1024.0;
  std::printf(
      "   %zu B of openings in %.1f s; connections right after: %zu, 30 s later: %zu\n"
      "   resident: before %.1f MB, peak %.1f MB (%+.1f), 30 s after %.1f MB (%+.1f)\n",
      bytes, sendSeconds, connections, left, start / 1024.0, peak / 1024.0, peakUp, after / 1024.0,
      afterUp);
  std::printf("   after malloc_trim(0) in the bench: %.1f MB (%+.1f)\n", trimmed / 1024.0,
              (trimmed - start) / 1024.0);
  return peakUp < 64 && afterUp < 8;
}

// ---- 3. a good transfer under forged datagrams

bool survives(const testing::Internet& net, const char* what, int kind, bool requestFirst) {
  const Address stun = Address::fromText("198.51.100.1", 3478);
  testing::Node a(stun, net.peer('a')), b(stun, net.peer('b'));
  if (!testing::waitFor([&] { return a.ready && b.ready; }, 20)) return false;
  b.call([&] {
    if (Connection* c = kContext->connect(a.name, 0)) b.watch(c);
  });
  if (!testing::waitFor([&] { return a.connected && b.connected; }, 20)) {
    std::printf("   %-44s the pair did not connect\n", what);
    return false;
  }
  const Address addrA = outerOf(a.name), addrB = outerOf(b.name);
  if (requestFirst) {
    // As a peer request does: a asks first, b answers once it has the ask.
    a.call([&] {
      if (!kContext->connections->count(b.name)) return;
      p2p::Buffer ask;
      ask.add(std::string(200, 'r'));
      kContext->connections->at(b.name)->transmission()->write(ask);
    });
    if (!testing::waitFor([&] { return b.receivedBytes.load() >= 200; }, 20)) {
      std::printf("   %-44s the ask did not arrive\n", what);
      return false;
    }
  }
  const std::string data = testing::randomBytes(8u << 20);
  std::atomic<bool> stop{false};
  std::atomic<size_t> forged{0};
  std::thread forge([&] {
    Forger forger;
    std::mt19937 rng(11);
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (!stop && Clock::now() < until) {
      for (int n = 0; n < 20; ++n) {
        std::string p;
        if (kind == 0) p.assign("\x05\x04\x00\x04", 4);
        if (kind == 1)
          p = xntpData(rng() % 20000, rng() % 8000, rng() % 2000, rng() % 1381,
                       rng() % 4 == 0 ? xntp::kFin : 0);
        if (kind == 2) p = xntpFeedback(rng);
        // Into each end under the other's address.
        forger.send(addrB, addrA, p);
        forger.send(addrA, addrB, p);
        forged += 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = Clock::now();
  b.call([&] {
    p2p::Buffer out;
    out.add(data);
    b.connection->transmission()->write(out);
    b.connection->transmission()->close();
  });
  const bool done = testing::waitFor([&] { return a.complete.load(); }, 90);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  forge.join();
  bool same;
  {
    std::lock_guard<std::mutex> g(a.seen);
    same = a.received == data;
  }
  const std::string ea = a.seenEvents(), eb = b.seenEvents();
  const bool errors =
      ea.find("error") != std::string::npos || eb.find("error") != std::string::npos;
  const bool ok = done && same && !errors;
  std::printf("   %-44s %s: %zu forged datagrams, %.1f s, %s%s\n", what, ok ? "survived" : "FAILED",
              forged.load(), seconds, same ? "every byte equal" : "bytes differ",
              errors ? (", events a: " + ea + "b: " + eb).c_str() : "");
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // One part alone: reflection (with 4 and 5), gaps (5), memory or survival.
  const std::string only = argc > 1 ? argv[1] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  if (geteuid() != 0) {
    std::fprintf(stderr, "network namespaces need root\n");
    return 77;
  }
  testing::Internet net({false, 0, "", ""}, {false, 0, "", ""}, false);
  if (!net.error().empty()) {
    std::fprintf(stderr, "setting up failed: %s\n", net.error().c_str());
    return 1;
  }
  struct Own {
    ~Own() { removeOwn(); }
  } own;
  if (!addOwn(net)) return 1;
  lirra::testing::TempDir tmp;
  auto fake = testing::startFakeIn(net.server(), tmp);
  bool met = true;
  if (part("reflection") || only == "gaps") {
    const Address stun = Address::fromText("198.51.100.1", 3478);
    testing::Node a(stun, net.peer('a')), b(stun, net.peer('b'));
    if (!testing::waitFor([&] { return a.ready && b.ready; }, 20)) {
      std::fprintf(stderr, "the engines did not detect\n");
      return 1;
    }
    std::printf("engine a %s, engine b %s\n", outerOf(a.name).toString().c_str(),
                outerOf(b.name).toString().c_str());
    b.call([&] {
      if (Connection* c = kContext->connect(a.name, 0)) b.watch(c);
    });
    if (!testing::waitFor([&] { return a.connected && b.connected; }, 20)) {
      std::fprintf(stderr, "b did not connect to a\n");
      return 1;
    }
    if (part("reflection")) {
      met = reflection(net, a, b) && met;
      met = pinning(a, b) && met;
    }
    met = gaps(a, b) && met;
  }
  if (part("memory")) met = memory(net) && met;
  if (part("survival")) {
    std::printf(
        "\n3. b's transfer of 8 MiB to a while the attacker forges into both ends under "
        "the other's address\n");
    for (const bool ask : {true, false}) {
      if (only == "survival" && argc > 2 && !ask) break;
      std::printf("   %s\n", ask ? "a asks 200 bytes first, b answers (as a peer request does):"
                                 : "a has sent nothing on the connection:");
      met = survives(net, "forged resets 05 04", 0, ask) && met;
      met = survives(net, "forged data 05 01 (random sequence, FINs)", 1, ask) && met;
      met = survives(net, "forged feedback 05 02 (inf, NaN, negative)", 2, ask) && met;
    }
  }
  fake->stop();
  std::printf("\n%s\n", met ? "every goal met" : "a goal was missed");
  return met ? 0 : 1;
}
