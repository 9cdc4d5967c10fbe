/*
 * Builds, prints, parses, orders and serialises socket addresses held in the 28-byte union, and
 * judges the addresses that remotes name. classifyIPv4 and classifyIPv6 sort an IP into public,
 * loopback, private and other ranges; peerAddressRefused combines that result with the config
 * switch and with onLocalNetwork. The interface table behind onLocalNetwork and isOwnAddress is
 * thread-local and read through getifaddrs at most every 10 seconds, unless setLocalNetworks has
 * pinned it with a non-empty list.
 */
#include "net/Address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Config.h"
#include "framework/logger.h"

namespace p2p::net {

// Default-constructed, so every byte is zero and family() is 0.
const Address kEmptyAddr;

Address::Address() {
  // Zeroing in6, the largest member, clears the whole union, so sa_family reads 0 until a
  // constructor or parser sets it.
  std::memset(&in6, 0, sizeof in6);
}

Address::Address(const sockaddr* addr, socklen_t len) : Address() {
  // A null pointer, a length too short for the family field, an unknown family, or a known family
  // with too short a length all leave the empty address.
  if (!addr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    std::memcpy(&in, addr, sizeof(sockaddr_in));
  else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    std::memcpy(&in6, addr, sizeof(sockaddr_in6));
}

Address Address::fromText(const std::string& ip, uint16_t port) {
  Address a;
  // IPv4 is tried first; the family and port are set only when a parse succeeds, so text that
  // matches neither keeps family 0.
  if (inet_pton(AF_INET, ip.c_str(), &a.in.sin_addr) == 1) {
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(port);
  } else if (inet_pton(AF_INET6, ip.c_str(), &a.in6.sin6_addr) == 1) {
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_port = htons(port);
  }
  return a;
}

socklen_t Address::length() const {
  if (family() == AF_INET) return sizeof(sockaddr_in);
  if (family() == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

uint16_t Address::port() const {
  if (family() == AF_INET) return ntohs(in.sin_port);
  if (family() == AF_INET6) return ntohs(in6.sin6_port);
  return 0;
}

void Address::setPort(uint16_t port) {
  if (family() == AF_INET) in.sin_port = htons(port);
  if (family() == AF_INET6) in6.sin6_port = htons(port);
}

std::string Address::ipText() const {
  char text[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  }
  return text;
}

std::string Address::toString() const {
  if (family() == AF_INET) return ipText() + ":" + std::to_string(port());
  if (family() == AF_INET6) return "[" + ipText() + "]:" + std::to_string(port());
  return "";
}

namespace {

// An unsigned 16-bit decimal number filling the whole text.
bool parsePortText(const std::string& text, uint16_t& port) {
  // Text longer than five characters is refused before the loop, so v stays at most 99999; "0" is
  // accepted, giving a port that valid() rejects.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int Address::parseFrom(const std::string& text) {
  *this = Address();
  uint16_t port = 0;
  // Example "[::1]:8080": close is 4, ip is "::1", and the port text is "8080". More than 50
  // characters between the brackets is refused.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos || close - 1 > 49) return 1;
    const std::string ip = text.substr(1, close - 1);
    in6_addr a6{};
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return 1;
    if (!parsePortText(text.substr(close + 2), port)) return 1;
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = a6;
    in6.sin6_port = htons(port);
    return 0;
  }
  // Set before any check, so each IPv4 failure below returns with family AF_INET and a zero port.
  in.sin_family = AF_INET;
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 15) return 1;
  const std::string ip = text.substr(0, colon);
  if (ip.find_first_not_of("0123456789.") != std::string::npos) return 1;
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) return 1;
  if (!parsePortText(text.substr(colon + 1), port)) return 1;
  in.sin_addr = a4;
  in.sin_port = htons(port);
  return 0;
}

bool Address::valid() const {
  if (port() == 0) return false;
  if (family() == AF_INET) return in.sin_addr.s_addr != 0;
  if (family() == AF_INET6) {
    static const in6_addr zero{};
    return std::memcmp(&in6.sin6_addr, &zero, sizeof zero) != 0;
  }
  return false;
}

bool Address::isV4Mapped() const {
  return family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
}

const unsigned char* Address::ipBytes() const {
  if (family() == AF_INET) return reinterpret_cast<const unsigned char*>(&in.sin_addr);
  if (family() == AF_INET6) return reinterpret_cast<const unsigned char*>(&in6.sin6_addr);
  return nullptr;
}

size_t Address::ipLength() const {
  if (family() == AF_INET) return 4;
  if (family() == AF_INET6) return 16;
  return 0;
}

void Address::appendWire(std::string& out) const {
  const unsigned char* ip = ipBytes();
  if (!ip) return;
  // Port 80 appends the bytes 00 50, then the stored IP bytes, so IPv4 gives 6 bytes and IPv6
  // gives 18.
  const uint16_t p = htons(port());
  out.append(reinterpret_cast<const char*>(&p), 2);
  out.append(reinterpret_cast<const char*>(ip), ipLength());
}

bool operator==(const Address& a, const Address& b) {
  if (a.family() != b.family() || a.port() != b.port()) return false;
  if (a.family() == AF_INET) return a.in.sin_addr.s_addr == b.in.sin_addr.s_addr;
  if (a.family() == AF_INET6)
    return std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, sizeof(in6_addr)) == 0;
  // Two addresses of the same unknown family, such as two empty ones, compare equal.
  return true;
}

bool operator<(const Address& a, const Address& b) {
  if (a.family() != b.family()) return a.family() < b.family();
  // The port's network-order bytes read with the second one as high byte.
  auto portKey = [](const Address& x) {
    const uint16_t net = htons(x.port());
    const auto* p = reinterpret_cast<const unsigned char*>(&net);
    return static_cast<uint16_t>((p[1] << 8) | p[0]);
  };
  // Example: port 80 (bytes 00 50) gives key 0x5000 and port 256 (bytes 01 00) gives 0x0001, so
  // port 256 orders before port 80.
  const uint16_t pa = portKey(a), pb = portKey(b);
  if (pa != pb) return pa < pb;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const unsigned char*>(&a.in.sin_addr);
    const auto* y = reinterpret_cast<const unsigned char*>(&b.in.sin_addr);
    for (int i = 3; i >= 0; --i) {
      if (x[i] != y[i]) return x[i] < y[i];
    }
    return false;
  }
  if (a.family() == AF_INET6)
    return std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, sizeof(in6_addr)) < 0;
  return false;
}

