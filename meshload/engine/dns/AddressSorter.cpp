/*
 * Orders the addresses a lookup returned so the most usable come first. Each destination is turned
 * into a SortItem holding its scope, precedence and label, read from the two policy tables. It
 * also holds the source address the system would use toward it, found through one cached UDP
 * socket. Insertion sort then applies `before` pairwise, and the destinations come back in the new
 * order. The socket is kept in fd_/family_ between calls and is closed by `close` or the
 * destructor.
 */
#include "dns/AddressSorter.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace p2p::dns {

namespace {

// Prefix bytes of the policy table.
#define P16(...) \
  { __VA_ARGS__ }
// Compared whole against IPv6 addresses in getScope; that match counts as link-local.
constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The 16 address bytes, IPv4 as ::ffff:a.b.c.d.
void bytesOf(const net::Address& addr, uint8_t out[16]) {
  // Zeroing first leaves all 16 bytes zero for a family that is neither IPv4 nor IPv6, so only the
  // ::/0 rows can match it.
  std::memset(out, 0, 16);
  if (addr.family() == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &addr.in.sin_addr, 4);
  } else if (addr.family() == AF_INET6) {
    std::memcpy(out, &addr.in6.sin6_addr, 16);
  }
}

// Compares the first prefixLen bits: whole bytes with memcmp, then the leftover bits under a mask.
// For fc00::/7, whole is 0, rest is 7 and the mask is 0xfe, so a first byte of 0xfd also matches;
// a prefixLen of 0 matches every address.
bool matches(const PolicyEntry& e, const uint8_t bytes[16]) {
  const uint32_t whole = e.prefixLen / 8;
  if (std::memcmp(e.prefix, bytes, whole) != 0) return false;
  const uint32_t rest = e.prefixLen % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (e.prefix[whole] & mask) == (bytes[whole] & mask);
}

}  // namespace

//                                  prefix                                   bits  value
const PolicyEntry kPrecedenceTable[9] = {
    {P16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1), 128, 50},       // ::1/128
    {P16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0), 96, 35},  // ::ffff:0:0/96
    {P16(0x20, 0x02), 16, 30},                                            // 2002::/16
    {P16(0x20, 0x01, 0, 0), 32, 5},                                       // 2001::/32
    {P16(0xfc), 7, 3},                                                    // fc00::/7
    {P16(0), 96, 1},                                                      // ::/96
    {P16(0xfe, 0xc0), 10, 1},                                             // fec0::/10
    {P16(0x3f, 0xfe), 16, 1},                                             // 3ffe::/16
    {P16(0), 0, 40},                                                      // ::/0
};

const PolicyEntry kLabelTable[9] = {
    {P16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1), 128, 0},
    {P16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0), 96, 4},
    {P16(0x20, 0x02), 16, 2},
    {P16(0x20, 0x01, 0, 0), 32, 5},
    {P16(0xfc), 7, 13},
    {P16(0), 96, 3},
    {P16(0xfe, 0xc0), 10, 11},
    {P16(0x3f, 0xfe), 16, 12},
    {P16(0), 0, 1},
};
#undef P16

// The tables are scanned in order and the first matching row wins, so row order decides between
// overlapping prefixes; 0 is returned only when no row matches.
uint32_t getPolicyValue(std::span<const PolicyEntry> table, const net::Address& addr) {
  uint8_t bytes[16];
  bytesOf(addr, bytes);
  for (const PolicyEntry& e : table)
    if (matches(e, bytes)) return e.value;
  return 0;
}

// IPv6 multicast takes its scope from the low four bits of the second byte, so ff02:: gives 2,
// link-local; fe80::/10 is link-local and fec0::/10 site-local. For IPv4, 127/8 and 169.254/16
// count as link-local and everything else as global.
int getScope(const net::Address& addr) {
  if (addr.family() == AF_INET) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr.in.sin_addr);
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) return kScopeLinkLocal;
    return kScopeGlobal;
  }
  const uint8_t* b = addr.in6.sin6_addr.s6_addr;
  if (b[0] == 0xff) return b[1] & 0x0f;
  if (std::memcmp(b, kLoopback, 16) == 0) return kScopeLinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return kScopeLinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return kScopeSiteLocal;
  return kScopeGlobal;
}

