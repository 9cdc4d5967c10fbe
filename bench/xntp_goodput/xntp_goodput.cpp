// XNTP's goodput between two engines in network namespaces (each behind a
// one-to-one NAT on one bridge, tests/meshload/net/peer_netns.h), beside a
// TCP transfer between the same two namespaces over the same link, at 0 %
// and 2 % loss each way on side a's internet link. The loss (nftables)
// drops the same share of TCP and UDP; the delay (vde2's wirefilter, this
// kernel has no netem) lies on side a's link each way, so that a delay of
// 20 ms gives a 40 ms round trip. Each run sets the link up anew and
// carries the bytes once over TCP and once over XNTP; the output gives
// each run with the counters of both transports (TCP: retransmitted
// segments, smoothed RTT, congestion window; XNTP: bytes resent, bytes
// the receiver got twice, "lost" reports, and the sender's allowed rate, packets per tick, pacing
// interval, RTT and feedback timeout, medians of samples every 250 ms),
// then a table of medians and spreads. Root only; not run by CI.
//
//   build/bench/xntp_goodput/xntp_goodput [MiB, 16] [rate, 100mbit] [delay ms, 20] [runs, 5]
//       [TCP congestion control, e.g. cubic; the system's]
//
// A rate limits side a's way out (tc tbf), so that both transports share
// one bottleneck as on a real link; "-" for no rate, no delay or the
// system's congestion control (sysctl net.ipv4.tcp_congestion_control:
// bbr hardly slows down for random loss, cubic halves its window).
//
// Goal: XNTP at least 0.8x TCP at 0 % loss and 0.9x at 2 %, on a 40 ms
// round trip.
//
// Measured (shared 8-core machine, 32 MiB, 100mbit, 20 ms each way, 10
// runs each, median and range): TCP with the system's bbr 10.57 MB/s
// (10.27-10.66) at 0 %, 9.33 (7.92-9.91) at 2 %; XNTP 5.83 (1.73-8.08) and
// 5.44 (2.13-6.32), 0.55x (0.16-0.76) and 0.60x (0.22-0.68); against
// cubic (4 MiB, 3 runs) 0.82x (0.79-0.82) and 18x (16.9-18.8), cubic
// holding 0.27 MB/s at 2 %. XNTP keeps no
// loss-based window, so without loss it fills the rate limit's queue (its
// RTT rises from 41 to 50-85 ms) and loses bursts there and in vde2; at
// 2 % its packets per tick settle near 30 at a 5 ms tick: every tick that
// loses a packet takes the mean of the packets per tick and those
// received, and they grow only when a tick one packet larger than them
// (one tick in eight) arrives whole. About a fifth of what it sends again
// had arrived: datagrams that no feedback described within one feedback
// timeout (4 x RTT) are taken back and sent again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_netns.h"
#include "peer_node.h"

using namespace p2p::net;
using testing::Clock;

