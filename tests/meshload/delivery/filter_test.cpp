// The range filter in every chunking, and the filter links' ownership.
#include <gtest/gtest.h>

#include <string>

#include "http/buffer_ops.h"
#include "rado/delivery/Filter.h"

namespace p2p::rado::delivery {
namespace {

// Takes what reaches it; refuses once `refuseAfter` bytes came (-1: never).
class Sink : public IFilter {
 public:
  int32_t onRecv(p2p::Buffer* buf) override {
    got += http::buf::toString(*buf);
    http::buf::drain(*buf, http::buf::length(*buf));
    ++calls;
    return refuseAfter >= 0 && static_cast<int64_t>(got.size()) >= refuseAfter ? 1 : 0;
  }
  std::string got;
  int calls = 0;
  int64_t refuseAfter = -1;
};

TEST(RangeFilter, CutsEveryChunkingToTheRange) {
  const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    http::Range range;
    std::string want;
  } cases[] = {
      {{0, 0}, data},               // open range: everything
      {{5, 0}, data.substr(5)},     // open range after a skip
      {{5, 9}, data.substr(5, 5)},  // end inclusive
      {{0, 0 + 1}, data.substr(0, 2)},
      {{35, 35}, data.substr(35, 1)},  // the last byte
      {{40, 0}, ""},                   // past the end
  };
  for (const auto& c : cases) {
    for (size_t step : {1u, 3u, 7u, 36u}) {
      SCOPED_TRACE(c.range.toString() + " step " + std::to_string(step));
      RangeFilter f;
      Sink sink;
      sink.external = 1;
      f.setRange(c.range);
      f.flowTo(&sink, kAll);
      for (size_t i = 0; i < data.size(); i += step) {
        p2p::Buffer b;
        http::buf::append(b, data.substr(i, step));
        EXPECT_EQ(f.onRecv(&b), 0);
        EXPECT_EQ(http::buf::length(b), 0u) << "the input is consumed";
      }
      EXPECT_EQ(sink.got, c.want);
      f.destroy();
    }
  }
}

TEST(RangeFilter, ASkipLongerThanTheChunkPassesNothingYet) {
  RangeFilter f;
  Sink sink;
  sink.external = 1;
  f.setRange({10, 0});
  f.flowTo(&sink, kAll);
  p2p::Buffer b;
  http::buf::append(b, std::string("01234"));
  EXPECT_EQ(f.onRecv(&b), 0);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_EQ(f.skip, 5);
  f.destroy();
}

TEST(RangeFilter, ARefusalBehindStopsTheCall) {
  RangeFilter f;
  Sink sink;
  sink.external = 1;
  sink.refuseAfter = 4;
  f.flowTo(&sink, kAll);
  p2p::Buffer b;
  http::buf::append(b, std::string("0123456"));
  EXPECT_EQ(f.onRecv(&b), 1);
  f.destroy();
}

TEST(FilterLinks, TeardownDeletesOnlyFiltersNotOwnedElsewhere) {
  static int deleted = 0;
  struct Counted : Sink {
    ~Counted() override { ++deleted; }
  };
  deleted = 0;
  auto* head = new RangeFilter();
  auto* owned = new Counted();
  Counted block;
  block.external = 1;
  EXPECT_EQ(head->flowTo(owned, kAll), owned);
  owned->flowTo(&block, kAll);
  EXPECT_EQ(block.upstream.count(owned), 1u);
  delete head;  // takes `owned` with it, never the block
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(block.upstream.empty());
}

}  // namespace
}  // namespace p2p::rado::delivery
