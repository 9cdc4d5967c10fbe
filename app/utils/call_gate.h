#pragma once

// Small waiting tools on the App's event loop:
//   CallGate          a one-time gate that any number of coroutines wait on;
//                     it is how concurrent callers share one request in
//                     flight (the right check, the preview fetch).
//   callWithTimeLimit a service call awaited for at most a given time of
//                     AppClock, so that tests move time instead of waiting.
//   runOnWorker       blocking work (file reads and writes) on the global
//                     thread pool, completing on the App thread.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "utils/app_clock.h"
#include "utils/cancel_token.h"

class CallGate : public QObject {
  Q_OBJECT
 public:
  bool isOpen() const { return m_open; }
  // Opens the gate. Waiters resume from the event loop afterwards, never
  // inside open(), so that whoever opens it may go on using its own state.
  void open();
  // Completes once the gate is open; at once when it is open already.
  QCoro::Task<> wait();

 Q_SIGNALS:
  void opened();

 private:
  bool m_open = false;
};

template <typename T>
struct Limited {
  std::optional<T> value;  // the call's result; none when the time ran out
  bool timedOut() const { return !value.has_value(); }
};

namespace call_gate_detail {
template <typename T>
QCoro::Task<> runCall(std::function<QCoro::Task<T>(QPointer<CancelToken>)> call,
                      std::shared_ptr<CallGate> gate, std::shared_ptr<CancelToken> token,
                      std::shared_ptr<std::optional<T>> result,
                      std::shared_ptr<std::exception_ptr> error) {
  try {
    T value = co_await call(QPointer<CancelToken>(token.get()));
    if (!gate->isOpen()) *result = std::move(value);
  } catch (...) {
    if (!gate->isOpen()) *error = std::current_exception();
  }
  gate->open();
}

// Plain functions, not lambdas in the coroutines below: g++ 12 destroys the
// captures of a lambda written inside a coroutine body twice.
void openOnTimeout(AppTimer& timer, CallGate* gate);

template <typename T>
void startOnPool(std::function<T()> work, std::shared_ptr<std::optional<T>> result,
                 CallGate* receiver) {
  QThreadPool::globalInstance()->start([work = std::move(work), result, receiver]() mutable {
    T value = work();
    QMetaObject::invokeMethod(
        receiver,
        [receiver, result, value = std::move(value)]() mutable {
          *result = std::move(value);
          receiver->open();
        },
        Qt::QueuedConnection);
  });
}
}  // namespace call_gate_detail

// Starts call(token) and waits for its result for at most limitMs on
// AppClock. When the time runs out first, the token is cancelled and the
// result none; the call itself then runs to its end in the background and
// what it gives is dropped, so call must own what it uses (take it by value).
// An exception of the call reaches the caller.
template <typename T>
QCoro::Task<Limited<T>> callWithTimeLimit(std::function<QCoro::Task<T>(QPointer<CancelToken>)> call,
                                          qint64 limitMs) {
  auto gate = std::make_shared<CallGate>();
  auto token = std::make_shared<CancelToken>();
  auto result = std::make_shared<std::optional<T>>();
  auto error = std::make_shared<std::exception_ptr>();
  call_gate_detail::runCall<T>(std::move(call), gate, token, result, error);

  AppTimer timer;
  call_gate_detail::openOnTimeout(timer, gate.get());
  timer.start(limitMs);
  co_await gate->wait();
  timer.stop();

  if (*error) std::rethrow_exception(*error);
  Limited<T> out;
  out.value = std::move(*result);
  if (out.timedOut()) token->cancel();
  co_return out;
}

// Runs work() on the global thread pool and completes with its result on the
// App thread. work must not throw and must not touch App objects.
template <typename T>
QCoro::Task<T> runOnWorker(std::function<T()> work) {
  const auto gate = std::make_shared<CallGate>();
  auto result = std::make_shared<std::optional<T>>();
  // The worker holds no reference to the gate (a QObject of the App
  // thread); the gate lives until this coroutine resumes, which only the
  // call that the job posts back can make it do.
  call_gate_detail::startOnPool<T>(std::move(work), result, gate.get());
  co_await gate->wait();
  co_return std::move(**result);
}
