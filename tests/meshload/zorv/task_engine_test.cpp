// Download tasks against the engine's own local services: a play task's
// request fills the cache from the CDN fake, a task for a resource that is
// complete already finishes at once without a request, and a task with a
// target path writes the file byte for byte.

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_process.h"
#include "fixtures.h"
#include "http/tcp/ca_certs.h"
#include "meshload/DI2Z_UZAD_Interface.h"
#include "test_ca.h"
#include "zorv_test_util.h"

namespace {

using namespace zorvtest;
using json = nlohmann::json;
using lirra::testing::FakeProcess;

const std::string kPath = "/song.mp3";
const int64_t kSize = 400000;

FakeProcess& maker() {
  static lirra::testing::TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  static FakeProcess fake("maker_fake", {}, {.tls = ca.server()});
  return fake;
}

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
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
                         {"traffic_error_interval", 0}}}};
    std::ofstream(cacheDir_ + "/zo2d/hp.conf") << conf.dump();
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

}  // namespace
