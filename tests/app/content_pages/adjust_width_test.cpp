// The row fitting and paging of the discover blocks.
#include <gtest/gtest.h>

#include "pages/disc/adjust_width_block.h"

namespace {

using Side = AdjustWidthBlock::Side;

AdjustWidthBlock row(int len, int step) {
  AdjustWidthBlock r;
  r.configure(180.0, 150.0, 5, 5, len);
  r.step = step;
  return r;
}

TEST(AdjustWidthBlock, ArrowsPageWrapAndStopWhenAllCardsShow) {
  struct Case {
    int len, step, first;
    Side side;
    std::optional<int> next;
  };
  const Case cases[] = {
      {10, 5, 5, Side::right, 0},  // last page: wraps to the start
      {10, 5, 0, Side::right, 5},
      {10, 5, 0, Side::left, 5},  // first page: wraps to the last
      {7, 5, 0, Side::right, 2},  // the last full page, not 5
      {7, 5, 2, Side::right, 0},
      {7, 5, 2, Side::left, 0},  // not below 0
      {12, 5, 7, Side::left, 2},
      {5, 5, 0, Side::right, std::nullopt},  // every card shows
      {5, 5, 0, Side::left, std::nullopt},
  };
  for (const Case& c : cases) {
    AdjustWidthBlock r = row(c.len, c.step);
    r.firstCard = c.first;
    EXPECT_EQ(r.clkArrowBtn(c.side), c.next)
        << "len " << c.len << " first " << c.first << (c.side == Side::right ? " right" : " left");
    if (!c.next) {
      EXPECT_EQ(r.firstCard, c.first);
    }
  }
}

TEST(AdjustWidthBlock, RowGrowsAndShrinksOneCardAtATimeWithinItsLimits) {
  AdjustWidthBlock r = row(8, 5);
  // 5 cards in 1068 − 68 = 1000: 185.6 wide > 180, so a sixth shows.
  r.resetSize(1068);
  EXPECT_EQ(r.step, 6);
  EXPECT_NEAR(r.itemWidth, (1000 - 18 * 5) / 6.0, 1e-9);
  // Much wider: up to all 8 cards, which then simply widen.
  r.resetSize(3068);
  EXPECT_EQ(r.step, 8);
  EXPECT_NEAR(r.itemWidth, (3000 - 18 * 7) / 8.0, 1e-9);
  // Narrower: back down while cards would be below 150, never under 5.
  r.resetSize(1068);
  EXPECT_EQ(r.step, 6);
  r.resetSize(568);
  EXPECT_EQ(r.step, 5);
  EXPECT_LT(r.itemWidth, 150.0) << "at the least count the cards narrow";
  // The same width again changes nothing.
  const double w = r.itemWidth;
  r.resetSize(568);
  EXPECT_EQ(r.itemWidth, w);
}

TEST(AdjustWidthBlock, FirstFitNeverShrinksAndARefitScrollsBackOnce) {
  AdjustWidthBlock r = row(8, 5);
  r.resetSize(568);  // first fit: narrow cards stay at 5
  EXPECT_EQ(r.step, 5);
  r.firstCard = 3;
  EXPECT_TRUE(r.resetSize(1068)) << "paged row scrolls back after a refit";
  EXPECT_FALSE(r.resetSize(2068)) << "one scroll back at a time";
  r.scrolledBack();
  EXPECT_EQ(r.firstCard, 0);
  EXPECT_FALSE(r.animating);
}

TEST(AdjustWidthBlock, LastPageStaysAligned) {
  AdjustWidthBlock r = row(7, 5);
  r.resetSize(1000);
  r.firstCard = 2;
  r.step = 5;
  ASSERT_TRUE(r.fixHorScrollPos());
  EXPECT_DOUBLE_EQ(*r.fixHorScrollPos(), 2 * (r.itemWidth + r.gap));
  r.firstCard = 0;
  EXPECT_FALSE(r.fixHorScrollPos());
}

}  // namespace
