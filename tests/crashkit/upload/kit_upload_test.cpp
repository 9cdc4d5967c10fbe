// The upload job against the fake crash service over HTTPS with the test
// CA: what arrives (headers, envelope, record), how each answer is applied
// (accepted, nstat 7, errors, wrong identifier, rejected result, a strategy
// under cmd 510, no server time), what stays stored, and that TLS refuses
// a server the kit does not trust.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "env/nmb_helper.h"
#include "fake_process.h"
#include "jobs/nmb_common_upload_logic.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_http_request.h"
#include "jobs/nmb_logic.h"
#include "monitors/nmb_analytics_manager.h"
#include "records/nmb_wire_records.h"
#include "test_ca.h"

using namespace crashkit;
namespace fs = std::filesystem;
using lirra::testing::FakeProcess;
using lirra::testing::TestCa;

namespace {

// Upload job under test. It supplies the report, the persist key, persist type 2 and command "631"
// to the common upload logic, and keeps whatever outcome that logic passes to reportSuccessed.
class CrashJob : public NMBCommonUploadLogic {
 public:
  std::shared_ptr<NMBVekObject> model;
  // Stays empty until reportSuccessed is called, so a job that never reports is not the same as
  // one that reports false.
  std::optional<bool> reported;
  std::shared_ptr<NMBVekObject> vekModel() override { return model; }
  // After an accepted upload this key holds the stored file's name, "nimbra-data-CrashData".
  std::string persistFileKey() const override { return "com.zentra.nimbra.exceptions"; }
  int persistType() const override { return 2; }
  // The fake sees this as the packet's numeric cmd 631 and as the string "cmd" header.
  std::string vekCMDString() const override { return "631"; }
  void reportSuccessed(bool ok) override { reported = ok; }
};

// One exception record of type "107" named "CustomException", wrapped in a one-entry package list.
// The fake returns these as fields "0" and "2" of the record's first list entry.
std::shared_ptr<NMBExceptionUploadPackage> aReport() {
  auto e = NMBExceptionUpload::make();
  e->setVek_type("107");
  e->setVek_crashTime(1700000000000LL);
  e->setVek_expName("CustomException");
  auto pkg = NMBExceptionUploadPackage::make();
  pkg->setVek_list(NMBValue::list({NMBValue::record(e)}));
  return pkg;
}

void writeSettings(const std::string& host, const std::string& ca) {
  std::ofstream(std::getenv("LIRRA_SETTINGS"))
      << "[package]\nname=LirraMusic\ndisplayName=LirraMusic\nidentifier=com.lirra.music\n"
         "version=1.0.0\nbuildNumber=54\n[crash]\nreportHost="
      << host << "\n[tls]\nextraCaFile=" << ca << "\n";
}

// The stored copy of the report. Tests read its presence to tell whether an answer kept or deleted
// the record.
std::string crashFile() {
  return NMBDataManager::sharedManager().crashLogDirectoryPath() + "/nimbra-data-CrashData";
}

class KitUpload : public ::testing::Test {
 protected:
  // One CA and one fake crash service for the whole suite. The fake serves TLS with a certificate
  // signed by that CA.
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    fake_ = new FakeProcess("crash_fake", {}, {.tls = ca_->server()});
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete ca_;
  }
  // Each test starts from a reset fake, settings that point at it and trust the CA, and app id
  // "lirra0a1b2". That id comes back as the "prodId" header.
  void SetUp() override {
    fake_->reset();
    writeSettings("127.0.0.1:" + std::to_string(fake_->port()), ca_->caCert());
    NMBDataManager::sharedManager().saveValue(NMBValue::text("lirra0a1b2"),
                                              "com.zentra.nimbra.appid");
  }
  // Sets how the fake answers the following uploads. The JSON "mode" picks the kind of answer.
  void answer(const std::string& json) {
    ASSERT_EQ(fake_->control("POST", "/__control/answer", json).status, 200);
  }
  // Runs one upload to its end. It waits for the logic manager to drain, then for the data
  // manager's writes, so stored keys and files can be checked right away.
  std::shared_ptr<CrashJob> run() {
    auto job = std::make_shared<CrashJob>();
    job->model = aReport();
    NMBLogicManager m;
    m.addLogic(job);
    m.waitUntilEmpty();
    NMBDataManager::sharedManager().waitUntilIdle();
    return job;
  }
  // Every package the fake has received since its last reset, in arrival order.
  static nlohmann::json packages() {
    return nlohmann::json::parse(fake_->control("GET", "/__control/packages").body);
  }
  static TestCa* ca_;
  static FakeProcess* fake_;
};

