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
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "channels/channel_registry.h"
#include "crash_report_bridge.h"
#include "extensions/velmo_vexo.h"
#include "fake_process.h"
#include "jobs/nmb_logic.h"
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
