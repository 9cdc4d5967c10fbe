// Destination address selection: the policy table, scopes and common
// prefixes, the order rules over a table of destinations with given
// sources, and the real probe on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dns/AddressSorter.h"

namespace p2p::dns {
namespace {

// Parses the text with port 80; a family of 0 means the text did not parse, which fails the test
// naming the text, though the address is still returned.
net::Address addr(const std::string& ip) {
  net::Address a = net::Address::fromText(ip, 80);
  EXPECT_NE(a.family(), 0) << ip;
  return a;
}

// Turns addresses into their IP text, so whole orders compare with EXPECT_EQ and print readably on
// failure.
std::vector<std::string> texts(const std::vector<net::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ipText());
  return out;
}

// A sorter whose source addresses come from a table instead of the system's
// routes; a destination missing from the table is unreachable.
class TableSorter : public AddressSorter {
 public:
  // The map is keyed by destination IP text and gives the source IP text that the sorter should
  // use for that destination.
  explicit TableSorter(std::map<std::string, std::string> s) : sources(std::move(s)) {}
  std::map<std::string, std::string> sources;

 protected:
  // Replaces the route probe with a map lookup. Returning false marks the destination unreachable,
  // which rule 1 puts last. The source gets port 0 because the rules read only its address.
  bool findSource(const net::Address& dst, net::Address& src) override {
    auto it = sources.find(dst.ipText());
    if (it == sources.end()) return false;
    src = net::Address::fromText(it->second, 0);
    return true;
  }
};

// Each row gives the precedence, label and scope the default policy assigns to one address.
// 2001:db8::1 and fe00::1 fall outside 2001::/32 and fc00::/7, so they take the ::/0 row (40, 1).
// Loopback in both families counts as link-local scope.
TEST(AddressPolicy, PrecedenceLabelAndScopeOfTheDefaultTable) {
  struct {
    const char* ip;
    uint32_t precedence, label;
    int scope;
  } cases[] = {
      {"::1", 50, 0, kScopeLinkLocal},
      {"127.0.0.1", 35, 4, kScopeLinkLocal},
      {"169.254.10.1", 35, 4, kScopeLinkLocal},
      {"203.0.113.5", 35, 4, kScopeGlobal},
      {"::ffff:203.0.113.5", 35, 4, kScopeGlobal},
      {"2002:c000:204::1", 30, 2, kScopeGlobal},    // 6to4
      {"2001:0:4136:e378::1", 5, 5, kScopeGlobal},  // Teredo
      {"2001:db8::1", 40, 1, kScopeGlobal},         // 2001::/32 is only 2001:0000
      {"2400:cb00::1", 40, 1, kScopeGlobal},
      {"fc00::1", 3, 13, kScopeGlobal},
      {"fd12:3456::1", 3, 13, kScopeGlobal},
      {"fe00::1", 40, 1, kScopeGlobal},       // outside fc00::/7
      {"::203.0.113.5", 1, 3, kScopeGlobal},  // IPv4-compatible
      {"fec0::1", 1, 11, kScopeSiteLocal},
      {"feff::1", 1, 11, kScopeSiteLocal},
      {"3ffe::1", 1, 12, kScopeGlobal},  // 6bone
      {"fe80::1", 40, 1, kScopeLinkLocal},
      {"febf::1", 40, 1, kScopeLinkLocal},
      {"ff02::1", 40, 1, 2},  // multicast: the scope field
      {"ff05::2", 40, 1, 5},
      {"ff0e::3", 40, 1, 14},
  };
  // Every expectation streams the IP, so a failing row names its address.
  for (const auto& c : cases) {
    const net::Address a = addr(c.ip);
    EXPECT_EQ(getPolicyValue(kPrecedenceTable, a), c.precedence) << c.ip;
    EXPECT_EQ(getPolicyValue(kLabelTable, a), c.label) << c.ip;
    EXPECT_EQ(getScope(a), c.scope) << c.ip;
  }
}

TEST(AddressPolicy, CommonPrefixLength) {
  EXPECT_EQ(commonPrefixLength(addr("192.0.2.2"), addr("192.0.2.2")), 32u);
  // 2 is 00000010 and 77 is 01001101. They share the first bit of the last byte, so the common
  // prefix is 24 + 1 = 25. Likewise, cb00 and cb01 differ only in their last bit, which gives 16 +
  // 15 = 31 below.
  EXPECT_EQ(commonPrefixLength(addr("192.0.2.2"), addr("192.0.2.77")), 25u);
  EXPECT_EQ(commonPrefixLength(addr("192.0.2.2"), addr("64.0.2.2")), 0u);
  EXPECT_EQ(commonPrefixLength(addr("2400:cb00::1"), addr("2400:cb00::1")), 128u);
  EXPECT_EQ(commonPrefixLength(addr("2400:cb00::1"), addr("2400:cb01::1")), 31u);
  EXPECT_EQ(commonPrefixLength(addr("::ffff:192.0.2.2"), addr("192.0.2.2")), 0u)
      << "families differ";
}

// Each case runs a table-backed sorter over the input and expects the exact order. A destination
// left out of the sources map is unreachable.
TEST(AddressSorting, RulesOverATableOfDestinations) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::map<std::string, std::string> sources;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty list", {}, {}, {}},
      {"rule 6: global IPv6 (40) before global IPv4 (35)",
       {"203.0.113.5", "2400:cb00::1"},
       {{"203.0.113.5", "192.0.2.2"}, {"2400:cb00::1", "2400:cb00::99"}},
       {"2400:cb00::1", "203.0.113.5"}},
      {"rule 6: ::1 (50) before global IPv6",
       {"2400:cb00::1", "::1"},
       {{"2400:cb00::1", "2400:cb00::99"}, {"::1", "::1"}},
       {"::1", "2400:cb00::1"}},
      {"rule 1: unreachable last, whatever its precedence",
       {"::1", "2400:cb00::1", "203.0.113.5"},
       {{"203.0.113.5", "192.0.2.2"}},
       {"203.0.113.5", "::1", "2400:cb00::1"}},
      {"rule 2: matching scope before smaller scope",
       {"169.254.1.1", "203.0.113.5"},
       {{"169.254.1.1", "192.0.2.2"}, {"203.0.113.5", "192.0.2.2"}},
       {"203.0.113.5", "169.254.1.1"}},
      {"rule 2: link-local IPv6 from a link-local source first",
       {"2400:cb00::1", "fe80::1"},
       {{"2400:cb00::1", "fe80::2"}, {"fe80::1", "fe80::2"}},
       {"fe80::1", "2400:cb00::1"}},
      {"rule 5: native IPv4 before IPv6 from a 6to4 source",
       {"2400:cb00::1", "203.0.113.5"},
       {{"2400:cb00::1", "2002:c000:204::1"}, {"203.0.113.5", "192.0.2.2"}},
       {"203.0.113.5", "2400:cb00::1"}},
      {"rule 6: unique-local IPv6 (3) after IPv4",
       {"fd12:3456::1", "203.0.113.5"},
       {{"fd12:3456::1", "fd12:3456::2"}, {"203.0.113.5", "192.0.2.2"}},
       {"203.0.113.5", "fd12:3456::1"}},
      {"rule 6: site-local (1) after global",
       {"fec0::1", "2400:cb00::1"},
       {{"fec0::1", "fec0::2"}, {"2400:cb00::1", "2400:cb00::99"}},
       {"2400:cb00::1", "fec0::1"}},
      {"rule 8: smaller scope at equal precedence",
       {"2400:cb00::1", "fe80::1"},
       {{"2400:cb00::1", "2400:cb00::99"}, {"fe80::1", "fe80::2"}},
       {"fe80::1", "2400:cb00::1"}},
      {"rule 9: longer common prefix with the source",
       {"198.51.100.7", "192.0.2.77"},
       {{"198.51.100.7", "192.0.2.2"}, {"192.0.2.77", "192.0.2.2"}},
       {"192.0.2.77", "198.51.100.7"}},
      {"rule 9 needs both sources",
       {"198.51.100.7", "192.0.2.77"},
       {{"198.51.100.7", "192.0.2.2"}},
       {"198.51.100.7", "192.0.2.77"}},
      {"rule 10: input order among equals",
       {"203.0.113.6", "203.0.113.5", "203.0.113.7"},
       {{"203.0.113.5", "10.0.0.1"}, {"203.0.113.6", "10.0.0.1"}, {"203.0.113.7", "10.0.0.1"}},
       {"203.0.113.6", "203.0.113.5", "203.0.113.7"}},
      {"rule 10: unreachable ones keep their order",
       {"203.0.113.9", "2400:cb00::1", "203.0.113.8"},
       {},
       {"2400:cb00::1", "203.0.113.9", "203.0.113.8"}},
  };
  // Each case gets a fresh sorter, so no source table carries over between cases.
  for (const Case& c : cases) {
    TableSorter sorter(c.sources);
    std::vector<net::Address> in;
    for (const auto& t : c.input) in.push_back(addr(t));
    // The copy is taken before sorting, so the check below can prove sort returns a new order and
    // leaves its argument as it was.
    const std::vector<net::Address> copy = in;
    EXPECT_EQ(texts(sorter.sort(in)), c.expected) << c.name;
    EXPECT_EQ(texts(in), texts(copy)) << c.name << ": the input is not changed";
  }
}

