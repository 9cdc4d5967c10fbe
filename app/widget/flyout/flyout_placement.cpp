#include "widget/flyout/flyout_placement.h"

#include <QtMath>
#include <algorithm>

#include "utils/debug_print.h"

namespace flyout {

namespace {

QString rectText(const QRectF& r) {
  return QStringLiteral("Rect.fromLTRB(%1, %2, %3, %4)")
      .arg(r.left(), 0, 'f', 1)
      .arg(r.top(), 0, 'f', 1)
      .arg(r.right(), 0, 'f', 1)
      .arg(r.bottom(), 0, 'f', 1);
}

// Flutter-style arc (radians, clockwise on screen) on a Qt path, whose
// angles are degrees counter-clockwise on screen.
void arc(QPainterPath& path, const QPointF& centre, double radius, double start, double sweep) {
  const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
  path.arcTo(box, -qRadiansToDegrees(start), -qRadiansToDegrees(sweep));
}

}  // namespace

QPointF targetOffset(const QRectF& anchor) {
  return {anchor.left() + 15, anchor.top() + anchor.height()};
}

QPointF flyoutPosition(const QSizeF& overlay, const QSizeF& flyout, const QPointF& target,
                       double targetHeight) {
  const double W = overlay.width(), H = overlay.height();
  const double w = flyout.width(), h = flyout.height();
  double maxY = H - h - kMargin;
  if (maxY < kMargin)
    maxY = kMargin;
  else if (maxY > H - kMargin)
    maxY = H - kMargin;
  const auto limitY = [&](double y) {
    if (y < kMargin) return kMargin;
    if (y > maxY) return maxY;
    return y;
  };
  const double maxX = W - w - kMargin;
  const double minX = std::min(kMargin, maxX);
  const auto limitX = [&](double x) {
    if (x < minX) return minX;
    if (x > maxX) return maxX;
    return x;
  };
  return {limitX(target.x() - w), limitY(target.y() - targetHeight - h / 4)};
}

QRectF subMenuParentRect(const QRectF& row) {
  return row.translated(-kMargin, 0);
}

QPointF subMenuPosition(const QSizeF& overlay, const QSizeF& subMenu, const QRectF& parent) {
  const double W = overlay.width(), H = overlay.height();
  const double w = subMenu.width(), h = subMenu.height();
  double x = parent.right() - kMargin;
  if (x + w + kMargin > W) {
    x = parent.left() - w + kMargin;
    if (x <= kMargin) x = std::clamp(W - w - kMargin, 0.0, std::max(0.0, W));
  }
  double y = parent.top();
  if (y + h + kMargin > H) {
    y = parent.bottom() - h;
    if (y < 10) y = 10;
  }
  debugPrint(QStringLiteral("getPositionForChild ") + rectText(parent));
  debugPrint(
      QStringLiteral("getPositionForChild Offset(%1, %2)").arg(x, 0, 'f', 1).arg(y, 0, 'f', 1));
  return {x, y};
}

bool rowContains(const QRectF& row, const QPointF& p) {
  return p.x() >= row.left() && p.y() >= row.top() && p.x() < row.right() && p.y() < row.bottom();
}

double BubbleSettings::tanHalfAngle() const {
  return std::tan(qDegreesToRadians(arrowAngle / 2));
}

BubbleSettings BubbleSettings::corrected() const {
  BubbleSettings c = *this;
  const double half = std::min(kWidth, kHeight) / 2;  // 141
  if (c.arrowAngle < 0 || c.arrowAngle >= 180) c.arrowAngle = 60;
  if (c.arrowHeight < 0) c.arrowHeight = 0;
  if (c.radius < 0 || c.radius > half) c.radius = 0;
  if (c.length < 0 || c.length >= kHeight - 2 * c.radius)
    c.length = half - c.arrowHeight * c.tanHalfAngle() - c.radius;
  if (c.innerPadding < 0 || c.innerPadding >= half) c.innerPadding = 2;
  return c;
}

QPainterPath BubbleSettings::path() const {
  const double r = radius, b = arrowHeight, L = length, t = tanHalfAngle();
  const double W = kWidth, H = kHeight;
  QPainterPath p;
  p.moveTo(b, r);
  arc(p, {r + b, r}, r, M_PI, M_PI / 2);
  p.lineTo(W - r, 0);
  arc(p, {W - r, r}, r, -M_PI / 2, M_PI / 2);
  p.lineTo(W, H - r);
  arc(p, {W - r, H - r}, r, 0, M_PI / 2);
  p.lineTo(r + b, H);
  arc(p, {r + b, H - r}, r, M_PI / 2, M_PI / 2);
  p.lineTo(b, H - r - L);
  p.lineTo(0, H - r - L - b * t);
  p.lineTo(b, H - r - L - 2 * b * t);
  p.lineTo(b, r);
  p.closeSubpath();
  return p;
}

}  // namespace flyout

QPointF FlyoutLayout::targetOffset(const QRectF& anchor) const {
  return flyout::targetOffset(anchor);
}

QPointF FlyoutLayout::flyoutPosition(const QSizeF& overlay, const QSizeF& size,
                                     const QPointF& target, double targetHeight) const {
  return flyout::flyoutPosition(overlay, size, target, targetHeight);
}

QPointF FlyoutLayout::subMenuPosition(const QSizeF& overlay, const QSizeF& subMenu,
                                      const QRectF& row) const {
  return flyout::subMenuPosition(overlay, subMenu, flyout::subMenuParentRect(row));
}

bool FlyoutLayout::rowContains(const QRectF& row, const QPointF& point) const {
  return flyout::rowContains(row, point);
}
