#include "channels/channel_registry.h"

#include <QCoreApplication>

#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QStringList>
#include <QThread>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorosignal.h>

namespace toolkit {

namespace {

struct HandlerEntry {
  QPointer<QObject> context;
  std::shared_ptr<MethodHandler> handler;
};

struct ListenerEntry {
  quint64 id;
  QPointer<QObject> context;
  std::shared_ptr<std::function<void(const QVariant&)>> fn;
};

QMutex gMutex;
QHash<QString, HandlerEntry> gHandlers;
QHash<QString, std::vector<ListenerEntry>> gListeners;
quint64 gNextListener = 0;

}  // namespace

// Lives on the caller's thread; the reply is posted to it.
class PendingReply : public QObject {
  Q_OBJECT
 public:
  MethodResult result;
  bool done = false;
  void finish(MethodResult r) {
    if (done) return;
    done = true;
    result = std::move(r);
    emit finished();
  }
 signals:
  void finished();
};

struct MethodReply::State {
  QPointer<PendingReply> pending;
  QMutex mutex;
  bool replied = false;

  void deliver(MethodResult r) {
    {
      QMutexLocker lock(&mutex);
      if (replied) return;
      replied = true;
    }
    QPointer<PendingReply> p = pending;
    if (!p) return;
    // While the application object goes, Qt deletes the queued calls (and
    // so unanswered replies) with its event list locked: posting now would
    // wait on that lock for ever, and no caller would resume anyway.
    if (QCoreApplication::closingDown()) return;
    QMetaObject::invokeMethod(
        p.data(),
        [p, r = std::move(r)]() mutable {
          if (p) p->finish(std::move(r));
        },
        Qt::QueuedConnection);
  }

  ~State() {
    if (!replied) {
      MethodResult r;
      r.kind = MethodResult::Error;
      r.errorCode = QStringLiteral("no_reply");
      r.errorMessage = QStringLiteral("the handler did not reply");
      deliver(std::move(r));
    }
  }
};

bool isChannelValue(const QVariant& v) {
  if (!v.isValid() || v.typeId() == QMetaType::Nullptr) return true;
  switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
      return true;
    case QMetaType::QVariantList: {
      for (const QVariant& e : v.toList())
        if (!isChannelValue(e)) return false;
      return true;
    }
    case QMetaType::QVariantMap: {
      const QVariantMap m = v.toMap();
      for (auto it = m.cbegin(); it != m.cend(); ++it)
        if (!isChannelValue(it.value())) return false;
      return true;
    }
    default:
      return false;
  }
}

QVariant copyChannelValue(const QVariant& v) {
  if (!v.isValid()) return QVariant();
  if (v.typeId() == QMetaType::Nullptr) return QVariant::fromValue(nullptr);
  switch (v.typeId()) {
    case QMetaType::Bool:
      return QVariant(v.toBool());
    case QMetaType::Int:
      return QVariant(v.toInt());
    case QMetaType::LongLong:
      return QVariant(v.toLongLong());
    case QMetaType::Double:
      return QVariant(v.toDouble());
    case QMetaType::QString: {
      const QString s = v.toString();
      return QVariant(QString(s.constData(), s.size()));
    }
    case QMetaType::QVariantList: {
      QVariantList out;
      for (const QVariant& e : v.toList()) out.append(copyChannelValue(e));
      return out;
    }
    case QMetaType::QVariantMap: {
      QVariantMap out;
      const QVariantMap m = v.toMap();
      for (auto it = m.cbegin(); it != m.cend(); ++it)
        out.insert(QString(it.key().constData(), it.key().size()), copyChannelValue(it.value()));
      return out;
    }
    default:
      throw std::invalid_argument(std::string("value not allowed on a channel: ") + v.typeName());
  }
}

void MethodReply::success(const QVariant& value) const {
  MethodResult r;
  r.kind = MethodResult::Success;
  try {
    r.value = copyChannelValue(value);
  } catch (const std::invalid_argument& e) {
    r.kind = MethodResult::Error;
    r.errorCode = QStringLiteral("bad_value");
    r.errorMessage = QString::fromUtf8(e.what());
  }
  m_state->deliver(std::move(r));
}

void MethodReply::error(const QString& code, const QString& message) const {
  MethodResult r;
  r.kind = MethodResult::Error;
  r.errorCode = code;
  r.errorMessage = message;
  m_state->deliver(std::move(r));
}