TestCa* KitUpload::ca_ = nullptr;
FakeProcess* KitUpload::fake_ = nullptr;

}  // namespace

TEST_F(KitUpload, AnAcceptedReportIsAppliedAndItsStoredCopyDeleted) {
  // A server clock one hour ahead. The stored delta must come out near 3600000 ms, within one
  // minute for the request's own time.
  const int64_t serverTime = NMBHelper::currentTimeStamp() + 3600000;
  answer(R"({"mode": "packet", "result": 0, "gatewayIp": "10.1.2.3", "status": "ok",
             "zuvi": "group-7", "serverTime": )" +
         std::to_string(serverTime) + "}");
  auto job = run();
  EXPECT_FALSE(job->error()) << job->error()->description;
  EXPECT_EQ(job->reported, true);
  // An accepted answer removes the stored copy.
  EXPECT_FALSE(fs::exists(crashFile()));
  auto& dm = NMBDataManager::sharedManager();
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.gateway"), "10.1.2.3");
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.responseMsg"), "ok");
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.zuvi"), "group-7");
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.exceptions"), "nimbra-data-CrashData");
  const int64_t delta = dm.fetchValueForKey("com.zentra.nimbra.timedelta").num().asInt64();
  // The delta is the server time minus local time: about +3600000 here.
  EXPECT_NEAR(double(delta), 3600000.0, 60000.0);

  auto got = packages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["cmd"], 631);
  const auto& h = got[0]["headers"];
  EXPECT_EQ(h["platformId"], "4");
  EXPECT_EQ(h["cmd"], "631");
  EXPECT_EQ(h["prodId"], "lirra0a1b2");
  // The SDK version carries the "-OA" suffix. The app version joins version and build number from
  // the settings.
  EXPECT_EQ(h["sdkVer"], "1.0.0-OA");
  EXPECT_EQ(h["appVer"], "1.0.0.54");
  // The host is HTTPS, so the prepared headers start with "tls" (see the request test below).
  EXPECT_EQ(h["tls"], "1");
  // The envelope repeats platform 4 as a number; the header sends it as the string "4".
  EXPECT_EQ(got[0]["envelope"]["0"], 4);
  EXPECT_EQ(got[0]["envelope"]["5"], "1.0.0-OA");
  EXPECT_EQ(got[0]["record"]["0"][0]["0"], "107");
  EXPECT_EQ(got[0]["record"]["0"][0]["2"], "CustomException");
}

TEST_F(KitUpload, EachAnswerDecidesWhatStaysStored) {
  struct Case {
    const char* answer;
    const char* error;  // "" for none
    bool deleted;
  };
  // "nstat7" runs first and counts as success: no error, and the copy is deleted. Each later
  // answer must leave an error and a stored copy.
  const Case cases[] = {
      {R"({"mode": "nstat7"})", "", true},
      {R"({"mode": "status", "status_code": 500})", "Response Data invalid", false},
      {R"({"mode": "noversion"})", "Response Data invalid : empty server identifier", false},
      {R"({"mode": "badversion"})", "Response Data invalid : invalid server identifier name",
       false},
      {R"({"mode": "packet", "result": 1})", "server response result not valid 1", false},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    auto job = run();
    // An empty expected error means the job must succeed.
    if (*c.error) {
      ASSERT_TRUE(job->error()) << c.answer;
      EXPECT_EQ(job->error()->description, c.error) << c.answer;
    } else {
      EXPECT_FALSE(job->error()) << c.answer;
    }
    EXPECT_EQ(!fs::exists(crashFile()), c.deleted) << c.answer;
  }
}

