/*
 * Computes where the paging arrows scroll a horizontal list and which icon they use, and trims
 * numbers to their shortest text.
 */
#include "pages/dialog/dialog_block_arrow.h"

#include <QLocale>
#include <QRegularExpression>

namespace DialogBlockArrow {

// Example: right with offset 200 and maxOffset 250 gives 300, which is beyond 250, so 270; left
// with offset 100 gives -50, which is below 0, so -20.
double target(bool right, double offset, double maxOffset) {
  if (right) {
    const double t = offset + 100;
    return t > maxOffset ? maxOffset + 20 : t;
  }
  const double t = offset - 150;
  return t < 0 ? -20 : t;
}

QString icon(bool right) {
  return QStringLiteral("disc/icon_block_") +
         (right ? QStringLiteral("right") : QStringLiteral("left")) + QStringLiteral(".svg");
}

}  // namespace DialogBlockArrow

namespace NumRemove0 {

// Only a point followed by nothing but zeros at the end is removed: "30.0" gives "30", "30.50"
// stays as is, and "100" keeps its zeros because it has no point.
QString remove0Json(const QString& shortestText) {
  static const QRegularExpression trailing(QStringLiteral("\\.0+$"));
  QString t = shortestText;
  return t.remove(trailing);
}

QString remove0(double value) {
  // The shortest text that reads back as the same double.
  return remove0Json(QString::number(value, 'g', QLocale::FloatingPointShortest));
}

}  // namespace NumRemove0
