#pragma once

// p2p::rado::kad::Node: a peer node as the cache store sees it: its name
// (the key of block lists and meshes) and whether it is reached over IPv6.
// The node's own DHT node (kMyself) also carries the 160-bit id that the
// maker's node-id service assigned and its two peer names. Decoding node
// entries of other peers comes with the peer network.

#include <cstdint>
#include <string>

namespace p2p::rado::kad {

class Node {
 public:
  Node() = default;
  Node(std::string nodeName, bool ipv6) : name(std::move(nodeName)), ipv6_(ipv6) {}

  bool isUseIPv6() const { return ipv6_; }

  // The id as the node-id service gives it: Base64 of the 20 bytes.
  std::string nodeIdText() const;

  std::string name;
  std::string ipv4PeerName;
  std::string ipv6PeerName;
  // 20 bytes once assigned.
  std::string nodeId;
  int sourceType = 0;

 private:
  bool ipv6_ = false;
};

// The node's own DHT node on this engine thread; null until the node id
// arrives.
extern thread_local Node* kMyself;

}  // namespace p2p::rado::kad
