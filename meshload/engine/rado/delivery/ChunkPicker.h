#pragma once

// p2p::rado::delivery::ChunkPicker: the blocks an engine still needs, and
// which partner of the resource's mesh is to deliver which of them.
//
// pickP2P walks the mesh's partners in the mesh's order (which expresses no
// preference) and gives each chunk to the first partner that holds its
// block, skipping a partner that
//   - has no node name (warned),
//   - is busy: fs/peer_requst_limit_size (1) or more requests running to it
//     (read for every partner; counted),
//   - is named in the excluded list, is on the resource's peer block list,
//     or holds no block at all.
// Two kinds of partner are held back and served last:
//   - full-cone partners (fs/pick_full_cone_later 1: the NAT byte of the
//     peer name has none of 0x80, 0x40, 0x10, 0x04): they get chunks after
//     the others; while a pre-play is young (more than fs/pick_pre_idle_time
//     ms left and started less than fs/pick_pre_idle_cost ms ago) only when
//     nothing else was picked and no partner was busy;
//   - slow partners (fs/pick_low_speed_later 1: a mean speed above 0 and
//     below fs/low_speed_th_percent % of the resource's fastest
//     neighbour's): only when nothing else was picked and no partner was
//     busy.
// A partner may take several chunks in one call. With fs/chunk_pick_self 1
// the blocks this node holds itself come first, without a node.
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

  // Whether a peer name's NAT byte says full cone (none of the bits of an
  // unknown, blocked, symmetric or address-filtered NAT); false for a name
  // that does not decode.
  static bool isFullCone(const std::string& peerName);

  std::map<uint16_t, Traffic::Chunk> chunks;
  cache::Resource* resource = nullptr;
};

}  // namespace p2p::rado::delivery
