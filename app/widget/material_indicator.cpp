/*
 * Computes the indicator bar's rectangle and, for a fixed width, stores the centring inset back
 * into horizontalPadding.
 */
#include "widget/material_indicator.h"

QRectF MaterialIndicator::paintRect(double tabX, double tabY, double tabWidth, double tabHeight) {
  if (width > 0 && width < tabWidth) horizontalPadding = (tabWidth - width) / 2;
  return QRectF(tabX + horizontalPadding, tabY + tabHeight - height - bottomPadding,
                tabWidth - 2 * horizontalPadding, height);
}
