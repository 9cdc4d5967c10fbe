#pragma once

// AdjustWidthBlock: how many cards a discover block's row shows and how wide
// they are, and where its paging arrows move the row.
//
// resetSize fits the row into the available width (the shared inner width
// less 68): the row grows one card at a time while cards would be wider than
// maxWidthLimit (up to listLen cards) and shrinks one card at a time while
// they would be narrower than minWidthLimit (down to minCount); when all
// cards already show, they simply widen. A row that was paged away from its
// first card scrolls back to it after a refit.
//
// clkArrowBtn pages by `step` cards: right wraps from the last full page to
// the first, left from the first page to the last.

#include <optional>

struct AdjustWidthBlock {
  enum class Side { left, right };

  double maxWidthLimit = 0;
  double minWidthLimit = 0;
  int minCount = 1;
  int step = 1;
  int listLen = 0;
  double gap = 18.0;
  double itemWidth = 0;
  double itemHeight = 0;
  int firstCard = 0;     // the card at the row's left edge
  double lastWidth = 0;  // the available width the fields were computed for
  bool animating = false;

  // The block's fitting values after an answer with at least one item.
  void configure(double maxWidth, double minWidth, int minCards, int startStep, int len);

  static double availableWidth(double innerWidth) { return innerWidth - 68; }
  // Refits for the shared inner width. True when the row is to scroll back to
  // its first card (it stood elsewhere and no scroll back is pending): the
  // caller animates it and then calls scrolledBack().
  bool resetSize(double innerWidth);
  void scrolledBack();

  // The new first card for a tap on an arrow, or none when every card shows.
  // The row then scrolls to offsetOf(firstCard).
  std::optional<int> clkArrowBtn(Side side);
  double offsetOf(int card) const { return card * (itemWidth + gap); }
  // The offset that keeps the last page aligned (when the row shows it).
  std::optional<double> fixHorScrollPos() const;
};
