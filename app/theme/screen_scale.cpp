/*
 * Derives per-axis scale factors from the window size, leaving 1 for a non-finite or non-positive
 * side.
 */
#include "theme/screen_scale.h"

#include <cmath>

ScreenScale ScreenScale::forWindow(QSizeF windowSize) {
  ScreenScale s;
  const double width = windowSize.width();
  const double height = windowSize.height();
  // Example: width 2160 gives scaleWidth 2.
  if (std::isfinite(width) && width > 0) s.scaleWidth = width / kDesignWidth;
  if (std::isfinite(height) && height > 0) s.scaleHeight = height / kDesignHeight;
  return s;
}
