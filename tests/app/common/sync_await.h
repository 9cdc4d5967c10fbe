#pragma once

// Runs a task to its end on this thread's event loop, for test code that is
// not itself a coroutine; the task's exception is rethrown here. (QCoro's
// waitFor never returns when the task throws.)

#include <QCoreApplication>
#include <QEventLoop>
#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

namespace apptest {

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
  auto running = runner();
  while (!done)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  if (error) std::rethrow_exception(error);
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
  auto running = runner();
  while (!done)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  if (error) std::rethrow_exception(error);
}

}  // namespace apptest
