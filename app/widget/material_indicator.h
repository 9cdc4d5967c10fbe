#pragma once

// MaterialIndicator: the rounded bar under the selected tab. With a `width`
// above 0 and below the tab's width the bar is that wide and centred (the
// painter keeps the inset it worked out); otherwise it spans the tab less
// horizontalPadding on each side. It sits on the tab's bottom edge.

#include <QRectF>

struct MaterialIndicator {
  double height = 0;
  double topRightRadius = 5;
  double topLeftRadius = 5;
  double bottomRightRadius = 0;
  double bottomLeftRadius = 0;
  quint32 color = 0;
  double horizontalPadding = 0;
  double strokeWidth = 2;
  double bottomPadding = 0;
  double width = 0;

  // The bar of the selected tab at offset (x, y) with the tab's size.
  // Changes horizontalPadding as the painter does.
  QRectF paintRect(double tabX, double tabY, double tabWidth, double tabHeight);
};
