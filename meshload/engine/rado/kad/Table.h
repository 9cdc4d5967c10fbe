#pragma once

// p2p::rado::kad::Table: a resource's Kademlia-style routing table of peer
// nodes: 96 buckets of at most 16 nodes each, chosen by how many leading id
// bits a node shares with this node (kMyself). A full bucket challenges its
// oldest node with a GET /ping over the peer transport before it lets a new
// node in; a node that misbehaved stays out for a while (Blocklist).
// Everything runs on the engine thread that owns the resource.

#include <array>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/Observable.h"
#include "framework/function.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"

namespace p2p::http {
class Request;
}

namespace p2p::rado::kad {

inline constexpr size_t kBucketSize = 16;
inline constexpr size_t kBucketCount = 96;
// Nodes of one peer name the table keeps: a peer is not many places.
inline constexpr size_t kNodesPerPeer = 2;

class Bucket : public Object {
 public:
  // What sends the challenge to the oldest node; null: a GET /ping over
  // the peer transport ("xntp"). It must end with pingDone, once.
  using Pinger = function<void(Bucket*, const Node& challenger, bool connected, const Node& old)>;

  Bucket(Blocklist* blocklist, std::set<std::string>* alive, std::string resid,
         std::string fileMD5);
  ~Bucket() override;
  int destroy() override;

  // 0 stored, 1 refused, 2 already known or a decision pending.
  int insert(const Node& node, bool connected);
  // Stores without checks: a connected node newest with a fresh lastSeen,
  // an unconnected one oldest (the first to be challenged).
  void _insert(const Node& node, bool connected);
  // 0 removed from nodes, 1 absent.
  int remove(const Node& node);
  // Up to m nodes, most similar to target first (ties: the older first).
  std::vector<Node> nearest(size_t m, const Node& target) const;

  void pingTbdNode(const Node& challenger, bool connected, const Node& old);
  // The challenge's outcome: ok keeps the old node, otherwise the old node
  // is blocked for "fs/ping_fail_block_time" seconds and the challenger
  // takes its place.
  void pingDone(const Node& challenger, bool connected, const Node& old, bool ok);

  bool full() const { return nodes.size() + tbd.size() >= kBucketSize; }
  bool holds(const std::string& name) const;
  // The URL of the challenge to old (the peer host, the file service's
  // /ping with this bucket's resource, the own name, ipv and xenc).
  std::string pingUrl(const Node& old) const;

  std::deque<Node> nodes;             // oldest first
  std::deque<Node> tbd;               // pushed out, being pinged
  std::set<std::string> challengers;  // names waiting for a ping's outcome
  std::set<http::Request*> pings;
  Pinger pinger;
  uint64_t pingAttempts = 0;
  uint64_t pingSuccesses = 0;

 private:
  Blocklist* blocklist_;
  std::set<std::string>* alive_;
  std::string resid_;
  std::string fileMD5_;
};

class Table : public Observable {
 public:
  Table();
  ~Table() override;
  int init() override;
  int destroy() override;

  Table* on(const char* name, function<void(Table*)> fn) { return onAs(this, name, std::move(fn)); }

  // 0 handed to its bucket, 1 refused (also a node whose peer names carry
  // addresses that nothing is sent to, and a new node of a peer name that
  // kNodesPerPeer nodes in the table carry already, in either part).
  int insert(const Node& node, bool connected, const std::string& origin);
  // Blocks the name for seconds and takes the node out of its bucket.
  void remove(const Node& node, unsigned seconds);
  // Up to n nodes, best first; none without the own node.
  std::vector<Node> nearest(size_t n, const Node& target) const;

  // Nodes (and nodes being decided, and challengers waiting for their
  // challenge) other than the one named that carry the peer name, as
  // either part of their name.
  size_t nodesOnPeer(const std::string& peerName, const std::string& except) const;
  // Nodes plus nodes being decided, over every bucket.
  size_t size() const;
  Bucket* bucket(size_t index) const { return buckets_[index].get(); }
  static size_t bucketIndexOf(const Node& node);

  Blocklist* blocklist = nullptr;
  std::string resid;
  std::string fileMD5;
  std::set<std::string> alive;
  uint32_t nodeCount = 0;
  // Given to each bucket as it is created (tests).
  Bucket::Pinger pinger;
  // Counted refusals of names whose peer part is not a valid peer name,
  // by source: the tracker's and every other.
  uint64_t invalidTrackerNames = 0;
  uint64_t invalidOtherNames = 0;
  // Refused nodes whose peer names carry addresses that nothing is sent to
  // (nan::checkNodeAddresses).
  uint64_t refusedAddressNames = 0;

 private:
  std::array<std::unique_ptr<Bucket>, kBucketCount> buckets_;
};

}  // namespace p2p::rado::kad