// Connecting a UDP socket sends no packet but needs a route to ::1. It fails where IPv6 is off,
// and the test then leaves ::1 out of its input.
bool ipv6LoopbackUsable() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  net::Address a = net::Address::fromText("::1", 80);
  const bool ok = connect(fd, &a.sa, a.length()) == 0;
  close(fd);
  return ok;
}

// The real probe: loopback destinations have a source, a link-local IPv6
// destination without a zone cannot be connected and sorts last. The probe
// socket is replaced when the family changes.
TEST(AddressSorting, RealProbeOnLoopback) {
  // With no override, the sorter finds sources through the system's routes.
  AddressSorter sorter;
  // fe80::1 has no zone, so it gets no source and rule 1 sorts it after 127.0.0.1.
  std::vector<net::Address> in{addr("fe80::1"), addr("127.0.0.1")};
  std::vector<std::string> expected{"127.0.0.1", "fe80::1"};
  if (ipv6LoopbackUsable()) {
    in.push_back(addr("::1"));
    expected = {"::1", "127.0.0.1", "fe80::1"};
  }
  EXPECT_EQ(texts(sorter.sort(in)), expected);
  // Again with the socket of the last family still open.
  EXPECT_EQ(texts(sorter.sort(in)), expected);
  // Releases the probe socket that the sorter keeps open between calls to sort.
  sorter.close();
}

}  // namespace
}  // namespace p2p::dns
