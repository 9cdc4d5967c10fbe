// The flow reporter's exchange with the maker fake's report route over
// HTTPS, on an engine of the test thread: what is sent, what each outcome
// does to the full-report flag and the failure count, the relay with its
// direct retry, and the answer's pre-push tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../support/maker_fake.h"
#include "../support/meshload_test_access.h"
#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "http/plx/relay.h"
#include "http/tcp/pool.h"
#include "rado/Stat.h"
#include "vod/Reporter.h"

namespace {

using json = nlohmann::json;
using meshloadtest::maker;
using p2p::vod::Reporter;
using Answer = p2p::vod::Reporter::Answer;

// The engine is synchronous and driven from the test thread, and its report server points at the
// maker fake. SetUp also opens stat entry r1 with one CDN byte, so the first report has a resource
// to carry.
class FlowReporter : public ::testing::Test {
 protected:
  void SetUp() override {
    maker().reset();
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    app_->appId = "app1";
    app_->appKey = "key1";
    app_->appName = "com.lirra.test";
    // The "fs" section is produced here (it must return 0) before set and setString write keys
    // into it.
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    setString("report_server", "127.0.0.1:" + std::to_string(maker().port()));
    reporter_.reset(p2p::Object::create<Reporter>("Reporter"));
    // The count starts at 1, and tick() adds 1 before each report, so the first report carries 2
    // CDN bytes for r1.
    p2p::rado::kStat.open("r1")->counters.cdnBytes = 1;
  }
  // Teardown runs in a fixed order. The relay hook is cleared and the reporter destroyed first,
  // then r1 is closed and the global pre-push count is reset for the next test. Five loop passes
  // then run whatever is still queued before the connection pools are deleted and the engine is
  // freed.
  void TearDown() override {
    p2p::http::setPlxRequestMethod(nullptr);
    reporter_.reset();
    p2p::rado::kStat.close("r1");
    p2p::GlobalInfo::GetInstance()->prePushTaskCount = 0;
    for (int i = 0; i < 5; ++i) enginetest::pass(app_.get());
    delete p2p::http::tcp::kConnPools;
    p2p::http::tcp::kConnPools = nullptr;
    app_.reset();
  }
  // set goes through kConfig->set with an "fs/" path and must return 0. setString writes straight
  // into the section's JSON object.
  void set(const std::string& key, int value) {
    ASSERT_EQ(p2p::kConfig->set("fs/" + key, value), 0) << key;
  }
  void setString(const std::string& key, const std::string& value) {
    (*p2p::kConfig->objectOf({"fs"}))[key] = value;
  }
  // This tells the fake how to answer the next report: its status, and optionally a code, a
  // message, tasks or a raw hex body.
  void answer(const json& spec) {
    ASSERT_EQ(maker().control("POST", "/__control/flow", spec.dump()).status, 200);
  }
  json received() { return json::parse(maker().control("GET", "/__control/flow").body); }
  // Runs the loop until every exchange has completed (bounded).
  bool settle() {
    // The loop is run non-blocking until inFlight() reaches 0. It gives up after 30 s and returns
    // false, so a stuck exchange fails the test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reporter_->inFlight() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(app_->base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return true;
  }
  // One tick, settled; one more content change for the next one.
  void tick() {
    p2p::rado::kStat.find("r1")->counters.cdnBytes += 1;
    // find("r1") must succeed here, because SetUp opened the entry and only TearDown closes it.
    reporter_->doTick();
    ASSERT_TRUE(settle());
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  std::unique_ptr<Reporter> reporter_;
};

TEST_F(FlowReporter, TheReportIsGzippedSignedAndDecodable) {
  tick();
  const json got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["gzip"]);
  // The lambda returns an empty string for a missing header, so a missing header fails the checks
  // below instead of crashing.
  auto header = [&](const std::string& name) {
    for (const auto& h : got[0]["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(header("X-Package"), "com.lirra.test");
  EXPECT_EQ(header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(header("Content-Encoding"), "gzip");
  // The Authorization header names the app id, while the next check makes sure the app key itself
  // never appears in it.
  EXPECT_NE(header("Authorization").find("appid=app1"), std::string::npos);
  EXPECT_EQ(header("Authorization").find("key1"), std::string::npos) << "the key never travels";
  const json base = got[0]["fields"]["0"];
  EXPECT_EQ(base["1"], "app1");
  EXPECT_EQ(base["4"], "1.2.1659");
  EXPECT_EQ(got[0]["fields"]["1"][0]["0"], "r1");
  // The value 2 is SetUp's 1 plus the increment from this tick.
  EXPECT_EQ(got[0]["fields"]["1"][0]["7"], 2) << "lCdnDownBytes";
}

TEST_F(FlowReporter, OutcomesSetTheFullReportFlagAndTheFailureCount) {
  struct Row {
    const char* name;
    int status;  // 0: no service listening
    int incremental;
    bool full;
    int32_t failures;
  };
  // The rows encode this rule. Only a 200 with incremental reports on clears the full-report flag.
  // A 500 or a dead service adds one failure, while 201 counts as no failure but keeps the flag
  // set. A status of 0 means the server is port 1, where nothing listens, so the fake receives
  // nothing.
  const Row rows[] = {
      {"200, incremental", 200, 1, false, 0},     {"200, full reports only", 200, 0, true, 0},
      {"201, incremental", 201, 1, true, 0},      {"201, full reports only", 201, 0, true, 0},
      {"500, incremental", 500, 1, true, 1},      {"500, full reports only", 500, 0, true, 1},
      {"no service, incremental", 0, 1, true, 1}, {"no service, full only", 0, 0, true, 1},
  };
  for (const Row& row : rows) {
    maker().reset();
    // Each row gets a fresh reporter, so the flag, the failure count and started() all begin
    // again. maker().reset() clears the fake's received reports and its answer.
    reporter_.reset(p2p::Object::create<Reporter>("Reporter"));
    set("incremental_report", row.incremental);
    if (row.status == 0) {
      setString("report_server", "127.0.0.1:1");
    } else {
      setString("report_server", "127.0.0.1:" + std::to_string(maker().port()));
      answer({{"status", row.status}});
    }
    tick();
    EXPECT_EQ(reporter_->fullReport(), row.full) << row.name;
    EXPECT_EQ(reporter_->failures(), row.failures) << row.name;
    EXPECT_EQ(reporter_->started(), 1u) << row.name;
    EXPECT_EQ(received().size(), row.status == 0 ? 0u : 1u) << row.name;
  }
  // Failures add up until a success; the next report carries the count.
  setString("report_server", "127.0.0.1:1");
  tick();
  EXPECT_EQ(reporter_->failures(), 2);
  setString("report_server", "127.0.0.1:" + std::to_string(maker().port()));
  answer({{"status", 200}});
  set("incremental_report", 1);
  tick();
  EXPECT_EQ(reporter_->failures(), 0);
  EXPECT_FALSE(reporter_->fullReport());
  const json got = received();
  ASSERT_EQ(got.size(), 1u);
  // Field "4"/"2" holds a JSON text of extras. Its fail_cout carries the failures counted before
  // this successful report.
  EXPECT_EQ(json::parse(got[0]["fields"]["4"]["2"].get<std::string>())["fail_cout"], 2);
}

// The relay answers with a status; anything but 200 is followed by one
// direct attempt, whose outcome decides the flag.
TEST_F(FlowReporter, RelayFailureIsRetriedDirectlyOnce) {
  struct Row {
    const char* name;
    int relayStatus;
    int directStatus;
    size_t direct;
    bool full;
  };
  const Row rows[] = {
      {"relay 500, direct 200", 500, 200, 1, false},
      {"relay 500, direct 500", 500, 500, 1, true},
      {"relay 200", 200, 200, 0, false},
  };
  for (const Row& row : rows) {
    maker().reset();
    reporter_.reset(p2p::Object::create<Reporter>("Reporter"));
    answer({{"status", row.directStatus}});
    std::vector<std::string> relayed;
    const int relayStatus = row.relayStatus;
    // The hook records the raw relayed request and returns 0. It then posts a command that answers
    // through onPLXRequestCallback with the same args, the row's status and a one-byte body. The
    // answer therefore arrives on a later loop pass, after the hook has returned.
    p2p::http::setPlxRequestMethod(
        [&relayed, relayStatus](const char* data, int len, const char* args) {
          relayed.emplace_back(data, static_cast<size_t>(len));
          const std::string a = args;
          p2p::RCPtr<p2p::Command> c(new p2p::CommonCommand([a, relayStatus] {
            const std::string rsp =
                "HTTP/1.1 " + std::to_string(relayStatus) + " X\r\nContent-Length: 1\r\n\r\n\x0c";
            p2p::http::onPLXRequestCallback(rsp.data(), static_cast<int>(rsp.size()), a.c_str());
          }));
          p2p::kApp->postCommand(c);
          return 0;
        });
    set("enable_plx_request", 1);
    set("incremental_report", 1);
    tick();
    // The hook is removed right after the tick, because its lambda captures the local relayed
    // vector.
    p2p::http::setPlxRequestMethod(nullptr);
    ASSERT_EQ(relayed.size(), 1u) << row.name;
    EXPECT_NE(relayed[0].find("POST /report/api/v2/flow"), std::string::npos) << row.name;
    EXPECT_EQ(received().size(), row.direct) << row.name;
    EXPECT_EQ(reporter_->fullReport(), row.full) << row.name;
    // started() counts the attempts: one through the relay, plus the single direct retry when the
    // relay did not answer 200.
    EXPECT_EQ(reporter_->started(), 1 + row.direct) << row.name;
  }
}

TEST_F(FlowReporter, AnswerTasksReachThePrePushManagerOrPrePushIsCleared) {
  // Task fields are keyed by tag. From the checks below, "3" becomes strResID, "2" becomes strUri,
  // "0" eAction, "6" ePriority and "7" uTimeout.
  const json threeTasks = {{"status", 200},
                           {"tasks",
                            {{{"0", 1}, {"1", 1}, {"2", "http://cdn/a"}, {"3", "ra"}},
                             {{"0", 1}, {"3", "rb"}, {"6", 2}},
                             {{"0", 2}, {"3", "rc"}, {"7", 30}}}}};
  struct Row {
    const char* name;
    int prePush;
    int32_t pending;
    json spec;
    Answer::Kind kind;
    std::vector<std::string> tasks;
    bool updated;
    bool cleared;
  };
  // With pre-push off the answer is not read. It is marked cleared only when prePushTaskCount was
  // above zero. A 201 leaves even an undecodable body unread.
  const Row rows[] = {
      {"three tasks, pre-push on",
       1,
       0,
       threeTasks,
       Answer::kHanded,
       {"ra", "rb", "rc"},
       true,
       false},
      {"three tasks, pre-push off, tasks pending",
       0,
       2,
       threeTasks,
       Answer::kNotRead,
       {},
       false,
       true},
      {"three tasks, pre-push off, nothing pending",
       0,
       0,
       threeTasks,
       Answer::kNotRead,
       {},
       false,
       false},
      {"refused by its code",
       1,
       2,
       {{"status", 200}, {"code", 7}, {"message", "bad"}},
       Answer::kRefused,
       {},
       false,
       false},
      {"no tasks", 1, 0, {{"status", 200}}, Answer::kEmpty, {}, false, false},
      {"not a Vek record",
       1,
       2,
       {{"status", 200}, {"raw_hex", "09"}},
       Answer::kUndecodable,
       {},
       false,
       false},
      {"201: the body is not read",
       1,
       0,
       {{"status", 201}, {"raw_hex", "09"}},
       Answer::kNotRead,
       {},
       false,
       false},
  };
  for (const Row& row : rows) {
    maker().reset();
    set("enable_pre_push", row.prePush);
    // The global pending count decides whether turning pre-push off clears anything.
    p2p::GlobalInfo::GetInstance()->prePushTaskCount = row.pending;
    answer(row.spec);
    tick();
    const Answer& a = reporter_->lastAnswer();
    EXPECT_EQ(a.kind, row.kind) << row.name;
    std::vector<std::string> ids;
    for (const auto& t : a.tasks) ids.push_back(t.strResID);
    EXPECT_EQ(ids, row.tasks) << row.name;
    EXPECT_EQ(a.updated, row.updated) << row.name;
    EXPECT_EQ(a.cleared, row.cleared) << row.name;
    // Every answer here is a 200 or 201, so even a refused or undecodable body does not count as a
    // failure.
    EXPECT_EQ(reporter_->failures(), 0) << row.name;
    if (row.kind == Answer::kHanded) {
      EXPECT_EQ(a.tasks[1].ePriority, 2);
      EXPECT_EQ(a.tasks[2].eAction, 2);
      EXPECT_EQ(a.tasks[2].uTimeout, 30u);
      EXPECT_EQ(a.tasks[0].strUri, "http://cdn/a");
    }
  }
}

TEST_F(FlowReporter, TimerStartsAtTheConfiguredIntervalAndZeroIsRefused) {
  set("report_timer_sec", 0);
  // A zero interval is refused and the 60 s default is used, so twenty loop passes produce no
  // report.
  reporter_->start();
  // A zero interval would fire on every loop pass; the default (60 s) does
  // not fire within a few passes.
  for (int i = 0; i < 20; ++i) enginetest::pass(app_.get());
  EXPECT_EQ(reporter_->started(), 0u);
  reporter_->destroy();

  reporter_.reset(p2p::Object::create<Reporter>("Reporter"));
  set("report_timer_sec", 1);
  reporter_->start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received().empty() && std::chrono::steady_clock::now() < end)
    event_base_loop(app_->base(), EVLOOP_ONCE);
  ASSERT_TRUE(settle());
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(FlowReporter, FinalReportTurnsUploadsOffOrIsSwitchedOff) {
  set("upload", 1);
  set("final_report", 0);
  // With final_report 0 nothing is sent, upload keeps its value and the static finalPending flag
  // stays false.
  reporter_->finalReport();
  EXPECT_EQ(reporter_->started(), 0u);
  EXPECT_EQ(p2p::kConfig->as<int>("fs/upload", -1), 1);
  EXPECT_FALSE(Reporter::finalPending.load());

  set("final_report", 1);
  reporter_->finalReport();
  // upload is already 0 and finalPending is true before the exchange completes. settle() then sees
  // finalPending drop back to false.
  EXPECT_EQ(p2p::kConfig->as<int>("fs/upload", -1), 0);
  EXPECT_EQ(reporter_->started(), 1u);
  EXPECT_TRUE(Reporter::finalPending.load());
  ASSERT_TRUE(settle());
  EXPECT_FALSE(Reporter::finalPending.load());
  EXPECT_EQ(received().size(), 1u);
}

}  // namespace
