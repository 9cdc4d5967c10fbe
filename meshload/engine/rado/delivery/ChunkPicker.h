#pragma once

// p2p::rado::delivery::ChunkPicker: the chunks an engine still has to
// fetch, keyed by block id, and the choice of who delivers which. pickCDN
// hands chunks out in ascending block id for the CDN; pickP2P would choose
// peers among the partners of the resource's mesh. The peer network is not
// part of this build: a mesh has no partners, so pickP2P picks nothing and
// every chunk stays for the CDN.
//
// The multipart engine keeps one picker for its life; the file service
// hands the chunks of a failed multipart traffic to the next one. Chunks
// leave the table only by being picked. Engine thread only.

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

class ChunkPicker : public p2p::Object {
 public:
  // One pick: the chunk and the peer that is to deliver it (none for the
  // CDN and the peer CDN).
  struct PickBlockResult {
    Traffic::Chunk chunk;
    kad::Node* node = nullptr;
  };

  static ChunkPicker* create();

  int init() override { return 0; }
  int destroy() override { return 0; }

  // 0 when the chunk went in; 1 (nothing changed) when its block id is
  // already in the table.
  int add(const Traffic::Chunk& chunk);
  // Up to n chunks in ascending block id, taken out of the table; n = 0
  // takes all of them.
  std::vector<PickBlockResult> pickCDN(size_t n);
  // Chunks for peers, none of the excluded ones. Without partners (no peer
  // network in this build) there is nobody to pick: empty.
  std::vector<PickBlockResult> pickP2P(size_t n, const std::vector<std::string>& excluded);

  size_t size() const { return chunks_.size(); }
  bool empty() const { return chunks_.empty(); }
  const std::map<uint16_t, Traffic::Chunk>& chunks() const { return chunks_; }

  cache::Resource* resource = nullptr;

 private:
  std::map<uint16_t, Traffic::Chunk> chunks_;
};

}  // namespace p2p::rado::delivery
