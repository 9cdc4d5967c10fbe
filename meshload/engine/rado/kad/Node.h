#pragma once

// p2p::rado::kad::Node: a peer node as the cache store and the routing
// table see it. Its name is "<node id>-<IPv4 peer name>[-<IPv6 peer name>]",
// the node id being the base 62 text of a 160-bit number; the name is the
// key of block lists, meshes and table buckets. The node's own DHT node
// (kMyself) is built from the id that the maker's node-id service assigned.

#include <array>
#include <cstdint>
#include <string>

namespace p2p::rado::kad {

// Where a node was learned.
enum NodeSourceType_ : int32_t {
  kSourceTracker = 2,  // the tracker's locate answer, the service's peer lists
  kSourceInbound = 3,  // nodes that contacted this node
};

class Node {
 public:
  using Id = std::array<uint8_t, 20>;

  Node() = default;
  Node(std::string nodeName, bool ipv6) : name(std::move(nodeName)), ipv6_(ipv6) {}
  virtual ~Node() = default;
  Node(const Node&) = default;
  Node& operator=(const Node&) = default;

  // Decodes a node name as a peer or the tracker sends it. A bad name (not
  // two or three parts, an id outside the alphabet or wider than 160 bits)
  // is logged and gives a node with an empty name: no node.
  static Node parse(const std::string& nodeName, int32_t sourceType);

  // Either the flag given at construction, or for a parsed node: it has an
  // IPv6 peer name, this thread has an IPv6 identity and "fs/useIPv6" is on.
  bool isUseIPv6() const;

  // The id as the node-id service gives it: Base64 of the 20 bytes.
  std::string nodeIdText() const;
  // The text before the first "-" of a name of two or three parts, else "".
  std::string nodeIdPart() const;

  // Equal leading bits of the two ids, 0..160 (160 when equal).
  int similarity(const Node& other) const;

  std::string name;
  std::string ipv4PeerName;  // second part of the name
  std::string ipv6PeerName;  // third part, or ""
  // 20 bytes once assigned (kMyself only).
  std::string nodeId;
  // The decoded id of a parsed node (big-endian); kMyself sets it too.
  Id id{};
  // Seconds since the epoch when last stored as reachable; 0 before.
  double lastSeen = 0;
  int sourceType = 0;

 private:
  bool ipv6_ = false;
  bool parsed_ = false;
};

// Decodes the first part of a node name into id: false for a character
// outside the base 62 alphabet or a value that does not fit 160 bits.
bool decodeNodeId(const std::string& text, Node::Id& id);

// The node's own DHT node on this engine thread; null until the node id
// arrives.
extern thread_local Node* kMyself;

}  // namespace p2p::rado::kad