int classifyIPv4(uint32_t a, std::string* why) {
  auto in = [a](uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return (a & mask) == net;
  };
  auto fail = [why](int code, const char* text) {
    if (why) *why = text;
    return code;
  };
  // The first match wins: loopback 127/8; private 10/8, 172.16/12, 192.168/16 and shared
  // 100.64/10; link-local 169.254/16; multicast 224/4; then 0/8 and 240/4, which includes
  // 255.255.255.255.
  if (in(0x7F000000u, 8)) return fail(2, "loopback address");
  if (in(0x0A000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16) || in(0x64400000u, 10))
    return fail(3, "private address");
  if (in(0xA9FE0000u, 16)) return fail(4, "link-local address");
  if (in(0xE0000000u, 4)) return fail(5, "multicast address");
  if (in(0x00000000u, 8) || in(0xF0000000u, 4)) return fail(6, "unspecified or reserved address");
  return 0;
}

int classifyIPv6(const in6_addr& a, std::string* why) {
  const uint8_t* b = a.s6_addr;
  auto fail = [why](int code, const char* text) {
    if (why) *why = text;
    return code;
  };
  static const uint8_t zero10[10] = {};
  // When the first ten bytes are zero and bytes 10–11 are ffff (mapped) or 0000 (compatible), the
  // last four bytes are judged as IPv4.
  if (std::memcmp(b, zero10, 10) == 0 &&
      ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) {
    uint32_t v4 =
        (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    if (b[10] == 0 && v4 <= 1)
      return v4 == 1 ? fail(2, "loopback address") : fail(6, "unspecified address");
    return classifyIPv4(v4, why);
  }
  if (b[0] == 0xFF) return fail(5, "multicast address");
  // fe80::/10 has the top two bits of byte 1 at 10 and fec0::/10 at 11; fc00::/7 covers first
  // bytes fc and fd.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return fail(4, "link-local address");
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return fail(3, "site-local address");
  if ((b[0] & 0xFE) == 0xFC) return fail(3, "unique local address");
  return 0;
}

int classifyIP(const std::string& ip, std::string* why) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return classifyIPv4(ntohl(a4.s_addr), why);
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return classifyIPv6(a6, why);
  if (why) *why = "not a numeric address";
  return 1;
}

