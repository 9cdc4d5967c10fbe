#pragma once

// p2p::rado::delivery::ChunkPicker: the blocks an engine still needs, and
// which partner of the resource's mesh is to deliver which of them.
//
// pickP2P walks the mesh's partners in the mesh's order (which expresses no
// preference) and gives each chunk to the first partner that holds its
// block, skipping a partner that
//   - has no node name (warned),
//   - is busy: fs/peer_requst_limit_size (1) or more requests running to it
//     (read for every partner),
//   - is named in the excluded list, is on the resource's peer block list,
//     or holds no block at all.
// A partner may take several chunks in one call. With fs/chunk_pick_self 1
// the blocks this node holds itself come first, without a node.
//
// The peer network brings each partner's NAT type and speed; until then
// no partner is held back for them (the full-cone and slow-peer reserves
// stay empty), so the pre-play reserve has nothing to keep either.
//
// Chunks leave the table only by being picked; a pick writes the partner's
// pickTime. The resource is set by the creator and not owned. Engine thread
// only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/Object.h"
#include "rado/delivery/Traffic.h"

namespace p2p::rado::cache {
class Resource;
}
namespace p2p::rado::kad {
class Node;
}

namespace p2p::rado::delivery {

class ChunkPicker : public Object {
 public:
  // One pick: the chunk and the node of the partner that is to deliver it;
  // no node for a block this node holds (self pick) or for the CDN.
  struct PickBlockResult {
    Traffic::Chunk chunk;
    kad::Node* node = nullptr;
  };

  static ChunkPicker* create();

  // 0 inserted, 1 when the id is there already (nothing changes).
  int add(const Traffic::Chunk& chunk);
  bool has(uint16_t blkid) const { return chunks.count(blkid) != 0; }
  size_t size() const { return chunks.size(); }
  bool empty() const { return chunks.empty(); }

  // Takes min(n, size) chunks in ascending id order (all of them for 0).
  std::vector<PickBlockResult> pickCDN(size_t n);
  // Up to n picks (n 0 is warned and then never ends the pick early);
  // chunks that no suitable partner holds stay in the table.
  std::vector<PickBlockResult> pickP2P(size_t n, const std::vector<std::string>& excluded);

  std::map<uint16_t, Traffic::Chunk> chunks;
  cache::Resource* resource = nullptr;
};

}  // namespace p2p::rado::delivery
