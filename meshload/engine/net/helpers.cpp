#include "net/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "Config.h"
#include "framework/logger.h"

namespace p2p::net {

int createUdpSocket(Address& local) {
  const int v6Disabled = configOr<int>("net/ipv6_disable", 0);
  int fd = -1;
  if (v6Disabled == 0 && (local.family() == AF_INET6 || local.family() == AF_UNSPEC)) {
    fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd >= 0) {
      local.sa.sa_family = AF_INET6;
    } else {
      logger::info("create ipv6 socket error:%d, %s", errno, std::strerror(errno));
    }
  }
  if (fd < 0) {
    const bool zero = !local.valid() && local.in.sin_addr.s_addr == 0 && local.port() == 0;
    if (local.family() == AF_INET || (local.family() == AF_UNSPEC && zero)) {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) {
        logger::info("create ipv4 socket error:%d, %s", errno, std::strerror(errno));
        return -1;
      }
      local.sa.sa_family = AF_INET;
    } else {
      return -1;
    }
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int on = 1, off = 0;
  const int ttl = static_cast<int>(kDefaultTTL);
  // Option failures are not fatal: the socket still carries datagrams.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (local.family() == AF_INET) {
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    // IPv4 traffic on the dual-stack socket uses the IPv4 TTL.
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  if (::bind(fd, &local.sa, local.length()) != 0) {
    logger::error("bind local udp socket failed! err:%d, %s", errno, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

Address unmappedAddress(const Address& a) {
  if (!a.isV4Mapped()) return a;
  Address v4;
  v4.in.sin_family = AF_INET;
  v4.in.sin_port = a.in6.sin6_port;
  std::memcpy(&v4.in.sin_addr, reinterpret_cast<const unsigned char*>(&a.in6.sin6_addr) + 12, 4);
  return v4;
}

}  // namespace

ssize_t recvfromex(int fd, void* buf, size_t capacity, int flags, Address* src, Address* dst,
                   int* ttl) {
  Address from;
  iovec iov{buf, capacity};
  alignas(cmsghdr) unsigned char control[1000];
  msghdr msg{};
  msg.msg_name = &from.sa;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, flags);
  if (n < 1) return n;
  if (src) *src = unmappedAddress(from);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL)) {
      if (ttl) std::memcpy(ttl, CMSG_DATA(c), sizeof(int));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
      if (ttl) std::memcpy(ttl, CMSG_DATA(c), sizeof(int));
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      if (dst) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        *dst = Address();
        dst->in.sin_family = AF_INET;
        dst->in.sin_addr = info.ipi_addr;
      }
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      if (dst) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        Address d;
        d.in6.sin6_family = AF_INET6;
        d.in6.sin6_addr = info.ipi6_addr;
        *dst = unmappedAddress(d);
      }
    }
  }
  if (dst && dst->family() != 0) {
    Address own;
    socklen_t len = sizeof own;
    if (::getsockname(fd, &own.sa, &len) == 0) {
      dst->setPort(own.port());
    } else {
      dst->setPort(0);
    }
  }
  return n;
}

Address adapt(const Address& addr, int family) {
  if (!addr.valid()) logger::warn("invalid address %s", addr.toString().c_str());
  if (addr.family() == AF_INET && family == AF_INET6) {
    Address m;
    m.in6.sin6_family = AF_INET6;
    m.in6.sin6_port = addr.in.sin_port;
    auto* b = reinterpret_cast<unsigned char*>(&m.in6.sin6_addr);
    b[10] = 0xFF;
    b[11] = 0xFF;
    std::memcpy(b + 12, &addr.in.sin_addr, 4);
    return m;
  }
  if (addr.family() == AF_INET6 && family == AF_INET) {
    if (IN6_IS_ADDR_LOOPBACK(&addr.in6.sin6_addr)) {
      Address v4 = Address::fromText("127.0.0.1", addr.port());
      return v4;
    }
    if (addr.isV4Mapped()) return unmappedAddress(addr);
    logger::warn("Unable to send packets to IPv6 address with IPv4 socket");
    return Address();
  }
  return addr;
}

bool IsHotspotWifi(const std::string& text, const std::vector<std::string>& prefixes, unsigned) {
  if (text.empty()) return false;
  for (const auto& p : prefixes) {
    if (!p.empty() && text.find(p) != std::string::npos) return true;
  }
  return false;
}

Address defaultGatewayIn(const std::string& table) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: addresses
  // as the hexadecimal of their 32 bits in network order read as a number.
  constexpr unsigned long kUp = 0x1, kGatewayFlag = 0x2;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  Address best;
  bool found = false;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refs, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refs >> use >> metric >> mask)) continue;
    char* end = nullptr;
    const unsigned long d = std::strtoul(dest.c_str(), &end, 16);
    if (*end) continue;
    const unsigned long m = std::strtoul(mask.c_str(), &end, 16);
    if (*end) continue;
    const unsigned long g = std::strtoul(gw.c_str(), &end, 16);
    if (*end) continue;
    const unsigned long fl = std::strtoul(flags.c_str(), &end, 16);
    if (*end) continue;
    const unsigned long me = std::strtoul(metric.c_str(), &end, 10);
    if (*end) continue;
    if (d != 0 || m != 0 || g == 0 || g > 0xFFFFFFFFul ||
        (fl & (kUp | kGatewayFlag)) != (kUp | kGatewayFlag))
      continue;
    if (found && me >= bestMetric) continue;
    best = Address();
    best.in.sin_family = AF_INET;
    best.in.sin_addr.s_addr = static_cast<uint32_t>(g);
    bestMetric = me;
    found = true;
  }
  return best;
}

Address defaultGateway4() {
  // The calling thread's network namespace ("/proc/net" is the process's
  // first thread's).
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) {
    logger::warn("[NET]no routing table to read the default gateway from: %s",
                 std::strerror(errno));
    return Address();
  }
  std::stringstream text;
  text << in.rdbuf();
  return defaultGatewayIn(text.str());
}

}  // namespace p2p::net
