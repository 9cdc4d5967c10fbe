#pragma once

// Small helpers of the views' C++ side.
//
// StateExt::safeState applies a change to a view's state only while the view
// is still shown: after an await the view may be gone (its QPointer is null)
// or taken out of its window. It then asks the view to redraw.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>

namespace StateExt {
// True when the change was applied.
bool safeState(QObject* view, const std::function<void()>& change);
// A redraw only.
bool safeStateSimple(QObject* view);
}  // namespace StateExt

namespace DateTimeExt {
// The local date of the time, "yyyy-mm-dd" (formatDateByMs).
QString timeAgo(const QDateTime& time);
}  // namespace DateTimeExt
