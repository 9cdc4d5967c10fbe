#pragma once

// Where errors that App code did not catch end up.
//
// Event-bus handlers, timers started through guarded(), channel handlers and
// QML errors of the main window hand every escaped error to
// GuardedZone::handleUncaught(), which writes it to the local log and hands
// it to the zone's handler. The main window's start-up installs the
// crash-report plugin's handler there (VelmoVexo::postCatchedException),
// and routes every AppClock timer callback through run(); before that, and
// in the other engine instances, errors are only logged.
//
// Work that nobody awaits is started with guarded(task); a timer callback
// that is not an AppClock one goes through run().

#include <QString>
#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

class GuardedZone {
 public:
  using Handler = std::function<void(const QString& error, const QString& stackTrace)>;

  // Installs the handler of the current zone (empty: print only).
  static void setHandler(Handler handler);
  static bool hasHandler();
  // Hands one error to the zone's handler; never throws.
  static void handleUncaught(const QString& error, const QString& stackTrace);
  // The text of a caught exception (what() for std::exception).
  static QString describe(std::exception_ptr error);
  // A stack trace of the calling point, one frame per line.
  static QString currentStackTrace();
  // The stack trace of the point where error was thrown (the calling point
  // when that is not known, see extensions/throw_site.h).
  static QString stackTraceOf(const std::exception_ptr& error);

  // Runs the task and hands an exception that escapes it to the handler.
  // The task is not awaited by the caller.
  static void guarded(QCoro::Task<> task);
  // The same for a task whose result nobody reads.
  template <class T>
  static void guarded(QCoro::Task<T> task) {
    guarded(dropResult(std::move(task)));
  }
  // Runs fn and hands an exception that escapes it to the handler.
  static void run(const std::function<void()>& fn);

 private:
  template <class T>
  static QCoro::Task<> dropResult(QCoro::Task<T> task) {
    co_await std::move(task);
  }
};
