// The download bridge as the App reaches it: "lr_download" calls answered
// from the bridge's own thread, the "notifyUrl" event after each "dlTask",
// the CDN URL whenever the library cannot serve, the replacement of play and
// pre-play tasks, the start parameters, the storage calls and the log lines.
// The bridge drives the real Meshload engine on temporary folders.
//
// The tests share the program's one bridge and run in the order written:
// first without the library, then with it.

#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "../../meshload/support/loopback_hosts.h"
#include "channels/channel_registry.h"
#include "lr_download_plugin.h"
#include "meshload/DI2Z_UZAD_Interface.h"
#include "native_channels.h"
#include "sync_await.h"
#include "testing_dirs.h"
#include "utils/build_settings.h"
#include "utils/sp_util.h"

namespace {

using host::LRZo2dManager;

// Path of the temporary folder made in main; every settings copy, the "initP2P" data path and the
// XDG folders lie under it, and it stays empty until main sets it.
QString gRoot;

// Collects what the two event channels deliver: events from "lr_download_event" (the notifyUrl
// events) and logs from "lr_download_log"; the listeners e and l are held here for the whole run.
struct Events {
  std::vector<QVariantMap> events, logs;
  toolkit::EventListener e, l;
};
// Points at main's Events, and the channel callbacks and helpers read through it, so main sets it
// before RUN_ALL_TESTS.
Events* gEvents = nullptr;

// Invokes a method on the "lr_download" channel and blocks in syncAwait until the bridge answers,
// so each test reads the result inline.
toolkit::MethodResult call(const QString& method, const QVariant& args = QVariant()) {
  return apptest::syncAwait(
      toolkit::MethodChannel(QStringLiteral("lr_download")).invokeMethod(method, args));
}

// Pumps the Qt event loop in slices of at most 5 ms until pred holds or the deadline passes; it
// returns silently on timeout, so callers follow it with an EXPECT that reports the failure.
void spinUntil(const std::function<bool()>& pred, int ms = 20000) {
  QDeadlineTimer deadline(ms);
  while (!pred() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// Builds the dlTask argument, a single "taskInfo" map; br 320 and fileDuration 180000 are fixed,
// and the tests use taskType 0 for play and 1 for pre-play.
QVariantMap task(const QString& resId, int type, const QString& url, bool changeList = false,
                 const QString& sUrl = QString()) {
  return {{QStringLiteral("taskInfo"), QVariantMap{{QStringLiteral("resId"), resId},
                                                   {QStringLiteral("url"), url},
                                                   {QStringLiteral("sUrl"), sUrl},
                                                   {QStringLiteral("taskType"), type},
                                                   {QStringLiteral("changeList"), changeList},
                                                   {QStringLiteral("br"), 320},
                                                   {QStringLiteral("fileDuration"), 180000}}}};
}

// The "sig=" query lets the log test check that logged URLs lose their query.
QString cdn(const QString& name) {
  // Nothing listens there: the library's own requests fail, which changes
  // nothing for the bridge.
  return QStringLiteral("http://127.0.0.1:9/audio/%1.mp3?sig=secret").arg(name);
}

// The answer of a dlTask and the event that followed it.
std::pair<QString, QVariantMap> dlTask(const QVariantMap& args) {
  // Counted before the call, so the wait below sees only the event this dlTask caused.
  const size_t before = gEvents->events.size();
  const auto r = call(QStringLiteral("dlTask"), args);
  EXPECT_EQ(r.kind, toolkit::MethodResult::Success);
  // The notifyUrl event comes through the event loop after the answer, so wait for it, then
  // require exactly one.
  spinUntil([&] { return gEvents->events.size() > before; });
  EXPECT_EQ(gEvents->events.size(), before + 1) << "one notifyUrl per dlTask";
  // With no event at all an empty map is returned, so callers' value() lookups give empty strings.
  return {r.value.toString(), gEvents->events.empty() ? QVariantMap() : gEvents->events.back()};
}

// True when a collected log line has exactly this tag and contains part; an empty part matches any
// line with the tag, which asks whether the tag appeared at all.
bool sawLog(const QString& tag, const QString& part) {
  for (const auto& l : gEvents->logs)
    if (l.value("tag").toString() == tag && l.value("content").toString().contains(part))
      return true;
  return false;
}

// A task the library still holds has a loopback URL.
bool taskExists(int id) {
  // An empty loopback URL for the id means the library no longer holds that task.
  return !DI2Z_UZAD_Interface::sharedInstance().getLocalServelUrl(id).empty();
}

// State of the bridge, read on its own thread.
template <class T>
T onBridge(std::function<T()> fn) {
  // out and done are captured by reference, and waiting on done keeps them alive until fn has run
  // on the bridge's thread; T must be default-constructible.
  T out{};
  bool done = false;
  LRZo2dManager::shareInstance().dispatch([&] {
    out = fn();
    done = true;
  });
  spinUntil([&] { return done; });
  return out;
}

// Runs before the Bridge suite initialises the library, as tests run in the order written, so
// dlTask must fall back to the CDN URL.
TEST(BridgeWithoutLibrary, DlTaskAnswersTheCdnUrlAndCallsNothing) {
  const QString url = cdn("r0");
  const auto [answer, event] = dlTask(task("r0", 0, url, false, QStringLiteral("https://s/x.mp3")));
  EXPECT_EQ(answer, url) << "the CDN URL, not sUrl";
  EXPECT_EQ(event.value("eventName").toString(), "notifyUrl");
  EXPECT_EQ(event.value("id").toString(), "r0");
  EXPECT_EQ(event.value("taskType").toString(), "0");
  EXPECT_EQ(event.value("url").toString(), url);
  // No task delegate: the bridge made no library call for this task.
  EXPECT_EQ(DI2Z_UZAD_Interface::sharedInstance().taskDelegateCount(), 0u) << "no library task";
  // The log line arrives as an event, so wait for it before asserting.
  spinUntil([] { return sawLog("zo2d/dlTask", "useP2P=0"); });
  EXPECT_TRUE(sawLog("zo2d/dlTask", "useP2P=0"));
  // An unknown method answers NotImplemented.
  EXPECT_EQ(call(QStringLiteral("noSuchMethod")).kind, toolkit::MethodResult::NotImplemented);
  const auto version = call(QStringLiteral("getPlatformVersion"));
  EXPECT_TRUE(version.value.toString().startsWith("Linux "))
      << version.value.toString().toStdString();
}

TEST(BridgeWithoutLibrary, AFailedInitAnswersFalseAndKeepsTheCdn) {
  // A build without the library's id and key: the library refuses to start.
  const QString settings = gRoot + "/no-meshload.ini";
  {
    // Copies every key but the "meshload/" ones; the block closes both QSettings, writing the copy
    // before the reload reads it.
    QSettings copy(settings, QSettings::IniFormat);
    QSettings program(QString::fromStdString(lirra::testing::hostSettingsFile()),
                      QSettings::IniFormat);
    for (const QString& key : program.allKeys())
      if (!key.startsWith("meshload/")) copy.setValue(key, program.value(key));
  }
  // The stripped settings apply only to this initP2P call; the program's file is restored before
  // any assertion, so a failing ASSERT cannot leave later tests on them.
  qputenv("LIRRA_SETTINGS", settings.toLocal8Bit());
  BuildSettings::reload();
  const auto r =
      call(QStringLiteral("initP2P"), QVariantMap{{"uid", "u-1"}, {"path", gRoot + "/data.cache"}});
  qputenv("LIRRA_SETTINGS", QByteArray::fromStdString(lirra::testing::hostSettingsFile()));
  BuildSettings::reload();
  ASSERT_EQ(r.kind, toolkit::MethodResult::Success);
  // The call succeeds and carries the refusal as its value false.
  EXPECT_EQ(r.value, QVariant(false));
  spinUntil([] { return sawLog("zo2d/init", QStringLiteral("失败")); });
  EXPECT_TRUE(sawLog("zo2d/init", QStringLiteral("失败")));
  // An empty part matches any loadPCDN line: no load was attempted after the failed init.
  EXPECT_FALSE(sawLog("zo2d/loadPCDN", "")) << "nothing more after a failure";
  const QString url = cdn("r1");
  // The library is still not running, so the CDN URL comes back.
  EXPECT_EQ(dlTask(task("r1", 0, url)).first, url);
}

class Bridge : public ::testing::Test {
 protected:
  // Runs once, after the BridgeWithoutLibrary tests; every Bridge test relies on this init having
  // answered true.
  static void SetUpTestSuite() {
    const auto r = call(QStringLiteral("initP2P"),
                        QVariantMap{{"uid", "u-1"}, {"path", gRoot + "/data.cache"}});
    ASSERT_EQ(r.value, QVariant(true));
  }
  // Every answer served by the library begins with this prefix.
  static QString loopbackPrefix() { return QStringLiteral("http://127.0.0.1:"); }
};

TEST_F(Bridge, InitLogsItsConfigurationWithoutTheBuildsIdAndKey) {
  // Init log lines arrive as events; waiting for the loadPCDN line before checking the rest.
  spinUntil([] { return sawLog("zo2d/loadPCDN", ""); });
  EXPECT_TRUE(sawLog("zo2d/init", QStringLiteral("成功")));
  // This build has no peer-CDN SDK: the load is reported as failed.
  EXPECT_TRUE(sawLog("zo2d/loadPCDN", QStringLiteral("失败")));
  // The expected values come from the uid passed in SetUpTestSuite and from the velmo.brand and
  // velmo.OSV preferences main stored.
  EXPECT_TRUE(sawLog("zo2d/config", "\"uin\":\"u-1\""));
  EXPECT_TRUE(sawLog("zo2d/config", "\"deviceType\":\"TestBook\"")) << "brand as stored";
  EXPECT_TRUE(sawLog("zo2d/config", "\"osVersion\":\"13.4\""));
  QSettings settings(QString::fromStdString(lirra::testing::hostSettingsFile()),
                     QSettings::IniFormat);
  // Each value must be non-empty, since an empty one would be contained in every line, and must
  // appear in no log content.
  for (const char* key : {"meshload/appId", "meshload/appKey", "meshload/pcdnAppKey"}) {
    const QString secret = settings.value(key).toString();
    ASSERT_FALSE(secret.isEmpty()) << key;
    for (const auto& l : gEvents->logs)
      EXPECT_FALSE(l.value("content").toString().contains(secret)) << key << " logged";
  }
}

// The settings' extra CA file goes to the library with the init
// configuration (the library runs already: it applies none of it again).
TEST_F(Bridge, TheSettingsExtraCaFileGoesToTheLibrary) {
  // Before this test's second init no config line mentions extraCaFile.
  EXPECT_FALSE(sawLog("zo2d/config", "extraCaFile")) << "none in the build's settings";
  const QString settings = gRoot + "/with-ca.ini";
  {
    QSettings copy(settings, QSettings::IniFormat);
    QSettings program(QString::fromStdString(lirra::testing::hostSettingsFile()),
                      QSettings::IniFormat);
    for (const QString& key : program.allKeys()) copy.setValue(key, program.value(key));
    // The copy keeps every key, meshload ones included, so this init succeeds, and adds only
    // tls/extraCaFile.
    copy.setValue("tls/extraCaFile", gRoot + "/test-ca.pem");
  }
  qputenv("LIRRA_SETTINGS", settings.toLocal8Bit());
  BuildSettings::reload();
  const auto r =
      call(QStringLiteral("initP2P"), QVariantMap{{"uid", "u-1"}, {"path", gRoot + "/data.cache"}});
  qputenv("LIRRA_SETTINGS", QByteArray::fromStdString(lirra::testing::hostSettingsFile()));
  BuildSettings::reload();
  // A second init answers true while the library already runs.
  EXPECT_EQ(r.value, QVariant(true));
  spinUntil([] { return sawLog("zo2d/config", "extraCaFile"); });
  // The config line carries the path as a JSON string value.
  EXPECT_TRUE(sawLog("zo2d/config", "\"extraCaFile\":\"" + gRoot + "/test-ca.pem\""));
}

TEST_F(Bridge, APlayTaskIsAnsweredWithItsLoopbackUrlStartedOnTheHttpsAddress) {
  // The answer is started on sUrl, the https address, not on the http CDN URL.
  const auto [answer, event] = dlTask(
      task("p1", 0, cdn("p1"), false, QStringLiteral("https://127.0.0.1:9/secure/p1.mp3?sig=s")));
  EXPECT_TRUE(answer.startsWith(loopbackPrefix())) << answer.toStdString();
  // The start URL embeds the https address's host, port and path after "/vod.vhost/", with
  // xhttps=1 marking the scheme.
  EXPECT_TRUE(answer.contains("/vod.vhost/127.0.0.1:9/secure/p1.mp3")) << answer.toStdString();
  EXPECT_TRUE(answer.contains("xhttps=1"));
  EXPECT_TRUE(answer.contains("rand=")) << "each start URL is unique";
  EXPECT_EQ(event.value("url").toString(), answer);
  // Read on the bridge's thread; the check expects ids of 1000 or above.
  const int id = onBridge<int>([] { return LRZo2dManager::shareInstance().p2pTaskID(); });
  EXPECT_GE(id, 1000);
  // The task id is appended last, after xzorvtask=1.
  EXPECT_TRUE(answer.endsWith(QStringLiteral("&xzorvtask=1&xtaskid=%1").arg(id)));
  spinUntil([] { return sawLog("zo2d/dlTask", "useP2P=1"); });
  EXPECT_TRUE(sawLog("zo2d/localServelUrl", QStringLiteral("taskid=%1=resID=p1=").arg(id)));
  // Scans every collected log line, those of earlier tests included.
  for (const auto& l : gEvents->logs)
    EXPECT_FALSE(l.value("content").toString().contains("sig=")) << "logged URLs carry no query";
}

TEST_F(Bridge, PlayAndPrePlayTasksReplaceWhatTheyStandFor) {
  // Reads the pre-play table on the bridge's thread; its keys are resId, a dot and taskType, e.g.
  // "R.1".
  auto table = [] {
    return onBridge<QVariantMap>([] { return LRZo2dManager::shareInstance().prePlayTable(); });
  };
  auto prePlayId = [&](const QString& key) {
    return table().value(key).toMap().value("t2pTaskID").toInt();
  };
  // Two pre-play tasks (type 1), for R and S.
  dlTask(task("R", 1, cdn("R")));
  dlTask(task("S", 1, cdn("S")));
  const int firstR = prePlayId("R.1");
  ASSERT_GE(firstR, 1000);
  EXPECT_EQ(table().value("R.1").toMap().value("resId").toString(), "R") << "the App's map, kept";

  // A second pre-play of R must get a new, higher id and stop the old task.
  dlTask(task("R", 1, cdn("R")));
  EXPECT_EQ(table().size(), 2) << "a second pre-play of R replaces the first";
  EXPECT_GT(prePlayId("R.1"), firstR);
  EXPECT_FALSE(taskExists(firstR)) << "and stops it";

  const int s = prePlayId("S.1");
  const int r = prePlayId("R.1");
  // Playing R (type 0) removes only R's pre-play entry and stops its task.
  dlTask(task("R", 0, cdn("R")));
  EXPECT_EQ(table().keys(), QStringList{"S.1"}) << "playing R ends R's pre-play only";
  EXPECT_FALSE(taskExists(r));
  EXPECT_TRUE(taskExists(s));
  const int playR = onBridge<int>([] { return LRZo2dManager::shareInstance().p2pTaskID(); });

  // changeList true must clear the whole table and stop the earlier play task as well.
  dlTask(task("T", 0, cdn("T"), /*changeList=*/true));
  EXPECT_TRUE(table().isEmpty()) << "a new list ends every pre-play";
  EXPECT_FALSE(taskExists(s));
  EXPECT_FALSE(taskExists(playR)) << "the previous play task is stopped";

  // A task map with taskType removed, to show it is treated as a play task.
  QVariantMap noType = task("U", 0, cdn("U"));
  QVariantMap info = noType.value("taskInfo").toMap();
  info.remove("taskType");
  const auto [answer, event] = dlTask({{"taskInfo", info}});
  EXPECT_TRUE(answer.startsWith(loopbackPrefix())) << "no type is a play task";
  EXPECT_EQ(event.value("taskType").toString(), "0");
}

TEST_F(Bridge, EveryLibraryFailureAnswersTheCdnUrl) {
  const QString url = cdn("f1");
  // An empty resId makes the library unusable, so the CDN URL is answered.
  EXPECT_EQ(dlTask(task("", 0, url)).first, url) << "no resource id";
  // A taskInfo that is not a map reads as defaults, so the url and the answer are empty.
  EXPECT_EQ(dlTask({{"taskInfo", "not a map"}}).first, QString()) << "mistyped: defaults";
}

TEST_F(Bridge, StorageCallsAnswerAsTheAppExpects) {
  EXPECT_EQ(call(QStringLiteral("setMaxSize"), QVariantMap{{"size", 1}}).value, QVariant(true));
  const auto size = call(QStringLiteral("getSize"));
  EXPECT_EQ(size.kind, toolkit::MethodResult::Success);
  // The cache size is answered as a 64-bit integer.
  EXPECT_EQ(size.value.typeId(), QMetaType::LongLong);
  EXPECT_EQ(call(QStringLiteral("clearSize")).value, QVariant(true));
}

// Calls the static builder directly; no library or channel is involved.
TEST(BridgeParameters, StartParametersPerTaskType) {
  auto params = [](int type, qint64 br, qint64 duration) {
    return LRZo2dManager::p2pConfigWithTaskInfo(
        {{"resId", "x"}, {"taskType", type}, {"br", br}, {"fileDuration", duration}});
  };
  const QVariantMap play = params(0, 320, 180000);
  // Play buffer is br * 2560 + 1: 320 * 2560 + 1 = 819201.
  EXPECT_EQ(play.value("dl_param_buffer_size").toLongLong(), 320 * 2560 + 1);
  EXPECT_EQ(play.value("EnableSendDataLimit"), QVariant(true));
  EXPECT_EQ(play.value("EnableBufferSizeLimit"), QVariant(true));
  const QVariantMap pre = params(1, 320, 180000);
  // Pre-play HTTP size is br * 2560 = 819200, without the +1.
  EXPECT_EQ(pre.value("PrepareHttpDownloadSize").toLongLong(), 320 * 2560);
  EXPECT_EQ(pre.value("PrepareP2PDownloadSize").toLongLong(), 104857600);
  // 180000 - 20000 = 160000 ms.
  EXPECT_EQ(pre.value("PrepareP2PTimeout").toLongLong(), 160000) << "20 s shorter";
  EXPECT_EQ(pre.value("EnableSendDataLimit"), QVariant(false));
  // 15000 - 20000 = -5000, clamped to 0.
  EXPECT_EQ(params(1, 320, 15000).value("PrepareP2PTimeout").toLongLong(), 0)
      << "a song under 20 s: clamped at 0";
  const QVariantMap other = params(2, 0, 9000);
  // For type 2 both timeouts equal fileDuration, 9000.
  EXPECT_EQ(other.value("DownloadP2PTimeOut").toLongLong(), 9000);
  EXPECT_EQ(other.value("ExpectDownloadedTime").toLongLong(), 9000);
  for (const QVariantMap& m : {play, pre, other}) {
    EXPECT_EQ(m.value("strFileID").toString(), "x");
    EXPECT_EQ(m.value("rangeBegin").toInt(), 0);
    EXPECT_EQ(m.value("customReportTag").toString(), "audio");
  }
  // With br 0 only the +1 remains.
  EXPECT_EQ(params(0, 0, 0).value("dl_param_buffer_size").toLongLong(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The folder lives until main returns, so gRoot stays valid for every test.
  QTemporaryDir dir;
  gRoot = dir.path();
  // Points config and cache folders into gRoot, so the run writes nothing under the user's
  // folders.
  qputenv("XDG_CONFIG_HOME", (gRoot + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (gRoot + "/cache").toLocal8Bit());
  // The program's settings file; the tests that swap it restore this same value.
  qputenv("LIRRA_SETTINGS", QByteArray::fromStdString(lirra::testing::hostSettingsFile()));
  // The engine's folder below the "initP2P" path: its service hosts on
  // loopback.
  meshloadtest::writeLoopbackHosts((gRoot + "/data.cache/zo2d").toStdString());
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  {
    // The App's stored preferences that the bridge reads as they are.
    QDir().mkpath(QFileInfo(SpUtil::storeFilePath()).absolutePath());
    // The block closes prefs, writing it before any channel is registered or test runs.
    QSettings prefs(SpUtil::storeFilePath(), QSettings::IniFormat);
    prefs.setValue("velmo.OSV", "13.4");
    prefs.setValue("velmo.brand", "TestBook");
    prefs.setValue("velmo.dev_id", "dev-0001");
  }
  QObject context;
  host::registerNativeChannels(&context);
  Events events;
  gEvents = &events;
  // Both listeners are set before RUN_ALL_TESTS, so the first test's events and logs are captured.
  events.e = toolkit::EventChannel(QStringLiteral("lr_download_event"))
                 .listen(&context, [](const QVariant& v) { gEvents->events.push_back(v.toMap()); });
  events.l = toolkit::EventChannel(QStringLiteral("lr_download_log"))
                 .listen(&context, [](const QVariant& v) { gEvents->logs.push_back(v.toMap()); });
  const int rc = RUN_ALL_TESTS();
  // Shuts the engine down after the tests, while app and context still exist.
  LRZo2dManager::shareInstance().shutdown();
  return rc;
}
