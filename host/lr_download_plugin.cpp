/*
 * Bridges the App's "lr_download" method calls to the download library and keeps track of which
 * library task serves the current play and each pre-play. Calls arrive on the main thread.
 * LrDownloadPlugin answers the platform version there and passes the five library methods to
 * LRZo2dManager::dispatch, which runs them one at a time on the manager's own thread. dlTask stops
 * the tasks a new one replaces, builds start parameters with p2pConfigWithTaskInfo, starts a task
 * through getLocalUrl and answers with its loopback URL or the plain URL. Log lines and events are
 * posted back to the main thread before being sent, and shutdown stops the thread before it stops
 * the library.
 */
#include "lr_download_plugin.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTimeZone>

#include "log/lr_log.h"
#include "meshload/DI2Z_UZAD_Interface.h"
#include "native_helpers.h"
#include "utils/build_settings.h"

namespace host {

namespace {

// The cache ceiling in MB, set after every successful init and on each "setMaxSize", whatever that
// call's arguments are.
constexpr qint64 kMaxStorageMB = 3072;

// The library's reports: nothing of them reaches the App. Its warnings and
// errors go to the App's local log (without URL queries), so that a failure
// inside the library is never lost; its debug and info lines are dropped.
class TaskDelegate : public DI2Z_UZAD_DownloadDelegate {
 public:
  // A task's progress, finish and error reports are ignored; dlTask judges a task only by the id
  // that start returns.
  void downloadProgressUpdate(int64_t, int64_t, int64_t) override {}
  void downloadFinish() override {}
  void downloadError(int64_t, int64_t) override {}
  // Tells the library there is no player buffer and that the position is 0.
  int64_t getPlayerBufferLength() override { return 0; }
  int64_t getCurrentPosition() override { return 0; }
};

class LogDelegate : public DI2Z_UZAD_LogDelegate {
 public:
  void logDebug(const std::string&) override {}
  void logInfo(const std::string&) override {}
  void logWarn(const std::string& text) override { write(QStringLiteral("W"), text); }
  void logError(const std::string& text) override { write(QStringLiteral("E"), text); }

