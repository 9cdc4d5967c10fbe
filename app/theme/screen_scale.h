#pragma once

// The screen-size scaling of the main window: design size 1080 x 670
// logical pixels. A length in design units scales with the window:
//   w(n)  = n * width / 1080   (widths, and the play page's "n.w" measures)
//   h(n)  = n * height / 670   (heights)
//   sp(n) = n * width / 1080   (font sizes scale with the width; no
//                               minimum-text adaption, no split-screen mode)
// A window without a usable size (not above 0 in a direction) scales by 1
// in that direction, so that nothing is drawn at size 0 before the first
// layout.

#include <QSizeF>

struct ScreenScale {
  static constexpr double kDesignWidth = 1080.0;
  static constexpr double kDesignHeight = 670.0;

  double scaleWidth = 1.0;
  double scaleHeight = 1.0;

  static ScreenScale forWindow(QSizeF windowSize);

  double w(double n) const { return n * scaleWidth; }
  double h(double n) const { return n * scaleHeight; }
  double sp(double n) const { return n * scaleWidth; }

  bool operator==(const ScreenScale&) const = default;
};
