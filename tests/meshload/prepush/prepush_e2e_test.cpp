// Pre-push on the real engine (ZO2D_init: its own thread, loopback listener
// and temporary folders) against the CDN fake and the maker fake's
// metadata and task-detail routes: the tasks of a flow answer start the
// pre-push engine, whose downloads fill the cache under "DAZPrePush".

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "Application.h"
#include "fake_process.h"
#include "fixtures.h"
#include "meshload/zo2d.h"
#include "vod/PrePush.h"
#include "vod/zo2d_commands.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using meshloadtest::maker;

const int64_t kSize = 300000;

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", "/one.mp3=" + std::to_string(kSize),
                                       "--generate", "/five.mp3=" + std::to_string(kSize)});
  return fake;
}

class PrePushE2e : public capitest::EngineTest {
 protected:
  void SetUp() override {
    maker().reset();
    cdn().reset();
    for (const char* path : {"/one.mp3", "/five.mp3"}) {
      ASSERT_EQ(cdn()
                    .control("POST", "/__control/generate",
                             json({{"path", path}, {"size", kSize}}).dump())
                    .status,
                200);
    }
  }
  void start() {
    fs::create_directories(dir());
    const std::string makerHost = "127.0.0.1:" + std::to_string(maker().port());
    json conf = {{"fs",
                  {{"hp_server", makerHost},
                   {"config_server", makerHost},
                   {"prepush_server", makerHost},
                   {"traffic_error_interval", 0},
                   {"allow_private_xhost", 1},
                   {"max_prepush_down_tasks", 2}}}};
    std::ofstream(dir() + "/hp.conf") << conf.dump();
    ASSERT_EQ(capitest::startOn(dir()), 1);
  }
  void setMeta(const std::string& resid, const std::string& path) {
    ASSERT_EQ(
        meshloadtest::setMetadata(resid, meshloadtest::generatedMetadata(path, kSize, 100000)),
        200);
  }
  // Waits for the resource to be complete in the cache (the event itself).
  bool waitComplete(const std::string& resid, ZO2DResInfo& info) {
    for (int i = 0; i < 1000; ++i) {
      if (ZO2D_getResInfo(resid.c_str(), &info) == 0 && info.status == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(PrePushE2e, ChannelOneAndChannelFiveTasksEndUpCached) {
  capitest::HostLog log;
  setMeta("ppone", "/one.mp3");
  setMeta("ppfive", "/five.mp3");
  const std::string cdnBase = "http://127.0.0.1:" + std::to_string(cdn().port());
  ASSERT_EQ(maker()
                .control("POST", "/__control/prepush_task",
                         json({{"taskid", "task-five"},
                               {"task",
                                {{"eAction", 1},
                                 {"eChannel", 3},
                                 {"strUri", cdnBase + "/five.mp3"},
                                 {"strResID", "ppfive"},
                                 {"strTaskID", "task-five"},
                                 {"ePriority", 2},
                                 // One second of the P2P phase, then the CDN.
                                 {"uP2PTimeout", 1}}}})
                             .dump())
                .status,
            200);
  start();

  proto_pcdn::Task one;
  one.eChannel = 1;
  one.strUri = cdnBase + "/one.mp3";
  one.strResID = "ppone";
  one.strTaskID = "task-one";
  proto_pcdn::Task five;
  five.eChannel = 5;
  five.strResID = "ppfive";
  five.strTaskID = "task-five";
  ASSERT_EQ(p2p::PrePushManager::GetInstance()->UpdatePushTasks({one, five}), 0);

  ZO2DResInfo info;
  ASSERT_TRUE(waitComplete("ppone", info)) << "the channel-1 task fetched its CDN URL";
  EXPECT_EQ(info.fileSize, kSize);
  const bool fiveDone = waitComplete("ppfive", info);
  // The pre-push lines of the engine's log tell where a failure stopped.
  if (!fiveDone) {
    for (const std::string& l : log.lines())
      if (l.find("etail") != std::string::npos || l.find("prepush") != std::string::npos ||
          l.find("PrePush") != std::string::npos)
        std::printf("%s\n", l.c_str());
  }
  ASSERT_TRUE(fiveDone) << "the channel-5 task fetched after its details";
  EXPECT_EQ(info.downloadSize, kSize);

  // Both under the pre-push tag, whose cap the manager set.
  EXPECT_EQ(ZO2D_getCacheSize("DAZPrePush"), static_cast<uint64_t>(2 * kSize));
  EXPECT_GT(p2p::GlobalInfo::GetInstance()->storageLimit("DAZPrePush"), 0);

  // The detail request as the service got it.
  const auto requests = json::parse(maker().control("GET", "/__control/prepush_requests").body);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["fields"]["0"], "task-five");
  EXPECT_EQ(requests[0]["fields"]["2"], "uid");
  EXPECT_EQ(requests[0]["fields"]["4"], "1.0.0");
  EXPECT_FALSE(requests[0]["fields"]["7"].get<std::string>().empty()) << "the unique id";
  EXPECT_EQ(requests[0]["headers"]["Version"], "1.2.1659");
  EXPECT_EQ(requests[0]["headers"]["X-Package"], "com.lirra.test");
  EXPECT_EQ(cdn().requests("/one.mp3").empty(), false);

  // The library's shutdown stops the pre-push engine with the main engine.
  ZO2D_destroy();
  EXPECT_EQ(p2p::spPrePushThread.load(), nullptr);
}

// The library's shutdown while a pre-push download hangs at the CDN: the
// pre-push engine ends its task and stops before the main engine, and the
// shutdown returns.
TEST_F(PrePushE2e, ShutdownStopsThePrePushEngineWhileADownloadRuns) {
  cdn().setFault(json({{"path", "/one.mp3"}, {"stall_ms", 30000}}));
  start();
  proto_pcdn::Task one;
  one.strUri = "http://127.0.0.1:" + std::to_string(cdn().port()) + "/one.mp3";
  one.strResID = "ppstall";
  one.strTaskID = "task-stall";
  ASSERT_EQ(p2p::PrePushManager::GetInstance()->UpdatePushTasks({one}), 0);
  bool asked = false;
  for (int i = 0; i < 500 && !asked; ++i) {
    asked = !cdn().requests("/one.mp3").empty();
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(asked) << "the download reached the CDN";
  ASSERT_NE(p2p::spPrePushThread.load(), nullptr);

  auto done = std::async(std::launch::async, [] { ZO2D_destroy(); });
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  cdn().control("POST", "/__control/release");
  ASSERT_TRUE(returned) << "the shutdown hangs";
  EXPECT_EQ(p2p::spPrePushThread.load(), nullptr);
  EXPECT_EQ(p2p::PrePushManager::GetInstance()->UpdatePushTasks({one}), -1)
      << "no main engine: no new pre-push engine";
}

}  // namespace