 private:
  // Writes one local line with level "W" or "E" and the text "zo2d <text>", with the query cut
  // from every URL in the text.
  static void write(const QString& level, const std::string& text) {
    LRLog::writeLocalLine(
        level, QStringLiteral("zo2d ") + withoutUrlQueries(QString::fromStdString(text)));
  }
};

// Reads a build setting by its Latin-1 key; initP2P uses it for the library's ids, keys and
// optional CA file.
QString settingOf(const char* key) {
  return BuildSettings::value(QString::fromLatin1(key));
}

// Seconds since 2001-01-01 00:00:00 UTC, cut to 32 bits: the "rand" that
// makes each start URL unique.
qint32 referenceSeconds() {
  static const QDateTime kReference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
  // The reference is built once; a call made one hour after it returns 3600.
  return static_cast<qint32>(kReference.secsTo(QDateTime::currentDateTimeUtc()));
}

}  // namespace

QString withoutUrlQueries(const QString& text) {
  static const QRegularExpression kQuery(QStringLiteral("(https?://[^?#\\s\"]*)[?#][^\\s\"]*"));
  QString out = text;
  out.replace(kQuery, QStringLiteral("\\1"));
  return out;
}

// ---------------------------------------------------------------- LRZo2dManager

LRZo2dManager& LRZo2dManager::shareInstance() {
  // Because the instance is never deleted, its destructor does not run, and main calls shutdown
  // explicitly at exit.
  static auto* one = new LRZo2dManager();  // lives for the process
  return *one;
}

// The serial thread starts at construction, so dispatch can queue work as soon as the instance
// exists.
LRZo2dManager::LRZo2dManager()
    : m_taskDelegate(std::make_shared<TaskDelegate>()),
      m_logDelegate(std::make_shared<LogDelegate>()) {
  m_serialThread.setObjectName(QStringLiteral("cn.pelto.serialqueue.hp2psystem"));
  // m_serialQueue has no parent; it gives queued functors a receiver that lives on the serial
  // thread, and invokeMethod runs a functor in its receiver's thread.
  m_serialQueue = new QObject();
  m_serialQueue->moveToThread(&m_serialThread);
  m_serialThread.start();
}

LRZo2dManager::~LRZo2dManager() {
  shutdown();
}

// The thread is stopped and waited for first, so queued operations not yet started never run and
// none touches the library after uninit. A second call finds the thread stopped and the flag
// false, and does nothing.
void LRZo2dManager::shutdown() {
  if (m_serialThread.isRunning()) {
    m_serialThread.quit();
    m_serialThread.wait();
  }
  if (m_initSuccess) {
    DI2Z_UZAD_Interface::sharedInstance().uninit();
    m_initSuccess = false;
  }
}

// Creating the instance during registration on the main thread builds its event channels and
// starts the serial thread before the first call arrives.
void LRZo2dManager::registerChannels() {
  // The event channels need no handler: whoever listens gets the events,
  // and events sent while nobody listens are lost.
  shareInstance();
}

// Work already on the serial thread runs inline rather than being queued behind itself. Otherwise
// the functor is posted to m_serialQueue and runs after everything posted before it, which
// preserves arrival order.
void LRZo2dManager::dispatch(std::function<void()> fn) {
  if (QThread::currentThread() == &m_serialThread) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(m_serialQueue, std::move(fn), Qt::QueuedConnection);
}

// Chooses the operation by method name; a non-map argument gives an empty map. getSize answers the
// library's storage size for the empty id as a 64-bit integer.
void LRZo2dManager::handleMethodCall(const toolkit::MethodCall& call, toolkit::MethodReply reply) {
  const QVariantMap args = call.arguments.toMap();
  const QString& m = call.method;
  if (m == QLatin1String("initP2P")) {
    reply.success(initP2P(args));
  } else if (m == QLatin1String("dlTask")) {
    dlTask(args, reply);
  } else if (m == QLatin1String("setMaxSize")) {
    DI2Z_UZAD_Interface::sharedInstance().setMaxStorageSizeMB(kMaxStorageMB);
    reply.success(true);
  } else if (m == QLatin1String("clearSize")) {
    DI2Z_UZAD_Interface::sharedInstance().clearStorage("");
    reply.success(true);
  } else if (m == QLatin1String("getSize")) {
    reply.success(static_cast<qlonglong>(DI2Z_UZAD_Interface::sharedInstance().getStorageSize("")));
  } else {
    reply.notImplemented();
  }
}

// Can run more than once: each call sets the log listener, initialises the library again and
// overwrites m_initSuccess with that attempt's outcome.
bool LRZo2dManager::initP2P(const QVariantMap& args) {
  const QString uid = pv::stringForKey(args, QStringLiteral("uid"));
  const QString path = pv::stringForKey(args, QStringLiteral("path"));
  DI2Z_UZAD_Interface& lib = DI2Z_UZAD_Interface::sharedInstance();
  // The listener is set before init, so it is already in place for anything init reports.
  lib.setLogListener(m_logDelegate);
  const QString osVersion = LRApiUrlManager::storedPreference(QStringLiteral("OSV"));
  const QString brand = LRApiUrlManager::storedPreference(QStringLiteral("brand"));
  const QString version = LRApiUrlManager::version();
  const QString devId = LRApiUrlManager::devId();

  // The library's start configuration, sent as JSON: uid goes in as "uin", and the stored OS
  // version and brand go in as osVersion and deviceType.
  QVariantMap config{
      {QStringLiteral("appID"), settingOf("meshload/appId")},
      {QStringLiteral("appKey"), settingOf("meshload/appKey")},
      {QStringLiteral("appName"), settingOf("package/identifier")},
      {QStringLiteral("VodUploadEnable"), true},
      {QStringLiteral("Platform"), 3},
      {QStringLiteral("uin"), uid},
      {QStringLiteral("osVersion"), osVersion},
      {QStringLiteral("deviceProduct"), QStringLiteral("mac")},
      {QStringLiteral("deviceType"), brand},
  };
  // The extra CA file that the App's HTTPS clients trust (the demo's and the
  // tests' CA; empty in a release) is trusted by the library's too.
  const QString caFile = settingOf("tls/extraCaFile");
  if (!caFile.isEmpty()) config.insert(QStringLiteral("extraCaFile"), caFile);
  const QString json = convertToJSONData(config);
  // The id and key of the build stay out of every log line.
  QVariantMap shown = config;
  shown.remove(QStringLiteral("appKey"));
  shown.remove(QStringLiteral("appID"));
  infoLog(QStringLiteral("zo2d/config"), convertToJSONData(shown));

  // Only return code 0 counts as started. Any other code leaves m_initSuccess false, so every
  // later getLocalUrl returns empty and dlTask falls back to the plain URL.
  const int32_t rc = lib.initWithParam(version.toUtf8().constData(), devId.toUtf8().constData(),
                                       path.toUtf8().constData(), json.toUtf8().constData());
  m_initSuccess = rc == 0;
  infoLog(QStringLiteral("zo2d/init"),
          m_initSuccess ? QStringLiteral("成功") : QStringLiteral("失败"));
  if (!m_initSuccess) {
    qWarning().noquote() << "download bridge: Meshload did not start, songs play from the CDN";
    return false;
  }
  // The cache ceiling and the second load are attempted only after a successful init.
  lib.setMaxStorageSizeMB(kMaxStorageMB);
  const QVariantMap pcdn{
      {QStringLiteral("type"), 0},
      {QStringLiteral("appID"), settingOf("meshload/pcdnAppId")},
      {QStringLiteral("appKey"), settingOf("meshload/pcdnAppKey")},
      {QStringLiteral("libPath"), QStringLiteral("pcdn")},
      {QStringLiteral("dataPath"), path},
  };
  const QByteArray pcdnJson = QJsonDocument::fromVariant(pcdn).toJson(QJsonDocument::Indented);
  // The loadPCDN outcome is only logged; initP2P answers true once init succeeded, whether or not
  // this load worked.
  const int32_t loaded = lib.loadPCDN(pcdnJson.constData());
  infoLog(QStringLiteral("zo2d/loadPCDN"),
          loaded == 0 ? QStringLiteral("成功") : QStringLiteral("失败"));
  return true;
}

// The m_dict key: resId "abc" with taskType 1 gives "abc.1", the same key dlTask builds by hand to
// find a play task's pre-play.
QString LRZo2dManager::cachekey(const QVariantMap& taskInfo) {
  return QStringLiteral("%1.%2")
      .arg(pv::stringForKey(taskInfo, QStringLiteral("resId")))
      .arg(pv::integerValueForKey(taskInfo, QStringLiteral("taskType")));
}

// Ids below 1 are skipped, which includes the 0 that getLocalUrl leaves when no task started.
void LRZo2dManager::stopP2PTask(int taskId) {
  if (taskId < 1) return;
  DI2Z_UZAD_Interface::sharedInstance().stop(taskId);
}

// Runs on the serial thread, so m_p2pTaskID and m_dict change one call at a time. A taskType other
// than 0 or 1 stops nothing, and its task id is not recorded.
void LRZo2dManager::dlTask(const QVariantMap& args, const toolkit::MethodReply& reply) {
  infoLog(QStringLiteral("zo2d/dlTask"), withoutUrlQueries(convertToJSONData(args)));
  const QVariantMap taskInfo = pv::dictForKey(args, QStringLiteral("taskInfo"));
  const QString resId = pv::stringForKey(taskInfo, QStringLiteral("resId"));
  const QString url = pv::stringForKey(taskInfo, QStringLiteral("url"));
  const QString sUrl = pv::stringForKey(taskInfo, QStringLiteral("sUrl"));
  const qint64 taskType = pv::integerValueForKey(taskInfo, QStringLiteral("taskType"));
  const bool changeList = pv::boolValueForKey(taskInfo, QStringLiteral("changeList"));

  // Play task: stops the previous play, then either every pre-play (when the list changed) or only
  // this resource's pre-play, keyed by resId plus ".1".
  if (taskType == 0) {
    stopP2PTask(m_p2pTaskID);
    if (changeList) {
      for (const QVariant& entry : std::as_const(m_dict))
        stopP2PTask(static_cast<int>(pv::integerValueForKey(entry, QStringLiteral("t2pTaskID"))));
      m_dict.clear();
    } else {
      const QString key = resId + QStringLiteral(".1");
      stopP2PTask(
          static_cast<int>(pv::integerValueForKey(m_dict.value(key), QStringLiteral("t2pTaskID"))));
      m_dict.remove(key);
    }
  } else if (taskType == 1) {
    const QString key = cachekey(taskInfo);
    stopP2PTask(
        static_cast<int>(pv::integerValueForKey(m_dict.value(key), QStringLiteral("t2pTaskID"))));
    m_dict.remove(key);
  }

  // When sUrl is given, the task starts from it, but the fallback answer below is always url.
  const QString startUrl = sUrl.isEmpty() ? url : sUrl;
  const QVariantMap config = p2pConfigWithTaskInfo(taskInfo);
  int taskId = 0;
  const QString localUrl = getLocalUrl(startUrl, resId, config, &taskId);
  // The id is recorded even when it is 0 (no task), and a later replacement then skips it.
  if (taskType == 0) {
    m_p2pTaskID = taskId;
  } else if (taskType == 1) {
    // The stored entry is the whole taskInfo plus "t2pTaskID", which the changeList loop reads
    // back.
    QVariantMap entry = taskInfo;
    entry.insert(QStringLiteral("t2pTaskID"), taskId);
    m_dict.insert(cachekey(taskInfo), entry);
  }
  const bool useP2P = !localUrl.isEmpty();
  const QString answer = useP2P ? localUrl : url;
  // The reply goes out before the log line and the event are posted, and both are posted to the
  // main thread in that order.
  reply.success(answer);
  infoLog(QStringLiteral("zo2d/dlTask"),
          QStringLiteral("p2pUrl=%1=useP2P=%2").arg(withoutUrlQueries(answer)).arg(useP2P ? 1 : 0));
  enqueueEvent(resId, QStringLiteral("notifyUrl"), QString::number(taskType), answer);
}

// With br 320, taskType 0 gives a buffer size of 320*2560+1 = 819201. taskType 1 gives an HTTP
// prepare size of 819200, and a fileDuration of 200000 gives a timeout of 180000. Any other type
// passes the duration as both timeouts.
QVariantMap LRZo2dManager::p2pConfigWithTaskInfo(const QVariantMap& taskInfo) {
  const QString resId = pv::stringForKey(taskInfo, QStringLiteral("resId"));
  const qint64 duration = pv::integerValueForKey(taskInfo, QStringLiteral("fileDuration"));
  const qint64 taskType = pv::integerValueForKey(taskInfo, QStringLiteral("taskType"));
  const qint64 br = pv::integerValueForKey(taskInfo, QStringLiteral("br"));
  QVariantMap m;
  if (taskType == 0) {
    m.insert(QStringLiteral("EnableSendDataLimit"), true);
    m.insert(QStringLiteral("EnableBufferSizeLimit"), true);
    m.insert(QStringLiteral("dl_param_buffer_size"), br * 2560 + 1);
  } else if (taskType == 1) {
    m.insert(QStringLiteral("PrepareHttpDownloadSize"), br * 2560);
    m.insert(QStringLiteral("PrepareP2PDownloadSize"), qint64(104857600));
    // A song shorter than 20 s leaves no time for peers: 0, never negative.
    m.insert(QStringLiteral("PrepareP2PTimeout"), std::max<qint64>(0, duration - 20000));
    m.insert(QStringLiteral("EnableSendDataLimit"), false);
  } else {
    m.insert(QStringLiteral("DownloadP2PTimeOut"), duration);
    m.insert(QStringLiteral("ExpectDownloadedTime"), duration);
  }
  m.insert(QStringLiteral("strFileID"), resId);
  m.insert(QStringLiteral("taskType"), taskType);
  m.insert(QStringLiteral("fileDuration"), duration);
  m.insert(QStringLiteral("rangeBegin"), 0);
  m.insert(QStringLiteral("customReportTag"), QStringLiteral("audio"));
  return m;
}

// *taskId is reset first, so every early return reports no task. Config entries are copied over
// the strFileID seed, and the start URL gets "rand=<referenceSeconds>" appended.
QString LRZo2dManager::getLocalUrl(const QString& startUrl, const QString& resId,
                                   const QVariantMap& config, int* taskId) {
  *taskId = 0;
  if (resId.isEmpty() || !m_initSuccess) return QString();
  QVariantMap param{{QStringLiteral("strFileID"), resId}};
  for (auto it = config.cbegin(); it != config.cend(); ++it) param.insert(it.key(), it.value());
  const QString url =
      urlStringByAppendingQueryString(startUrl, QStringLiteral("rand=%1").arg(referenceSeconds()));
  const QString json = convertToJSONData(param);
  infoLog(QStringLiteral("zo2d/start"), QStringLiteral("ZO2D=start=%1=param=%2=r_serverUrl=%3=")
                                            .arg(resId, json, withoutUrlQueries(url)));
  DI2Z_UZAD_Interface& lib = DI2Z_UZAD_Interface::sharedInstance();
  // A negative id means the library made no task; an id of 0 or above is kept and asked for its
  // loopback URL.
  const int32_t id = lib.start(url.toUtf8().constData(), json.toUtf8().constData(), m_taskDelegate);
  if (id < 0) {
    qWarning().noquote() << "download bridge: no task for" << resId << "code" << id;
    return QString();
  }
  *taskId = id;
  const QString local = QString::fromStdString(lib.getLocalServelUrl(id));
  infoLog(QStringLiteral("zo2d/localServelUrl"),
          QStringLiteral("localVodUrl=%1=taskid=%2=resID=%3=")
              .arg(withoutUrlQueries(local))
              .arg(id)
              .arg(resId));
  return local;
}

// The values are captured by copy and the send is posted to the application object, so each event
// leaves on the main thread after the reply dlTask already sent.
void LRZo2dManager::enqueueEvent(const QString& resId, const QString& eventName,
                                 const QString& taskType, const QString& url) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, resId, eventName, taskType, url] {
        m_eventChannel.send(QVariantMap{{QStringLiteral("eventName"), eventName},
                                        {QStringLiteral("id"), resId},
                                        {QStringLiteral("taskType"), taskType},
                                        {QStringLiteral("url"), url}});
      },
      Qt::QueuedConnection);
}

