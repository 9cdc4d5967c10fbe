#pragma once
// Helpers of the home-frame tests: run the App loop until a condition holds
// (events, not time), wait for a coroutine, read the local log.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "log/lr_log.h"

namespace hometest {

QString logFolder();

inline bool spinUntil(const std::function<bool()>& pred, int limitMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return pred();
}

// Lets every queued call and posted event run (bus deliveries, zero delays).
inline void drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

template <class T>
T await(QCoro::Task<T> task) {
  bool done = false;
  std::optional<T> out;
  auto wrap = [&]() -> QCoro::Task<> {
    out = co_await std::move(task);
    done = true;
  }();
  spinUntil([&] { return done; }, 20000);
  return *out;
}

inline void await(QCoro::Task<> task) {
  bool done = false;
  auto wrap = [&]() -> QCoro::Task<> {
    co_await std::move(task);
    done = true;
  }();
  spinUntil([&] { return done; }, 20000);
}

// The local log's lines that contain `part`, in order.
inline QStringList logLines(const QString& part) {
  QFile f(LRLog::logFilePath());
  QStringList out;
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return out;
  for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
    if (line.contains(part)) out.append(line);
  return out;
}

}  // namespace hometest