TEST_F(KitUpload, AStrategyAnswerIsStoredAndAZeroServerTimeChangesNoDelta) {
  auto& dm = NMBDataManager::sharedManager();
  // A delta seeded as -42 makes visible that serverTime 0 leaves it untouched.
  dm.persistValue(NMBValue::integer(-42), "com.zentra.nimbra.timedelta");
  // Each URL is stored only when its scheme matches its field. "url" holds https, so no http URL
  // is stored. "httpsExpUrl" holds http, so no crash TLS URL is stored.
  answer(R"({"mode": "packet", "cmd": 510, "serverTime": 0, "strategy": {
             "enable": 1, "enableUserInfo": 0, "strategylastUpdateTime": 1700000000999,
             "url": "https://not-http.example", "httpsUrl": "https://tls.example/api",
             "expUrl": "http://exp.example", "httpsExpUrl": "http://not-https.example",
             "eventRecordCount": 5, "eventTimeInterval": 60}})");
  auto job = run();
  EXPECT_FALSE(job->error());
  EXPECT_EQ(dm.fetchValueForKey("com.zentra.nimbra.timedelta"), NMBValue::integer(-42));
  EXPECT_EQ(dm.fetchValueForKey("com.zentra.nimbra.strategyTime"),
            NMBValue::integer(1700000000999LL));
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.tlsurl"), "https://tls.example/api");
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.crashhttpurl"), "http://exp.example");
  // The mismatched-scheme URLs leave their keys null.
  EXPECT_TRUE(dm.fetchValueForKey("com.zentra.nimbra.httpurl").isNull());
  EXPECT_TRUE(dm.fetchValueForKey("com.zentra.nimbra.crashtlsurl").isNull());
  EXPECT_EQ(dm.fetchValueForKey("com.zentra.nimbra.eventRecordCount"), NMBValue::integer(5));
  NMBValue stored = dm.fetchValueForKey("com.zentra.nimbra.strategy");
  ASSERT_TRUE(stored.isRecord());
  // enableUserInfo 0 is kept as false in the stored strategy record.
  EXPECT_FALSE(std::static_pointer_cast<NMBKvtStrategy>(stored.rec())->vek_enableUserInfo());
  // The next request carries the strategy's time stamp.
  answer(R"({"mode": "nstat7"})");
  // A second upload shows that the stored strategy time goes out with the request.
  run();
  auto got = packages();
  ASSERT_EQ(got.size(), 2u);
  // The strategy time travels as a header string and as the number in envelope field "12".
  EXPECT_EQ(got[1]["headers"]["strategylastUpdateTime"], "1700000000999");
  EXPECT_EQ(got[1]["envelope"]["12"], 1700000000999LL);
}