// Log lines are posted the same way, so the lines of one serial-thread call reach the channel in
// the order they were logged.
void LRZo2dManager::infoLog(const QString& tag, const QString& content) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [this, tag, content] { m_logChannel.send(tag, content); },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------- LogEventChannelStreamHandler

int LogEventChannelStreamHandler::send(const QString& tag, const QString& content) const {
  // Wraps the pair as {"tag", "content"}; the count returned is whatever the channel's send
  // returns.
  return m_channel.send(
      QVariantMap{{QStringLiteral("tag"), tag}, {QStringLiteral("content"), content}});
}

// ---------------------------------------------------------------- LrDownloadPlugin

void LrDownloadPlugin::registerWithRegistrar(QObject* context) {
  // The manager is created, and its thread started, before the handler can be called.
  LRZo2dManager::registerChannels();
  toolkit::MethodChannel(QStringLiteral("lr_download"))
      .setMethodCallHandler(
          context, [](const toolkit::MethodCall& call, toolkit::MethodReply reply) {
            // Only these five names are queued; any other name except getPlatformVersion is
            // refused on the main thread without touching the manager.
            static const QStringList kQueued{
                QStringLiteral("initP2P"), QStringLiteral("dlTask"), QStringLiteral("setMaxSize"),
                QStringLiteral("clearSize"), QStringLiteral("getSize")};
            if (call.method == QLatin1String("getPlatformVersion")) {
              // Answered directly on the main thread, ahead of any queued operation.
              reply.success(QStringLiteral("Linux ") + QSysInfo::kernelVersion());
              return;
            }
            if (!kQueued.contains(call.method)) {
              reply.notImplemented();
              return;
            }
            LRZo2dManager& manager = LRZo2dManager::shareInstance();
            // call and reply are copied into the functor so they outlive this handler; the reply
            // is sent later from the serial thread.
            manager.dispatch([&manager, call, reply] { manager.handleMethodCall(call, reply); });
          });
}

}  // namespace host