namespace {

bool enter(const std::string& ns) {
  const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

struct TcpCounters {
  unsigned retransmits = 0, segments = 0, rttMs = 0, cwnd = 0;
};

// Seconds to carry `bytes` over TCP from side a to side b's outer address
// (the one-to-one NAT lets the connection in), or -1.
// `congestion`: the sender's congestion control, "" the system's.
double tcpSeconds(const testing::Internet& net, size_t bytes, const std::string& congestion,
                  TcpCounters& counters) {
  double seconds = -1;
  int port = 0;
  std::atomic<bool> listening{false};
  std::thread server([&] {
    if (!enter(net.peer('b'))) return;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) return;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listening = true;
    const int c = accept(s, nullptr, nullptr);
    std::string buf(1 << 16, '\0');
    size_t got = 0;
    ssize_t n;
    while ((n = read(c, buf.data(), buf.size())) > 0) got += static_cast<size_t>(n);
    close(c);
    close(s);
    if (got != bytes) std::fprintf(stderr, "tcp: %zu of %zu bytes\n", got, bytes);
  });
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!listening && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread client([&] {
    if (!listening || !enter(net.peer('a'))) return;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "198.51.100.11", &b.sin_addr);
    if (!congestion.empty() && setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                                          static_cast<socklen_t>(congestion.size())) != 0) {
      std::fprintf(stderr, "tcp: no congestion control %s\n", congestion.c_str());
      return;
    }
    const auto start = Clock::now();
    if (connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return;
    const std::string chunk(1 << 16, 'x');
    size_t sent = 0;
    while (sent < bytes) {
      const ssize_t n = write(s, chunk.data(), std::min(chunk.size(), bytes - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) {
      counters.retransmits = info.tcpi_total_retrans;
      counters.segments = info.tcpi_snd_mss ? static_cast<unsigned>(bytes / info.tcpi_snd_mss) : 0;
      counters.rttMs = info.tcpi_rtt / 1000;
      counters.cwnd = info.tcpi_snd_cwnd;
    }
    shutdown(s, SHUT_WR);
    char c;
    while (read(s, &c, 1) > 0) {
    }
    close(s);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  client.join();
  server.join();
  return seconds;
}

// Packets side a's rate limit (tc tbf) has dropped so far: its queue was
// full. 0 without one.
unsigned long queueDrops(const testing::Internet& net) {
  const std::string command =
      testing::in(net.edge('a'), "tc -s qdisc show dev " + net.link('a')) + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return 0;
  char line[512];
  unsigned long drops = 0;
  while (std::fgets(line, sizeof line, p)) {
    const char* at = std::strstr(line, "dropped ");
    if (at) drops += std::strtoul(at + 8, nullptr, 10);
  }
  pclose(p);
  return drops;
}

// The link of the run under way, removed when the bench is stopped (SIGINT,
// SIGTERM, SIGHUP) so that no namespace or vde2 process outlives it.
std::mutex currentMutex;
testing::Internet* current = nullptr;

void removeOnSignal() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started later inherits it
  std::thread([set] {
    int signal = 0;
    sigwait(&set, &signal);
    std::lock_guard<std::mutex> g(currentMutex);
    if (current) current->remove();
    std::fprintf(stderr, "stopped by signal %d; the namespaces are removed\n", signal);
    _exit(128 + signal);
  }).detach();
}

// The first number after `key` in what `command` prints, 0 when none.
unsigned long long firstAfter(const std::string& command, const char* key) {
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return 0;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
  pclose(p);
  const size_t at = text.find(key);
  return at == std::string::npos ? 0
                                 : std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
}

// Where packets went missing beyond the loss and the queue: on side a's
// link itself (what its end sent and the server's end never received;
// with a delay, vde2's programs drop what they fall behind on), and in
// side b's UDP receive buffer (its engine fell behind).
struct Missing {
  unsigned long long sent = 0, arrived = 0, receiveBuffer = 0;
};
Missing missing(const testing::Internet& net) {
  Missing m;
  const std::string a = net.link('a'), port = "b" + a.substr(1);
  m.sent = firstAfter(
      testing::in(net.edge('a'), "cat /sys/class/net/" + a + "/statistics/tx_packets"), "");
  m.arrived = firstAfter(
      testing::in(net.server(), "cat /sys/class/net/" + port + "/statistics/rx_packets"), "");
  m.receiveBuffer =
      firstAfter(testing::in(net.peer('b'), "nstat -az UdpRcvbufErrors"), "UdpRcvbufErrors");
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct XntpCounters {
  uint64_t sent = 0, resent = 0, lost = 0;
  // Payload bytes the receiver got twice: copies sent again needlessly.
  uint64_t duplicate = 0;
  // Medians of the sender's state sampled while the bytes flow.
  double rate = 0, reported = 0, perTick = 0, interval = 0, rtt = 0, minRtt = 0, timeout = 0,
         inFlight = 0;
};

// Seconds from A's write of `bytes` to B's complete stream, or -1.
double xntpSeconds(const testing::Internet& net, size_t bytes, XntpCounters& counters) {
  const Address stun = Address::fromText("198.51.100.1", 3478);
  testing::Node a(stun, net.peer('a')), b(stun, net.peer('b'));
  if (!testing::waitFor([&] { return a.ready && b.ready; }, 20)) return -1;
  a.call([&] {
    if (Connection* c = kContext->connect(b.name, 0)) a.watch(c);
  });
  if (!testing::waitFor([&] { return a.connected && b.connected; }, 20)) return -1;
  const std::string data = testing::randomBytes(bytes);
  uint64_t sent0 = 0, resent0 = 0, lost0 = 0, duplicate0 = 0;
  b.call([&] { duplicate0 = kStat->xntpDupBytes; });
  const auto start = Clock::now();
  a.call([&] {
    sent0 = kStat->xntpSentBytes;
    resent0 = kStat->xntpLostBytes;
    lost0 = kStat->xntpFbkTimeouts;
    p2p::Buffer out;
    out.add(data);
    a.connection->transmission()->write(out);
    a.connection->transmission()->close();
  });
  std::vector<double> rate, reported, perTick, interval, rtt, minRtt, timeout, inFlight;
  const auto until = start + std::chrono::seconds(300);
  while (!b.complete && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    a.call([&] {
      if (!a.connection) return;
      const xntp::Sender* s = a.connection->transmission()->sender;
      rate.push_back(s->X);
      reported.push_back(s->Xr);
      perTick.push_back(s->perTick);
      interval.push_back(s->pacingInterval);
      rtt.push_back(s->rtt);
      minRtt.push_back(s->minRtt);
      timeout.push_back(s->fbkTimeout);
      inFlight.push_back(static_cast<double>(s->inFlight));
    });
  }
  if (!b.complete) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  a.call([&] {
    counters.sent = kStat->xntpSentBytes - sent0;
    counters.resent = kStat->xntpLostBytes - resent0;
    counters.lost = kStat->xntpFbkTimeouts - lost0;
  });
  b.call([&] { counters.duplicate = kStat->xntpDupBytes - duplicate0; });
  counters.rate = median(rate);
  counters.reported = median(reported);
  counters.perTick = median(perTick);
  counters.interval = median(interval);
  counters.rtt = median(rtt);
  counters.minRtt = median(minRtt);
  counters.timeout = median(timeout);
  counters.inFlight = median(inFlight);
  std::lock_guard<std::mutex> g(b.seen);
  if (b.received != data) {
    std::fprintf(stderr, "xntp: the bytes differ\n");
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "network namespaces need root\n");
    return 77;
  }
  const auto arg = [&](int k, const char* fallback) {
    const std::string v = argc > k ? argv[k] : fallback;
    return v == "-" ? std::string() : v;
  };
  const size_t mib = std::strtoul(arg(1, "16").c_str(), nullptr, 10);
  const size_t bytes = mib << 20;
  const std::string rate = arg(2, "100mbit"), delay = arg(3, "20");
  const int runs = std::max(1, std::atoi(arg(4, "5").c_str()));
  const std::string congestion = arg(5, "-");
  std::printf(
      "%zu MiB, each side behind a one-to-one NAT, side a's link: rate %s, delay %s ms "
      "each way, %d runs, TCP congestion control %s\n",
      mib, rate.empty() ? "unlimited" : rate.c_str(), delay.empty() ? "0" : delay.c_str(), runs,
      congestion.empty() ? "the system's" : congestion.c_str());
  removeOnSignal();
  std::vector<double> tcpRates[2], xntpRates[2], ratios[2];
  const int losses[2] = {0, 2};
  for (int l = 0; l < 2; ++l) {
    const int loss = losses[l];
    for (int run = 1; run <= runs; ++run) {
      testing::Side a{true, loss, rate, ""};
      a.delay = delay;
      // Made under the lock, so that a signal meanwhile waits for it and
      // removes it.
      std::unique_ptr<testing::Internet> made;
      {
        std::lock_guard<std::mutex> g(currentMutex);
        made = std::make_unique<testing::Internet>(a, testing::Side{true, 0, "", ""}, false);
        current = made.get();
      }
      // Removed under the lock too: a signal meanwhile waits for it.
      struct Remove {
        std::unique_ptr<testing::Internet>& made;
        ~Remove() {
          std::lock_guard<std::mutex> g(currentMutex);
          current = nullptr;
          made.reset();
        }
      } remove{made};
      const testing::Internet& net = *made;
      if (!net.error().empty()) {
        std::fprintf(stderr, "setting up failed: %s\n", net.error().c_str());
        return 1;
      }
      lirra::testing::TempDir tmp;
      auto fake = testing::startFakeIn(net.server(), tmp);
      TcpCounters tc;
      XntpCounters xc;
      const unsigned long drops0 = queueDrops(net);
      const Missing m0 = missing(net);
      const double tcp = tcpSeconds(net, bytes, congestion, tc);
      const unsigned long drops1 = queueDrops(net);
      const Missing m1 = missing(net);
      const double xntp = xntpSeconds(net, bytes, xc);
      const unsigned long drops2 = queueDrops(net);
      const Missing m2 = missing(net);
      fake->stop();
      if (tcp <= 0 || xntp <= 0) {
        std::fprintf(stderr, "loss %d %%, run %d: a transfer failed (tcp %.2f s, xntp %.2f s)\n",
                     loss, run, tcp, xntp);
        return 1;
      }
      const double tcpRate = bytes / tcp / 1e6, xntpRate = bytes / xntp / 1e6;
      tcpRates[l].push_back(tcpRate);
      xntpRates[l].push_back(xntpRate);
      ratios[l].push_back(xntpRate / tcpRate);
      std::printf(
          "loss %d %% run %d: TCP %.2f MB/s (retransmits %u of about %u segments, %lu "
          "packets dropped by the full queue, rtt %u ms, cwnd %u)\n",
          loss, run, tcpRate, tc.retransmits, tc.segments, drops1 - drops0, tc.rttMs, tc.cwnd);
      std::printf(
          "  XNTP %.2f MB/s (resent %.1f %% of %.1f MB sent, %lu packets dropped by the "
          "full queue, %.1f %% received twice, %llu lost reports; X %.2f MB/s, Xr %.2f "
          "MB/s, n %.0f, interval %.1f ms, rtt %.1f ms, min rtt %.1f ms, timeout %.0f ms, "
          "in flight %.0f kB), XNTP/TCP %.2fx\n",
          xntpRate, xc.sent ? 100.0 * xc.resent / xc.sent : 0.0, xc.sent / 1e6, drops2 - drops1,
          xc.sent ? 100.0 * xc.duplicate / xc.sent : 0.0, static_cast<unsigned long long>(xc.lost),
          xc.rate / 1e6, xc.reported / 1e6, xc.perTick, xc.interval * 1e3, xc.rtt * 1e3,
          xc.minRtt * 1e3, xc.timeout * 1e3, xc.inFlight / 1e3, xntpRate / tcpRate);
      const auto lostOnLink = [](const Missing& from, const Missing& to) {
        return static_cast<long long>(to.sent - from.sent) -
               static_cast<long long>(to.arrived - from.arrived);
      };
      std::printf(
          "  lost on side a's link itself after the loss and the queue (vde2), way out: "
          "TCP %lld, XNTP %lld packets; side b's UDP receive buffer overflowed %llu "
          "times in XNTP's transfer\n",
          lostOnLink(m0, m1), lostOnLink(m1, m2), m2.receiveBuffer - m1.receiveBuffer);
      std::fflush(stdout);
    }
  }
  const auto spread = [](const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return std::string(text);
  };
  std::printf("\n| loss | TCP MB/s | XNTP MB/s | XNTP/TCP |\n|---|---|---|---|\n");
  for (int l = 0; l < 2; ++l)
    std::printf("| %d %% | %s | %s | %s |\n", losses[l], spread(tcpRates[l]).c_str(),
                spread(xntpRates[l]).c_str(), spread(ratios[l]).c_str());
  std::printf("(median, min-max over %d runs)\n", runs);
  return 0;
}
