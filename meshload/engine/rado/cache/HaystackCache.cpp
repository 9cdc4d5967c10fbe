#include "rado/cache/HaystackCache.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace p2p::rado::cache {

namespace {

int64_t visitOf(const HaystackCache::Json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("visit");
  if (it == entry.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
  }
  const double d = std::trunc(it->get<double>());
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

HaystackCache::VisitList HaystackCache::visits(const Json& group) {
  VisitList out;
  if (!group.is_object()) return out;
  for (auto it = group.begin(); it != group.end(); ++it) out.emplace_back(it.key(), visitOf(*it));
  return out;
}

HaystackCache::VisitList HaystackCache::eliminationOrder(const Json& group) {
  VisitList out = visits(group);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

HaystackCache::VisitList HaystackCache::reportOrder(const Json& group) {
  VisitList out = visits(group);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace p2p::rado::cache
