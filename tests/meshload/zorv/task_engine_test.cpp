// Download tasks against the engine's own local services: a play task's
// request fills the cache from the CDN fake, a task for a resource that is
// complete already finishes at once without a request, a task with a
// target path writes the file byte for byte, and a pre-play task waits for
// the pre-download of its resource.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/maker_fake.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/tcp/ca_certs.h"
#include "meshload/DI2Z_UZAD_Interface.h"
#include "rado/params.h"
#include "test_ca.h"
#include "zorv_test_util.h"

namespace {

using namespace zorvtest;
using json = nlohmann::json;
using lirra::testing::FakeProcess;

const std::string kPath = "/song.mp3";
const int64_t kSize = 400000;

using meshloadtest::maker;

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
}

// The maker's metadata of the generated song: two blocks of 200000 bytes
// with their BLAKE3 digests over 131072-byte pieces.
json metadata() {
  json blocks = json::array();
  for (int64_t s = 0; s < kSize; s += 200000) {
    std::vector<std::string> pieces;
    for (int64_t at = s; at < s + 200000; at += 131072) {
      const int64_t len = std::min<int64_t>(131072, s + 200000 - at);
      pieces.push_back(p2p::rado::digest({lirra::testing::generatedContent(
          kPath, static_cast<uint64_t>(at), static_cast<uint64_t>(len))}));
    }
    blocks.push_back({{"digest", p2p::rado::digest(pieces)}, {"range", {s, s + 199999}}});
  }
  return {{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}};
}

class TaskOnEngine : public ZorvTest {
 protected:
  void SetUp() override {
    Records::current().clear();
    cdn().reset();
    // The engine's metadata and configuration requests go to the maker fake.
    std::filesystem::create_directories(cacheDir_ + "/zo2d");
    const json conf = {{"fs",
                        {{"hp_server", "127.0.0.1:" + std::to_string(maker().port())},
                         {"config_server", "127.0.0.1:" + std::to_string(maker().port())},
                         {"traffic_error_interval", 0},
                         {"allow_private_xhost", 1}}}};
    std::ofstream(cacheDir_ + "/zo2d/hp.conf") << conf.dump();
    meshloadtest::writeLoopbackHosts(cacheDir_ + "/zo2d");
    ASSERT_EQ(iface()->Init("1.0.0", "guid-1", cacheDir_.c_str(), kConfig), 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(cdn().port()) + kPath; }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(TaskOnEngine, APlayTaskFillsTheCacheAndACompleteResourceFinishesAtOnce) {
  if (iface()->CheckResourceStatus("probe") == -1)
    GTEST_SKIP() << "the engine has no local media services yet";
  // No player paces this request.
  const int first = start(url(), R"({"strFileID":"zsong1","EnableSendDataLimit":false})");
  ASSERT_GE(first, 1000);
  const auto records = Records::current().waitFor(2, first);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, 2) << "finished, no error";
  EXPECT_EQ(iface()->CheckResourceStatus("zsong1"), 1) << "complete in the cache";
  EXPECT_EQ(iface()->GetResourceSize("zsong1"), kSize);
  const size_t asked = cdn().requests(kPath).size();
  EXPECT_GE(asked, 1u);
  // The task's resource names the CDN it was fetched from.
  char cdnUrl[512] = {0}, cdnIp[128] = {0};
  ASSERT_TRUE(iface()->GetCDNUrl(first, cdnUrl, sizeof cdnUrl));
  EXPECT_EQ(std::string(cdnUrl), url());
  ASSERT_TRUE(iface()->GetCDNIP(first, cdnIp, sizeof cdnIp));
  EXPECT_EQ(std::string(cdnIp), "127.0.0.1") << "the address the CDN answered from";

  Records::current().clear();
  const int again = start(url(), R"({"strFileID":"zsong1"})");
  ASSERT_GE(again, first + 1);
  const auto second = Records::current().waitFor(2, again);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0].kind, 1);
  EXPECT_EQ(second[0].downloaded, kSize) << "100 % at once";
  EXPECT_EQ(second[0].total, kSize);
  EXPECT_EQ(second[1].kind, 2);
  EXPECT_EQ(cdn().requests(kPath).size(), asked) << "no request for a complete resource";
  EXPECT_TRUE(iface()->CheckTaskExist(again)) << "a finished task stays in the table";
}

TEST_F(TaskOnEngine, ATargetPathIsWrittenByteForByte) {
  if (iface()->CheckResourceStatus("probe") == -1)
    GTEST_SKIP() << "the engine has no local media services yet";
  const std::string path = tmp_ / "out/song.mp3";
  const int id = start(url(), R"({"strFileID":"zsong2","strPath":")" + path + "\"}");
  ASSERT_GE(id, 1000);
  const auto records = Records::current().waitFor(2, id);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, 2);
  EXPECT_EQ(read(path), lirra::testing::generatedContent(kPath, kSize));
}

// The App's pre-play of the next song (task type 1, with the bridge's
// pre-play parameters): its request waits while the pre-download of the
// resource asks the CDN for the size only and ends by its time-out; the
// task is then served, and the play task that replaces it, as the bridge
// does, gets the whole song.
TEST_F(TaskOnEngine, APrePlayTaskWaitsForThePreDownloadThenThePlayIsServed) {
  if (iface()->CheckResourceStatus("probe") == -1)
    GTEST_SKIP() << "the engine has no local media services yet";
  capitest::HostLog log;
  maker().reset();
  ASSERT_EQ(maker()
                .control("POST", "/__control/meta",
                         json({{"resid", "zpre1"}, {"answer", metadata()}}).dump())
                .status,
            200);
  const int pre = start(url(), R"({"strFileID":"zpre1","taskType":1,)"
                               R"("PrepareHttpDownloadSize":200000,)"
                               R"("PrepareP2PDownloadSize":104857600,"PrepareP2PTimeout":1500,)"
                               R"("EnableSendDataLimit":false})");
  ASSERT_GE(pre, 1000);
  // Bytes reach the task only once the pre-download has ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int64_t got = 0;
  while (got < 200000 && std::chrono::steady_clock::now() < until) {
    for (const Record& r : Records::current().all())
      if (r.kind == 1 && r.task == pre) got = std::max(got, r.downloaded);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(got, 200000) << "the pre-play share of the CDN";
  const auto lines = log.lines();
  long init = -1, timedOut = -1, served = -1;
  size_t inits = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("predownload init.") != std::string::npos && ++inits && init < 0)
      init = static_cast<long>(i);
    if (timedOut < 0 && l.find("predownload timeout. xresid:zpre1") != std::string::npos)
      timedOut = static_cast<long>(i);
    if (served < 0 && l.find("user request:") != std::string::npos &&
        l.find("xresid:zpre1") != std::string::npos)
      served = static_cast<long>(i);
  }
  EXPECT_EQ(inits, 1u) << "one pre-download";
  ASSERT_GE(init, 0);
  EXPECT_GT(timedOut, init) << "ended by its time-out";
  EXPECT_GT(served, timedOut) << "the request is served after it";
  const json reqs = cdn().requests(kPath);
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0]["range"].is_null()) << "the size request comes first";
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_TRUE(reqs[i]["range"].is_string()) << i;

  EXPECT_EQ(iface()->Stop(pre), 0);
  Records::current().clear();
  const int play = start(url(), R"({"strFileID":"zpre1","EnableSendDataLimit":false})");
  ASSERT_GT(play, pre);
  const auto records = Records::current().waitFor(2, play);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, 2) << "finished, no error";
  EXPECT_EQ(iface()->CheckResourceStatus("zpre1"), 1) << "complete in the cache";
}

}  // namespace
