#pragma once

// BubbleCanvas: paints one bubble outline (flyout::BubbleSettings, corrected
// first) in fill or stroke style. BubbleWidget.qml lays two of them (fill
// with the background colour, then stroke with the stroke colour) under its
// child, in the fixed 312 x 282 box.

#include <QColor>
#include <QQuickPaintedItem>

#include "widget/flyout/flyout_placement.h"

class BubbleCanvas : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(double arrowHeight READ arrowHeight WRITE setArrowHeight NOTIFY shapeChanged)
  Q_PROPERTY(double arrowAngle READ arrowAngle WRITE setArrowAngle NOTIFY shapeChanged)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY shapeChanged)
  Q_PROPERTY(double length READ length WRITE setLength NOTIFY shapeChanged)
  Q_PROPERTY(double innerPadding READ innerPadding WRITE setInnerPadding NOTIFY shapeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
  Q_PROPERTY(bool stroke READ stroke WRITE setStroke NOTIFY shapeChanged)
  // The corrected values the panel uses for its child's padding.
  Q_PROPERTY(double usedArrowHeight READ usedArrowHeight NOTIFY shapeChanged)
  Q_PROPERTY(double usedInnerPadding READ usedInnerPadding NOTIFY shapeChanged)
 public:
  explicit BubbleCanvas(QQuickItem* parent = nullptr);

  double arrowHeight() const { return m_settings.arrowHeight; }
  double arrowAngle() const { return m_settings.arrowAngle; }
  double radius() const { return m_settings.radius; }
  double length() const { return m_settings.length; }
  double innerPadding() const { return m_settings.innerPadding; }
  QColor color() const { return m_color; }
  bool stroke() const { return m_stroke; }
  double usedArrowHeight() const { return m_settings.corrected().arrowHeight; }
  double usedInnerPadding() const { return m_settings.corrected().innerPadding; }
  void setArrowHeight(double v);
  void setArrowAngle(double v);
  void setRadius(double v);
  void setLength(double v);
  void setInnerPadding(double v);
  void setColor(const QColor& c);
  void setStroke(bool s);

  const flyout::BubbleSettings& settings() const { return m_settings; }
  void paint(QPainter* painter) override;

 signals:
  void shapeChanged();

 private:
  void changed();
  flyout::BubbleSettings m_settings;
  QColor m_color = Qt::transparent;
  bool m_stroke = false;
};
