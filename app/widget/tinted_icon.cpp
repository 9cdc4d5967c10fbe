/*
 * Paints an SVG item in one colour on each repaint. A new source or color asks for a repaint.
 * paint renders the file into an offscreen image at device pixels, recolours it and draws it at
 * the item's size.
 */
#include "widget/tinted_icon.h"

#include <QDebug>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <cmath>

TintedIcon::TintedIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void TintedIcon::setSource(const QUrl& source) {
  if (source == m_source) return;
  m_source = source;
  update();
  emit sourceChanged();
}

void TintedIcon::setColor(const QColor& color) {
  if (color == m_color) return;
  m_color = color;
  update();
  emit colorChanged();
}

void TintedIcon::paint(QPainter* painter) {
  if (m_source.isEmpty() || width() <= 0 || height() <= 0) return;
  // qrc URLs become ":/…" resource paths; any other URL is read as a local file.
  const QString path = m_source.scheme() == QLatin1String("qrc")
                           ? QLatin1Char(':') + m_source.path()
                           : m_source.toLocalFile();
  QSvgRenderer svg(path);
  if (!svg.isValid()) {
    qWarning().noquote() << "TintedIcon: no picture at" << m_source.toString();
    return;
  }
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Sizes are rounded up to whole pixels: 20.5 logical wide at ratio 1.5 gives 31 pixels.
  QImage img(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))),
             QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the drawing below uses logical units and still fills every device pixel.
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, width(), height()));
    if (m_color.alpha() > 0) {
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      // This fill runs into the offscreen image, not the item's painter, so SourceIn tints only
      // the icon.
      p.fillRect(QRectF(0, 0, width(), height()), m_color);
    }
  }
  painter->drawImage(QRectF(0, 0, width(), height()), img);
}
