// The job report on the real engine (ZO2D_init, its own thread): a fetch
// through the media file service from the CDN fake ends a task, and its
// statistics reach the maker's report fake over HTTPS as a gzip-compressed,
// signed JobReq; an undelivered report goes out again with the next one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http_client.h"
#include "meshload/zo2d.h"
#include "rado/params.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;
using meshloadtest::maker;

const std::string kPath = "/song.bin";
// 300000 bytes, split below into three blocks.
const int64_t kSize = 300000;
const char kReportPath[] = "/report/api/v2/jobReport";

// The metadata the maker fake returns for a resid. Block bounds are 0, 140000, 240000 and 300000,
// so the ranges are [0,139999], [140000,239999] and [240000,299999]. Each block is cut into pieces
// of at most 131072 bytes; the first gives one piece of 131072 and one of 8928, the other two one
// piece each. A block's digest is taken over its piece digests.
json metadata() {
  json blocks = json::array();
  const int64_t starts[] = {0, 140000, 240000, kSize};
  for (int i = 0; i < 3; ++i) {
    const int64_t s = starts[i], e = starts[i + 1] - 1;
    std::vector<std::string> pieces;
    for (int64_t at = s; at <= e; at += 131072) {
      const int64_t len = std::min<int64_t>(131072, e - at + 1);
      pieces.push_back(p2p::rado::digest(
          {generatedContent(kPath, static_cast<uint64_t>(at), static_cast<uint64_t>(len))}));
    }
    blocks.push_back({{"digest", p2p::rado::digest(pieces)}, {"range", {s, e}}});
  }
  return {{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}};
}

class JobReport : public capitest::EngineTest {
 protected:
  void SetUp() override { maker().reset(); }
  void start() {
    fs::create_directories(dir());
    const std::string service = "127.0.0.1:" + std::to_string(maker().port());
    // Points both the hp and report services at the maker fake, and sets the statistics waits and
    // intervals to 0.
    json conf = {{"fs",
                  {{"hp_server", service},
                   {"report_server", service},
                   {"enable_task_stat", 1},
                   {"task_stat_end_wait", 0},
                   {"task_stat_report_interval", 0},
                   {"check_res_io_time", 1},
                   {"traffic_error_interval", 0},
                   {"allow_private_xhost", 1},
                   {"cdn_request_retry", 0}}}};
    std::ofstream(dir() + "/hp.conf") << conf.dump();
    // startOn gives 1 when the engine is up on dir().
    ASSERT_EQ(capitest::startOn(dir()), 1);
  }
  // A whole ordered fetch of the CDN fake's file under the resid.
  void fetch(const FakeProcess& cdn, const std::string& resid) {
    // The metadata must be registered for the resid before the fetch asks for it.
    ASSERT_EQ(maker()
                  .control("POST", "/__control/meta",
                           json({{"resid", resid}, {"answer", metadata()}}).dump())
                  .status,
              200);
    HttpConnection c("127.0.0.1", capitest::port(), std::chrono::seconds(30));
    const HttpResponse r = c.request("GET", "/rado.vhost/127.0.0.1:" + std::to_string(cdn.port()) +
                                                kPath + "?xmode=ordered&xresid=" + resid);
    ASSERT_EQ(r.status, 200);
    // ASSERT_TRUE rather than ASSERT_EQ, so a mismatch does not print two 300000-byte bodies.
    ASSERT_TRUE(r.body == generatedContent(kPath, kSize));
  }
  json reports() { return json::parse(maker().control("GET", "/__control/job_reports").body); }
  // Waits (bounded) for n reports at the fake.
  bool waitReports(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reports().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Headers come as [name, value] pairs and are matched case-sensitively; "<absent>" makes a
  // missing header show up in the failure message.
  static std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    }
    return "<absent>";
  }
  // The resid of a report's first job: field "1" of the first entry in field "6".
  static std::string residOf(const json& report) { return report["fields"]["6"][0]["1"]; }
};

