#pragma once

// p2p::rado::cache::HaystackCache: the small-file index (".haystack") of
// whole small files kept for peers. Its entries sit in two groups, each a
// JSON object from resource id to an entry with a numeric "visit" member.
//
// This file holds the two orders in which the index walks a group: which
// entries go first when a group is over its limit (least visited first) and
// which are reported first (most visited first). The index itself (its
// file, limits and start-up task) comes with the cache loading.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace p2p::rado::cache {

class HaystackCache {
 public:
  using Json = nlohmann::ordered_json;
  // (resource id, visit)
  using VisitList = std::vector<std::pair<std::string, int64_t>>;

  // The entries of a group as (resource id, visit): "visit" truncated
  // toward zero to a signed 64-bit value (clamped at its ends), 0 when it
  // is missing or not a number. A group that is not an object gives none.
  static VisitList visits(const Json& group);
  // Ascending by visit: the entries that _eliminateRess drops first.
  static VisitList eliminationOrder(const Json& group);
  // Descending by visit: the entries that getNeedReportRess reports first.
  static VisitList reportOrder(const Json& group);
};

}  // namespace p2p::rado::cache
