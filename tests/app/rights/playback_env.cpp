#include "playback_env.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>
#include <fstream>

#include "config/host_config.h"
#include "fake_process.h"
#include "http/log_poster.h"
#include "testing_dirs.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"
#include "utils/sp_util.h"

namespace playback_test {

namespace {

constexpr const char* kSignKey = "pbk7wq2z";

std::unique_ptr<lirra::testing::FakeProcess> g_api;
json g_fixture;

std::string fixturePath() {
  return lirra::testing::sourceDir() + "/testing/fakes/fixtures/playback.json";
}

json control(const std::string& method, const std::string& target, const json& body = nullptr) {
  const auto r = g_api->control(method, target, body.is_null() ? std::string() : body.dump());
  if (r.status != 200)
    throw std::runtime_error("fake control " + target + ": " + std::to_string(r.status) + " " +
                             r.body);
  return r.body.empty() ? json() : json::parse(r.body);
}

void writeSettings(const QString& path, int port) {
  const QString text =
      QStringLiteral(
          "[package]\nname=LirraMusic\nidentifier=com.lirra.music.test\nbuildNumber=54\n"
          "[api]\nreleaseHost=127.0.0.1:%1\nstagingHost=127.0.0.1:%1\n"
          "testHost=127.0.0.1:%1\nsignKey=%2\n"
          "[lyric]\nbaseUrl=http://127.0.0.1:%1/api/\n"
          "[log]\nbaseUrl=http://127.0.0.1:%1/\ntestBaseUrl=http://127.0.0.1:%1/\n"
          // The CDN fakes are on loopback.
          "[player]\nallowPrivateOrigins=1\n")
          .arg(port)
          .arg(QString::fromLatin1(kSignKey));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0)
    throw std::runtime_error("cannot write the settings file");
}

}  // namespace

void startEnv(const QString& xdgRoot) {
  // As the start-up does: records reach the log service.
  installLogPoster();
  const QString settings = xdgRoot + QStringLiteral("/lirra-settings.ini");
  // The fake reads its signing key from the same file; the port is only
  // known once it runs, so the key goes in first.
  writeSettings(settings, 0);
  qputenv("LIRRA_SETTINGS", settings.toLocal8Bit());
  g_api = std::make_unique<lirra::testing::FakeProcess>(
      "music_service",
      std::vector<std::string>{"--settings", settings.toStdString(), "--fixture", fixturePath()});
  std::ifstream in(fixturePath());
  g_fixture = json::parse(in);
  writeSettings(settings, g_api->port());
  BuildSettings::reload();
  HostConfig::setEnv(Env::test);

  syncAwait(SpUtil::getInstance());
  // The preferences the start-up writes before any request: the common
  // headers of every service call come from them.
  syncAwait([]() -> QCoro::Task<> {
    co_await SpUtil::setString(QStringLiteral("net"), QStringLiteral("wifi"));
    co_await SpUtil::setString(QStringLiteral("dev_id"), QStringLiteral("dev-0001"));
    co_await SpUtil::setString(QStringLiteral("version"), QStringLiteral("1.2.0"));
    co_await SpUtil::setString(QStringLiteral("platform"), QStringLiteral("mac"));
    co_await SpUtil::setString(QStringLiteral("channel"), QStringLiteral("dmg"));
    co_await SpUtil::setString(QStringLiteral("brand"), QStringLiteral("TestBook"));
    co_await SpUtil::setInt(QStringLiteral("cgi_frequency"), 0);
    // Statistics records go to the fake's log service in the test
    // environment too.
    co_await SpUtil::setBool(QStringLiteral("debug_log"), true);
  }());
}

void stopEnv() {
  g_api.reset();
}

int fakePort() {
  return g_api->port();
}

void setState(const json& state) {
  control("POST", "/__control/state", state);
}

void addFault(const std::string& apiPath, json fault) {
  fault["path"] = "/api/" + apiPath;
  g_api->setFault(fault);
}

void resetFake() {
  g_api->reset();
  // The fixture's songs, rights, previews and lyrics, replacing whatever a
  // test changed (the state merges by top-level key).
  json state = g_fixture;
  state["play_rights_default"] = {{"status", 1}};
  setState(state);
}

json requests(const std::string& apiPath) {
  return g_api->requests("/api/" + apiPath);
}

json checks(const std::string& apiPath) {
  json out = json::array();
  for (const json& c : control("GET", "/__control/checks"))
    if (c.value("path", "") == "/api/" + apiPath || c.value("path", "") == apiPath)
      out.push_back(c);
  return out;
}

void putFile(const std::string& name, const QByteArray& bytes) {
  control("POST", "/__control/file", {{"name", name}, {"base64", bytes.toBase64().toStdString()}});
}

QString fileUrl(const std::string& name) {
  return QStringLiteral("http://127.0.0.1:%1/files/%2")
      .arg(g_api->port())
      .arg(QString::fromStdString(name));
}

json fileRequests(const std::string& name) {
  return g_api->requests("/files/" + name);
}

json logRecords() {
  return control("GET", "/__control/log_records");
}

bool spinUntil(const std::function<bool()>& pred) {
  // Runs the loop in slices of at most 5 ms (a real QTimer ends each
  // slice), so that answers from the fake and from worker threads arrive.
  QDeadlineTimer deadline(20000);
  while (!pred() && !deadline.hasExpired()) {
    QEventLoop slice;
    QTimer::singleShot(5, &slice, &QEventLoop::quit);
    slice.exec();
  }
  return pred();
}

void PlaybackTest::SetUp() {
  AppClock::useManualTime(kClockStart);
  resetFake();
}

void PlaybackTest::TearDown() {
  AppClock::useRealTime();
}

}  // namespace playback_test