unsigned commonPrefixLength(const net::Address& a, const net::Address& b) {
  if (a.family() != b.family()) return 0;
  const uint8_t *x, *y;
  size_t n;
  if (a.family() == AF_INET) {
    x = reinterpret_cast<const uint8_t*>(&a.in.sin_addr);
    y = reinterpret_cast<const uint8_t*>(&b.in.sin_addr);
    n = 4;
  } else if (a.family() == AF_INET6) {
    x = a.in6.sin6_addr.s6_addr;
    y = b.in6.sin6_addr.s6_addr;
    n = 16;
  } else {
    return 0;
  }
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t d = x[i] ^ y[i];
    if (d == 0) {
      bits += 8;
      continue;
    }
    // Counts zero bits from the top until the first differing bit, then stops comparing.
    for (uint8_t m = 0x80; m && !(d & m); m >>= 1) ++bits;
    break;
  }
  return bits;
}

AddressSorter::~AddressSorter() {
  close();
}

void AddressSorter::close() {
  // Resetting family_ to 0 makes the next findSource open a fresh socket.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  family_ = 0;
}

bool AddressSorter::findSource(const net::Address& dst, net::Address& src) {
  // A socket of another family cannot connect to this destination, so it is replaced rather than
  // reused.
  if (fd_ >= 0 && family_ != dst.family()) close();
  if (fd_ < 0) {
    fd_ = socket(dst.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) return false;
    family_ = dst.family();
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // Connecting a datagram socket picks the route and the source address
  // without sending anything.
  if (::connect(fd_, &dst.sa, dst.length()) != 0) return false;
  // sockaddr_in6 is large enough to hold either an IPv4 or an IPv6 local address.
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  src = net::Address(reinterpret_cast<sockaddr*>(&local), len);
  // A source of another family counts as no source.
  return src.family() == dst.family();
}

// A strict "goes first" test; false both ways means the two stay in input order. Example: with
// both reachable and scope and label matching their sources, a global IPv6 (::/0, precedence 40)
// goes before an IPv4 (::ffff:0:0/96, 35).
bool AddressSorter::before(const SortItem& a, const SortItem& b) {
  // Rule 1: avoid unusable destinations.
  if (a.hasSource != b.hasSource) return a.hasSource;
  // Scope and label comparisons need a source, so they apply only when both sides have one.
  if (a.hasSource && b.hasSource) {
    // Rule 2: prefer matching scope.
    const bool sa = a.scope == a.srcScope, sb = b.scope == b.srcScope;
    if (sa != sb) return sa;
    // Rule 5: prefer matching label.
    const bool la = a.label == a.srcLabel, lb = b.label == b.srcLabel;
    if (la != lb) return la;
  }
  // Rule 6: prefer higher precedence.
  if (a.precedence != b.precedence) return a.precedence > b.precedence;
  // Rule 8: prefer smaller scope.
  if (a.scope != b.scope) return a.scope < b.scope;
  // Rule 9: use longest matching prefix.
  if (a.hasSource && b.hasSource && a.destination.family() == b.destination.family())
    return a.prefixLength > b.prefixLength;
  // No rule separates the two, so neither goes before the other.
  return false;
}

std::vector<net::Address> AddressSorter::sort(const std::vector<net::Address>& destinations) {
  std::vector<SortItem> items;
  items.reserve(destinations.size());
  for (const net::Address& d : destinations) {
    SortItem it;
    it.destination = d;
    it.scope = getScope(d);
    it.precedence = getPolicyValue(kPrecedenceTable, d);
    it.label = getPolicyValue(kLabelTable, d);
    // Only IPv4 and IPv6 destinations are probed; any other keeps hasSource false and sorts after
    // every reachable one.
    if (d.family() == AF_INET || d.family() == AF_INET6) it.hasSource = findSource(d, it.source);
    if (it.hasSource) {
      it.srcScope = getScope(it.source);
      it.srcPrecedence = getPolicyValue(kPrecedenceTable, it.source);
      it.srcLabel = getPolicyValue(kLabelTable, it.source);
      it.prefixLength = commonPrefixLength(d, it.source);
    }
    items.push_back(it);
  }
  // Insertion sort: stable, and sound for an order that rule 9 (same family
  // only) keeps from being a strict weak ordering. Answers are short.
  for (size_t i = 1; i < items.size(); ++i) {
    SortItem cur = items[i];
    size_t j = i;
    // The strict test stops at an equal element, so equal items never pass each other.
    while (j > 0 && before(cur, items[j - 1])) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = cur;
  }
  std::vector<net::Address> out;
  out.reserve(items.size());
  for (const SortItem& it : items) out.push_back(it.destination);
  return out;
}

}  // namespace p2p::dns