namespace {

struct LocalNetwork {
  Address address;
  int prefix = 0;
};

thread_local std::vector<LocalNetwork> tNetworks;
thread_local time_t tNetworksRead = 0;
thread_local bool tNetworksSet = false;

bool samePrefix(const unsigned char* a, const unsigned char* b, int bits) {
  // Example bits 20: whole is 2, rest is 4, and the mask is 0xF0, so two full bytes and the top
  // half of the third are compared. A 32-bit IPv4 prefix returns at rest 0, before reading a[4].
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

int prefixOf(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0 && (bytes[i] >> b) & 1; --b) ++bits;
  return bits;
}

void readNetworks() {
  const time_t now = std::time(nullptr);
  // A pinned table is never replaced here; otherwise the table is kept for 10 s after the last
  // read.
  if (tNetworksSet || (tNetworksRead != 0 && now - tNetworksRead < 10)) return;
  // The time is stamped before getifaddrs, so after a failure the emptied table stays until 10 s
  // have passed.
  tNetworksRead = now;
  tNetworks.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    logger::error("[NET]the node's networks cannot be read: %s", std::strerror(errno));
    return;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    LocalNetwork n;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&n.address.sa, i->ifa_addr, length);
    n.prefix = prefixOf(i->ifa_netmask);
    tNetworks.push_back(n);
  }
  freeifaddrs(list);
}

}  // namespace

void setLocalNetworks(const std::vector<std::pair<Address, int>>& networks) {
  tNetworks.clear();
  for (const auto& [address, prefix] : networks) tNetworks.push_back({address, prefix});
  // An empty list removes the pin and resets the timestamp, so the next lookup rereads the
  // interfaces.
  tNetworksSet = !networks.empty();
  tNetworksRead = 0;
}

bool onLocalNetwork(const Address& a) {
  readNetworks();
  for (const LocalNetwork& n : tNetworks) {
    // Entries without a prefix are skipped, so they never match every address. The families must
    // match, so an IPv4-mapped IPv6 address never falls in an IPv4 network.
    if (n.address.family() != a.family() || n.prefix <= 0) continue;
    if (samePrefix(n.address.ipBytes(), a.ipBytes(), n.prefix)) return true;
  }
  return false;
}

bool isOwnAddress(const Address& a) {
  // Only the IP is compared, never the port.
  if (a.ipLength() == 0) return false;
  readNetworks();
  for (const LocalNetwork& n : tNetworks) {
    if (n.address.family() == a.family() &&
        std::memcmp(n.address.ipBytes(), a.ipBytes(), a.ipLength()) == 0)
      return true;
  }
  return false;
}

bool peerAddressRefused(const Address& a, bool nodeOnLoopback, std::string* why) {
  if (!a.valid()) {
    if (why) *why = "no usable address";
    return true;
  }
  // The setting is checked after validity, so it opens every range but still refuses an address
  // that valid() rejects.
  if (configOr<unsigned int>("fs/allow_private_xhost", 0) == 1) return false;
  std::string reason;
  const int kind = a.family() == AF_INET ? classifyIPv4(ntohl(a.in.sin_addr.s_addr), &reason)
                                         : classifyIPv6(a.in6.sin6_addr, &reason);
  bool refused = true;
  // Code 0 is let through, loopback depends on nodeOnLoopback and private on this node's networks;
  // codes 4, 5 and 6 stay refused.
  if (kind == 0) {
    refused = false;
  } else if (kind == 2) {
    refused = !nodeOnLoopback;
  } else if (kind == 3) {
    refused = !onLocalNetwork(a);
    if (refused) reason += " outside this node's networks";
  }
  if (refused && why) *why = reason;
  return refused;
}

}  // namespace p2p::net
