// An error that escapes App code after the App started its crash-report
// plugin ("initVexo") goes, as "postCatchedException" on the App's channel,
// through the host's end of that channel into the kit, which sends it to the
// crash service as a reported exception (cmd 631, type "107") with the
// App's text as its name and its stack as the call stack.
//
// One process: the App's plugin (extensions/velmo_vexo.h) and its guarded
// zone, the host's channel end (crash_report_bridge.h), the kit, and the
// fake crash service over HTTPS with the test CA; the process runs on its
// own XDG folders and settings file.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "channels/channel_registry.h"
#include "crash_report_bridge.h"
#include "entry/nimbra.h"
#include "extensions/velmo_vexo.h"
#include "fake_process.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_logger.h"
#include "sync_await.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "testing_dirs.h"

using lirra::testing::FakeProcess;

namespace {

FakeProcess* gFake = nullptr;

nlohmann::json packages() {
  return nlohmann::json::parse(gFake->control("GET", "/__control/packages").body);
}

// The reported exceptions the service accepted so far.
std::vector<nlohmann::json> reported() {
  std::vector<nlohmann::json> out;
  for (const auto& p : packages())
    if (p["cmd"] == 631)
      for (const auto& r : p["record"]["0"]) out.push_back(r);
  return out;
}

void spinUntil(const std::function<bool()>& pred, int ms = 15000) {
  QDeadlineTimer deadline(ms);
  while (!pred() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

}  // namespace

toolkit::MethodResult call(const QString& method, const QVariantMap& args = {}) {
  return apptest::syncAwait(toolkit::MethodChannel(VelmoVexo::kChannel).invokeMethod(method, args));
}

std::string userValue(const std::string& key) {
  const crashkit::NMBValue values = crashkit::Nimbra::allUserValues();
  const crashkit::NMBValue* v =
      values.isMap() ? values.find(crashkit::NMBValue::text("C03_" + key)) : nullptr;
  return v && v->isText() ? v->str() : std::string();
}

// The channel's methods answer false and reach nothing while the bridge is
// off (before "initVexo", after one with useNimbra false), true and the
// kit's calls while it is on; an unknown method is not implemented.
TEST(KitChannel, MethodsFollowTheSwitch) {
  struct Case {
    const char* method;
    QVariantMap args;
  };
  const Case userCalls[] = {{"setUserId", {{"userId", "u-1"}}},
                            {"setUserTag", {{"userTag", "t-1"}}},
                            {"putUserData", {{"key", "k"}, {"value", "v-1"}}},
                            {"log", {{"level", "E"}, {"tag", "T"}, {"log", "x"}}}};
  for (const auto& c : userCalls) {
    const auto r = call(c.method, c.args);
    ASSERT_TRUE(r.ok()) << c.method;
    EXPECT_EQ(r.value, QVariant(false)) << c.method << " before the start";
  }
  EXPECT_EQ(userValue("userId"), "");
  EXPECT_EQ(userValue("k"), "");

  ASSERT_EQ(call("initVexo", {{"useNimbra", true}, {"appId", "lirra0a1b2"}}).value, QVariant(true));
  // What the kit's log receives, at a threshold that keeps its level 3
  // (Info).
  struct Seen : crashkit::NMBAbstraceLogger {
    std::mutex m;
    std::vector<std::tuple<std::string, unsigned, std::string>> lines;
    std::string loggerName() const override { return "test"; }
    void logMessage(const crashkit::NMBLogMessage& msg) override {
      std::lock_guard lock(m);
      lines.emplace_back(msg.message, msg.level, msg.tag.value_or(""));
    }
  };
  const unsigned threshold = crashkit::NMBLogger::logLevel();
  crashkit::NMBLogger::setLogLevel(crashkit::kNMBLogInfo);
  auto seen = std::make_shared<Seen>();
  crashkit::NMBLogger::addLogger(seen);
  for (const auto& c : userCalls) {
    const auto r = call(c.method, c.args);
    ASSERT_TRUE(r.ok()) << c.method;
    EXPECT_EQ(r.value, QVariant(true)) << c.method;
  }
  EXPECT_EQ(userValue("userId"), "u-1");
  EXPECT_EQ(userValue("userTag"), "t-1");
  EXPECT_EQ(userValue("k"), "v-1");
  // An empty key or value stores nothing and still answers true.
  EXPECT_EQ(call("putUserData", {{"key", "k"}, {"value", ""}}).value, QVariant(true));
  EXPECT_EQ(call("putUserData", {{"key", ""}, {"value", "v-2"}}).value, QVariant(true));
  EXPECT_EQ(userValue("k"), "v-1");
  crashkit::NMBLogger::flush();
  crashkit::NMBLogger::removeLogger(seen);
  crashkit::NMBLogger::setLogLevel(threshold);
  {
    std::lock_guard lock(seen->m);
    const std::tuple<std::string, unsigned, std::string> line{"level==E==log==x\n",
                                                              crashkit::kNMBLogInfo, "T"};
    EXPECT_EQ(std::count(seen->lines.begin(), seen->lines.end(), line), 1);
  }

  // Switched off: the kit keeps running, but nothing reaches it.
  EXPECT_EQ(call("initVexo", {{"useNimbra", false}}).value, QVariant(false));
  EXPECT_EQ(call("setUserId", {{"userId", "u-2"}}).value, QVariant(false));
  EXPECT_EQ(call("postCatchedException", {{"crash_message", "off"}}).value, QVariant(false));
  EXPECT_EQ(userValue("userId"), "u-1");
  EXPECT_TRUE(crashkit::Nimbra::isStarted());
  EXPECT_EQ(call("setUserTags", {}).kind, toolkit::MethodResult::NotImplemented);
}

TEST(KitCaughtError, ReachesTheServiceAsAReportedException) {
  // Before the plugin started the kit the host takes no report.
  const toolkit::MethodResult early = apptest::syncAwait(
      toolkit::MethodChannel(VelmoVexo::kChannel)
          .invokeMethod("postCatchedException",
                        QVariantMap{{"crash_message", "early"}, {"crash_detail", "#0 early"}}));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early.value, QVariant(false));
  ASSERT_TRUE(apptest::syncAwait(VelmoVexo::init()));

  // The start's cold start goes out (cmd 641); the error follows.
  VelmoVexo::postCatchedException(
      []() -> QCoro::Task<> {
        throw std::logic_error("PlayQueue.next: the queue holds no song at 3");
        co_return;
      },
      [](const QString&) { return false; });
  spinUntil([] { return !reported().empty(); });
  const auto records = reported();
  ASSERT_EQ(records.size(), 1u) << packages().dump();
  const auto& r = records[0];
  EXPECT_EQ(r["0"], "107");
  EXPECT_NE(r["2"].get<std::string>().find("PlayQueue.next: the queue holds no song at 3"),
            std::string::npos)
      << r["2"];
  EXPECT_TRUE(!r.contains("3") || r["3"] == "") << r.dump();  // no reason
  EXPECT_FALSE(r["6"].get<std::string>().empty());
  // An error the App ignores (a connection failure) is not reported.
  VelmoVexo::postCatchedException(
      []() -> QCoro::Task<> {
        throw std::runtime_error("SocketException: Connection failed");
        co_return;
      },
      [](const QString&) { return false; });
  ASSERT_TRUE(
      crashkit::NMBLogicManager::sharedManager().waitUntilEmptyFor(std::chrono::seconds(5)));
  EXPECT_EQ(reported().size(), 1u);
  // The App's own map travels as the record's user values.
  const auto posted = call("postCatchedException", {{"crash_message", "Bad state"},
                                                    {"crash_detail", "#0 main"},
                                                    {"crash_data", QVariantMap{{"a", "b"}}}});
  EXPECT_EQ(posted.value, QVariant(true));
  spinUntil([] { return reported().size() >= 2; });
  const auto both = reported();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["2"], "Bad state");
  EXPECT_EQ(both[1]["18"]["a"], "b") << both[1].dump();
}

