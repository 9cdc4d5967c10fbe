#pragma once

// Where flyouts, their sub-menus and bubbles go: pure functions of sizes and
// rectangles, all in the logical pixels of the flyout's overlay (the whole
// window). The QML overlay (Flyout.qml, MenuCustom.qml) asks these and only
// places what they answer.
//
// Flyout (the song action menu): the anchor point is 15 pixels inside the
// anchor's left edge, level with its bottom edge; the flyout goes to its
// left (the only placement mode in use), its right edge on the anchor point
// and its top a quarter of its height above the anchor's top, kept 8 pixels
// inside the overlay.
//
// Sub-menu: beside its row, overlapping the row's last 16 pixels; to the
// left when it does not fit on the right; lifted so that its bottom meets
// the row's bottom when it does not fit below the row's top, never above 10.
//
// Bubble: a 312 x 282 panel with an arrow on its left side. Its settings are
// corrected before drawing (BubbleSettings::corrected).

#include <QObject>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace flyout {

inline constexpr double kMargin = 8;
// The pointer may rest this long on a sub-menu row before its sub-menu opens.
inline constexpr int kSubMenuHoverDelayMs = 100;
inline constexpr double kSubMenuMaxHeight = 500;

// The anchor point of a flyout for the anchor's rectangle in overlay
// coordinates.
QPointF targetOffset(const QRectF& anchor);

// The flyout's top-left corner (left placement) for an overlay of size
// overlay, a flyout of size flyout, the anchor point target and the anchor's
// height.
QPointF flyoutPosition(const QSizeF& overlay, const QSizeF& flyout, const QPointF& target,
                       double targetHeight);

// The parent rectangle of a sub-menu: the row's rectangle moved 8 to the
// left.
QRectF subMenuParentRect(const QRectF& row);
// The sub-menu's top-left corner for its parent rectangle. Writes the two
// "getPositionForChild" debug lines.
QPointF subMenuPosition(const QSizeF& overlay, const QSizeF& subMenu, const QRectF& parent);

// The hover check of an open sub-menu's row: left and top edges inclusive,
// right and bottom edges exclusive.
bool rowContains(const QRectF& row, const QPointF& point);

// The bubble panel's settings, as given and as corrected.
struct BubbleSettings {
  static constexpr double kWidth = 312;
  static constexpr double kHeight = 282;
  double arrowHeight = 8;
  double arrowAngle = 120;  // degrees
  double radius = 18;
  double length = 75;
  double innerPadding = 0;

  // Out-of-range values replaced: angle 60, height 0, radius 0, a length
  // that centres the arrow, padding 2.
  BubbleSettings corrected() const;
  // The outline of the panel (arrow on the left).
  QPainterPath path() const;
  // tan(arrowAngle / 2).
  double tanHalfAngle() const;
};

}  // namespace flyout

// The same functions for the views (a QML singleton "FlyoutLayout").
class FlyoutLayout : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QPointF targetOffset(const QRectF& anchor) const;
  Q_INVOKABLE QPointF flyoutPosition(const QSizeF& overlay, const QSizeF& flyout,
                                     const QPointF& target, double targetHeight) const;
  Q_INVOKABLE QPointF subMenuPosition(const QSizeF& overlay, const QSizeF& subMenu,
                                      const QRectF& row) const;
  Q_INVOKABLE bool rowContains(const QRectF& row, const QPointF& point) const;
};
