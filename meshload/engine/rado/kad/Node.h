#pragma once

// p2p::rado::kad::Node: a peer node as the cache store sees it: its name
// (the key of block lists and meshes) and whether it is reached over IPv6.
// Decoding node entries and the 160-bit id come with the peer network.

#include <string>

namespace p2p::rado::kad {

class Node {
 public:
  Node() = default;
  Node(std::string nodeName, bool ipv6) : name(std::move(nodeName)), ipv6_(ipv6) {}

  bool isUseIPv6() const { return ipv6_; }

  std::string name;

 private:
  bool ipv6_ = false;
};

}  // namespace p2p::rado::kad