TEST_F(JobReport, AFinishedFetchIsReportedSignedAndCompressed) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "a1b2c3d4e5f60718293a4b5c6d7e8f91";
  start();
  fetch(cdn, id);
  ASSERT_TRUE(waitReports(1));

  const json report = reports()[0];
  EXPECT_TRUE(report["gzip"]);
  EXPECT_TRUE(report["signed"]);
  ASSERT_TRUE(report["error"].is_null()) << report["error"];
  const json& f = report["fields"];
  EXPECT_EQ(f["1"], capitest::kAppId);
  EXPECT_EQ(f["4"], "1.2.1659");
  ASSERT_EQ(f["6"].size(), 1u);
  const json& job = f["6"][0];
  EXPECT_EQ(job["1"], id);
  EXPECT_EQ(job["2"], kSize) << "the resource's size";
  // Field "3" is absent because type 0 (ordered) is not encoded.
  EXPECT_FALSE(job.contains("3")) << "type 0 (ordered) is left out";
  EXPECT_EQ(job["4"], 1) << "completed";
  EXPECT_EQ(job["12"], kSize) << "every byte came from the CDN";
  EXPECT_GE(job["15"].get<int64_t>(), 1) << "a CDN speed";
  // The CDN address must start at offset 7 of field "10".
  EXPECT_EQ(job["10"].get<std::string>().find("127.0.0.1:" + std::to_string(cdn.port())), 7u)
      << job["10"];

  const json request = maker().requests(kReportPath)[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_TRUE(request["tls"]);
  EXPECT_EQ(header(request, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(request, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header(request, "X-Package"), "com.lirra.test");
}

// A CDN that refuses: the job says so, with the failure as JSON text.
TEST_F(JobReport, ACdnFailureIsReportedWithItsErrorText) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  // kPath answers 500, so the fetch cannot complete.
  cdn.setFault({{"path", kPath}, {"status", 500}});
  const std::string id = "b1b2c3d4e5f60718293a4b5c6d7e8f92";
  ASSERT_EQ(
      maker()
          .control("POST", "/__control/meta", json({{"resid", id}, {"answer", metadata()}}).dump())
          .status,
      200);
  start();
  {
    HttpConnection c("127.0.0.1", capitest::port(), std::chrono::seconds(30));
    try {
      const HttpResponse r =
          c.request("GET", "/rado.vhost/127.0.0.1:" + std::to_string(cdn.port()) + kPath +
                               "?xmode=ordered&xresid=" + id);
      EXPECT_NE(r.status, 200);
    } catch (const std::exception&) {
      // The engine may close the player's connection instead.
    }
  }
  ASSERT_TRUE(waitReports(1));
  const json job = reports()[0]["fields"]["6"][0];
  EXPECT_EQ(job["1"], id);
  EXPECT_EQ(job["4"], 2) << "a CDN request failed";
  // Field "11" is JSON text inside the report and is parsed a second time.
  const json errors = json::parse(job["11"].get<std::string>());
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0]["host"], "127.0.0.1");
  // Starts-with check: the ip text only has to begin with 127.0.0.1.
  EXPECT_EQ(errors[0]["ip"].get<std::string>().rfind("127.0.0.1", 0), 0u) << errors[0]["ip"];
  EXPECT_EQ(errors[0]["error_code"], "500");
}

// The media proxy's session: its play parameters and CDN values.
TEST_F(JobReport, AProxiedSongIsReportedWithItsPlayParameters) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  start();
  HttpConnection c("127.0.0.1", capitest::port(), std::chrono::seconds(30));
  // The vod.vhost session passes xmaxbufsize, xprep2ptimeout and xprecdnsize; they reappear as job
  // fields "44", "45" and "46".
  const HttpResponse r =
      c.request("GET", "/vod.vhost/127.0.0.1:" + std::to_string(cdn.port()) + kPath +
                           "?xmode=ordered&xresid=vodsong1&xmaxbufsize=1048576"
                           "&xprep2ptimeout=3000&xprecdnsize=1000");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body == generatedContent(kPath, kSize));
  ASSERT_TRUE(waitReports(1));
  const json job = reports()[0]["fields"]["6"][0];
  EXPECT_EQ(job["1"], "vodsong1");
  EXPECT_FALSE(job.contains("3")) << "type 0: no play state 1";
  EXPECT_EQ(job["4"], 1) << "completed";
  EXPECT_EQ(job["12"], kSize);
  EXPECT_EQ(job["44"], 1048576);
  EXPECT_EQ(job["45"], 3000);
  EXPECT_EQ(job["46"], 1000);
}

TEST_F(JobReport, AnUndeliveredReportGoesOutAgainWithTheNextOne) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  // The fake refuses only the first report, with 500.
  ASSERT_EQ(
      maker().control("POST", "/__control/job_report", R"({"status": 500, "times": 1})").status,
      200);
  start();
  fetch(cdn, "10000000000000000000000000000001");
  ASSERT_TRUE(waitReports(1));
  fetch(cdn, "20000000000000000000000000000002");
  // The second fetch produces two posts, the refused report and the new one; their order is not
  // fixed.
  ASSERT_TRUE(waitReports(3));
  json all = reports();
  EXPECT_EQ(residOf(all[0]), "10000000000000000000000000000001");
  // The refused report again, beside the new one (both in flight at once).
  std::set<std::string> second{residOf(all[1]), residOf(all[2])};
  EXPECT_EQ(second, (std::set<std::string>{"10000000000000000000000000000001",
                                           "20000000000000000000000000000002"}));
  const json& resent = residOf(all[1]) == "10000000000000000000000000000001" ? all[1] : all[2];
  // The resent report's fields equal the first attempt's, field for field.
  EXPECT_EQ(resent["fields"], all[0]["fields"]) << "the same encoded report";

  // Delivered reports are gone: the next one goes out alone (anything
  // cached would have been posted together with it).
  fetch(cdn, "30000000000000000000000000000003");
  ASSERT_TRUE(waitReports(4));
  // Gives any further post 300 ms to arrive, so the count of four also shows nothing cached was
  // sent along.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  all = reports();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(residOf(all[3]), "30000000000000000000000000000003");
}

}  // namespace
