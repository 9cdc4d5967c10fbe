// The flow report on the real engine (ZO2D_init): a song played through
// the media proxy shows up in the periodic report the maker fake receives,
// and the C API's stop sends a last report and leaves uploads off.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http_client.h"
#include "meshload/zo2d.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::HttpConnection;
using meshloadtest::maker;

// The CDN fake generates a file of kSize bytes at kPath. play() checks that the whole body
// arrived, and the first test checks that the reported CDN bytes of the song add up to the same
// kSize.
const std::string kPath = "/flow.mp3";
const int64_t kSize = 300000;

// This function-local static starts one CDN fake process for the whole test binary on its first
// call, and SetUp resets it before each test.
FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test writes hp.conf into dir(), with the metadata, configuration and report services all on
// the maker fake. It then starts the engine through the C API helpers and reads back what the fake
// received on its flow control route.
class FlowReportEngine : public capitest::EngineTest {
 protected:
  void SetUp() override {
    maker().reset();
    cdn().reset();
  }
  // allow_private_xhost 1 lets the proxy fetch from the CDN fake, which listens on loopback.
  void start(const json& fsExtra) {
    fs::create_directories(dir());
    const std::string makerHost = "127.0.0.1:" + std::to_string(maker().port());
    json conf = {{"fs",
                  {{"hp_server", makerHost},
                   {"config_server", makerHost},
                   {"report_server", makerHost},
                   {"traffic_error_interval", 0},
                   {"allow_private_xhost", 1}}}};
    // Keys of fsExtra are added to the "fs" section. A key that matches one of the defaults above
    // replaces it.
    for (auto& [k, v] : fsExtra.items()) conf["fs"][k] = v;
    std::ofstream(dir() + "/hp.conf") << conf.dump();
    // startOn returns 1 on success, and a port of 0 means no listener came up, so either failure
    // stops the test here.
    ASSERT_EQ(capitest::startOn(dir()), 1);
    port_ = capitest::port();
    ASSERT_GT(port_, 0);
  }
  // The song goes through the vod.vhost route, which names the CDN fake's host and path. xresid is
  // the resource id the report lists the song under. Since the whole body must arrive, the engine
  // has fetched all kSize bytes before this returns.
  void play(const std::string& resid) {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
    const auto r = c.request("GET", "/vod.vhost/127.0.0.1:" + std::to_string(cdn().port()) + kPath +
                                        "?xmode=ordered&xresid=" + resid);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), static_cast<size_t>(kSize));
  }
  // The fake answers with a JSON array holding one element per report received. The decoded fields
  // are keyed by their tag numbers as strings.
  json reports() { return json::parse(maker().control("GET", "/__control/flow").body); }
  // Waits (bounded) for the fake to hold n reports.
  bool waitForReports(size_t n) {
    // The fake is polled every 20 ms for at most 20 s. On timeout this returns false, so the
    // caller's ASSERT fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reports().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The report's resource record of resid, or null.
  static json resourceOf(const json& report, const std::string& resid) {
    // Field "1" is the list of resource records, and each record's "0" is its id. value() falls
    // back to an empty array for a report without a resource list.
    for (const auto& r : report["fields"].value("1", json::array()))
      if (r.value("0", "") == resid) return r;
    return nullptr;
  }

  uint16_t port_ = 0;
};

TEST_F(FlowReportEngine, PlayedSongIsReportedAndStopSendsTheLastReport) {
  // A 1 s timer makes reports arrive well within waitForReports' bound. upload starts at 1 so the
  // test can see the stop turn it off.
  start({{"report_timer_sec", 1}, {"upload", 1}});
  play("flowsong1");
  ASSERT_TRUE(waitForReports(1)) << "the periodic report";
  // The song's bytes arrive in the report that follows its play; its CDN
  // bytes are reported once.
  ASSERT_TRUE(waitForReports(2));
  // Field "7" of the song's record is summed over every report. A total equal to kSize shows the
  // bytes were counted once, not repeated in each later report.
  int64_t cdnBytes = 0;
  for (const auto& rep : reports()) {
    const json r = resourceOf(rep, "flowsong1");
    if (!r.is_null()) cdnBytes += r.value("7", 0);
    EXPECT_EQ(rep["fields"]["0"]["4"], "1.2.1659");
    EXPECT_EQ(rep["fields"]["0"]["1"], capitest::kAppId);
  }
  EXPECT_EQ(cdnBytes, kSize);
  // The count is taken before the stop. It is read again right after ZO2D_destroy returns, so the
  // last report must already have reached the fake by then.
  const size_t before = reports().size();
  ZO2D_destroy();
  const json after = reports();
  EXPECT_EQ(after.size(), before + 1) << "the last report arrived before the engine stopped";
  const json saved = json::parse(readFile(fs::path(dir()) / "hp.conf"));
  EXPECT_EQ(saved["fs"]["upload"], 0);
}

TEST_F(FlowReportEngine, FinalReportSwitchedOffSendsNothingAndKeepsUploads) {
  // With a 600 s timer no periodic report can fire during the test. An empty list therefore means
  // the stop sent nothing, and upload stays at 1.
  start({{"report_timer_sec", 600}, {"final_report", 0}, {"upload", 1}});
  play("flowsong2");
  ZO2D_destroy();
  EXPECT_TRUE(reports().empty());
  const json saved = json::parse(readFile(fs::path(dir()) / "hp.conf"));
  EXPECT_EQ(saved["fs"]["upload"], 1);
}

}  // namespace
