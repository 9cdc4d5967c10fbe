#include "rado/delivery/ChunkPicker.h"

#include <algorithm>
#include <memory>

#include "Config.h"
#include "net/Peer.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

bool ChunkPicker::isFullCone(const std::string& peerName) {
  if (peerName.empty()) return false;
  std::unique_ptr<net::Peer> p(net::Peer::of(peerName));
  return p && (p->info.netType & (0x80 | 0x40 | 0x10 | 0x04)) == 0;
}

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
  const auto nowMs = static_cast<int64_t>(now * 1000.0);

  // A young pre-play keeps the full-cone partners in reserve.
  bool preIdle = false;
  if ((resource->playState & 1u) != 0) {
    const int64_t deadline = resource->preP2PDeadline;
    const int64_t left = std::max<int64_t>(deadline - nowMs, 0);
    if (left > static_cast<int64_t>(configOr<uint32_t>("fs/pick_pre_idle_time", 10000))) {
      const int64_t start =
          std::max<int64_t>(deadline - static_cast<int64_t>(resource->preP2PTimeout), 0);
      const int64_t cost = std::max<int64_t>(nowMs - start, 0);
      RADO_DEBUG("[RADO]%p, pickP2P resid:%s, preplaying time left:%llu, time cost:%llu",
                 static_cast<void*>(this), resource->resid.c_str(),
                 static_cast<unsigned long long>(left), static_cast<unsigned long long>(cost));
      preIdle = nowMs > start &&
                cost < static_cast<int64_t>(configOr<uint32_t>("fs/pick_pre_idle_cost", 8000));
    }
  }

  // Slow partners: below a share of the fastest neighbour's speed.
  double maxSpeed = 0;
  std::string maxNode = resource->fastestNeighbour;
  if (!maxNode.empty())
    if (nan::Partner* fast = mesh->neighborOf(maxNode)) maxSpeed = fast->avgSpeed;
  const double lowTh = configOr<double>("fs/low_speed_th_percent", 40.0) * maxSpeed / 100.0;

  // Gives p the chunks it holds in id order; true when the count is met.
  auto assign = [&](nan::Partner* p, const char* kind) {
    for (auto it = chunks.begin(); it != chunks.end();) {
      if (!mesh->has(it->first) || !p->has(it->first)) {
        ++it;
        continue;
      }
      p->pickTime = now;
      if (kind)
        RADO_DEBUG(
            "[RADO]%p, ChunkPicker PickBlockResults %s. resid:%s neighbors:%s peername:%s "
            "natType:2 num:%zu size:%zu.",
            static_cast<void*>(this), kind, resource->resid.c_str(), p->node.name.c_str(),
            p->node.ipv4PeerName.c_str(), n, out.size() + 1);
      else
        RADO_DEBUG(
            "[RADO]%p, ChunkPicker PickBlockResults not full cone. resid:%s neighbors:%s "
            "peername:%s.",
            static_cast<void*>(this), resource->resid.c_str(), p->node.name.c_str(),
            p->node.ipv4PeerName.c_str());
      out.push_back(PickBlockResult{it->second, &p->node});
      it = chunks.erase(it);
      if (full()) return true;
    }
    return false;
  };

  const bool fullConeLater = configOr<uint32_t>("fs/pick_full_cone_later", 1) == 1;
  const bool lowSpeedLater = configOr<uint32_t>("fs/pick_low_speed_later", 1) == 1;
  std::vector<nan::Partner*> fullCone, lowSpeed;
  size_t busy = 0;
  for (nan::Partner* p : mesh->partners) {
    if (!p) continue;
    const std::string& name = p->node.name;
    if (name.empty()) {
      RADO_WARN("nodename is empty");
      continue;
    }
    if (p->requests.size() >= configOr<uint32_t>("fs/peer_requst_limit_size", 1)) {
      ++busy;
      continue;
    }
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    if ((resource->blocklist && resource->blocklist->contains(name)) || p->size() == 0) continue;
    if (fullConeLater && isFullCone(p->node.ipv4PeerName)) {
      fullCone.push_back(p);
      continue;
    }
    if (lowSpeedLater && p->avgSpeed > 0 && p->avgSpeed < lowTh) {
      RADO_DEBUG(
          "[RADO]%p, ChunkPicker PickBlockResults low speed node later. resid:%s neighbors:%s "
          "peername:%s blkSpeed:%.3f B/S maxSpeed:%.3f B/S  maxNodeID:%s.",
          static_cast<void*>(this), resource->resid.c_str(), name.c_str(),
          p->node.ipv4PeerName.c_str(), p->avgSpeed, maxSpeed, maxNode.c_str());
      lowSpeed.push_back(p);
      continue;
    }
    if (assign(p, nullptr)) return out;
  }
  for (nan::Partner* p : fullCone) {
    if (!((out.empty() && busy == 0) || !preIdle)) break;
    if (assign(p, "full cone")) return out;
  }
  if (busy == 0) {
    for (nan::Partner* p : lowSpeed) {
      if (!out.empty()) break;
      if (assign(p, "low speed node")) return out;
    }
  }
  return out;
}

}  // namespace p2p::rado::delivery
