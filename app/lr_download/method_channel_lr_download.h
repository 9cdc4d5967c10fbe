#pragma once

// MethodChannelLrDownload: the App's client of the download bridge.
//
// Channels (toolkit/channels; the program's bridge answers them):
//   "lr_download"        methods "initP2P" {"path", "uid"} -> bool,
//                        "dlTask" {"taskInfo": PlayTask::toJson()},
//                        "clearSize" (no arguments)
//   "lr_download_event"  {"eventName": "notifyUrl", "id": resId,
//                        "taskType": "0"|"1", "url": the URL to play}
//   "lr_download_log"    {"tag", "content"}: one bridge log line each
//
// A play task is answered by its "notifyUrl" event, not by the method's
// answer: startPlayTask() puts a waiting entry under the task's full id
// before it sends "dlTask", and the event, which may come before or after the
// method's answer, completes it. A second request for the same full id joins
// the waiting entry and sends nothing.
//
// No request waits without end: when the event has not come kTaskTimeLimitMs
// (on AppClock) after "dlTask" was sent, or the bridge answers "dlTask" with
// an error, the entry is dropped and every request waiting on it gets the
// task's CDN URL, which the player then reads directly. Until "initP2P"
// answered true (and for ever when it did not: no bridge, the engine did not
// start, or the engine is switched off) every task is answered with its CDN
// URL at once and nothing is sent.
//
// The bridge's log lines and every event go to the debug print, with the
// queries of URLs removed (signed CDN URLs must not reach the local log).
//
// One instance lives for the whole run (instance()); tests may build their
// own, which then becomes the current LrDownloadPlatform.
// Thread rule: App thread only.

#include <QHash>
#include <QString>
#include <memory>
#include <stdexcept>

#include "channels/channel_registry.h"
#include "lr_download/lr_download_platform.h"

// "initP2P" was answered with an error: code and message of the bridge.
class LrDownloadError : public std::runtime_error {
 public:
  LrDownloadError(const QString& code, const QString& message);
  QString code;
};

class MethodChannelLrDownload : public LrDownloadPlatform {
  Q_OBJECT
 public:
  static constexpr const char* kMethodChannel = "lr_download";
  static constexpr const char* kEventChannel = "lr_download_event";
  static constexpr const char* kLogChannel = "lr_download_log";
  static constexpr qint64 kTaskTimeLimitMs = 5000;

  static MethodChannelLrDownload* instance();

  explicit MethodChannelLrDownload(QObject* parent = nullptr);
  ~MethodChannelLrDownload() override;

  QCoro::Task<bool> initP2P(QString uid, QString path) override;
  QCoro::Task<QString> startPlayTask(PlayTask task) override;
  QCoro::Task<> clearSize() override;
  bool unInitP2P() override;

  bool isInitSuc() const { return m_isInitSuc; }
  // Full ids of the tasks whose event has not come yet.
  QStringList pendingTaskIds() const;

 private:
  struct Pending;
  QCoro::Task<> sendTask(QVariantMap taskInfo, QString fullId, std::shared_ptr<Pending> entry);
  void onEvent(const QVariant& event);
  void onLog(const QVariant& line);
  // Completes entry with url, once, and drops it from the table.
  void finish(const QString& fullId, const std::shared_ptr<Pending>& entry, const QString& url);

  toolkit::MethodChannel m_methodChannel{QString::fromLatin1(kMethodChannel)};
  toolkit::EventChannel m_eventChannel{QString::fromLatin1(kEventChannel)};
  toolkit::EventChannel m_logChannel{QString::fromLatin1(kLogChannel)};
  toolkit::EventListener m_eventListener;
  toolkit::EventListener m_logListener;
  QHash<QString, std::shared_ptr<Pending>> m_pendingTasks;
  bool m_isInitSuc = false;
};
