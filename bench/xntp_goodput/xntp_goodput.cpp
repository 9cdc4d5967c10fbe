// XNTP's goodput between two engines in network namespaces (each behind a
// one-to-one NAT on one bridge, tests/meshload/net/peer_netns.h), side by
// side in one run with a TCP transfer between the same two namespaces over
// the same link, at 0 % and 2 % loss each way on one side's link (nftables;
// this kernel has no netem, so no delay can be added). Prints both
// goodputs and the ratio per loss rate. Root only; not run by CI.
//
//   build/bench/xntp_goodput/xntp_goodput [MiB, default 32] [rate, e.g. 100mbit]
//
// With a rate, side a's way out is limited to it (tc tbf), so that both
// transports share one bottleneck as on a real link.
//
// Goal: at least 0.8x TCP at 0 % loss, no worse than TCP at 2 %.
//
// Measured (shared 8-core machine, 32 MiB): unlimited veth, TCP about
// 2 GB/s (segmentation offload) against XNTP 47 MB/s, 0.02x; at 2 % loss
// XNTP 8 MB/s. With side a limited to 100mbit: 0 % loss TCP 12.0 MB/s,
// XNTP 11.4 MB/s, 0.96x; 2 % loss TCP 12.0, XNTP 4.9 MB/s, 0.41x (with no
// delay TCP recovers each loss within microseconds; the goals' 20 ms
// delay cannot be set on this kernel).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

// Seconds to carry `bytes` over TCP from side a to side b's outer address
// (the one-to-one NAT lets the connection in), or -1.
double tcpSeconds(const testing::Internet& net, size_t bytes) {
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
    const auto start = Clock::now();
    if (connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return;
    const std::string chunk(1 << 16, 'x');
    size_t sent = 0;
    while (sent < bytes) {
      const ssize_t n = write(s, chunk.data(), std::min(chunk.size(), bytes - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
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

// Seconds from A's write of `bytes` to B's complete stream, or -1.
double xntpSeconds(const testing::Internet& net, size_t bytes) {
  const Address stun = Address::fromText("198.51.100.1", 3478);
  testing::Node a(stun, net.peer('a')), b(stun, net.peer('b'));
  if (!testing::waitFor([&] { return a.ready && b.ready; }, 20)) return -1;
  a.call([&] {
    if (Connection* c = kContext->connect(b.name, 0)) a.watch(c);
  });
  if (!testing::waitFor([&] { return a.connected && b.connected; }, 20)) return -1;
  const std::string data = testing::randomBytes(bytes);
  const auto start = Clock::now();
  a.call([&] {
    p2p::Buffer out;
    out.add(data);
    a.connection->transmission()->write(out);
    a.connection->transmission()->close();
  });
  if (!testing::waitFor([&] { return b.complete.load(); }, 600)) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::lock_guard<std::mutex> g(b.seen);
  if (b.received != data) std::fprintf(stderr, "xntp: the bytes differ\n");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "network namespaces need root\n");
    return 77;
  }
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const size_t bytes = mib << 20;
  const std::string rate = argc > 2 ? argv[2] : "";
  std::printf("%zu MiB, each side behind a one-to-one NAT, no added delay, rate %s\n", mib,
              rate.empty() ? "unlimited" : rate.c_str());
  for (int loss : {0, 2}) {
    testing::Internet net({true, loss, rate, ""}, {true, 0, "", ""}, false);
    if (!net.error().empty()) {
      std::fprintf(stderr, "setting up failed: %s\n", net.error().c_str());
      return 1;
    }
    lirra::testing::TempDir tmp;
    auto fake = testing::startFakeIn(net.server(), tmp);
    const double tcp = tcpSeconds(net, bytes);
    const double xntp = xntpSeconds(net, bytes);
    fake->stop();
    if (tcp <= 0 || xntp <= 0) {
      std::fprintf(stderr, "loss %d %%: a transfer failed (tcp %.2f s, xntp %.2f s)\n", loss, tcp,
                   xntp);
      return 1;
    }
    const double tcpRate = bytes / tcp / 1e6, xntpRate = bytes / xntp / 1e6;
    std::printf("loss %d %%: TCP %.1f MB/s, XNTP %.1f MB/s, XNTP/TCP %.2fx\n", loss, tcpRate,
                xntpRate, xntpRate / tcpRate);
  }
  return 0;
}
