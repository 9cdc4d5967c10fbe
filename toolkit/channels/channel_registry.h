#pragma once

// Named method and event channels between the App and native code, and
// between windows.
//
// Values: a channel carries maps of strings, numbers and booleans: a QVariant
// that is null, bool, int, qlonglong, double, QString, or a QVariantList /
// QVariantMap (string keys) of such values. Anything else is refused
// (std::invalid_argument from invokeMethod/send). Every value is deep-copied
// when it crosses: the sender and the receiver never share data.
//
// Threads: a handler or listener is registered with a context QObject and
// always runs on that object's thread. invokeMethod() may be called from any
// thread that runs an event loop; the reply is posted back and the awaiting
// coroutine resumes on the caller's thread. Event listeners get each event
// posted to their own thread, in sending order.
//
//   toolkit::MethodChannel ch("lr_app_channel");
//   ch.setMethodCallHandler(this, [](const MethodCall &call, MethodReply reply) {
//       reply.success(QVariant());
//   });
//   MethodResult r = co_await ch.invokeMethod("onInit", QVariantMap{{"channel", "dmg"}});
//
// A call on a channel without a handler yields kind NotImplemented. A handler
// that never replies (its MethodReply destroyed unused, or its context gone
// before it ran) yields an Error with code "no_reply", so no caller waits
// for ever.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace toolkit {

// True when value is allowed on a channel.
bool isChannelValue(const QVariant& value);
// A deep copy of value; throws std::invalid_argument when it is not allowed.
QVariant copyChannelValue(const QVariant& value);

struct MethodCall {
  QString method;
  QVariant arguments;
};

struct MethodResult {
  enum Kind { Success, Error, NotImplemented };
  Kind kind = NotImplemented;
  QVariant value;
  QString errorCode;
  QString errorMessage;
  bool ok() const { return kind == Success; }
};

// The one-shot answer to a call; copies share one state. Only the first
// success()/error()/notImplemented() counts. Callable from any thread.
class MethodReply {
 public:
  void success(const QVariant& value = QVariant()) const;
  void error(const QString& code, const QString& message = QString()) const;
  void notImplemented() const;

  struct State;
  explicit MethodReply(std::shared_ptr<State> state) : m_state(std::move(state)) {}

 private:
  std::shared_ptr<State> m_state;
};

using MethodHandler = std::function<void(const MethodCall& call, MethodReply reply)>;
// A coroutine handler: its value is the success value, an exception becomes
// an Error with code "error" and the exception's text.
using AsyncMethodHandler = std::function<QCoro::Task<QVariant>(MethodCall call)>;

class MethodChannel {
 public:
  explicit MethodChannel(QString name) : m_name(std::move(name)) {}
  const QString& name() const { return m_name; }

  // Replaces the channel's handler; it runs on context's thread and is
  // dropped when context is destroyed.
  void setMethodCallHandler(QObject* context, MethodHandler handler) const;
  void setAsyncMethodCallHandler(QObject* context, AsyncMethodHandler handler) const;
  void clearMethodCallHandler() const;
  bool hasHandler() const;

  QCoro::Task<MethodResult> invokeMethod(const QString& method,
                                         const QVariant& arguments = QVariant()) const;

 private:
  QString m_name;
};

// Keeps a listener registered while it lives.
class [[nodiscard]] EventListener {
 public:
  EventListener() = default;
  EventListener(QString channel, quint64 id) : m_channel(std::move(channel)), m_id(id) {}
  EventListener(EventListener&& o) noexcept : m_channel(std::move(o.m_channel)), m_id(o.m_id) {
    o.m_id = 0;
  }
  EventListener& operator=(EventListener&& o) noexcept;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;
  ~EventListener() { cancel(); }
  void cancel();

 private:
  QString m_channel;
  quint64 m_id = 0;
};

class EventChannel {
 public:
  explicit EventChannel(QString name) : m_name(std::move(name)) {}
  const QString& name() const { return m_name; }
  EventListener listen(QObject* context, std::function<void(const QVariant& event)> listener) const;
  // Posts a copy of event to every listener; returns how many there were.
  int send(const QVariant& event) const;

 private:
  QString m_name;
};

// Names of channels that have a method handler (diagnostics, host checks).
QStringList registeredMethodChannels();

}  // namespace toolkit
