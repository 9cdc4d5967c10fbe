// The neighbour selection of a mesh: trims partners when the mesh has too
// many and supplies candidates from the routing table when it has too few
// Depositors. Runs on the evolve timer, once when the table first becomes
// ready, and when the ordered delivery asks for it.
//
// Trim: when depositors > hc or partners > 1.6 N (N = neighborQuota, hc = N
// while the resource needs peers, else 0), the partners in order of their
// announced neighbour count (highest first) may go: a Visitor while more
// than 0.6 N partners are not Depositors, a Depositor while more than hc
// are, an idle one always; but only one that joined more than
// "fs/neighbor_keep_time" (60) s ago and was not picked for that long.
//
// Supply (the default variant, "fs/master_newevolve" 1): need = hc + 1, or
// in the first seconds of a pre-play window a smaller quota (2 within 3 s,
// 4 within 8 s) during which full-cone candidates are taken last; at least
// 20 candidates are asked of the table. The classic variant asks for the
// shortfall plus one and takes them in table order.

#include <algorithm>
#include <vector>

#include "Config.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/NatKind.h"
#include "rado/rado_log.h"

namespace p2p::rado::nan {

void Master::evolve() {
  const bool fresh = configOr<unsigned>("fs/master_newevolve", 1) == 1;
  const unsigned n = neighborQuota;
  const bool needPeers = resource && resource->needPeers();
  unsigned hc = needPeers ? n : 0;
  const double t = nowSeconds();

  // ---- trim
  if (static_cast<double>(depositors()) > hc ||
      static_cast<double>(partners.size()) > 1.6 * static_cast<double>(n)) {
    const double keep = configOr<int>("fs/neighbor_keep_time", 60);
    RADO_DEBUG("[RADO]too much neighbor");
    std::vector<Partner*> order(partners);
    std::stable_sort(order.begin(), order.end(), [](const Partner* a, const Partner* b) {
      return a->neighborCount > b->neighborCount;
    });
    for (Partner* p : order) {
      if (std::find(partners.begin(), partners.end(), p) == partners.end()) continue;
      const size_t deps = depositors();
      const size_t others = partners.size() - deps;
      const bool removable = (p->role == kVisitor && static_cast<double>(others) > 0.6 * n) ||
                             (p->role == kDepositor && deps > hc) || p->role == kIdle;
      if (!removable) continue;
      if (t - p->joinTime > keep && t - p->pickTime > keep) {
        if (resource && resource->stat) ++resource->stat->mesh.partnersTrimmed;
        del(p);
      }
    }
  }

  if (!table) return;
  auto usable = [this](const kad::Node& c) {
    if (blocklist && blocklist->contains(c.name)) return false;
    for (const Partner* p : partners)
      if (p->node.name == c.name) return false;
    return c.name != node.name && !partnerOnPeerOf(c);
  };
  // A partner whose stream fails at once has left the mesh (and been
  // deleted) by the time add returns.
  auto join = [this](const kad::Node& c) {
    Partner* p = partnerWith(c.name, c.sourceType, c.isUseIPv6());
    if (p != this) add(p);
  };

  // ---- supply, classic
  if (!fresh) {
    hc = needPeers ? n : 0;
    const size_t deps = depositors();
    if (deps >= hc || !kad::kMyself) return;
    const size_t want = hc - deps + configOr<unsigned>("fs/evolve_node_extra", 1);
    const std::vector<kad::Node> candidates = table->nearest(want, *kad::kMyself);
    RADO_DEBUG(
        "[RADO]%p, resid:%s, depositors:%zu, hc:%u, neighbors:%zu, supply neighbors, "
        "candidates:%zu",
        static_cast<void*>(this), resid.c_str(), deps, hc, partners.size(), candidates.size());
    for (const kad::Node& c : candidates)
      if (usable(c)) join(c);
    return;
  }

  // ---- supply, newEvolve
  unsigned need = hc + configOr<unsigned>("fs/newevolve_node_extra", 1);
  bool limited = false;
  if (resource && (resource->playState & 1u) != 0) {
    const int64_t nowMs = static_cast<int64_t>(t * 1000.0);
    const int64_t deadline = resource->preP2PDeadline;
    const int64_t left = std::max<int64_t>(deadline - nowMs, 0);
    if (left > static_cast<int64_t>(configOr<unsigned>("fs/newevolve_pre_idle_time", 10000))) {
      const int64_t start =
          std::max<int64_t>(deadline - static_cast<int64_t>(resource->preP2PTimeout), 0);
      const int64_t spent = std::max<int64_t>(nowMs - start, 0);
      RADO_DEBUG("[RADO]%p, newEvolve resid:%s, preplaying time left:%llu, time cost:%llu",
                 static_cast<void*>(this), resid.c_str(), static_cast<unsigned long long>(left),
                 static_cast<unsigned long long>(spent));
      if (nowMs <= start) {
        need = hc;
      } else if (spent <
                 static_cast<int64_t>(configOr<unsigned>("fs/newevolve_pre_idle_cost", 3000))) {
        need = std::min(configOr<unsigned>("fs/newevolve_pre_idle_hc", 2), hc);
        limited = true;
      } else if (spent <
                 static_cast<int64_t>(configOr<unsigned>("fs/newevolve_pre_nor_cost", 8000))) {
        need = std::min(configOr<unsigned>("fs/newevolve_pre_nor_hc", 4), hc);
        limited = true;
      } else {
        need = hc;
      }
    }
  }
  unsigned extraFull = (natType == kNatDynamic || natType == kNatSymmetric)
                           ? configOr<unsigned>("fs/newevolve_extra_full", 1)
                           : 0;
  const size_t deps = depositors();
  unsigned needNodes = need > deps ? need - static_cast<unsigned>(deps) : 0;
  if (needNodes == 0 || !resource || !resource->needPeers() || !kad::kMyself) return;
  const unsigned ask = std::max(configOr<unsigned>("fs/newevolve_node_max", 20), needNodes);
  const std::vector<kad::Node> candidates = table->nearest(ask, *kad::kMyself);
  RADO_DEBUG(
      "[RADO]%p, natType:%d, newEvolve resid:%s, depositors:%zu, hc:%u, neighbors:%zu, supply "
      "neighbors, candidates:%u extraFullConeNum:%u",
      static_cast<void*>(this), static_cast<int>(natType), resid.c_str(), deps, need,
      partners.size(), needNodes, extraFull);
  std::vector<kad::Node> fullCone;
  for (const kad::Node& c : candidates) {
    if (!usable(c)) continue;
    if (needNodes == 0 && extraFull == 0) break;
    const uint8_t cNat = natTypeOfNode(c);
    if (limited && cNat == kNatFullCone) {
      fullCone.push_back(c);
      continue;
    }
    if (needNodes == 0) continue;
    RADO_DEBUG("[RADO]%p, newEvolve resid:%s, add neighbor:%s, natType:%d",
               static_cast<void*>(this), resid.c_str(), c.name.c_str(), static_cast<int>(cNat));
    join(c);
    --needNodes;
  }
  for (const kad::Node& c : fullCone) {
    if (!usable(c)) continue;
    if (needNodes == 0 && extraFull == 0) break;
    RADO_DEBUG(
        "[RADO]%p, newEvolve resid:%s, full cone add neighbor:%s, needNodes:%u, "
        "extraFullConeNum:%u",
        static_cast<void*>(this), resid.c_str(), c.name.c_str(), needNodes, extraFull);
    join(c);
    if (needNodes > 0) --needNodes;
    if (extraFull > 0) --extraFull;
  }
}

}  // namespace p2p::rado::nan
