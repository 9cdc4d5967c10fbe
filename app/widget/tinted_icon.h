#pragma once

// TintedIcon: an SVG picture drawn in one colour (the picture's alpha, filled
// with color), as the themed icons of the bars are drawn. A transparent
// color draws the picture as it is.

#include <QColor>
#include <QQuickPaintedItem>
#include <QUrl>

class TintedIcon : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
 public:
  explicit TintedIcon(QQuickItem* parent = nullptr);
  QUrl source() const { return m_source; }
  void setSource(const QUrl& source);
  QColor color() const { return m_color; }
  void setColor(const QColor& color);
  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();
  void colorChanged();

 private:
  QUrl m_source;
  QColor m_color = Qt::transparent;
};
