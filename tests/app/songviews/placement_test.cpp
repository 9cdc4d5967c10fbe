// Where flyouts, sub-menus and bubbles go, as tables of sizes and
// rectangles, and the 100 ms hover rule of sub-menu rows on the App clock.

#include <gtest/gtest.h>

#include "utils/app_clock.h"
#include "widget/flyout/flyout_placement.h"
#include "widget/flyout/sub_menu_hover.h"

using namespace flyout;

namespace {

struct FlyoutRow {
  const char* name;
  QSizeF overlay, flyout;
  QRectF anchor;
  QPointF expected;
};

}  // namespace

TEST(FlyoutPlacement, LeftOfTheAnchorPointAndKeptInsideTheOverlay) {
  // The song menu is 160 x 192 (five rows of 36 and 6 + 6 of padding).
  const FlyoutRow rows[] = {
      // Anchor point (515, 250): x = 515 - 160, y = 250 - 50 - 48.
      {"room on every side", {1046, 670}, {160, 192}, {500, 200, 50, 50}, {355, 152}},
      // The top would be 0 - 48: kept at 8.
      {"near the top edge", {1046, 670}, {160, 192}, {500, 0, 50, 50}, {355, 8}},
      // Bottom: maxY = 670 - 192 - 8 = 470.
      {"near the bottom edge", {1046, 670}, {160, 192}, {500, 640, 50, 50}, {355, 470}},
      // Taller than the window minus 16: top at 8.
      {"taller than the window", {1046, 300}, {160, 400}, {500, 100, 50, 50}, {355, 8}},
      // Wider than the room left of the anchor point: pushed right to 8.
      {"too little room on the left", {1046, 670}, {160, 192}, {20, 200, 50, 50}, {8, 152}},
      // Wider than the window: W - w - 8 is smaller than 8.
      {"wider than the window", {150, 670}, {160, 192}, {20, 200, 50, 50}, {-18, 152}},
      // Right edge: maxX = 1046 - 160 - 8.
      {"past the right edge", {1046, 670}, {160, 192}, {1100, 200, 50, 50}, {878, 152}},
  };
  for (const FlyoutRow& r : rows) {
    const QPointF target = targetOffset(r.anchor);
    EXPECT_EQ(flyoutPosition(r.overlay, r.flyout, target, r.anchor.height()), r.expected) << r.name;
  }
  EXPECT_EQ(targetOffset({100, 40, 50, 50}), QPointF(115, 90))
      << "15 inside the left edge, level with the bottom";
}

