/*
 * Paints the two loading animations from a single progress value kept in [0, 1). setProgress wraps
 * the value into one cycle and repaints. paint() asks dots() or arc() for the frame's shapes,
 * which depend only on progress and size, and draws them in the accent colour. pulse() gives each
 * shape a smooth rise and fall once per cycle.
 */
#include "widget/loading_animation.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

double wrap01(double v) {
  // NaN or infinity becomes 0. fmod keeps the sign, so -0.25 becomes 0.75 and 1.25 becomes 0.25.
  if (!std::isfinite(v)) return 0;
  v = std::fmod(v, 1.0);
  return v < 0 ? v + 1 : v;
}

// 0 -> 1 -> 0 over one cycle, eased.
double pulse(double phase) {
  // Cosine easing: phase 0 gives 0, phase 0.25 gives 0.5, and phase 0.5 gives 1.
  return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * wrap01(phase));
}

}  // namespace

LoadingAnimation::LoadingAnimation(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void LoadingAnimation::setKind(Kind kind) {
  if (kind == m_kind) return;
  m_kind = kind;
  emit kindChanged();
  update();
}

void LoadingAnimation::setProgress(double progress) {
  // The value is wrapped before the comparison, so setting 1.0 right after 0 emits nothing and
  // does not repaint.
  progress = wrap01(progress);
  if (progress == m_progress) return;
  m_progress = progress;
  emit progressChanged();
  update();
}

int LoadingAnimation::durationOf(Kind kind) {
  return kind == Kind::Loading ? 1200 : 1500;
}

QList<LoadingAnimation::Dot> LoadingAnimation::dots(double progress, QSizeF size) {
  const double side = std::min(size.width(), size.height());
  QList<Dot> out;
  // An empty or zero-sized item gets no dots.
  if (side <= 0) return out;
  const double maxRadius = side / 10;  // 5.6 at 56
  const double step = side / 4;
  const QPointF centre(size.width() / 2, size.height() / 2);
  for (int i = 0; i < 3; ++i) {
    // Each dot runs a third of a cycle behind the one on its left.
    const double p = pulse(progress - i / 3.0);
    Dot d;
    // Dots sit at -step, 0 and +step from the centre. At 56 x 56 the step is 14, so the centres
    // are at x 14, 28 and 42, and the largest radius of 5.6 keeps every dot inside.
    d.centre = centre + QPointF((i - 1) * step, 0);
    // The radius runs from 55% to 100% of its maximum, and the opacity from 0.35 to 1.
    d.radius = maxRadius * (0.55 + 0.45 * p);
    d.opacity = 0.35 + 0.65 * p;
    out << d;
  }
  return out;
}

LoadingAnimation::Arc LoadingAnimation::arc(double progress, QSizeF size) {
  const double side = std::min(size.width(), size.height());
  // The pen is at least 1 wide. At 80 x 80 it is about 5.71, the inset about 10.86, and the box
  // about 58.3 square.
  const double pen = std::max(1.0, side / 14);
  const double inset = pen / 2 + side * 0.1;
  const QRectF box((size.width() - side) / 2 + inset, (size.height() - side) / 2 + inset,
                   std::max(0.0, side - 2 * inset), std::max(0.0, side - 2 * inset));
  progress = wrap01(progress);
  // The arc grows from 30 to 270 degrees and back while the whole turns once
  // clockwise.
  const double span = 30 + 240 * pulse(progress);
  // The start is 90 (twelve o'clock) and falls by 360 per cycle; together with the negative span,
  // this makes the arc run clockwise.
  const double start = 90 - 360 * progress;
  return Arc{box, start, -span, pen};
}

void LoadingAnimation::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const QSizeF size(width(), height());
  const QColor accent = QColor::fromRgba(kAccent);
  if (m_kind == Kind::Loading) {
    painter->setPen(Qt::NoPen);
    for (const Dot& d : dots(m_progress, size)) {
      QColor c = accent;
      c.setAlphaF(float(d.opacity));
      painter->setBrush(c);
      painter->drawEllipse(d.centre, d.radius, d.radius);
    }
    return;
  }
  const Arc a = arc(m_progress, size);
  // The box is empty only when the item has no width or height.
  if (a.box.isEmpty()) return;
  QPen ring(QColor(255, 255, 255, 51), a.penWidth);
  painter->setPen(ring);
  painter->setBrush(Qt::NoBrush);
  painter->drawEllipse(a.box);
  QPen arcPen(accent, a.penWidth, Qt::SolidLine, Qt::RoundCap);
  painter->setPen(arcPen);
  // QPainter takes arc angles in sixteenths of a degree.
  painter->drawArc(a.box, int(std::lround(a.startDeg * 16)), int(std::lround(a.spanDeg * 16)));
}
