// The two orders of the small-file index: elimination (least visited first)
// and report (most visited first).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rado/cache/HaystackCache.h"

namespace {

using p2p::rado::cache::HaystackCache;
using Json = HaystackCache::Json;

// The visits in the order given, ids ignored (equal visits have no set
// order among them).
std::vector<int64_t> visitsOf(const HaystackCache::VisitList& list) {
  std::vector<int64_t> out;
  // Keeps only the visit of each id-visit pair, so cases with equal visits compare the same
  // whatever order their ids land in.
  for (const auto& [id, visit] : list) out.push_back(visit);
  return out;
}

// Each case parses one group and checks both orders. In the "missing or not a number" case, b has
// no visit and c has the string "9", so both count as 0 and elimination gives 0, 0, 1, 5. In the
// fraction case, 12.9 is cut to 12. Toward zero, -0.5 becomes 0 rather than -1. Numbers such as
// ±1e300 are held at INT64_MAX or INT64_MIN.
TEST(HaystackOrder, EliminationAndReportAsTables) {
  struct Case {
    const char* name;
    const char* group;
    std::vector<int64_t> eliminated;
    std::vector<int64_t> reported;
  } cases[] = {
      {"three visits",
       R"({"a":{"visit":30},"b":{"visit":10},"c":{"visit":20}})",
       {10, 20, 30},
       {30, 20, 10}},
      {"missing or not a number counts as 0",
       R"({"a":{"visit":5},"b":{},"c":{"visit":"9"},"d":{"visit":1}})",
       {0, 0, 1, 5},
       {5, 1, 0, 0}},
      {"fractions are cut toward zero",
       R"({"a":{"visit":12.9},"b":{"visit":12},"c":{"visit":13}})",
       {12, 12, 13},
       {13, 12, 12}},
      {"negative visits sort below 0",
       R"({"a":{"visit":-3},"b":{"visit":0},"c":{"visit":-0.5}})",
       {-3, 0, 0},
       {0, 0, -3}},
      {"beyond the 64-bit range",
       R"({"a":{"visit":1e300},"b":{"visit":-1e300},"c":{"visit":7}})",
       {INT64_MIN, 7, INT64_MAX},
       {INT64_MAX, 7, INT64_MIN}},
      {"empty group", "{}", {}, {}},
      {"not a group", "[1,2]", {}, {}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the gtest output, since one loop runs all cases.
    SCOPED_TRACE(c.name);
    const Json group = Json::parse(c.group);
    EXPECT_EQ(visitsOf(HaystackCache::eliminationOrder(group)), c.eliminated);
    // Report order is elimination order with visits reversed; for ties only the visit values are
    // compared.
    EXPECT_EQ(visitsOf(HaystackCache::reportOrder(group)), c.reported);
  }
}

// z has no visit and so counts as 0; elimination must yield z (0), y (10), x (30), with each id
// still paired with its own visit.
TEST(HaystackOrder, IdsTravelWithTheirVisits) {
  const Json group = Json::parse(R"({"x":{"visit":30},"y":{"visit":10},"z":{}})");
  const auto order = HaystackCache::eliminationOrder(group);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].first, "z");
  EXPECT_EQ(order[1].first, "y");
  EXPECT_EQ(order[2].first, "x");
  // Report order starts with the highest visit, x at 30.
  EXPECT_EQ(HaystackCache::reportOrder(group)[0].first, "x");
}

}  // namespace
