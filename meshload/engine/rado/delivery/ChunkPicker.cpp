#include "rado/delivery/ChunkPicker.h"

#include "rado/cache/Resource.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

ChunkPicker* ChunkPicker::create() {
  return Object::create<ChunkPicker>("ChunkPicker");
}

int ChunkPicker::add(const Traffic::Chunk& chunk) {
  return chunks_.emplace(chunk.blkid, chunk).second ? 0 : 1;
}

std::vector<ChunkPicker::PickBlockResult> ChunkPicker::pickCDN(size_t n) {
  std::vector<PickBlockResult> out;
  const size_t want = n == 0 ? chunks_.size() : std::min(n, chunks_.size());
  while (out.size() < want) {
    auto it = chunks_.begin();
    out.push_back(PickBlockResult{it->second, nullptr});
    chunks_.erase(it);
  }
  return out;
}

std::vector<ChunkPicker::PickBlockResult> ChunkPicker::pickP2P(size_t n,
                                                               const std::vector<std::string>&) {
  if (n == 0) RADO_WARN("num must not be zero");
  // Partners come with the peer network; until then a mesh has none.
  const size_t partners = resource && resource->master ? resource->master->partners.size() : 0;
  if (partners != 0)
    RADO_ERROR("[RADO]%p, pickP2P: %zu partners but no peer block source in this build",
               static_cast<void*>(this), partners);
  return {};
}

}  // namespace p2p::rado::delivery
