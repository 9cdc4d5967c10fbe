#pragma once

// Peer names whose addresses are of every kind that the peer side's address
// rule tells apart, for the places where a remote hands a peer name over
// (sync requests, table entries, tracker answers). While an OwnNetworks
// lives, the node's own network is 192.168.77.0/24 alone, so that "private
// on the node's network" and "private elsewhere" do not depend on the
// machine.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/Address.h"
#include "net/Peer.h"

namespace meshloadtest {

struct PeerAddressCase {
  const char* what;
  std::string agent;   // the IPv4 name's agent, "ip"
  std::string outer;   // the IPv4 name's outer address, "ip"
  std::string outer6;  // an IPv6 name's outer address, "ip"; "" for none
  bool kept;           // the address rule lets the node send there
};

inline const std::vector<PeerAddressCase>& peerAddressCases() {
  static const std::vector<PeerAddressCase> cases = {
      {"public", "192.0.2.1", "203.0.113.20", "", true},
      {"public, with a public IPv6 name", "192.0.2.1", "203.0.113.21", "2001:db8::21", true},
      {"private on the node's own network", "192.0.2.1", "192.168.77.9", "", true},
      {"loopback", "192.0.2.1", "127.0.0.1", "", false},
      {"a loopback agent", "127.0.0.1", "203.0.113.22", "", false},
      {"private outside the node's networks", "192.0.2.1", "10.9.9.9", "", false},
      {"link-local", "192.0.2.1", "169.254.3.4", "", false},
      {"multicast", "192.0.2.1", "224.0.0.251", "", false},
      {"public, IPv6 name on loopback", "192.0.2.1", "203.0.113.23", "::1", false},
      {"public, IPv6 name link-local", "192.0.2.1", "203.0.113.24", "fe80::1", false},
      {"public, IPv6 name multicast", "192.0.2.1", "203.0.113.25", "ff02::1", false},
  };
  return cases;
}

// A canonical peer name (restricted-cone NAT byte) of the two addresses.
inline std::string peerNameOf(int family, const std::string& agent, const std::string& outer,
                              uint16_t port) {
  p2p::net::Peer p(family);
  p.info.agent = p2p::net::Address::fromText(agent, 3478);
  p.info.outer = p2p::net::Address::fromText(outer, port);
  p.info.netType = 0x04;
  return p.name();
}

// The peer names of a case; n makes the port, so that every case is a peer
// of its own.
inline std::string v4NameOf(const PeerAddressCase& c, int n) {
  return peerNameOf(AF_INET, c.agent, c.outer, static_cast<uint16_t>(40000 + n));
}
inline std::string v6NameOf(const PeerAddressCase& c, int n) {
  if (c.outer6.empty()) return std::string();
  return peerNameOf(AF_INET6, "2001:db8::1", c.outer6, static_cast<uint16_t>(40000 + n));
}
// "<id>-<IPv4 name>[-<IPv6 name>]" for a node id text.
inline std::string nodeNameOf(const std::string& id, const PeerAddressCase& c, int n) {
  const std::string v6 = v6NameOf(c, n);
  return id + "-" + v4NameOf(c, n) + (v6.empty() ? std::string() : "-" + v6);
}

struct OwnNetworks {
  OwnNetworks() {
    p2p::net::setLocalNetworks({{p2p::net::Address::fromText("192.168.77.1", 0), 24}});
  }
  ~OwnNetworks() { p2p::net::setLocalNetworks({}); }
  OwnNetworks(const OwnNetworks&) = delete;
  OwnNetworks& operator=(const OwnNetworks&) = delete;
};

}  // namespace meshloadtest
