/*
 * Applies a view's state change only while the view exists and, for a Quick item, still sits in a
 * window; formats a time through formatDateByMs.
 */
#include "extensions/view_extensions.h"

#include <QQuickItem>

#include "utils/time_formatter.h"

namespace StateExt {

bool safeState(QObject* view, const std::function<void()>& change) {
  if (!view) return false;
  auto* item = qobject_cast<QQuickItem*>(view);
  // A non-item object passes; only a Quick item with no window is refused, and then the change
  // never runs.
  if (item && !item->window()) return false;
  if (change) change();
  if (item) item->update();
  return true;
}

bool safeStateSimple(QObject* view) {
  return safeState(view, {});
}

}  // namespace StateExt

namespace DateTimeExt {

QString timeAgo(const QDateTime& time) {
  return formatDateByMs(time.toMSecsSinceEpoch());
}

}  // namespace DateTimeExt
