#include "widget/flyout/bubble_canvas.h"

#include <QPainter>

BubbleCanvas::BubbleCanvas(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(flyout::BubbleSettings::kWidth, flyout::BubbleSettings::kHeight);
  setAntialiasing(true);
}

void BubbleCanvas::changed() {
  emit shapeChanged();
  update();
}

#define BUBBLE_SETTER(name, field)     \
  void BubbleCanvas::name(double v) {  \
    if (m_settings.field == v) return; \
    m_settings.field = v;              \
    changed();                         \
  }
BUBBLE_SETTER(setArrowHeight, arrowHeight)
BUBBLE_SETTER(setArrowAngle, arrowAngle)
BUBBLE_SETTER(setRadius, radius)
BUBBLE_SETTER(setLength, length)
BUBBLE_SETTER(setInnerPadding, innerPadding)
#undef BUBBLE_SETTER

void BubbleCanvas::setColor(const QColor& c) {
  if (c == m_color) return;
  m_color = c;
  changed();
}

void BubbleCanvas::setStroke(bool s) {
  if (s == m_stroke) return;
  m_stroke = s;
  changed();
}

void BubbleCanvas::paint(QPainter* painter) {
  const QPainterPath path = m_settings.corrected().path();
  painter->setRenderHint(QPainter::Antialiasing);
  if (m_stroke) {
    // Width 0: a hairline, with round caps.
    QPen pen(m_color, 0);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
  } else {
    painter->setPen(Qt::NoPen);
    painter->setBrush(m_color);
  }
  painter->drawPath(path);
}
