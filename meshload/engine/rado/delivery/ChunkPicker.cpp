#include "rado/delivery/ChunkPicker.h"

#include <algorithm>

#include "Config.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

ChunkPicker* ChunkPicker::create() {
  return Object::create<ChunkPicker>("ChunkPicker");
}

int ChunkPicker::add(const Traffic::Chunk& chunk) {
  return chunks.emplace(chunk.blkid, chunk).second ? 0 : 1;
}

std::vector<ChunkPicker::PickBlockResult> ChunkPicker::pickCDN(size_t n) {
  std::vector<PickBlockResult> out;
  const size_t want = n == 0 ? chunks.size() : std::min(n, chunks.size());
  while (out.size() < want) {
    out.push_back(PickBlockResult{chunks.begin()->second, nullptr});
    chunks.erase(chunks.begin());
  }
  return out;
}

std::vector<ChunkPicker::PickBlockResult> ChunkPicker::pickP2P(
    size_t n, const std::vector<std::string>& excluded) {
  std::vector<PickBlockResult> out;
  if (n == 0) RADO_WARN("num must not be zero");
  auto full = [&] { return n != 0 && out.size() >= n; };
  nan::Master* mesh = resource ? resource->master : nullptr;

  if (configOr<uint32_t>("fs/chunk_pick_self", 0) == 1 && mesh) {
    for (uint16_t id : mesh->own()) {
      auto it = chunks.find(id);
      if (it == chunks.end()) continue;
      out.push_back(PickBlockResult{it->second, nullptr});
      chunks.erase(it);
      if (full()) return out;
    }
  }
  if (!mesh) return out;

  const double now = resource->nowSeconds();
  for (nan::Partner* p : mesh->partners) {
    if (!p) continue;
    const std::string& name = p->node.name;
    if (name.empty()) {
      RADO_WARN("nodename is empty");
      continue;
    }
    if (p->requests.size() >= configOr<uint32_t>("fs/peer_requst_limit_size", 1)) continue;
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    if ((resource->blocklist && resource->blocklist->contains(name)) || p->size() == 0) continue;
    for (auto it = chunks.begin(); it != chunks.end();) {
      if (!p->has(it->first)) {
        ++it;
        continue;
      }
      p->pickTime = now;
      RADO_DEBUG(
          "[RADO]%p, ChunkPicker PickBlockResults not full cone. resid:%s neighbors:%s "
          "peername:%s.",
          static_cast<void*>(this), resource->resid.c_str(), name.c_str(),
          p->node.ipv4PeerName.c_str());
      out.push_back(PickBlockResult{it->second, &p->node});
      it = chunks.erase(it);
      if (full()) return out;
    }
  }
  return out;
}

}  // namespace p2p::rado::delivery
