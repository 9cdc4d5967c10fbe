// p2p::net::Address: one socket address, large enough for IPv6 (28 bytes):
// an IPv4 socket address (AF_INET) or an IPv6 one (AF_INET6, with flow
// information and scope identifier). The family is the platform's; nothing
// on the wire depends on it.
//
// A usable ("valid") address has a family, a port other than 0 and an IP
// other than all zero. Equality compares family, port and IP (flow and scope
// take no part). The order, which both ends of a punch rely on to agree,
// is: family number; then the port read as a 16-bit number whose high byte
// is the port's low-order byte; then, for IPv4, the address read as a 32-bit
// number whose high byte is the address's last byte; for IPv6 the 16 bytes
// from the first, unsigned.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace p2p::net {

// The TTL and unicast hop limit every UDP socket gets at creation.
constexpr unsigned kDefaultTTL = 64;

struct Address {
  union {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  };

  Address();
  // Copies at most 28 bytes of a socket address; other families stay empty.
  Address(const sockaddr* addr, socklen_t len);
  // A numeric IPv4 or IPv6 address and a port; empty (family 0) when the
  // text is no address.
  static Address fromText(const std::string& ip, uint16_t port);

  int family() const { return sa.sa_family; }
  // The length to hand to connect/bind: 16 for IPv4, 28 for IPv6, else 0.
  socklen_t length() const;
  uint16_t port() const;
  void setPort(uint16_t port);
  // "a.b.c.d:port" or "[v6]:port"; "" for other families.
  std::string toString() const;
  // The address alone, without port or brackets; "" for other families.
  std::string ipText() const;
  std::string toIPString() const { return ipText(); }
  // "a.b.c.d:port" (at most 15 characters of digits and dots before the
  // colon, nothing after the port) or "[v6]:port". 0 on success, 1 on
  // failure; the address is cleared first (a failed IPv4 text leaves only
  // the IPv4 family behind, which is never a valid address).
  int parseFrom(const std::string& text);

  // Family, non-zero port and non-zero IP.
  bool valid() const;
  // IPv4-mapped IPv6 (::ffff:a.b.c.d).
  bool isV4Mapped() const;
  // The 4 or 16 IP bytes; null for other families.
  const unsigned char* ipBytes() const;
  size_t ipLength() const;
  // Appends port (2 bytes, network order) then the 4 or 16 IP bytes, the
  // wire form of an address in headers, features and names; other families
  // append nothing.
  void appendWire(std::string& out) const;
};

bool operator==(const Address& a, const Address& b);
inline bool operator!=(const Address& a, const Address& b) {
  return !(a == b);
}
bool operator<(const Address& a, const Address& b);

// The all-zero address: the wildcard source of the demultiplexer.
extern const Address kEmptyAddr;

// Where an address lies, for the rule on the addresses origins may have:
// 0 a public address; 2 loopback, 3 private (RFC 1918, shared 100.64/10,
// IPv6 unique and site local), 4 link-local, 5 multicast, 6 unspecified
// or reserved, with a reason in *why. IPv4-mapped and -compatible IPv6
// addresses count as their IPv4 address.
int classifyIPv4(uint32_t hostOrder, std::string* why = nullptr);
int classifyIPv6(const in6_addr& a, std::string* why = nullptr);
// The same for a numeric address text ("10.0.0.1", "::1", no brackets);
// 1 for a text that is no address.
int classifyIP(const std::string& ip, std::string* why = nullptr);

// The rule for an address that a remote names (in its identity, a punch
// packet, a tracker's answer) before anything is sent there: a public
// address; a private one only inside a network this node is on; never
// loopback, link-local, multicast, unspecified or reserved. A node that
// itself lives on loopback (`nodeOnLoopback`) speaks to loopback peers,
// and the local setting "fs/allow_private_xhost" 1 (for the fakes and the
// demo) opens every address. True when refused, with a reason in *why.
bool peerAddressRefused(const Address& address, bool nodeOnLoopback, std::string* why = nullptr);
// Whether the address lies in the network (address and prefix) of one of
// this node's interfaces; read from the interfaces at most every 10 s.
bool onLocalNetwork(const Address& address);
// Whether the address's IP is one of this node's own interface addresses
// (the same table).
bool isOwnAddress(const Address& address);
// Replaces the networks read from the interfaces (an empty list gives the
// interfaces back): for tests of the rule above.
void setLocalNetworks(const std::vector<std::pair<Address, int>>& networks);

static_assert(sizeof(Address) == 28, "a socket address large enough for IPv6");

}  // namespace p2p::net
