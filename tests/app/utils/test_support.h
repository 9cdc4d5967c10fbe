#pragma once

// Shared fixture pieces of the App utility tests: every test binary runs with
// its own temporary XDG folders (made in test_main.cpp).

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>

#include <qcoro/qcorotask.h>

#include "../common/sync_await.h"

// Readable QString values in gtest messages.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace testsupport {

// The temporary root that holds config/, cache/ and data/.
QString xdgRoot();

// Runs the event loop until pred holds or 2000 turns passed.
inline bool spinUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return pred();
}

using apptest::syncAwait;

inline void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace testsupport
