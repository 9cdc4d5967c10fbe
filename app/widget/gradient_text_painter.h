#pragma once

// GradientTextPainter: a one-line text filled with a linear gradient,
// centred in its item (the settings page's desktop-lyric colour preview).
// It repaints when its text, font or colours change.

#include <QColor>
#include <QFont>
#include <QQuickPaintedItem>
#include <QVariantList>

class GradientTextPainter : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY changed)
  // The gradient's colours, spread evenly from left to right over the
  // text's own width.
  Q_PROPERTY(QVariantList colors READ colors WRITE setColors NOTIFY changed)
  // A shadow under the text, 1 below it with a blur of 1; transparent (the
  // default): none.
  Q_PROPERTY(QColor shadowColor READ shadowColor WRITE setShadowColor NOTIFY changed)
 public:
  explicit GradientTextPainter(QQuickItem* parent = nullptr);

  QString text() const { return m_text; }
  void setText(const QString& t);
  QFont font() const { return m_font; }
  void setFont(const QFont& f);
  QVariantList colors() const { return m_colors; }
  void setColors(const QVariantList& c);
  QColor shadowColor() const { return m_shadowColor; }
  void setShadowColor(const QColor& c);

  void paint(QPainter* painter) override;
  // Where the text's box goes in a canvas of that size.
  static QRectF textRect(const QSizeF& canvas, const QSizeF& text);

 signals:
  void changed();

 private:
  QString m_text;
  QFont m_font;
  QVariantList m_colors;
  QColor m_shadowColor = Qt::transparent;
};