int main(int argc, char** argv) {
  lirra::testing::TempDir home;
  lirra::testing::TestCa ca;
  FakeProcess fake("crash_fake", {}, {.tls = ca.server()});
  gFake = &fake;
  setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
  setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
  setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
  // The program's own settings with every host a closed loopback port, then
  // the kit's report host on the fake and the test CA.
  std::ifstream in(lirra::testing::hostSettingsFile());
  std::stringstream all;
  all << in.rdbuf();
  std::string text = std::regex_replace(all.str(), std::regex("(Host|host|baseUrl|BaseUrl)=[^\n]*"),
                                        "$1=127.0.0.1:9");
  text = std::regex_replace(text, std::regex("reportHost=[^\n]*"),
                            "reportHost=127.0.0.1:" + std::to_string(fake.port()));
  text = std::regex_replace(text, std::regex("extraCaFile=[^\n]*"), "extraCaFile=" + ca.caCert());
  const std::string settings = home.file("settings.ini");
  std::ofstream(settings) << text;
  setenv("LIRRA_SETTINGS", settings.c_str(), 1);
  fake.control("POST", "/__control/answer", R"({"mode": "nstat7"})");

  QGuiApplication app(argc, argv);
  host::registerCrashReportChannel(&app);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  crashkit::NMBLogicManager::sharedManager().waitUntilEmptyFor(std::chrono::seconds(5));
  return rc;
}