TEST(FlyoutPlacement, SubMenusOpenRightThenLeftAndAreLiftedToTheirRow) {
  struct Row {
    const char* name;
    QSizeF overlay, sub;
    QRectF row;  // the row in overlay coordinates (before the 8 to the left)
    QPointF expected;
  } rows[] = {
      // Parent rectangle 392..552: x = 552 - 8.
      {"fits on the right", {1046, 670}, {160, 200}, {400, 100, 160, 36}, {544, 100}},
      // 900 + 160 - 8 - 8 + 160 + 8 > 1046: left, x = 892 - 160 + 8.
      {"opens to the left", {1046, 670}, {160, 200}, {900, 100, 160, 36}, {740, 100}},
      // Neither side: W - w - 8.
      {"fits on neither side", {300, 670}, {250, 200}, {10, 100, 160, 36}, {42, 100}},
      // 600 + 200 + 8 > 670: bottom on the row's bottom, 636 - 200.
      {"lifted to the row's bottom", {1046, 670}, {160, 200}, {400, 600, 160, 36}, {544, 436}},
      // Lifted above 10: kept at 10.
      {"never above 10", {1046, 400}, {160, 500}, {400, 300, 160, 36}, {544, 10}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(subMenuPosition(r.overlay, r.sub, subMenuParentRect(r.row)), r.expected) << r.name;
}

TEST(FlyoutPlacement, RowHoverCheckIncludesTheLeftAndTopEdgesOnly) {
  const QRectF row(10, 20, 160, 36);
  EXPECT_TRUE(rowContains(row, {10, 20}));
  EXPECT_TRUE(rowContains(row, {169.9, 55.9}));
  EXPECT_FALSE(rowContains(row, {170, 30}));
  EXPECT_FALSE(rowContains(row, {50, 56}));
  EXPECT_FALSE(rowContains(row, {9.9, 30}));
}

TEST(BubbleSettings, OutOfRangeSettingsAreCorrected) {
  struct Row {
    const char* name;
    BubbleSettings given;
    double angle, height, radius, length, padding;
  };
  const double t60 = std::tan(M_PI / 6);  // angle 60
  const double t120 = std::tan(M_PI / 3);
  const Row rows[] = {
      {"defaults stay", {}, 120, 8, 18, 75, 0},
      {"angle 180 becomes 60", {8, 180, 18, 75, 0}, 60, 8, 18, 75, 0},
      {"negative angle", {8, -1, 18, 75, 0}, 60, 8, 18, 75, 0},
      {"negative arrow height", {-3, 120, 18, 75, 0}, 120, 0, 18, 75, 0},
      {"radius 150 draws square corners", {8, 120, 150, 75, 0}, 120, 8, 0, 75, 0},
      {"length 300 centres the arrow", {8, 120, 18, 300, 0}, 120, 8, 18, 141 - 8 * t120 - 18, 0},
      {"length at 282 - 2r", {8, 60, 18, 246, 0}, 60, 8, 18, 141 - 8 * t60 - 18, 0},
      {"padding 141 becomes 2", {8, 120, 18, 75, 141}, 120, 8, 18, 75, 2},
  };
  for (const Row& r : rows) {
    const BubbleSettings c = r.given.corrected();
    EXPECT_DOUBLE_EQ(c.arrowAngle, r.angle) << r.name;
    EXPECT_DOUBLE_EQ(c.arrowHeight, r.height) << r.name;
    EXPECT_DOUBLE_EQ(c.radius, r.radius) << r.name;
    EXPECT_NEAR(c.length, r.length, 1e-9) << r.name;
    EXPECT_DOUBLE_EQ(c.innerPadding, r.padding) << r.name;
  }
}

TEST(BubbleSettings, TheOutlineHasItsArrowTipOnTheLeftEdge) {
  BubbleSettings s;
  s.length = 300;  // centred
  const BubbleSettings c = s.corrected();
  const QPainterPath path = c.path();
  const QRectF box = path.boundingRect();
  EXPECT_NEAR(box.left(), 0, 1e-6);
  EXPECT_NEAR(box.top(), 0, 1e-6);
  EXPECT_NEAR(box.right(), 312, 1e-6);
  EXPECT_NEAR(box.bottom(), 282, 1e-6);
  // The tip sits at half height on the left edge; the arrow's body is
  // inside, the corner outside of the rounding is not.
  EXPECT_TRUE(path.contains(QPointF(1, 141)));
  EXPECT_FALSE(path.contains(QPointF(1, 100)));
  EXPECT_FALSE(path.contains(QPointF(9, 1))) << "the top-left corner is rounded";
  EXPECT_TRUE(path.contains(QPointF(156, 141)));
}

class SubMenuHoverTest : public ::testing::Test {
 protected:
  void SetUp() override { AppClock::useManualTime(1'700'000'000'000); }
  void TearDown() override { AppClock::useRealTime(); }
};

TEST_F(SubMenuHoverTest, RestingOpensAfter100MsAndLeavingBeforeOpensNothing) {
  SubMenuHover hover;
  int changes = 0;
  QObject::connect(&hover, &SubMenuHover::openChanged, [&] { ++changes; });

  hover.enter();
  AppClock::advance(99);
  EXPECT_FALSE(hover.isOpen());
  hover.leave();
  AppClock::advance(500);
  EXPECT_FALSE(hover.isOpen()) << "a leave within 100 ms opens nothing";
  EXPECT_EQ(changes, 0);

  hover.enter();
  AppClock::advance(100);
  EXPECT_TRUE(hover.isOpen());
  EXPECT_EQ(changes, 1);

  // The parent menu's hover check.
  const QRectF row(0, 0, 160, 36);
  hover.parentPointerMoved(row, {100, 20});
  EXPECT_TRUE(hover.isOpen()) << "still on the row";
  hover.parentPointerMoved(row, {100, 40});
  EXPECT_FALSE(hover.isOpen()) << "over another part of the menu";
  EXPECT_EQ(changes, 2);

  hover.click();
  EXPECT_TRUE(hover.isOpen()) << "a click opens at once";
  hover.close();
  EXPECT_FALSE(hover.isOpen());
}

TEST_F(SubMenuHoverTest, ATimerOfARowTakenDownFiresNothing) {
  auto* hover = new SubMenuHover;
  hover->enter();
  delete hover;
  AppClock::advance(200);
  EXPECT_EQ(AppClock::pendingTimers(), 0);
}
