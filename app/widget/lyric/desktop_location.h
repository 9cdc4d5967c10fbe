#pragma once

// The desktop-lyric window's frame and the rules both windows share: the
// window size for a font size, the colour names, and the hit tests of the
// lock poll.
//
// Coordinates are the window system's logical screen coordinates, as
// QWindow::geometry and QCursor::pos report them: the origin is the top-left
// corner and y grows downwards, so the window's top edge lies at y. (On a
// system whose y grows upwards the top edge would lie at y + height; the lock
// button's area is written for the top edge at y.)

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>

struct DesktopLocation {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const DesktopLocation&) const = default;
};

namespace desk_lyric {

// The picker's font sizes and the colour names, in menu order.
inline const QList<int> kFontSizes = {16, 20, 24, 28, 32, 36, 40};
inline constexpr int kDefaultFontSize = 24;
inline constexpr const char* kDefaultFontColor = "white";

// themeColors: colour name -> ARGB. none for a name that is not a key.
std::optional<QColor> themeColor(const QString& name);
QStringList themeColorNames();

// width = 25 × F + 36; height = 4 × clamp(F, 24, 40) + 96.
double windowWidth(int fontSize);
double windowHeight(int fontSize);
// The lyric area inside: width 25 × F + 36 − 40, height 4 × F.
QSizeF lyricAreaSize(int fontSize);

// A display of the display list: its whole frame and its visible area.
struct DisplayArea {
  QRectF frame;
  QRectF visible;
};

// True when some display's visible area strictly contains the rectangle
// (a rectangle touching an edge is off screen).
bool isOnScreen(const QRectF& window, const QList<DisplayArea>& displays);
// Where a new or restored lyric window goes: the saved origin when the
// window fits on a display, else horizontally centred on the first display
// and a quarter of its height down. none for the saved origin means "use the
// default". Answers the rectangle and whether the default was used.
struct Placement {
  QRectF frame;
  bool usedDefault = false;
};
Placement placeWindow(double savedX, double savedY, int fontSize,
                      const QList<DisplayArea>& displays);

// The lock poll's tests (bounds inclusive); false without a location.
bool isLockArea(const std::optional<DesktopLocation>& location, const QPointF& pointer);
// The lock button while locked: the right-most item of the 53-high top bar,
// 15 from the right edge, 28 wide, vertically centred in the bar.
bool isLockBtnArea(const std::optional<DesktopLocation>& location, const QPointF& pointer);

}  // namespace desk_lyric
