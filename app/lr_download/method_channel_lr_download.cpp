#include "lr_download/method_channel_lr_download.h"

#include <QJsonDocument>
#include <QPointer>

#include "http/http_utils.h"
#include "utils/app_clock.h"
#include "utils/call_gate.h"
#include "utils/debug_print.h"

namespace {
MethodChannelLrDownload* gDownloadChannel = nullptr;

QString mapText(const QVariant& v) {
  if (v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantList)
    return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
  return v.isValid() ? v.toString() : QStringLiteral("null");
}

// A sent task's URL may be the signed CDN URL (the bridge answers it when the
// engine gave no loopback URL): never print its query.
QString safe(const QString& text) {
  return HttpUtils::redactForLog(text);
}
}  // namespace

LrDownloadError::LrDownloadError(const QString& code, const QString& message)
    : std::runtime_error(("initP2P failed: " + code + " " + message).toStdString()), code(code) {}

struct MethodChannelLrDownload::Pending {
  CallGate gate;
  QString url;       // the answer, once the gate is open
  QString fallback;  // the task's CDN URL
  quint64 timer = 0;
};

MethodChannelLrDownload* MethodChannelLrDownload::instance() {
  if (!gDownloadChannel) gDownloadChannel = new MethodChannelLrDownload();
  return gDownloadChannel;
}

MethodChannelLrDownload::MethodChannelLrDownload(QObject* parent) : LrDownloadPlatform(parent) {
  // The bridge makes no calls to the App on "lr_download", so no handler is
  // set here: the channel's one handler is the bridge's.
  m_eventListener = m_eventChannel.listen(this, [this](const QVariant& e) { onEvent(e); });
  m_logListener = m_logChannel.listen(this, [this](const QVariant& l) { onLog(l); });
}

MethodChannelLrDownload::~MethodChannelLrDownload() {
  // Nobody is left to answer the waiting requests: they get their CDN URL.
  const auto pending = m_pendingTasks;
  for (auto it = pending.begin(); it != pending.end(); ++it)
    finish(it.key(), it.value(), it.value()->fallback);
  if (gDownloadChannel == this) gDownloadChannel = nullptr;
}

QCoro::Task<bool> MethodChannelLrDownload::initP2P(QString uid, QString path) {
  const QVariantMap args{{QStringLiteral("path"), path}, {QStringLiteral("uid"), uid}};
  QPointer<MethodChannelLrDownload> self(this);
  auto call = m_methodChannel.invokeMethod(QStringLiteral("initP2P"), args);
  const toolkit::MethodResult result = co_await std::move(call);
  if (result.kind == toolkit::MethodResult::Error)
    throw LrDownloadError(result.errorCode, result.errorMessage);
  // No bridge (not implemented) or no answer value: the engine is off.
  const bool ok = result.kind == toolkit::MethodResult::Success &&
                  result.value.typeId() == QMetaType::Bool && result.value.toBool();
  if (self && ok) self->m_isInitSuc = true;
  co_return ok;
}

QCoro::Task<QString> MethodChannelLrDownload::startPlayTask(PlayTask task) {
  if (!m_isInitSuc) co_return task.url;

  const QString fullId = task.fullId();
  std::shared_ptr<Pending> entry = m_pendingTasks.value(fullId);
  if (entry) {
    debugPrint(QStringLiteral("already exist task id : ") + fullId);
  } else {
    debugPrint(QStringLiteral("new task id : ") + fullId);
    entry = std::make_shared<Pending>();
    entry->fallback = task.url;
    m_pendingTasks.insert(fullId, entry);
    const std::weak_ptr<Pending> weak = entry;
    entry->timer = AppClock::singleShot(kTaskTimeLimitMs, this, [this, fullId, weak] {
      if (const auto e = weak.lock()) {
        e->timer = 0;
        debugPrint(QStringLiteral("task fullId : ") + fullId +
                   QStringLiteral(" no url in time, using the CDN url"));
        finish(fullId, e, e->fallback);
      }
    });
    sendTask(task.toJson(), fullId, entry);
  }

  auto waiting = entry->gate.wait();
  co_await std::move(waiting);
  const QString url = entry->url;
  debugPrint(QStringLiteral("task fullId : ") + fullId + QStringLiteral(" new.url : ") + safe(url) +
             QStringLiteral(" task.url: ") + safe(task.url));
  co_return url;
}

QCoro::Task<> MethodChannelLrDownload::sendTask(QVariantMap taskInfo, QString fullId,
                                                std::shared_ptr<Pending> entry) {
  QPointer<MethodChannelLrDownload> self(this);
  const QVariantMap args{{QStringLiteral("taskInfo"), taskInfo}};
  auto call = m_methodChannel.invokeMethod(QStringLiteral("dlTask"), args);
  const toolkit::MethodResult result = co_await std::move(call);
  // The URL that counts comes with the event; only a failed call ends the
  // wait here.
  if (!self || result.ok()) co_return;
  debugPrint(QStringLiteral("dlTask failed for ") + fullId + QStringLiteral(": ") +
             result.errorCode + QStringLiteral(" ") + result.errorMessage);
  self->finish(fullId, entry, entry->fallback);
}

QCoro::Task<> MethodChannelLrDownload::clearSize() {
  if (!m_isInitSuc) co_return;
  auto call = m_methodChannel.invokeMethod(QStringLiteral("clearSize"));
  co_await std::move(call);
}

bool MethodChannelLrDownload::unInitP2P() {
  return true;
}

QStringList MethodChannelLrDownload::pendingTaskIds() const {
  return m_pendingTasks.keys();
}

void MethodChannelLrDownload::finish(const QString& fullId, const std::shared_ptr<Pending>& entry,
                                     const QString& url) {
  if (!entry || entry->gate.isOpen()) return;
  if (m_pendingTasks.value(fullId) == entry) m_pendingTasks.remove(fullId);
  if (entry->timer) {
    AppClock::cancel(entry->timer);
    entry->timer = 0;
  }
  entry->url = url;
  entry->gate.open();
}

void MethodChannelLrDownload::onEvent(const QVariant& event) {
  debugPrint(QStringLiteral("eventChannel event : ") + safe(mapText(event)));
  const QVariantMap map = event.toMap();
  if (map.value(QStringLiteral("eventName")).toString() != QLatin1String("notifyUrl")) return;
  const QString key = map.value(QStringLiteral("id")).toString() + QLatin1Char('.') +
                      map.value(QStringLiteral("taskType")).toString();
  const std::shared_ptr<Pending> entry = m_pendingTasks.take(key);
  if (entry) finish(key, entry, map.value(QStringLiteral("url")).toString());
}

void MethodChannelLrDownload::onLog(const QVariant& line) {
  const QVariantMap map = line.toMap();
  debugPrint(map.value(QStringLiteral("tag")).toString() + QLatin1Char('-') +
             safe(map.value(QStringLiteral("content")).toString()) + QLatin1Char('='));
}
