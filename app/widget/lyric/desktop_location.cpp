/*
 * Computes the desktop lyric window's size from the font size, places the window on a display, and
 * hit-tests pointer positions against the window and its lock button. Width and height grow
 * linearly with the font size. A saved origin is kept only when the whole window lies strictly
 * inside some display's visible area.
 */
#include "widget/lyric/desktop_location.h"

#include <algorithm>

namespace desk_lyric {

std::optional<QColor> themeColor(const QString& name) {
  if (name == QLatin1String("white")) return QColor::fromRgba(0xFFFFFFFF);
  if (name == QLatin1String("gray")) return QColor::fromRgba(0xFFB4B4B4);
  if (name == QLatin1String("black")) return QColor::fromRgba(0xFF000000);
  return std::nullopt;
}

QStringList themeColorNames() {
  return {QStringLiteral("white"), QStringLiteral("gray"), QStringLiteral("black")};
}

double windowWidth(int fontSize) {
  // Font 24 gives a 636 x 192 window. Font 16 gives width 436, but its height is still computed as
  // if for 24, so it is 192.
  return 25.0 * fontSize + 36;
}

double windowHeight(int fontSize) {
  return 4.0 * std::clamp(fontSize, 24, 40) + 96;
}

QSizeF lyricAreaSize(int fontSize) {
  return QSizeF(windowWidth(fontSize) - 40, 4.0 * fontSize);
}

bool isOnScreen(const QRectF& w, const QList<DisplayArea>& displays) {
  for (const DisplayArea& d : displays) {
    const QRectF& v = d.visible;
    // Strict comparisons: a window that shares an edge with the visible area counts as off screen.
    if (w.x() > v.x() && w.y() > v.y() && w.x() + w.width() < v.x() + v.width() &&
        w.y() + w.height() < v.y() + v.height())
      return true;
  }
  return false;
}

Placement placeWindow(double savedX, double savedY, int fontSize,
                      const QList<DisplayArea>& displays) {
  const double width = windowWidth(fontSize);
  const double height = windowHeight(fontSize);
  const QRectF saved(savedX, savedY, width, height);
  if (isOnScreen(saved, displays)) return {saved, false};
  // With no displays, the frame is built from an empty rectangle, so the window lands at x =
  // -width / 2, y = 0.
  const QRectF first = displays.isEmpty() ? QRectF() : displays.first().frame;
  return {QRectF(first.x() + first.width() / 2 - width / 2, first.y() + first.height() * 0.25,
                 width, height),
          true};
}

bool isLockArea(const std::optional<DesktopLocation>& l, const QPointF& p) {
  if (!l) return false;
  return l->x <= p.x() && p.x() <= l->x + l->width && l->y <= p.y() && p.y() <= l->y + l->height;
}

bool isLockBtnArea(const std::optional<DesktopLocation>& l, const QPointF& p) {
  if (!l) return false;
  // The button spans x from 43 to 15 left of the right edge (28 wide) and y from 12.5 to 40.5,
  // whose middle, 26.5, is half of the 53-high bar.
  return l->x + l->width - 43 <= p.x() && p.x() <= l->x + l->width - 15 && l->y + 12.5 <= p.y() &&
         p.y() <= l->y + 40.5;
}

}  // namespace desk_lyric
