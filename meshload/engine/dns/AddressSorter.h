// Destination address selection (RFC 6724, section 6) for the addresses a
// name lookup returns, best first.
//
// The source address the system would use toward each destination is found
// by connecting a UDP probe socket to it, which sends nothing. Rules 1
// (reachable first), 2 (matching scope), 5 (matching label), 6 (higher
// precedence), 8 (smaller scope) and 9 (longest common prefix with the
// source) are applied; destinations no rule tells apart keep their input
// order (rule 10). Rules 3, 4 and 7 are not.
//
// One probe socket at a time: reused while the destinations have its
// family, replaced when the family changes. The caller closes it when done
// (`close`, or the destructor).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/Address.h"

namespace p2p::dns {

// Scopes, as RFC 6724 numbers them (the IPv6 multicast scope values).
enum Scope : int {
  kScopeLinkLocal = 2,
  kScopeSiteLocal = 5,
  kScopeGlobal = 14,
};

struct PolicyEntry {
  uint8_t prefix[16];
  uint32_t prefixLen;  // bits
  uint32_t value;
};

// The default policy table of RFC 6724, section 2.1, most specific first,
// so that the first matching entry is the longest match; the last entry
// (::/0) matches every address.
extern const PolicyEntry kPrecedenceTable[9];
extern const PolicyEntry kLabelTable[9];

// The value of the first entry whose prefix matches the address; IPv4
// addresses are matched as their IPv4-mapped form (::ffff:a.b.c.d).
uint32_t getPolicyValue(std::span<const PolicyEntry> table, const net::Address& addr);
int getScope(const net::Address& addr);
// Leading bits two addresses of one family share (at most 32 or 128); 0
// when the families differ.
unsigned commonPrefixLength(const net::Address& a, const net::Address& b);

struct SortItem {
  net::Address destination;
  int scope = 0;
  uint32_t precedence = 0;
  uint32_t label = 0;
  bool hasSource = false;
  net::Address source;
  int srcScope = 0;
  uint32_t srcPrecedence = 0;
  uint32_t srcLabel = 0;
  unsigned prefixLength = 0;
};

class AddressSorter {
 public:
  AddressSorter() = default;
  virtual ~AddressSorter();
  AddressSorter(const AddressSorter&) = delete;
  AddressSorter& operator=(const AddressSorter&) = delete;

  // The same addresses in the selected order; the input is not changed.
  std::vector<net::Address> sort(const std::vector<net::Address>& destinations);
  // Closes the probe socket.
  void close();

  // Whether A goes before B under the rules above.
  static bool before(const SortItem& a, const SortItem& b);

 protected:
  // The source address toward a destination; false when it has none (no
  // socket, no route, a port the system refuses). Tests replace it.
  virtual bool findSource(const net::Address& destination, net::Address& source);

 private:
  int fd_ = -1;
  int family_ = 0;
};

}  // namespace p2p::dns
