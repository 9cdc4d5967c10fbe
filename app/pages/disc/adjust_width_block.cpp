#include "pages/disc/adjust_width_block.h"

#include <algorithm>

void AdjustWidthBlock::configure(double maxWidth, double minWidth, int minCards, int startStep,
                                 int len) {
  maxWidthLimit = maxWidth;
  minWidthLimit = minWidth;
  minCount = minCards;
  step = startStep;
  listLen = len;
}

bool AdjustWidthBlock::resetSize(double innerWidth) {
  const double w = availableWidth(innerWidth);
  for (;;) {
    if (w == lastWidth) return false;
    itemWidth = (w - gap * (step - 1)) / step;
    if (itemWidth > maxWidthLimit && w > lastWidth) {
      if (step >= listLen) {
        lastWidth = w;
        return false;
      }
      ++step;
      continue;
    }
    if (itemWidth < minWidthLimit && w < lastWidth) {
      if (step <= minCount) {
        lastWidth = w;
        return false;
      }
      --step;
      continue;
    }
    break;
  }
  bool scrollBack = false;
  if (firstCard != 0 && !animating) {
    animating = true;
    scrollBack = true;
  }
  lastWidth = w;
  return scrollBack;
}

void AdjustWidthBlock::scrolledBack() {
  firstCard = 0;
  animating = false;
}

std::optional<int> AdjustWidthBlock::clkArrowBtn(Side side) {
  const int l = listLen, n = step, c = firstCard;
  if (n >= l) return std::nullopt;
  int next = 0;
  if (side == Side::right) {
    if (c + 2 * n <= l)
      next = c + n;
    else if (c == l - n)
      next = 0;
    else
      next = l - n;
  } else {
    next = c == 0 ? l - n : std::max(c - n, 0);
  }
  firstCard = next;
  return next;
}

std::optional<double> AdjustWidthBlock::fixHorScrollPos() const {
  if (firstCard + step != listLen) return std::nullopt;
  return offsetOf(firstCard);
}
