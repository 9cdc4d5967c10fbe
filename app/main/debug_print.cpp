#include "main/debug_print.h"

#include <QDebug>

namespace {

std::function<void(const QString&)>& printSink() {
  static std::function<void(const QString&)> sink;
  return sink;
}

LocalLogSink& logSink() {
  static LocalLogSink sink;
  return sink;
}

}  // namespace

void debugPrint(const QString& text) {
  if (printSink())
    printSink()(text);
  else
    qInfo().noquote() << text;
}

void setDebugPrintSink(std::function<void(const QString&)> sink) {
  printSink() = std::move(sink);
}

void lrLogInfo(const QString& tag, const QString& sub, const QString& msg) {
  if (logSink().info)
    logSink().info(tag, sub, msg);
  else
    qInfo().noquote() << tag + "/" + sub << msg;
}

void lrLogError(const QString& tag, const QString& sub, const QString& msg) {
  if (logSink().error)
    logSink().error(tag, sub, msg);
  else
    qWarning().noquote() << tag + "/" + sub << msg;
}

void setLocalLogSink(LocalLogSink sink) {
  logSink() = std::move(sink);
}
