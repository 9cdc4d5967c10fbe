// LirraMusic (headless) starts the crash and analytics kit through the
// App's crash-report channel and reports its cold start to the fake crash
// service over HTTPS; a strategy in the answer is stored and sent back by
// the next run; with the service down the record stays on disk and goes out
// with the next run's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "../../meshload/support/loopback_hosts.h"
#include "fake_process.h"
#include "run_command.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "testing_dirs.h"

using lirra::testing::FakeProcess;
using lirra::testing::TempDir;
using lirra::testing::TestCa;

namespace {

// The program's own settings with every host a closed loopback port, then
// the kit's report host and the test CA.
void writeSettings(const std::string& path, const std::string& reportHost, const std::string& ca) {
  std::ifstream in(lirra::testing::hostSettingsFile());
  std::stringstream all;
  all << in.rdbuf();
  std::string text = std::regex_replace(all.str(), std::regex("(Host|host|baseUrl|BaseUrl)=[^\n]*"),
                                        "$1=127.0.0.1:9");
  text = std::regex_replace(text, std::regex("reportHost=[^\n]*"), "reportHost=" + reportHost);
  text = std::regex_replace(text, std::regex("extraCaFile=[^\n]*"), "extraCaFile=" + ca);
  std::ofstream(path) << text;
}

int runProgram() {
  return lirra::testing::runCommand(
      {lirra::testing::binaryDir() + "/host/LirraMusic", "--quit-after=3000"});
}

}  // namespace

TEST(KitUploadE2e, ColdStartsStrategyAndRecordsKeptWhileTheServiceIsDown) {
  TempDir home;
  TestCa ca;
  FakeProcess fake("crash_fake", {}, {.tls = ca.server()});
  const std::string settings = home.file("settings.ini");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
  setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
  setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.file("runtime").c_str(), 1);
  std::system(("mkdir -p -m 700 " + home.file("runtime")).c_str());
  setenv("LIRRA_SETTINGS", settings.c_str(), 1);
  // Meshload's service hosts on loopback, where nothing listens.
  meshloadtest::writeLoopbackHosts(home.file("cache") + "/LirraMusic/cache/data.cache/zo2d");
  const std::string hostPort = "127.0.0.1:" + std::to_string(fake.port());

  // Run 1: the cold start arrives; the answer carries a strategy.
  writeSettings(settings, hostPort, ca.caCert());
  ASSERT_EQ(fake.control("POST", "/__control/answer",
                         R"({"mode": "packet", "cmd": 510, "strategy":
                             {"strategylastUpdateTime": 1700000000777}})")
                .status,
            200);
  ASSERT_EQ(runProgram(), 0);
  auto packages = nlohmann::json::parse(fake.control("GET", "/__control/packages").body);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0]["cmd"], 641);
  EXPECT_EQ(packages[0]["headers"]["bundleId"], "com.lirra.music");
  EXPECT_EQ(packages[0]["headers"]["strategylastUpdateTime"], "0");
  EXPECT_EQ(packages[0]["envelope"]["2"], "com.lirra.music");
  EXPECT_EQ(packages[0]["record"]["3"].size(), 1u);
  EXPECT_EQ(packages[0]["record"]["3"][0]["1"], 1);

  // Run 2: the service cannot be reached; the cold start stays on disk.
  writeSettings(settings, "127.0.0.1:9", ca.caCert());
  ASSERT_EQ(runProgram(), 0);
  EXPECT_EQ(nlohmann::json::parse(fake.control("GET", "/__control/packages").body).size(), 1u);

  // Run 3: both cold starts go out together, with the stored strategy's
  // time stamp.
  writeSettings(settings, hostPort, ca.caCert());
  ASSERT_EQ(fake.control("POST", "/__control/answer", R"({"mode": "nstat7"})").status, 200);
  ASSERT_EQ(runProgram(), 0);
  packages = nlohmann::json::parse(fake.control("GET", "/__control/packages").body);
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[1]["headers"]["strategylastUpdateTime"], "1700000000777");
  EXPECT_EQ(packages[1]["record"]["3"].size(), 2u);
}
