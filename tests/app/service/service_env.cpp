#include "service_env.h"

#include "http/reply_tracker.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "http/anti_stealing.h"
#include "http/http_utils.h"
#include "http/log_poster.h"
#include "http/lr_http_proxy.h"
#include "http/reply_tracker.h"
#include "log/lr_log.h"
#include "utils/build_settings.h"
#include "utils/sp_util.h"

namespace svc {

namespace {
Env gEnv;
TestClock gClock;
constexpr qint64 kStartMs = 1750000000000LL;
}  // namespace

Env& env() {
  return gEnv;
}

TestClock& testClock() {
  return gClock;
}

void startEnv(const QString& xdgRoot) {
  // As the start-up does: records reach the log service.
  installLogPoster();
  gEnv.xdgRoot = xdgRoot;
  gEnv.ca =
      std::make_unique<lirra::testing::TestCa>(std::vector<std::string>{kApiHost, "127.0.0.1"});
  gEnv.settingsPath = xdgRoot + "/lirra-settings.ini";

  const QString keys = QStringLiteral(
                           "[api]\nsignKey=%1\n[httpdns]\nkey=5e0c2f7a9b1d4e3f8a6c0b2d4f6e8a1c\n"
                           "appid=314159\nnc=1718000000123\n")
                           .arg(kSignKey);
  {
    QFile f(gEnv.settingsPath);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(keys.toUtf8());
  }
  qputenv("LIRRA_SETTINGS", gEnv.settingsPath.toLocal8Bit());
  lirra::testing::FakeOptions tls;
  tls.tls = gEnv.ca->server();
  gEnv.api = std::make_unique<lirra::testing::FakeProcess>(
      "music_service", std::vector<std::string>{"--api-host", kApiHost}, tls);
  gEnv.log = std::make_unique<lirra::testing::FakeProcess>("music_service");

  const QString api = QStringLiteral("127.0.0.1:%1").arg(gEnv.api->port());
  const QString all =
      QStringLiteral(
          "[package]\nname=LirraMusic\nidentifier=com.lirra.music.test\nbuildNumber=54\n"
          "[api]\nreleaseHost=%1:%2\nstagingHost=%1:%2\ntestHost=%1:%2\nsignKey=%3\n"
          "[httpdns]\nhost=%4\nkey=5e0c2f7a9b1d4e3f8a6c0b2d4f6e8a1c\nappid=314159\nnc="
          "1718000000123\n"
          "[log]\nbaseUrl=http://127.0.0.1:%5/\ntestBaseUrl=http://127.0.0.1:%5/\n"
          "[pay]\nhost=%4\n"
          "[feedback]\nbaseUrl=https://%4/\ntestBaseUrl=https://%4/\nappId=fb-test-app\n"
          "webHost=%4\ntrustedHosts=%4\n"
          "rsaPublicKeyAsset=missing.pem\n"
          "[download]\npageHost=www.lirra.test\n"
          "[upgrade]\ninstallerHosts=127.0.0.1\n"
          "[crypto]\naesKey=2b7e151628aed2a6abf7158809cf4f3c\naesIv="
          "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"
          "[tls]\nextraCaFile=%6\n"
          // The fakes' CDN addresses are on loopback.
          "[player]\nallowPrivateOrigins=1\n")
          .arg(QString::fromLatin1(kApiHost))
          .arg(gEnv.api->port())
          .arg(QString::fromLatin1(kSignKey), api)
          .arg(gEnv.log->port())
          .arg(QString::fromStdString(gEnv.ca->caCert()));
  QFile f(gEnv.settingsPath);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(all.toUtf8());
  f.close();
  BuildSettings::reload();
}

json apiControl(const std::string& method, const std::string& target, const json& body) {
  auto r = gEnv.api->control(method, target, body.is_null() ? std::string() : body.dump());
  return r.body.empty() ? json() : json::parse(r.body);
}

void setState(const json& state) {
  apiControl("POST", "/__control/state", state);
}

json apiRequests(const std::string& path) {
  return gEnv.api->requests(path);
}

json apiChecks() {
  return apiControl("GET", "/__control/checks");
}

json logRecords() {
  auto r = gEnv.log->control("GET", "/__control/log_records");
  return json::parse(r.body);
}

void resetFakes() {
  gEnv.api->reset();
  gEnv.log->reset();
}

bool spinUntil(const std::function<bool()>& pred) {
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer tick;
  tick.start(5);  // wakes the loop while it waits for network events
  while (!pred() && elapsed.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return pred();
}

void ServiceTest::SetUp() {
  AppClock::useManualTime(kStartMs);
  resetFakes();
  HttpUtils::setStaticHosts({{QString::fromLatin1(kApiHost), QStringLiteral("127.0.0.1")}});
  LRHttpProxy::instance().clearCacheIps();
  HttpUtils::clearSvrNowForTesting();
  AntiStealing::clearCache();
  LRLog::resetForTesting();
}

void ServiceTest::TearDown() {
  // What a test started ends in that test, so that nothing of it lands in
  // the fakes' records of the next one when one program runs many tests,
  // and no coroutine of it resumes into the next test's fixture: the fakes'
  // stalls end, the replies still in flight get a moment to finish, and
  // those that do not are aborted as at the program's exit.
  // A finished reply is not yet a finished request: QCoro resumes the
  // coroutine waiting for it from a zero timer, and that coroutine may send
  // the next request. So the wait ends only when a turn that ran everything
  // pending leaves no reply in flight.
  gEnv.api->control("POST", "/__control/release");
  gEnv.log->control("POST", "/__control/release");
  const auto runPending = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); };
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer tick;
  tick.start(5);
  for (runPending(); ReplyTracker::inFlight() > 0 && elapsed.elapsed() < 3000; runPending())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (ReplyTracker::inFlight() > 0) {
    ReplyTracker::abortAll();
    runPending();
  }
  ReplyTracker::resetForTesting();
  AppClock::useRealTime();
}

void useXdgRoot(const QString& root) {
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
}

int runServiceTests(int& argc, char** argv, const QString& xdgRoot) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // test discovery: no fakes needed
  startEnv(xdgRoot);
  syncAwait(SpUtil::getInstance());
  // Switches that ConfigModel and NetStateInfo read once per process.
  syncAwait([]() -> QCoro::Task<> {
    co_await SpUtil::setString(QStringLiteral("net"), QStringLiteral("wifi"));
    co_await SpUtil::setString(QStringLiteral("dev_id"), QStringLiteral("dev-0001"));
    co_await SpUtil::setString(QStringLiteral("version"), QStringLiteral("1.2.0"));
    co_await SpUtil::setString(QStringLiteral("platform"), QStringLiteral("mac"));
    co_await SpUtil::setString(QStringLiteral("channel"), QStringLiteral("dmg"));
    co_await SpUtil::setString(QStringLiteral("brand"), QStringLiteral("TestBook"));
    co_await SpUtil::setInt(QStringLiteral("cgi_frequency"), 0);
  }());
  const int rc = RUN_ALL_TESTS();
  // As at the program's exit: requests a test left waiting end before the
  // application object goes.
  ReplyTracker::abortAll();
  // Then the test program ends here, without the exit handlers. A coroutine
  // that a test left suspended keeps its request manager, and so a transfer
  // thread, alive; that thread must not run on while the application object
  // and the statics it reads are destroyed under it. The fakes stop and the
  // temporary folders go first.
  gEnv.api.reset();
  gEnv.log.reset();
  gEnv.ca.reset();
  QDir(xdgRoot).removeRecursively();
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace svc