TEST_F(KitUpload, AnUntrustedServerOrNoServerKeepsTheRecord) {
  // The test CA is not trusted: the chain check refuses a fake (one of its
  // own, so that no connection verified earlier is reused).
  FakeProcess other("crash_fake", {}, {.tls = ca_->server()});
  // Same CA-signed fake, but with no extra CA, so the chain check must fail.
  writeSettings("127.0.0.1:" + std::to_string(other.port()), "");
  auto job = run();
  ASSERT_TRUE(job->error());
  EXPECT_TRUE(fs::exists(crashFile()));
  // A refused handshake means nothing reached the fake.
  EXPECT_EQ(nlohmann::json::parse(other.control("GET", "/__control/packages").body).size(), 0u);
  // The fake counts the refused handshake once its side has seen it end.
  int tlsFailures = 0;
  // Polls the fake's counter up to 100 times, 20 ms apart (about 2 s), and stops at the first
  // failure seen.
  for (int i = 0; i < 100 && (tlsFailures = other.stats()["tls_failures"].get<int>()) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(tlsFailures, 1);
  // Nothing listens: a transport error, the record stays.
  writeSettings("127.0.0.1:9", ca_->caCert());
  job = run();
  ASSERT_TRUE(job->error());
  EXPECT_TRUE(fs::exists(crashFile()));
  // No model: the job fails without retry.
  auto empty = std::make_shared<CrashJob>();
  // A job without a model, run by its own manager, because run() always sets one.
  NMBLogicManager m;
  m.addLogic(empty);
  m.waitUntilEmpty();
  EXPECT_EQ(empty->error()->description, "no model to excute");
  // A missing model is final: the job does not ask to be retried.
  EXPECT_FALSE(empty->shouldRetry());
}

TEST_F(KitUpload, ABadStrategyChangesNothingAndTheMainThreadStaysFree) {
  auto& dm = NMBDataManager::sharedManager();
  // A seeded strategy and time 4242. Both must survive an unreadable cmd 510 answer.
  auto kept = NMBKvtStrategy::make();
  kept->setVek_strategylastUpdateTime(4242);
  dm.persistValue(NMBValue::record(kept), "com.zentra.nimbra.strategy");
  dm.persistValue(NMBValue::integer(4242), "com.zentra.nimbra.strategyTime");
  // cmd 510 whose strategy bytes are no gzip stream of a strategy.
  answer(R"({"mode": "packet", "cmd": 510, "strategy_raw_hex": "1f8b0800deadbeef"})");
  run();
  NMBValue stored = dm.fetchValueForKey("com.zentra.nimbra.strategy");
  ASSERT_TRUE(stored.isRecord());
  EXPECT_EQ(std::static_pointer_cast<NMBKvtStrategy>(stored.rec())->vek_strategylastUpdateTime(),
            4242);
  EXPECT_EQ(dm.fetchValueForKey("com.zentra.nimbra.strategyTime"), NMBValue::integer(4242));
  // Clears both keys so later uploads start with no stored strategy.
  dm.persistValue(NMBValue(), "com.zentra.nimbra.strategy");
  dm.persistValue(NMBValue(), "com.zentra.nimbra.strategyTime");

  // A stalled service: the upload waits on the kit's threads while the
  // main thread's event loop keeps ticking.
  fake_->setFault(R"({"path": "/api/v1/crash", "stall_ms": 1200, "times": 1})");
  answer(R"({"mode": "nstat7"})");
  auto job = std::make_shared<CrashJob>();
  job->model = aReport();
  // The manager runs the job while this thread polls it, instead of blocking in waitUntilEmpty.
  NMBLogicManager m;
  const auto t0 = std::chrono::steady_clock::now();
  m.addLogic(job);
  auto last = std::chrono::steady_clock::now();
  // Longest gap between two loop turns. Each turn processes events for up to 5 ms and sleeps 5 ms,
  // so a long gap means the main thread was held.
  std::chrono::steady_clock::duration worst{};
  // Capped at 20 s in case the job never finishes.
  while (!job->isFinished() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = std::chrono::steady_clock::now();
    worst = std::max(worst, now - last);
    last = now;
  }
  m.waitUntilEmpty();
  EXPECT_TRUE(job->isFinished());
  // At least 1000 ms shows the 1200 ms stall was actually waited through.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  // The main thread never went 250 ms without a turn while the upload waited.
  EXPECT_LT(worst, std::chrono::milliseconds(250));
  EXPECT_FALSE(job->error());
}

TEST(KitHttpRequest, HeadersAreFormEncoded) {
  // Space becomes '+', and '/', '&', '=', '%', '(' and ')' become %XX. '.', '_', '-' and '*' stay
  // as they are.
  EXPECT_EQ(NMBHttpRequest::formEncode("a b/c"), "a+b%2Fc");
  // These CJK characters pass through unchanged, while "→" below is percent-encoded as its UTF-8
  // bytes.
  EXPECT_EQ(NMBHttpRequest::formEncode("晴天 1.0_x-*"), "晴天+1.0_x-*");
  EXPECT_EQ(NMBHttpRequest::formEncode("a&b=c%"), "a%26b%3Dc%25");
  EXPECT_EQ(NMBHttpRequest::formEncode("→"), "%E2%86%92");
  // An HTTPS request gets "tls" first, then each given header form-encoded: "12.0.0 (6.1)" becomes
  // "12.0.0+%286.1%29".
  NMBHttpRequest r("https://h/api", "", {{"os", "12.0.0 (6.1)"}}, nullptr);
  ASSERT_EQ(r.preparedHeaders().size(), 2u);
  EXPECT_EQ(r.preparedHeaders()[0].first, "tls");
  EXPECT_EQ(r.preparedHeaders()[1].second, "12.0.0+%286.1%29");
  NMBHttpRequest plain("http://h/api", "", {}, nullptr);
  // A plain-HTTP request with no headers prepares none, not even "tls".
  EXPECT_TRUE(plain.preparedHeaders().empty());
}

// ---- analytics sessions ----

TEST_F(KitUpload, ColdAndWarmStartRecords) {
  auto& dm = NMBDataManager::sharedManager();
  // Clears delta, record count, strategy and user id, so sessions start from the defaults.
  dm.persistValue(NMBValue(), "com.zentra.nimbra.timedelta");
  dm.persistValue(NMBValue(), "com.zentra.nimbra.eventRecordCount");
  dm.persistValue(NMBValue(), "com.zentra.nimbra.strategy");
  dm.saveValue(NMBValue(), "com.zentra.nimbra.userid");
  answer(R"({"mode": "nstat7"})");
  NMBLogicManager logics;
  // The fake clock starts at 400 ms. It is atomic so the test can move it while the manager reads
  // it.
  std::atomic<int64_t> now{400};
  auto analytics = std::make_shared<NMBAnalyticsManager>();
  analytics->setClock([&] { return now.load(); });
  analytics->setLogicManager(&logics);
  // Enabling at time 400 builds the cold-start record: time 400, id "400".
  ASSERT_TRUE(analytics->enableModule());
  // Waits for the record to be built, then for the upload jobs, then for stored writes, in that
  // order.
  auto settle = [&] {
    analytics->waitUntilBuilt();
    logics.waitUntilEmpty();
    dm.waitUntilIdle();
  };
  settle();
  // Resign active at 1000, become active at 1500; a second "active" adds
  // nothing.
  now = 1000;
  analytics->receivedEvent(5);
  analytics->receivedEvent(1);
  now = 1500;
  analytics->receivedEvent(4);
  analytics->receivedEvent(4);
  settle();

  auto got = packages();
  // One package for the cold start and one for the warm start, both cmd 641.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["cmd"], 641);
  EXPECT_EQ(got[0]["headers"]["cmd"], "641");
  const auto& cold = got[0]["record"]["3"][0];
  // Field "0" counts records: 1 for the cold package, 2 for the warm one.
  EXPECT_EQ(got[0]["record"]["0"], 1);
  EXPECT_EQ(cold["0"], 400);
  EXPECT_EQ(cold["1"], 1);
  EXPECT_EQ(cold["2"], "Unknown");
  EXPECT_EQ(cold["4"], "400");
  EXPECT_TRUE(cold["5"].empty());    // the cold start closes no period
  EXPECT_FALSE(cold.contains("7"));  // coldStart true is the default
  EXPECT_EQ(got[0]["record"]["4"]["A23"], "1.0.0.54");
  const auto& warm = got[1]["record"]["3"][0];
  EXPECT_EQ(got[1]["record"]["0"], 2);
  EXPECT_EQ(warm["1"], 2);
  EXPECT_EQ(warm["0"], 1500);
  EXPECT_EQ(warm["7"], 0);
  EXPECT_EQ(warm["5"]["F02"], "400");
  EXPECT_EQ(warm["5"]["F03"], "1000");
  EXPECT_EQ(warm["5"]["F04"], "400");
  // The closed period ran from 400 to 1000: 1000 - 400 = 600.
  EXPECT_EQ(warm["5"]["F05"], "600");
  EXPECT_EQ(warm["5"]["F07"], "0");
  // The session id becomes the warm start's time.
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.sessionid"), "1500");
  // Accepted: the persisted package is gone.
  EXPECT_TRUE(dm.fetchObjWithKey("com.zentra.nimbra.userinfo", 5).isNull());

  // Warm records wait for the record count; the fifth goes out with the
  // four before it.
  dm.persistValue(NMBValue::integer(5), "com.zentra.nimbra.eventRecordCount");
  // A count of 5 holds warm records back until the fifth.
  dm.persistValue(NMBValue::integer(60), "com.zentra.nimbra.eventTimeInterval");
  // Five resign/active pairs, 100 ms apart. The first four records wait and the fifth sends all
  // five, so the fake holds three packages.
  for (int i = 0; i < 5; ++i) {
    now = now + 100;
    analytics->receivedEvent(5);
    now = now + 100;
    analytics->receivedEvent(4);
    settle();
  }
  got = packages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["record"]["3"].size(), 5u);
  // A strategy without user information records no warm start.
  auto strategy = NMBKvtStrategy::make();
  strategy->setVek_enableUserInfo(false);
  dm.persistValue(NMBValue::record(strategy), "com.zentra.nimbra.strategy");
  // With no count, a warm record would go out at once. The package count staying at 3 shows that
  // none was recorded.
  dm.persistValue(NMBValue(), "com.zentra.nimbra.eventRecordCount");
  now = now + 100;
  analytics->receivedEvent(5);
  now = now + 100;
  analytics->receivedEvent(4);
  settle();
  EXPECT_EQ(packages().size(), 3u);
  dm.persistValue(NMBValue(), "com.zentra.nimbra.strategy");
  // Leaves the module off so it builds no more records.
  analytics->disableModule();
}
