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

// Readable QString values in gtest messages.
inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

namespace testsupport {

// The temporary root that holds config/, cache/ and data/.
QString xdgRoot();

// Runs the event loop until pred holds or 2000 turns passed.
inline bool spinUntil(const std::function<bool()> &pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return pred();
}

// Runs the task to its end on this thread's event loop; its exception is
// rethrown here.
template <class T>
T syncAwait(QCoro::Task<T> task) {
    std::exception_ptr error;
    std::optional<T> result;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto t = runner();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void syncAwait(QCoro::Task<> task) {
    std::exception_ptr error;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto t = runner();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (error)
        std::rethrow_exception(error);
}

inline void drainEvents() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace testsupport
