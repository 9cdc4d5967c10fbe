/*
 * Routes debug prints and tagged log lines to installable sinks, falling back to Qt's message
 * logger with the caller's source location when no sink is set. The sinks live in function-local
 * statics, so they exist before first use.
 */
#include "utils/debug_print.h"

#include <QDebug>

namespace {

using PrintSink = std::function<void(const QString&, const std::source_location&)>;

PrintSink& printSink() {
  static PrintSink sink;
  return sink;
}

LocalLogSink& logSink() {
  static LocalLogSink sink;
  return sink;
}

}  // namespace

void debugPrint(const QString& text, std::source_location where) {
  if (printSink())
    printSink()(text, where);
  else
    QMessageLogger(where.file_name(), int(where.line()), where.function_name()).info().noquote()
        << text;
}

void setDebugPrintSink(std::function<void(const QString&, const std::source_location&)> sink) {
  printSink() = std::move(sink);
}

void lrLogInfo(const QString& tag, const QString& sub, const QString& msg,
               std::source_location where) {
  // Each level checks its own member of the sink, so a sink may replace some levels and leave the
  // rest on Qt's logger. The fallback puts tag/sub before the message.
  if (logSink().info)
    logSink().info(tag, sub, msg, where);
  else
    QMessageLogger(where.file_name(), int(where.line()), where.function_name()).info().noquote()
        << tag + "/" + sub << msg;
}

void lrLogWarn(const QString& tag, const QString& sub, const QString& msg,
               std::source_location where) {
  if (logSink().warn)
    logSink().warn(tag, sub, msg, where);
  else
    QMessageLogger(where.file_name(), int(where.line()), where.function_name()).warning().noquote()
        << tag + "/" + sub << msg;
}

void lrLogError(const QString& tag, const QString& sub, const QString& msg,
                std::source_location where) {
  // Without an error sink, errors go out at Qt's warning level, like warnings.
  if (logSink().error)
    logSink().error(tag, sub, msg, where);
  else
    QMessageLogger(where.file_name(), int(where.line()), where.function_name()).warning().noquote()
        << tag + "/" + sub << msg;
}

void setLocalLogSink(LocalLogSink sink) {
  logSink() = std::move(sink);
}