void MethodReply::notImplemented() const {
  MethodResult r;
  r.kind = MethodResult::NotImplemented;
  m_state->deliver(std::move(r));
}

void MethodChannel::setMethodCallHandler(QObject* context, MethodHandler handler) const {
  QMutexLocker lock(&gMutex);
  gHandlers.insert(m_name,
                   HandlerEntry{context, std::make_shared<MethodHandler>(std::move(handler))});
}

void MethodChannel::setAsyncMethodCallHandler(QObject* context, AsyncMethodHandler handler) const {
  auto shared = std::make_shared<AsyncMethodHandler>(std::move(handler));
  setMethodCallHandler(context, [shared](const MethodCall& call, MethodReply reply) {
    auto run = [](std::shared_ptr<AsyncMethodHandler> h, MethodCall c,
                  MethodReply r) -> QCoro::Task<> {
      try {
        QVariant v = co_await (*h)(std::move(c));
        r.success(v);
      } catch (const std::exception& e) {
        r.error(QStringLiteral("error"), QString::fromUtf8(e.what()));
      } catch (...) {
        r.error(QStringLiteral("error"), QStringLiteral("unknown error"));
      }
    };
    run(shared, call, std::move(reply));
  });
}

void MethodChannel::clearMethodCallHandler() const {
  QMutexLocker lock(&gMutex);
  gHandlers.remove(m_name);
}

bool MethodChannel::hasHandler() const {
  QMutexLocker lock(&gMutex);
  auto it = gHandlers.constFind(m_name);
  return it != gHandlers.cend() && it->context;
}

QCoro::Task<MethodResult> MethodChannel::invokeMethod(const QString& method,
                                                      const QVariant& arguments) const {
  MethodCall call{QString(method.constData(), method.size()), copyChannelValue(arguments)};
  HandlerEntry entry;
  {
    QMutexLocker lock(&gMutex);
    auto it = gHandlers.constFind(m_name);
    if (it != gHandlers.cend() && it->context) entry = *it;
  }
  if (!entry.handler) co_return MethodResult{};
  PendingReply pending;
  auto state = std::make_shared<MethodReply::State>();
  state->pending = &pending;
  {
    MethodReply reply(std::move(state));
    QMetaObject::invokeMethod(
        entry.context.data(),
        [handler = entry.handler, call = std::move(call), reply]() { (*handler)(call, reply); },
        Qt::QueuedConnection);
  }
  if (!pending.done) co_await qCoro(&pending, &PendingReply::finished);
  co_return pending.result;
}

EventListener& EventListener::operator=(EventListener&& o) noexcept {
  if (this != &o) {
    cancel();
    m_channel = std::move(o.m_channel);
    m_id = o.m_id;
    o.m_id = 0;
  }
  return *this;
}

void EventListener::cancel() {
  if (!m_id) return;
  QMutexLocker lock(&gMutex);
  auto it = gListeners.find(m_channel);
  if (it != gListeners.end())
    std::erase_if(*it, [id = m_id](const ListenerEntry& e) { return e.id == id; });
  m_id = 0;
}

EventListener EventChannel::listen(QObject* context,
                                   std::function<void(const QVariant&)> listener) const {
  QMutexLocker lock(&gMutex);
  const quint64 id = ++gNextListener;
  gListeners[m_name].push_back(ListenerEntry{
      id, context, std::make_shared<std::function<void(const QVariant&)>>(std::move(listener))});
  return EventListener(m_name, id);
}

int EventChannel::send(const QVariant& event) const {
  const QVariant checked = copyChannelValue(event);
  std::vector<ListenerEntry> targets;
  {
    QMutexLocker lock(&gMutex);
    auto it = gListeners.find(m_name);
    if (it == gListeners.end()) return 0;
    std::erase_if(*it, [](const ListenerEntry& e) { return !e.context; });
    targets = *it;
  }
  for (const ListenerEntry& t : targets) {
    // One copy per receiver, made before it crosses.
    QVariant copy = copyChannelValue(checked);
    QMetaObject::invokeMethod(
        t.context.data(), [fn = t.fn, copy = std::move(copy)]() { (*fn)(copy); },
        Qt::QueuedConnection);
  }
  return static_cast<int>(targets.size());
}

QStringList registeredMethodChannels() {
  QMutexLocker lock(&gMutex);
  QStringList out;
  for (auto it = gHandlers.cbegin(); it != gHandlers.cend(); ++it)
    if (it->context) out << it.key();
  out.sort();
  return out;
}

}  // namespace toolkit

#include "channel_registry.moc"
