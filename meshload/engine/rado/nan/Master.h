#pragma once

// p2p::rado::nan::Master: the peer mesh of one cached resource. Its role
// says what the node does with the resource among its peers: 0 Depositor
// (seeds it), 1 Visitor (downloads it), 2 leaving the mesh.
//
// The frame of the mesh: the resource it belongs to, the role it is in, the
// blocks this node holds and the few numbers the cache store sets on it.
// The peer exchange that fills the partners comes with the mesh itself;
// until then a mesh has no partners and announces nothing.

#include <cstddef>
#include <cstdint>
#include <set>

#include <vector>

#include "framework/Object.h"
#include "rado/nan/Partner.h"

namespace p2p::rado::cache {
class Resource;
}

namespace p2p::rado::nan {

enum Role : int { kDepositor = 0, kVisitor = 1, kLeaving = 2 };

class Master : public Object {
 public:
  Master() = default;
  explicit Master(cache::Resource* res) : resource(res) {}
  ~Master() override;

  // Switches to role 0, 1 or 2; 0, or 1 (nothing changed) for another value.
  int enterRole(int role);
  int role() const { return role_; }

  // Binds the mesh to its resource. 0.
  int prepare();
  // Records a block this node holds: 1 when it was held already, else 0.
  int add(uint16_t blkid, bool isVirtual = false);
  void del(uint16_t blkid, bool isVirtual = false);
  // Whether this node holds the block.
  bool holds(uint16_t blkid) const { return own_.count(blkid) != 0; }
  size_t ownCount() const { return own_.size(); }
  const std::set<uint16_t>& own() const { return own_; }
  // The block to give up first, or -1: always -1 while fewer blocks than
  // the resource's mesh block threshold are held, and while no partner
  // tells which block is the most common.
  int worst() const;

  cache::Resource* resource = nullptr;
  // The partners in the mesh's order (owned by the mesh).
  std::vector<Partner*> partners;
  // Peers tried for the resource so far.
  uint32_t triedPeers = 0;
  // 3 once metadata was applied or skipped.
  uint8_t mode = 0;
  uint8_t headCount = 0;

 private:
  // A new mesh visits until the cache boots the resource.
  int role_ = kVisitor;
  std::set<uint16_t> own_;
};

}  // namespace p2p::rado::nan
