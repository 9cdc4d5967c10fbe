/*
 * Draws one line of text centred in the item, filled with a horizontal gradient whose stops are
 * spread evenly across the text's measured width, with an optional shadow painted underneath
 * first. Each setter stores a value only when it differs and emits changed(), which the
 * constructor connects to update(), so every real change schedules one repaint.
 */
#include "widget/gradient_text_painter.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

GradientTextPainter::GradientTextPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &GradientTextPainter::changed, this, [this] { update(); });
}

void GradientTextPainter::setText(const QString& t) {
  if (t == m_text) return;
  m_text = t;
  emit changed();
}

void GradientTextPainter::setFont(const QFont& f) {
  if (f == m_font) return;
  m_font = f;
  emit changed();
}

void GradientTextPainter::setColors(const QVariantList& c) {
  if (c == m_colors) return;
  m_colors = c;
  emit changed();
}

void GradientTextPainter::setShadowColor(const QColor& c) {
  if (c == m_shadowColor) return;
  m_shadowColor = c;
  emit changed();
}

// Halves the leftover space on each axis: a 200 x 40 canvas and 120 x 20 text give a box at (40,
// 10); text larger than the canvas gets negative offsets.
QRectF GradientTextPainter::textRect(const QSizeF& canvas, const QSizeF& text) {
  return QRectF((canvas.width() - text.width()) / 2, (canvas.height() - text.height()) / 2,
                text.width(), text.height());
}

void GradientTextPainter::paint(QPainter* painter) {
  const QFontMetricsF fm(m_font);
  const QSizeF textSize(fm.horizontalAdvance(m_text), fm.height());
  const QRectF box = textRect(size(), textSize);
  QLinearGradient g(box.left(), 0, box.right(), 0);
  const int n = int(m_colors.size());
  for (int i = 0; i < n; ++i)
    g.setColorAt(n == 1 ? 0 : double(i) / (n - 1), m_colors[i].value<QColor>());
  QPainterPath path;
  // addText places the baseline, so the ascent is added to the box's top.
  path.addText(box.left(), box.top() + fm.ascent(), m_font, m_text);
  painter->setRenderHint(QPainter::Antialiasing);
  if (m_shadowColor.alpha() > 0) {
    // Offset (0, 1), blurred by 1: the offset glyphs, and around them a
    // pixel-wide edge at half the shadow's strength.
    const QPainterPath shadow = path.translated(0, 1);
    QColor edge = m_shadowColor;
    edge.setAlphaF(m_shadowColor.alphaF() / 2);
    painter->strokePath(shadow, QPen(edge, 1));
    // The shadow is drawn before the gradient path so the text covers it.
    painter->fillPath(shadow, m_shadowColor);
  }
  painter->fillPath(path, g);
}
