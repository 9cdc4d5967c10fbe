#pragma once

// The download bridge: the native end of the App's channel "lr_download" and
// of its event channels "lr_download_event" and "lr_download_log". It starts
// Meshload once ("initP2P") and, for every song the App plays or prefetches
// ("dlTask"), starts one library task and answers the task's loopback URL.
// Whenever the library cannot serve a song (not started, no resource id, no
// task, no loopback URL) the answer is the CDN URL, so playback never
// depends on the library.
//
//   "getPlatformVersion"  -> "Linux <kernel version>"
//   "initP2P" {"uid", "path"} -> bool, the outcome of this attempt
//   "dlTask" {"taskInfo": {"resId", "url", "sUrl", "taskType", "changeList",
//             "br", "fileDuration"}} -> the URL to play, then the event
//             {"eventName": "notifyUrl", "id", "taskType", "url"}
//   "setMaxSize" -> true (always 3072 MB), "clearSize" -> true,
//   "getSize" -> bytes of the default cache
//   "lr_download_log" events {"tag", "content"}: the bridge's decisions
//             ("zo2d/..."), URLs without their queries, keys left out.
//
// Replacement: a play task stops the previous play task and the pre-play
// task of its resource (or every pre-play task when the list changed); a
// pre-play task stops the earlier pre-play of the same resource.
//
// Threads: method calls arrive on the main thread; every operation but
// "getPlatformVersion" runs on the bridge's own serial thread, one at a
// time in arrival order, and answers from there. Events and log lines are
// sent from the main thread, each "notifyUrl" after its answer. Meshload's
// reports and log lines reach empty delegates on the library's threads.

#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantMap>
#include <memory>

#include "channels/channel_registry.h"

class DI2Z_UZAD_DownloadDelegate;
class DI2Z_UZAD_LogDelegate;

namespace host {

// The sending end of "lr_download_log": each line goes to whoever listens on
// the App's side as {"tag", "content"}; a line sent while nobody listens is
// lost. Main thread only.
class LogEventChannelStreamHandler {
 public:
  // Sends one line; answers how many listeners got it.
  int send(const QString& tag, const QString& content) const;

 private:
  toolkit::EventChannel m_channel{QStringLiteral("lr_download_log")};
};

class LRZo2dManager : public QObject {
  Q_OBJECT
 public:
  static LRZo2dManager& shareInstance();

  // Installs the event channel ends (the manager sends on them).
  static void registerChannels();
  // Runs fn on the serial thread: at once when already there.
  void dispatch(std::function<void()> fn);
  // The handlers; run on the serial thread.
  void handleMethodCall(const toolkit::MethodCall& call, toolkit::MethodReply reply);

  // The start parameters of a task map (exposed for tests).
  static QVariantMap p2pConfigWithTaskInfo(const QVariantMap& taskInfo);
  // "<resId>.<taskType>".
  static QString cachekey(const QVariantMap& taskInfo);

  // State, read by tests after the serial thread ran.
  bool initSuccess() const { return m_initSuccess; }
  int p2pTaskID() const { return m_p2pTaskID; }
  QVariantMap prePlayTable() const { return m_dict; }

  // Stops the serial thread (end of the program).
  void shutdown();

 private:
  LRZo2dManager();
  ~LRZo2dManager() override;

  bool initP2P(const QVariantMap& args);
  void dlTask(const QVariantMap& args, const toolkit::MethodReply& reply);
  void stopP2PTask(int taskId);
  QString getLocalUrl(const QString& startUrl, const QString& resId, const QVariantMap& config,
                      int* taskId);
  void enqueueEvent(const QString& resId, const QString& eventName, const QString& taskType,
                    const QString& url);
  void infoLog(const QString& tag, const QString& content);

  bool m_initSuccess = false;
  int m_p2pTaskID = 0;
  QVariantMap m_dict;
  QThread m_serialThread;
  QObject* m_serialQueue = nullptr;
  std::shared_ptr<DI2Z_UZAD_DownloadDelegate> m_taskDelegate;
  std::shared_ptr<DI2Z_UZAD_LogDelegate> m_logDelegate;
  toolkit::EventChannel m_eventChannel{QStringLiteral("lr_download_event")};
  LogEventChannelStreamHandler m_logChannel;
};

// The method channel "lr_download"; registered first of the program's
// plugins. context (a main-thread object) owns the handler.
class LrDownloadPlugin {
 public:
  static void registerWithRegistrar(QObject* context);
};

// A text for log lines: every URL in it without its query.
QString withoutUrlQueries(const QString& text);

}  // namespace host
