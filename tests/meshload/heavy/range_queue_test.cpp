/*
 * Tests range and RangeQueue. A range clamps its length so that its end never passes
 * range::nlength. A RangeQueue holds a sorted, coalesced list of ranges: it is built by Init,
 * changed with += and -=, and queried through SameTo, FirstSameTo, AddTo and ToString. The table
 * cases compare lists through show(), so a failure prints the whole list. A final randomized test
 * checks every operation against Model, a bitmap over 128 offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rado/heavy/RangeQueue.h"

namespace {

using p2p::rado::heavy::range;
using p2p::rado::heavy::RangeQueue;
using Ranges = std::vector<range>;

// N is the top of the offset space. No range ends past it, so {0, N} stands for the whole space.
constexpr uint64_t N = range::nlength;

// Produces text such as "{0,5}{10,15}". Comparing these strings gives readable failure messages
// without a printer for range.
std::string show(const Ranges& rs) {
  std::string s;
  for (const range& r : rs)
    s += "{" + std::to_string(r.offset) + "," + std::to_string(r.length) + "}";
  return s;
}

// Going through Init makes every table input sorted and merged before an operation is tested.
RangeQueue setOf(const Ranges& rs) {
  RangeQueue q;
  q.Init(rs);
  return q;
}

// Examples: {N - 1, 5} keeps 1 byte and ends at N; {3, N} is shortened to N - 3.
TEST(RangeValue, LengthIsClampedSoThatTheEndNeverWraps) {
  struct Case {
    uint64_t offset, length, wantLength, wantEnd;
  } cases[] = {
      {0, 10, 10, 10},  {0, N, N, N},        {3, N, N - 3, N},
      {N - 1, 5, 1, N}, {N - 10, 10, 10, N}, {N - 10, 11, 10, N},
  };
  for (const Case& c : cases) {
    range r(c.offset, c.length);
    EXPECT_EQ(r.length, c.wantLength) << c.offset << "+" << c.length;
    EXPECT_EQ(r.end(), c.wantEnd) << c.offset << "+" << c.length;
  }
  range r(100, 5);
  // setEnd recomputes the length from the offset: end 150 on offset 100 gives 50, and end N gives
  // N - 100.
  r.setEnd(N);
  EXPECT_EQ(r.length, N - 100);
  EXPECT_EQ(r.end(), N);
  r.setEnd(150);
  EXPECT_EQ(r.length, 50u);
}

// Overlapping and touching ranges merge. A zero-length range survives only when it touches no
// other range.
TEST(RangeQueue, InitSortsAndCoalesces) {
  struct Case {
    const char* name;
    Ranges in, want;
  } cases[] = {
      {"empty", {}, {}},
      {"meeting end to start merge", {{10, 10}, {20, 5}, {0, 5}}, {{0, 5}, {10, 15}}},
      {"overlap and inside", {{0, 10}, {5, 10}, {2, 3}}, {{0, 15}}},
      {"duplicates", {{4, 4}, {4, 4}}, {{4, 4}}},
      {"isolated zero length stays", {{7, 0}}, {{7, 0}}},
      {"zero length between others stays", {{0, 5}, {7, 0}, {10, 5}}, {{0, 5}, {7, 0}, {10, 5}}},
      {"zero length touching disappears", {{0, 5}, {5, 0}}, {{0, 5}}},
      {"zero length inside disappears", {{0, 10}, {3, 0}}, {{0, 10}}},
      {"whole space swallows all", {{5, 5}, {0, N}, {100, 1}}, {{0, N}}},
      {"open tail from 3", {{0, 2}, {3, N}, {50, 50}}, {{0, 2}, {3, N - 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(setOf(c.in).ranges()), show(c.want)) << c.name;
  }
}

// A touching neighbour merges, but a gap of even one byte keeps ranges apart. Adding an empty
// range changes nothing.
TEST(RangeQueue, AddMergesEveryElementItOverlapsOrTouches) {
  struct Case {
    const char* name;
    Ranges start;
    range add;
    Ranges want;
  } cases[] = {
      {"into empty", {}, {5, 5}, {{5, 5}}},
      {"touching after", {{0, 5}}, {5, 5}, {{0, 10}}},
      {"touching before", {{5, 5}}, {0, 5}, {{0, 10}}},
      {"gap of one stays apart", {{0, 10}}, {11, 4}, {{0, 10}, {11, 4}}},
      {"already covered", {{0, 10}}, {2, 3}, {{0, 10}}},
      {"same range", {{0, 10}}, {0, 10}, {{0, 10}}},
      {"length zero", {{0, 10}}, {20, 0}, {{0, 10}}},
      {"bridges two", {{0, 5}, {10, 5}}, {5, 5}, {{0, 15}}},
      {"swallows several", {{2, 1}, {5, 1}, {8, 1}, {20, 1}}, {0, 10}, {{0, 10}, {20, 1}}},
      {"extends the previous", {{0, 5}, {20, 5}}, {3, 5}, {{0, 8}, {20, 5}}},
      {"extends into the next", {{0, 5}, {20, 5}}, {15, 6}, {{0, 5}, {15, 10}}},
      {"before everything", {{10, 5}}, {0, 2}, {{0, 2}, {10, 5}}},
      {"open range from 3", {{0, 2}, {10, 5}}, {3, N}, {{0, 2}, {3, N - 3}}},
      {"whole file", {{0, 2}, {10, 5}}, {0, N}, {{0, N}}},
      {"onto an open range", {{3, N - 3}}, {0, 3}, {{0, N}}},
  };
  for (const Case& c : cases) {
    RangeQueue q = setOf(c.start);
    q += c.add;
    EXPECT_EQ(show(q.ranges()), show(c.want)) << c.name;
  }
  // After an open range is added, the element must end at exactly N, with no wrap to a small
  // value.
  RangeQueue q = setOf({{0, 2}, {10, 5}});
  q += range(3, N);
  EXPECT_EQ(q.ranges()[1].end(), N);
}

// A cut that only touches an element changes nothing, and a cut inside an element splits it in
// two.
TEST(RangeQueue, SubtractCutsOnlyTheBytesOfTheRange) {
  struct Case {
    const char* name;
    Ranges start;
    range cut;
    Ranges want;
  } cases[] = {
      {"from empty", {}, {0, 10}, {}},
      {"middle splits", {{0, 10}}, {4, 2}, {{0, 4}, {6, 4}}},
      {"all", {{0, 10}}, {0, 10}, {}},
      {"touching after changes nothing", {{0, 10}}, {10, 5}, {{0, 10}}},
      {"touching before changes nothing", {{10, 10}}, {5, 5}, {{10, 10}}},
      {"length zero", {{0, 10}}, {5, 0}, {{0, 10}}},
      {"head", {{0, 10}}, {0, 3}, {{3, 7}}},
      {"tail", {{0, 10}}, {7, 3}, {{0, 7}}},
      {"across several", {{0, 5}, {10, 5}, {20, 5}}, {3, 19}, {{0, 3}, {22, 3}}},
      {"covering whole elements", {{0, 5}, {10, 5}, {20, 5}}, {8, 10}, {{0, 5}, {20, 5}}},
      {"open range removes the rest", {{0, 10}, {20, 5}}, {5, N}, {{0, 5}}},
      {"whole file", {{0, 10}, {20, 5}}, {0, N}, {}},
      {"inside an open range", {{0, N}}, {10, 10}, {{0, 10}, {20, N - 20}}},
      {"the start of an open range", {{5, N - 5}}, {0, 10}, {{10, N - 10}}},
  };
  for (const Case& c : cases) {
    RangeQueue q = setOf(c.start);
    q -= c.cut;
    EXPECT_EQ(show(q.ranges()), show(c.want)) << c.name;
  }
}

// Example: a 100-byte file minus {0,10} and {50,10} leaves {10,40} and {60,40}.
TEST(RangeQueue, GapsOfAFileAreTheWholeFileMinusTheWrittenSet) {
  // The way the download bookkeeping asks for what is missing.
  struct Case {
    uint64_t size;
    Ranges written, gaps;
  } cases[] = {
      {100, {}, {{0, 100}}},
      {100, {{0, 100}}, {}},
      {100, {{0, 10}, {50, 10}}, {{10, 40}, {60, 40}}},
      {100, {{90, 10}}, {{0, 90}}},
  };
  for (const Case& c : cases) {
    RangeQueue missing = setOf({{0, c.size}});
    for (const range& w : c.written) missing -= w;
    EXPECT_EQ(show(missing.ranges()), show(c.gaps)) << show(c.written);
  }
}

// AddTo appends without clearing its output: the {999,1} entry stays first, and the merged union
// of both queues follows it in order.
TEST(RangeQueue, AddToAppendsTheUnionAfterWhatTheListHeld) {
  struct Case {
    const char* name;
    Ranges a, b, want;
  } cases[] = {
      {"touching across sets", {{0, 5}, {20, 5}}, {{5, 5}, {30, 1}}, {{0, 10}, {20, 5}, {30, 1}}},
      {"both empty", {}, {}, {}},
      {"one empty", {{1, 2}, {7, 1}}, {}, {{1, 2}, {7, 1}}},
      {"other empty", {}, {{1, 2}}, {{1, 2}}},
      {"chain alternating", {{0, 5}, {8, 5}}, {{4, 5}, {12, 10}}, {{0, 22}}},
      {"inside", {{0, 100}}, {{10, 5}, {50, 5}}, {{0, 100}}},
      {"disjoint interleaved",
       {{0, 1}, {10, 1}},
       {{5, 1}, {20, 1}},
       {{0, 1}, {5, 1}, {10, 1}, {20, 1}}},
      {"open range", {{0, 5}}, {{3, N - 3}}, {{0, N}}},
  };
  for (const Case& c : cases) {
    Ranges out = {{999, 1}};
    setOf(c.a).AddTo(setOf(c.b), out);
    Ranges want = {{999, 1}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(show(out), show(want)) << c.name;
  }
}

// SameTo replaces the output list, unlike AddTo: the {1,1} entry put in beforehand must be gone.
// Each overlap is clipped to the probe.
TEST(RangeQueue, SameToAndFirstSameToListOverlapsOnly) {
  struct Case {
    const char* name;
    Ranges set;
    range probe;
    Ranges want;
  } cases[] = {
      {"spanning two", {{0, 10}, {12, 2}, {30, 5}}, {8, 10}, {{8, 2}, {12, 2}}},
      {"touching gives nothing", {{0, 10}}, {10, 2}, {}},
      {"before touching", {{10, 10}}, {5, 5}, {}},
      {"contained", {{0, 100}}, {10, 5}, {{10, 5}}},
      {"empty set", {}, {0, 10}, {}},
      {"whole file probe", {{0, 10}, {20, 5}}, {0, N}, {{0, 10}, {20, 5}}},
      {"open set element", {{50, N - 50}}, {40, 20}, {{50, 10}}},
  };
  for (const Case& c : cases) {
    RangeQueue q = setOf(c.set);
    Ranges out = {{1, 1}};
    q.SameTo(c.probe, out);
    EXPECT_EQ(show(out), show(c.want)) << c.name;
    // FirstSameTo must leave its output unchanged when nothing overlaps, so a preset value is
    // checked after every probe.
    range first(77, 7);
    const bool found = q.FirstSameTo(c.probe, first);
    EXPECT_EQ(found, !c.want.empty()) << c.name;
    if (found) {
      EXPECT_EQ(first, c.want.front()) << c.name;
    } else {
      EXPECT_EQ(first, range(77, 7)) << c.name << ": out must stay untouched";
    }
  }
}

// A probe is contained exactly when the first overlap equals it. For example, {5,10} overlaps only
// {5,5}, so it is not contained.
TEST(RangeQueue, ContainsIsAFirstOverlapEqualToTheProbe) {
  RangeQueue q = setOf({{0, 10}, {20, 10}});
  struct Case {
    range probe;
    bool contained;
  } cases[] = {{{0, 10}, true},   {{2, 3}, true},  {{5, 10}, false},
               {{10, 10}, false}, {{25, 5}, true}, {{25, 6}, false}};
  for (const Case& c : cases) {
    range got;
    const bool overlap = q.FirstSameTo(c.probe, got);
    EXPECT_EQ(overlap && got == c.probe, c.contained) << c.probe.offset << "+" << c.probe.length;
  }
}

// The elements are joined by commas. When the count stops before the last element a comma still
// follows, and a count of 0 gives an empty string.
TEST(RangeQueue, ToStringPrintsTheFirstElements) {
  RangeQueue q = setOf({{0, 10}, {20, 5}});
  EXPECT_EQ(q.ToString(1), "[0, 10],");
  EXPECT_EQ(q.ToString(2), "[0, 10],[20, 5]");
  EXPECT_EQ(q.ToString(2147483647), "[0, 10],[20, 5]");
  EXPECT_EQ(q.ToString(0), "");
  EXPECT_EQ(RangeQueue().ToString(5), "");
  // The printed length is N - 3, the clamped length of {3, N}.
  EXPECT_EQ(setOf({{3, N}}).ToString(1), "[3, 18446744073709551612]");
}

// Every operation against a plain bitmap of a small offset space.
class Model {
 public:
  // Random offsets below 96 with lengths below 12 end before 108, so 128 bits cover every range.
  static constexpr unsigned kSize = 128;  // above every random range
  void add(const range& r) { fill(r, true); }
  void sub(const range& r) { fill(r, false); }
  bool operator[](unsigned i) const { return bits_[i]; }
  // Returns maximal runs of set bits, the same coalesced form that RangeQueue keeps.
  Ranges runs() const {
    Ranges out;
    for (unsigned i = 0; i < kSize;) {
      if (!bits_[i]) {
        ++i;
        continue;
      }
      unsigned j = i;
      while (j < kSize && bits_[j]) ++j;
      out.emplace_back(i, j - i);
      i = j;
    }
    return out;
  }

 private:
  void fill(const range& r, bool v) {
    // The loop also stops at kSize, so a range reaching N can be applied without indexing past the
    // array.
    for (uint64_t i = r.offset; i < r.end() && i < kSize; ++i) bits_[i] = v;
  }
  bool bits_[kSize] = {};
};

// The set bits of m inside the probe, as runs: the expected result of SameTo.
Ranges overlaps(const Model& m, const range& probe) {
  Model only;
  for (uint64_t i = probe.offset; i < probe.end() && i < Model::kSize; ++i)
    if (m[static_cast<unsigned>(i)]) {
      only.add({i, 1});
    }
  return only.runs();
}

// Every element must be non-empty, and each must end strictly before the next starts, because
// touching elements would have been merged.
void expectCoalesced(const RangeQueue& q) {
  const Ranges& rs = q.ranges();
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_GT(rs[i].length, 0u);
    if (i + 1 < rs.size()) {
      EXPECT_LT(rs[i].end(), rs[i + 1].offset) << show(rs);
    }
  }
}

TEST(RangeQueue, RandomOperationsMatchABitmap) {
  // A fixed seed makes every round reproducible when a comparison fails.
  std::mt19937 rng(20261215);
  auto randomRange = [&] {
    const uint64_t off = rng() % 96;
    const uint64_t len = rng() % 12;
    return range(off, len);
  };
  for (int round = 0; round < 200; ++round) {
    RangeQueue a, b;
    Model ma, mb;
    Ranges initList;
    for (int i = 0; i < 6; ++i) {
      range r = randomRange();
      // Zero-length ranges are forced to length 1 here: Init keeps an isolated empty range, which
      // the bitmap cannot represent.
      if (r.length == 0) r.length = 1;
      initList.push_back(r);
      ma.add(r);
    }
    a.Init(initList);
    EXPECT_EQ(show(a.ranges()), show(ma.runs())) << "Init of " << show(initList);
    for (int step = 0; step < 30; ++step) {
      const range r = randomRange();
      const int op = static_cast<int>(rng() % 4);
      if (op == 0) {
        a += r;
        ma.add(r);
      } else if (op == 1) {
        a -= r;
        ma.sub(r);
      } else if (op == 2) {
        b += r;
        mb.add(r);
      } else {
        b -= r;
        mb.sub(r);
      }
      ASSERT_EQ(show(a.ranges()), show(ma.runs()));
      ASSERT_EQ(show(b.ranges()), show(mb.runs()));
      expectCoalesced(a);
      range probe = randomRange();
      // The probe is kept non-empty for the same reason: an empty probe has no bits in the bitmap
      // to compare.
      if (probe.length == 0) probe.length = 1;
      Ranges same;
      a.SameTo(probe, same);
      EXPECT_EQ(show(same), show(overlaps(ma, probe)));
      range first;
      const bool found = a.FirstSameTo(probe, first);
      const Ranges want = overlaps(ma, probe);
      EXPECT_EQ(found, !want.empty());
      if (found) {
        EXPECT_EQ(first, want.front());
      }
    }
    // AddTo's union is checked against the two bitmaps combined bit by bit.
    Ranges unionList;
    a.AddTo(b, unionList);
    Model mu = ma;
    for (const range& r : mb.runs()) mu.add(r);
    EXPECT_EQ(show(unionList), show(mu.runs()));
  }
}

}  // namespace
