#pragma once

// p2p::rado::nan::Master: this node's mesh for one cached resource. The
// mesh keeps a few partners (neighbour nodes), each with one long-lived sync
// stream (Sync.cpp) over which both sides announce their role, their
// neighbour count and the block ids they hold; so every node knows which
// neighbour holds which block. Candidates come from the resource's routing
// table (kad::Table), which the tracker client (Polyfill) fills; the
// periodic selection (Evolve.cpp) trims and supplies partners.
//
// The Master is the node's own entry in its mesh: its `role` is the node's
// role for the resource, its `blkids` the blocks this node holds, and
// `holders` counts for every block id how many members (this node and its
// partners) hold it.
//
// Ownership: the cache store creates the Master with its resource, prepares
// it, enters its roles, replaces it when the node's outer address changes
// and deletes it with the resource. The Master owns its partners, table,
// tracker client, block list and speed meters. Everything runs on the
// engine thread of the resource; nothing is locked. Sending tasks go
// through `runTask`, so that a broadcast started while another one writes
// runs after it, never nested.

#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/function.h"
#include "rado/nan/Partner.h"

namespace p2p::rado::cache {
class Resource;
}
namespace p2p::rado::kad {
class Blocklist;
class Table;
}  // namespace p2p::rado::kad

namespace p2p::rado::nan {

class Polyfill;
class SpeedRecoder;

// The NAT type of a node's IPv4 peer name; 0 (Unknown) when it does not
// parse.
uint8_t natTypeOfNode(const kad::Node& node);

class Master : public Partner {
 public:
  // Seconds since the epoch; tests give their own.
  using Clock = p2p::function<double()>;

  Master();
  explicit Master(cache::Resource* res);
  ~Master() override;

  // Creates the table, the tracker client, the block list and the CDN and
  // peer-CDN speed meters. 0.
  int init() override;
  // Binds the mesh to its resource (loop, id, statistics). 0; without a
  // resource it warns "null resource pointer" and does nothing else.
  int prepare();
  // Depositor or Visitor when the resource starts to be used (the first
  // boots the mesh: evolve timer, table "ready", tracker client), Idle when
  // it leaves (partners dropped, timer and tracker client stopped). 0, or 1
  // for a value outside the three roles (refused, logged).
  int enterRole(int newRole);
  int destroy() override;

  // This node or a partner holds the block.
  bool has(uint16_t blkid) const override;
  // The own block set: 0 added (announced "BA" to the partners of a
  // Depositor), 1 already held.
  int add(uint16_t blkid) override;
  // 0 removed (announced "BD"), 1 not held.
  int del(uint16_t blkid) override;
  // Removes the held ids of the set and announces them in one "BD".
  void del(std::set<uint16_t> ids) override;
  // Integer literals name block ids (0 would be ambiguous with a partner).
  int add(int blkid) { return add(static_cast<uint16_t>(blkid)); }
  int del(int blkid) { return del(static_cast<uint16_t>(blkid)); }
  // Whether this node itself holds the block.
  bool holds(uint16_t blkid) const { return blkids.count(blkid) != 0; }
  size_t ownCount() const { return blkids.size(); }
  const std::set<uint16_t>& own() const { return blkids; }

  // The own block to give up first, or -1: among the own blocks announced
  // more than "fs/block_keep_time" (20) seconds ago and held by another
  // member too, the one with the most holders (ties: the lowest id); -1
  // while fewer blocks than the resource's own-block limit are held.
  int worst() const;

  // The neighbour selection (Evolve.cpp).
  void evolve();

  // The Master itself for the own node's name, else the partner of that
  // name, else null.
  Partner* neighborOf(const std::string& name);
  // A partner other than the node of that name on the same peer (either
  // of its peer names), else null: a peer is one partner, whatever node
  // names it gives.
  Partner* partnerOnPeerOf(const kad::Node& n);
  // neighborOf, or a new partner (not a member yet) for the name.
  Partner* partnerWith(const std::string& name, int sourceType, bool ipv6);
  // 0 added (its stream is opened), 1 refused (the Master, a member, or
  // a stream that failed at once).
  int add(Partner* p);
  // 0 removed and deleted, 1 refused (the Master) or not a member (then
  // only disconnected).
  int del(Partner* p);

  // The state message: "I=R D;E 3;BA 0,1,7" (Sync.cpp frames it).
  std::string hologram() const;
  // Sends "M=" + message to every partner; a Visitor or idle mesh sends
  // only role messages ("R ...").
  void broadcast(const std::string& message);
  void runTask(p2p::function<void()> task);

  double nowSeconds() const;
  // The partners whose role is not Idle, into the statistics.
  void countNeighbors();
  size_t depositors() const;

  event_base* base = nullptr;
  cache::Resource* resource = nullptr;
  Polyfill* polyfill = nullptr;
  kad::Table* table = nullptr;
  std::string resid;
  event* evolveTimer = nullptr;
  std::map<uint16_t, int> holders;
  uint8_t maxDistance = 4;
  uint8_t neighborQuota = 5;
  std::deque<p2p::function<void()>> tasks;
  kad::Blocklist* blocklist = nullptr;
  // The meters of the resource's bytes: from the CDN, from the peer CDN,
  // and (the mesh's own `downSpeed`) of the whole resource, every source
  // together. The whole resource's history is cleared when the resource's
  // last user ends.
  SpeedRecoder* cdnSpeed = nullptr;
  SpeedRecoder* pcdnSpeed = nullptr;
  // The resource's download bandwidth (bytes per second): the CDN, peer-CDN
  // and partner meters summed when a multipart CDN block completes.
  uint64_t downloadBandwidth = 0;
  // The current neighbours, in the order they joined.
  std::vector<Partner*> partners;
  // Partners added so far (the cache store's peer-need test).
  uint32_t triedPeers = 0;
  // 3 once metadata was applied or skipped.
  uint8_t mode = 0;
  uint8_t headCount = 0;
  Clock now;

 private:
  void boot();
  void exitMesh();
  void onTableReady();
  static void onEvolveTimer(evutil_socket_t, short, void* arg);
  bool isMember(const Partner* p) const;
};

}  // namespace p2p::rado::nan
