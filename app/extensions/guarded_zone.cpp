/*
 * Funnels exceptions that no caller caught into one process-wide handler. handleUncaught always
 * logs first and then calls the installed handler, catching any failure of the handler itself.
 * describe recovers an error's text by rethrowing it. stackTraceOf prefers the stack recorded at
 * the throw and falls back to the current stack. run and guarded wrap plain calls and coroutines
 * with the same catch-all.
 */
#include "extensions/guarded_zone.h"

#include <execinfo.h>
#include <QDebug>
#include <QStringList>

#include "extensions/throw_site.h"
#include "utils/debug_print.h"

namespace {

GuardedZone::Handler& zoneHandler() {
  static GuardedZone::Handler h;
  return h;
}

// This coroutine catches anything the awaited task throws, whether or not it derives from
// std::exception.
QCoro::Task<> guardTask(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    GuardedZone::handleUncaught(GuardedZone::describe(error), GuardedZone::stackTraceOf(error));
  }
}

}  // namespace

void GuardedZone::setHandler(Handler handler) {
  zoneHandler() = std::move(handler);
}

bool GuardedZone::hasHandler() {
  return static_cast<bool>(zoneHandler());
}

// This runs without a handler too, in which case the error is only logged.
void GuardedZone::handleUncaught(const QString& error, const QString& stackTrace) {
  // Every escaped error is in the local log, whatever the handler does.
  lrLogError(QStringLiteral("uncaught"), QString(), error);
  if (!zoneHandler()) return;
  try {
    zoneHandler()(error, stackTrace);
  } catch (...) {
    // The handler's own failure is printed, never handled again: a failing
    // report cannot loop.
    qWarning().noquote() << "Error in the uncaught-error handler:"
                         << describe(std::current_exception());
  }
}

QString GuardedZone::describe(std::exception_ptr error) {
  // Rethrowing is the only way to learn the exception's type; a null error falls through and
  // answers an empty string.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (const QString& s) {
    return s;
  } catch (const char* s) {
    return QString::fromUtf8(s);
  } catch (...) {
    return QStringLiteral("unknown error");
  }
  return QString();
}

QString GuardedZone::currentStackTrace() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  char** symbols = backtrace_symbols(frames, n);
  QStringList lines;
  // Frame 0 is this function and is skipped; at most 48 frames are read, and a failed symbol
  // lookup yields an empty trace.
  for (int i = 1; i < n && symbols; ++i) lines << QString::fromLocal8Bit(symbols[i]);
  free(symbols);
  return lines.join(QLatin1Char('\n'));
}

QString GuardedZone::stackTraceOf(const std::exception_ptr& error) {
  const QString thrown = throw_site::stackOf(error);
  return thrown.isEmpty() ? currentStackTrace() : thrown;
}

void GuardedZone::guarded(QCoro::Task<> task) {
  guardTask(std::move(task));
}

void GuardedZone::run(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    handleUncaught(describe(error), stackTraceOf(error));
  }
}
