/*
 * Computes the wrapped pages' inner width and side spaces from the window width, and keeps the
 * last inner width in a file-level global that innerContentWidth() returns. InnerSizeModel
 * recomputes it at creation and on every window resize.
 */
#include "route/inner_size.h"

#include <algorithm>

#include "eventbus/events.h"
#include "utils/utils.h"

namespace {
double gInnerContentWidth = 0;
}

InnerSize InnerSizeConstraints::compute(double windowWidth) {
  // Example: width 2619 gives raw 2400, inner 2000, left 200 and right 209; width 619 gives raw
  // 400, inner 500, left -50 and right -41.
  const double raw = windowWidth - 202 - 8 - 9;
  InnerSize s;
  s.inner = std::max(std::min(raw, 2000.0), 500.0);
  s.left = (raw - s.inner) / 2;
  s.right = s.left + 9;
  return s;
}

double InnerSizeConstraints::innerContentWidth() {
  return gInnerContentWidth;
}

InnerSizeModel::InnerSizeModel(QObject* parent) : QObject(parent) {
  setPadding();
  m_sub = eventBus().on<WindowSizeEvent>(this, [this](const WindowSizeEvent&) {
    setPadding();
    // setPadding runs first, so the event carries the new width.
    eventBus().fire(WindowInnerSizeEvent(gInnerContentWidth));
    emit changed();
  });
}

void InnerSizeModel::setPadding() {
  m_size = InnerSizeConstraints::compute(Utils::width());
  gInnerContentWidth = m_size.inner;
}
