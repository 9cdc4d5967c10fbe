#pragma once

// The paging arrows of the product strip and the order records: where a
// click moves a horizontal list. Right: offset + 100, or the greatest offset
// + 20 when that is beyond it; left: offset - 150, or -20 when that is below
// 0 (the list then springs back into range). The views animate linearly
// over 200 ms.

#include <QString>

namespace DialogBlockArrow {

constexpr int kAnimationMs = 200;
double target(bool right, double offset, double maxOffset);
// The arrow's icon: "disc/icon_block_right.svg" or "..._left.svg".
QString icon(bool right);

}  // namespace DialogBlockArrow

// NumRemove0.remove0: a number as its shortest exact text ("30", "12.5",
// "0.01") with a trailing "." and only zeros after it removed (30.0 gives
// "30"). The JSON form keeps whether the service sent an integer.
namespace NumRemove0 {
QString remove0(double value);
QString remove0Json(const QString& shortestText);
}  // namespace NumRemove0
