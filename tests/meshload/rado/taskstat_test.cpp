// The task statistics store, the job report's records and the job report's
// collection, selection, packing and cache, on a test engine with the
// module's clock, sampling generator and sender replaced.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "framework/VekInputStream.h"
#include "meshload_test_access.h"
#include "net/net.h"
#include "rado/TaskStatModule.h"
#include "rado/TaskStatProto.h"

namespace {

using p2p::rado::TaskStatInfoStruct;
using p2p::rado::TaskStatModule;
using p2p::rado::TaskStatTuple;
using Access = p2p::test::Access;

// Each byte becomes two lowercase hex digits, high nibble first. Packed output can then be
// compared with a readable literal. An empty input gives an empty string.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What the tests read back of a packed JobReq.
struct JobView {
  int32_t iSucc = 0;
  std::string strResID;
  uint32_t uCost = 0;
  // Only the resource id, success flag and cost are read back, by their tags 1, 4 and 8. The tests
  // assert nothing else about a job.
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    is.read(strResID, 1, false);
    is.read(iSucc, 4, false);
    is.read(uCost, 8, false);
  }
};
// The part of a packed JobReq the tests check: two header strings, the NAT type and the job list.
struct ReqView {
  std::string strAppID;
  std::string strSdkVer;
  int32_t iNatType = 0;
  std::vector<JobView> vecJobs;
};
// Reads header tags 1, 4 and 5, then tag 6 as a vector of JobView. Any other field in the body is
// not kept in the view.
ReqView decode(const std::string& body) {
  ReqView v;
  kor::VekInputStream<kor::MapBufferReader> is(body.data(), body.size());
  is.read(v.strAppID, 1, false);
  is.read(v.strSdkVer, 4, false);
  is.read(v.iNatType, 5, false);
  is.read(v.vecJobs, 6, false);
  return v;
}

// Every test gets a synchronous engine and a produced "fs" config section. The TaskStatModule
// singleton is reset, its clock returns now_, and its sender appends each report to sent_ instead
// of sending it.
class TaskStat : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    m_ = TaskStatModule::GetInstance();
    // The module is a process-wide singleton, so it is reset on both SetUp and TearDown. Otherwise
    // records, pending jobs and the cache would leak between tests.
    Access::reset(*m_);
    // The clock captures this and reads now_ on every call. A test moves time simply by assigning
    // to now_.
    Access::setClock(*m_, [this] { return now_; });
    Access::setSender(*m_, [this](const std::string& r) { sent_.push_back(r); });
  }
  void TearDown() override {
    // The module is reset before the engine is released, so nothing in it outlives the application
    // it was used with.
    Access::reset(*m_);
    app_.reset();
  }
  // Every key is written under the "fs/" prefix, and the test fails at once if the config refuses
  // the value.
  void set(const std::string& key, int value) {
    ASSERT_EQ(p2p::kConfig->set("fs/" + key, value), 0);
  }
  void on() { set("enable_task_stat", 1); }
  // Uses at(), so asking for a resource with no record throws instead of creating an empty one.
  TaskStatInfoStruct& record(const std::string& id) { return Access::records(*m_).at(id); }

  std::unique_ptr<p2p::SyncApplication> app_;
  TaskStatModule* m_ = nullptr;
  int64_t now_ = 1700000000000;
  std::vector<std::string> sent_;
};

// For -1 the switch is never written; 0 and 2 are written. In all three cases every call returns
// 1, the read leaves v at 7, and no record is created.
TEST_F(TaskStat, EverythingIsOffUnlessTheSwitchIsOne) {
  for (int value : {-1, 0, 2}) {
    if (value >= 0) set("enable_task_stat", value);
    int64_t v = 7;
    EXPECT_EQ(m_->StartTaskStat("r"), 1) << value;
    EXPECT_EQ(m_->StopTaskStat("r"), 1);
    EXPECT_EQ(m_->AddTaskStatInfo("r", "k"), 1);
    EXPECT_EQ(m_->AddTaskStatInfo("r", "k", "text"), 1);
    EXPECT_EQ(m_->AddTaskStatInfo("r", "k", static_cast<int8_t>(1)), 1);
    EXPECT_EQ(m_->AddTaskStatInfo("r", "k", 1, true), 1);
    EXPECT_EQ(m_->AddTaskStatInfo("r", "k", int64_t{1}, true), 1);
    EXPECT_EQ(m_->AddTaskStatInfo("r", "k", TaskStatTuple{"a", "b", "c"}), 1);
    EXPECT_EQ(m_->GetTaskStatInfo("r", "k", v), 1);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(m_->CheckAndReportTaskStatInfo(), 1);
    EXPECT_TRUE(Access::records(*m_).empty());
  }
}

// Each case runs its steps on a fresh store with statistics on; a step is
// an operation and the result it must give.
TEST_F(TaskStat, OperationsTable) {
  using Op = std::function<int(TaskStatModule&)>;
  // After the step runs, advanceMs is added to now_, so the following step sees a later clock.
  struct Step {
    Op op;
    int want;
    int64_t advanceMs = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void(TaskStatInfoStruct&)> check;
  };
  auto start = [](TaskStatModule& m) { return m.StartTaskStat("r"); };
  auto stop = [](TaskStatModule& m) { return m.StopTaskStat("r"); };
  // Trace of the first case: start at T, then +5000 ms. Stop stamps T+5000, then +100 ms. The
  // second start returns 1 but clears endTime to 0, while startTime stays T.
  const std::vector<Case> cases = {
      {"a second start keeps the first start time and reopens",
       {{start, 0, 5000}, {stop, 0, 100}, {start, 1}},
       [](TaskStatInfoStruct& r) {
         // T is the fixture's start value, restored before every case.
         EXPECT_EQ(r.startTime, 1700000000000);
         EXPECT_EQ(r.endTime, 0);
       }},
      {"stop stamps the end",
       {{start, 0, 250}, {stop, 0}},
       [](TaskStatInfoStruct& r) { EXPECT_EQ(r.endTime, 1700000000250); }},
      {"the first-time offset is written once",
       {{start, 0, 40},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "firstByteTimeOffset"); }, 0, 60},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "firstByteTimeOffset"); }, 1}},
       [](TaskStatInfoStruct& r) { EXPECT_EQ(r.longValues.at("firstByteTimeOffset"), 40); }},
      {"accumulate on an absent key stores the value; overwrite replaces a total",
       {{start, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "n", 5, true); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "n", 6, true); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "x", int64_t{9}, true); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "x", int64_t{1} << 40, true); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "o", 3, true); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "o", 2, false); }, 0}},
       [](TaskStatInfoStruct& r) {
         // n accumulates 5+6=11. x keeps 2^40+9 in the long map without wrapping. o is 3
         // accumulated, then overwritten with 2.
         EXPECT_EQ(r.intValues.at("n"), 11);
         EXPECT_EQ(r.longValues.at("x"), (int64_t{1} << 40) + 9);
         EXPECT_EQ(r.intValues.at("o"), 2);
       }},
      {"the maps are separate name spaces and bytes overwrite",
       {{start, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k", static_cast<int8_t>(1)); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k", static_cast<int8_t>(-2)); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k", 4, false); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k", "v1"); }, 0},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k", std::string("v2")); }, 0}},
       [](TaskStatInfoStruct& r) {
         // The same key "k" lives independently in the byte, int and string maps. A second byte or
         // string write replaces the first.
         EXPECT_EQ(r.byteValues.at("k"), -2);
         EXPECT_EQ(r.intValues.at("k"), 4);
         EXPECT_EQ(r.stringValues.at("k"), "v2");
         EXPECT_TRUE(r.longValues.empty());
       }},
      {"values for a resource without a record are refused",
       {{[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k"); }, 1},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k", 1, true); }, 1},
        {[](TaskStatModule& m) { return m.AddTaskStatInfo("r", "k", "t"); }, 1},
        {stop, 1},
        {start, 0}},
       [](TaskStatInfoStruct& r) {
         // The refused adds and the refused stop left nothing behind. Only the final start made
         // the record.
         EXPECT_TRUE(r.longValues.empty());
         EXPECT_TRUE(r.intValues.empty());
         EXPECT_TRUE(r.stringValues.empty());
       }},
  };
  // The switch is turned on once. Each case then clears the records and restores now_ so cases
  // don't see each other.
  on();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Access::records(*m_).clear();
    now_ = 1700000000000;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(c.steps[i].op(*m_), c.steps[i].want) << "step " << i;
      now_ += c.steps[i].advanceMs;
    }
    // Each case must end with exactly one record for "r"; check reads it with at().
    ASSERT_EQ(Access::records(*m_).count("r"), 1u);
    c.check(record("r"));
  }
}

// With the setting unset the limit is 1024, and 512 is raised to 1024. With 2048, all 1500
// characters are kept.
TEST_F(TaskStat, LongStringsAreCutToTheLimitThatNeverFallsBelow1024) {
  on();
  const std::string text(1500, 'x');
  struct Case {
    int setting;  // -1: not set
    size_t stored;
  };
  for (const Case& c : {Case{-1, 1024}, Case{512, 1024}, Case{2048, 1500}}) {
    if (c.setting >= 0) set("task_stat_maxstr_length", c.setting);
    // Later iterations start an existing record. The string is still overwritten with the newly
    // cut text.
    m_->StartTaskStat("r");
    EXPECT_EQ(m_->AddTaskStatInfo("r", "cdnUrl", text), 0);
    EXPECT_EQ(record("r").stringValues.at("cdnUrl"), text.substr(0, c.stored)) << c.setting;
  }
}

// Inserting an equal tuple returns 1. By default ten distinct tuples fit, and raising
// task_stat_tuple_size to 12 admits the one that was refused.
TEST_F(TaskStat, TupleSetsRefuseRepeatsAndStopAtTheirLimit) {
  on();
  m_->StartTaskStat("r");
  EXPECT_EQ(m_->AddTaskStatInfo("r", "cdn_error_info", TaskStatTuple{"h", "ip", "1"}), 0);
  EXPECT_EQ(m_->AddTaskStatInfo("r", "cdn_error_info", TaskStatTuple{"h", "ip", "1"}), 1)
      << "a repeat is refused while the set is not full";
  for (int i = 2; i <= 10; ++i) {
    EXPECT_EQ(
        m_->AddTaskStatInfo("r", "cdn_error_info", TaskStatTuple{"h", "ip", std::to_string(i)}), 0);
  }
  EXPECT_EQ(m_->AddTaskStatInfo("r", "cdn_error_info", TaskStatTuple{"a", "a", "a"}), 1)
      << "the eleventh";
  EXPECT_EQ(record("r").tupleSets.at("cdn_error_info").size(), 10u);
  set("task_stat_tuple_size", 12);
  EXPECT_EQ(m_->AddTaskStatInfo("r", "cdn_error_info", TaskStatTuple{"a", "a", "a"}), 0);
}

TEST_F(TaskStat, ReadsLeaveTheVariableAloneWhenTheKeyIsAbsent) {
  on();
  m_->StartTaskStat("r");
  // Stored through the int64 overload with overwrite, so it is readable as a long.
  m_->AddTaskStatInfo("r", "dnsCost", int64_t{33}, false);
  // Whatever the preset value, including 0 and negative, a missing key or missing resource returns
  // 1 and leaves v untouched.
  for (int64_t preset : {int64_t{-1}, int64_t{0}, int64_t{100000000}}) {
    int64_t v = preset;
    EXPECT_EQ(m_->GetTaskStatInfo("r", "maxBlkCost", v), 1);
    EXPECT_EQ(v, preset);
    EXPECT_EQ(m_->GetTaskStatInfo("other", "dnsCost", v), 1);
    EXPECT_EQ(v, preset);
  }
  int64_t v = -1;
  EXPECT_EQ(m_->GetTaskStatInfo("r", "dnsCost", v), 0);
  EXPECT_EQ(v, 33);
}

// ---- the job report's records

TEST(JobMessages, GoldenBytes) {
  proto_report::JobReq req;
  proto_report::Job job;
  job.strResID = "r1";
  job.uStartTime = 5;
  req.vecJobs.push_back(job);
  std::string out;
  // The two 64s are the starting and largest buffer sizes, enough for these small messages.
  ASSERT_TRUE(proto_report::pack(req, 64, 64, out));
  // list tag 6, count 1, struct begin, string tag 1, int8 tag 5, struct end
  EXPECT_EQ(hex(out),
            "690001"
            "0a"
            "16027231"
            "5005"
            "0b");

  // Fields that are zero are left out, and integer width follows the value. The same field can
  // therefore encode with different lengths.
  proto_report::Job widths;
  widths.uResSize = 3000000000u;  // 2^31 and more: a 64-bit integer
  widths.uCost = 40000;           // a 32-bit integer
  widths.uDnsCost = 0;            // left out
  widths.iType = -1;
  proto_report::JobReq r2;
  r2.vecJobs.push_back(widths);
  ASSERT_TRUE(proto_report::pack(r2, 64, 64, out));
  EXPECT_EQ(hex(out),
            "690001"
            "0a"
            "2300000000b2d05e00"
            "30ff"
            "8200009c40"
            "0b");

  // A request with header fields only and an empty job list.
  proto_report::JobReq header;
  header.strHostUid = "u";
  header.strAppID = "a";
  header.strUniqueID = "q";
  header.iPlatform = 3;
  header.strSdkVer = "1.2.1659";
  header.iNatType = 6;
  ASSERT_TRUE(proto_report::pack(header, 64, 64, out));
  EXPECT_EQ(hex(out),
            "060175"
            "160161"
            "260171"
            "3003"
            "4608312e322e31363539"
            "5006");
}

// Three 1,000,000-byte URLs don't fit within 1 MiB, so pack fails and leaves out empty. They do
// fit within 4 MiB. A starting size of 8192 above a largest size of 4096 fails outright.
TEST(JobMessages, PackingDoublesTheBufferUpToItsLimit) {
  proto_report::JobReq req;
  for (int i = 0; i < 3; ++i) {
    proto_report::Job j;
    j.strCdnUrl = std::string(1000000, 'u');
    req.vecJobs.push_back(j);
  }
  std::string out;
  EXPECT_FALSE(proto_report::pack(req, 8192, 1048576, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(proto_report::pack(req, 8192, 4194304, out));
  EXPECT_GT(out.size(), 3000000u);
  EXPECT_FALSE(proto_report::pack(req, 8192, 4096, out)) << "first size above the largest";
}

TEST(JobMessages, TheJobOfARecord) {
  TaskStatInfoStruct r;
  r.startTime = 1700000000999;
  r.endTime = r.startTime + 4321;
  r.stringValues["resID"] = "res";
  r.byteValues["type"] = 2;
  r.byteValues["isSuccess"] = 1;
  r.longValues["size"] = int64_t{5} << 30;  // 5 GiB: the low 32 bits
  r.longValues["cdnSize"] = 1000;
  r.longValues["cdnSpeedCnt"] = 10;
  r.intValues["cdnBlks"] = 3;
  r.longValues["succPeersCostV6"] = 7;
  r.intValues["succPeersV6"] = 2;
  r.longValues["p2pSpeedCnt"] = 99;  // no "p2pBlks": speed 0
  r.intValues["enhanceBlks"] = 4;
  r.intValues["play_buffer"] = 65536;
  r.stringValues["cdnIP"] = "1.2.3.4:80";
  // The second argument is passed the same way both times; only the record changes between the two
  // calls.
  proto_report::Job j = p2p::rado::jobOf(r, 5);
  EXPECT_EQ(j.strResID, "res");
  EXPECT_EQ(j.iType, 2);
  EXPECT_EQ(j.iSucc, 1);
  // 5<<30 keeps only its low 32 bits, 1073741824.
  EXPECT_EQ(j.uResSize, 1073741824u);
  // Milliseconds are divided down to seconds: 1700000000999 gives 1700000000, dropping the 999.
  EXPECT_EQ(j.uStartTime, 1700000000u);
  EXPECT_EQ(j.uCost, 4321u) << "no success offset: end - start";
  EXPECT_EQ(j.uCdnDownBytes, 1000u);
  // CDN speed is cdnSpeedCnt / cdnBlks. The V6 punch cost is 7 / 2 = 3 by the same integer
  // division. p2pSpeedCnt with no block count gives 0 rather than dividing.
  EXPECT_EQ(j.uCdnSpeed, 3u) << "10 / 3 truncated";
  EXPECT_EQ(j.uAvgPunchCostV6, 3u);
  EXPECT_EQ(j.uP2PSpeed, 0u);
  EXPECT_EQ(j.uEnhanceBlockNum, 4u);
  EXPECT_EQ(j.uPlayBuffer, 65536u);
  EXPECT_EQ(j.strCdnIP, "1.2.3.4:80");
  EXPECT_TRUE(j.strCdnErrInfo.empty());
  // Once successTimeOffset is present, it replaces end − start as the cost.
  r.longValues["successTimeOffset"] = 1200;
  EXPECT_EQ(p2p::rado::jobOf(r, 5).uCost, 1200u);
}

TEST(JobMessages, CdnErrorTextTakesTheSmallestTuplesUpToTheLimit) {
  // std::set orders the tuples, so the codes sort "1".."6" whatever the insertion order.
  std::set<TaskStatTuple> six;
  for (const char* code : {"6", "1", "5", "2", "4", "3"})
    six.insert({"cdn.example", "9.9.9.9", code});
  // With a limit of 5, the five smallest tuples are kept, as a JSON array of {host, ip,
  // error_code} objects.
  const auto text = nlohmann::json::parse(p2p::rado::cdnErrorText(six, 5));
  ASSERT_EQ(text.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(text[i]["error_code"], std::to_string(i + 1));
  EXPECT_EQ(p2p::rado::cdnErrorText({{"h", "i", "e"}}, 5),
            R"([{"host":"h","ip":"i","error_code":"e"}])");
  // A limit of 0 still emits one tuple. An empty set gives an empty string, not "[]".
  EXPECT_EQ(nlohmann::json::parse(p2p::rado::cdnErrorText(six, 0)).size(), 1u) << "at least one";
  EXPECT_EQ(p2p::rado::cdnErrorText({}, 5), "");
}

// ---- the job report

TEST_F(TaskStat, AStoppedRecordIsCollectedOnlyAfterTheEndWait) {
  on();
  // Marking a report as just sent keeps collected records pending, since the interval has not
  // passed.
  Access::lastReportTime(*m_) = now_;  // no report for a minute
  m_->StartTaskStat("r");
  m_->StopTaskStat("r");
  const int64_t stopped = now_;
  // At stop + 10000 ms the record is still in the map; at stop + 10001 ms it is collected. The end
  // wait must be strictly exceeded.
  now_ = stopped + 10000;
  EXPECT_EQ(m_->CheckAndReportTaskStatInfo(), 0);
  EXPECT_EQ(Access::records(*m_).count("r"), 1u) << "10 s is not more than the wait";
  now_ = stopped + 10001;
  EXPECT_EQ(m_->CheckAndReportTaskStatInfo(), 0);
  EXPECT_EQ(Access::records(*m_).count("r"), 0u);
  ASSERT_EQ(Access::pending(*m_).size(), 1u);
  // Collection removed the record, so later values for "r" are refused.
  EXPECT_EQ(m_->AddTaskStatInfo("r", "late"), 1) << "the resource has no record any more";

  // Reopened before the tick: it stays open and in the map.
  m_->StartTaskStat("s");
  m_->StopTaskStat("s");
  now_ += 5000;
  // Restarting clears endTime, so collection skips "s" however long ago its first stop was.
  m_->StartTaskStat("s");
  // The clock is now 75001 ms past the last report time, beyond the interval, so the pending "r"
  // is sent.
  now_ += 60000;
  m_->CheckAndReportTaskStatInfo();
  EXPECT_EQ(Access::records(*m_).count("s"), 1u);
  // The interval has passed: the pending "r" went out, without "s".
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(decode(sent_[0]).vecJobs.size(), 1u);
}

TEST_F(TaskStat, FailuresAreAlwaysReportedAndTheRestBySample) {
  on();
  set("task_stat_end_wait", 0);
  set("task_stat_report_sample", 4);
  // Each task gets a resID so its job can be identified in the decoded report.
  auto endTask = [this](const std::string& id, int8_t success, bool cdnError) {
    m_->StartTaskStat(id);
    m_->AddTaskStatInfo(id, "resID", id);
    // isSuccess goes through the int8 overload, which writes the byte map that jobOf reads.
    m_->AddTaskStatInfo(id, "isSuccess", success);
    if (cdnError) m_->AddTaskStatInfo(id, "cdn_error_info", TaskStatTuple{"h", "i", "500"});
    m_->StopTaskStat(id);
  };
  struct Case {
    int random;
    std::vector<std::string> reported;
  };
  // With random 8 the successful "ok" is reported. With 3 it is dropped, while "fail" (isSuccess
  // 2) and "err" (with CDN error info) appear in both rounds.
  for (const Case& c : {Case{8, {"fail", "ok", "err"}}, Case{3, {"fail", "err"}}}) {
    Access::setRandom(*m_, [&c] { return c.random; });
    endTask("fail", 2, false);
    endTask("ok", 1, false);
    endTask("err", 1, true);
    // Moving 61 s on passes the interval, so each round sends exactly one report.
    now_ += 61000;
    sent_.clear();
    ASSERT_EQ(m_->CheckAndReportTaskStatInfo(), 0);
    ASSERT_EQ(sent_.size(), 1u);
    const ReqView v = decode(sent_[0]);
    EXPECT_EQ(v.strSdkVer, "1.2.1659");
    std::vector<std::string> ids;
    for (const JobView& j : v.vecJobs) ids.push_back(j.strResID);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = c.reported;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << "random " << c.random;
    // The sent report waits in nothing: the sender took it.
    EXPECT_TRUE(Access::reportCache(*m_).empty());
  }
}

// The only record is sampled out, which leaves an empty job list. Packing fails, the call returns
// 1 and logs, yet pending is cleared and lastReportTime moves to now_.
TEST_F(TaskStat, AllSampledOutIsAPackingErrorThatStillEndsTheRound) {
  on();
  set("task_stat_end_wait", 0);
  set("task_stat_report_sample", 5);
  Access::setRandom(*m_, [] { return 1; });
  enginetest::LogCapture log;
  m_->StartTaskStat("r");
  m_->StopTaskStat("r");
  now_ += 1;
  EXPECT_EQ(m_->CheckAndReportTaskStatInfo(), 1);
  EXPECT_TRUE(log.saw("[RADO]ReportTaskStat packup error."));
  EXPECT_TRUE(Access::pending(*m_).empty());
  EXPECT_EQ(Access::lastReportTime(*m_), now_);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(TaskStat, OneReportPerIntervalAndAQuietSpellKeepsTheLastTime) {
  on();
  set("task_stat_end_wait", 0);
  // Each task moves the clock 1 ms. With an end wait of 0, a stopped record is then strictly past
  // its wait.
  auto endTask = [this](const std::string& id) {
    m_->StartTaskStat(id);
    m_->StopTaskStat(id);
    now_ += 1;
  };
  endTask("a");
  EXPECT_EQ(m_->CheckAndReportTaskStatInfo(), 0);
  EXPECT_EQ(sent_.size(), 1u) << "the first report goes out at once";
  const int64_t first = now_;
  endTask("b");
  // Exactly 60000 ms after the first report is not enough; the next tick at 60001 sends the
  // pending "b".
  now_ = first + 60000;
  m_->CheckAndReportTaskStatInfo();
  EXPECT_EQ(sent_.size(), 1u) << "60 s is not more than the interval";
  EXPECT_EQ(Access::pending(*m_).size(), 1u);
  now_ = first + 60001;
  m_->CheckAndReportTaskStatInfo();
  EXPECT_EQ(sent_.size(), 2u);
  // Nothing pending: the last report time stays.
  now_ += 500000;
  // With nothing pending, a tick sends nothing and lastReportTime stays at the last send.
  m_->CheckAndReportTaskStatInfo();
  EXPECT_EQ(Access::lastReportTime(*m_), first + 60001);
}

TEST_F(TaskStat, TheCacheKeepsTheNewestUndeliveredReports) {
  on();
  std::vector<std::string> failed;
  // Every request fails: its completion puts the report back.
  Access::setSender(*m_, [this, &failed](const std::string& r) {
    sent_.push_back(r);
    failed.push_back(r);
  });
  // Pushing with false caches without sending. The eleventh push drops the oldest, "old0", so the
  // cache holds old1..new.
  for (int i = 0; i < 10; ++i) m_->PushAndReport("old" + std::to_string(i), false);
  m_->PushAndReport("new", false);
  ASSERT_EQ(Access::reportCache(*m_).size(), 10u);
  EXPECT_EQ(Access::reportCache(*m_).front(), "old1");
  EXPECT_EQ(Access::reportCache(*m_).back(), "new");

  // Pushing with true first caches "packed", which drops "old1", then sends and empties the whole
  // cache. That is why ten reports go out, starting with "old2".
  m_->PushAndReport("packed", true);
  EXPECT_EQ(sent_.size(), 10u) << "the cache is sent whole";
  EXPECT_EQ(sent_.front(), "old2");
  EXPECT_TRUE(Access::reportCache(*m_).empty());
  for (const std::string& r : failed) m_->PushAndReport(r, false);
  EXPECT_EQ(Access::reportCache(*m_).size(), 10u);

  // A cache of none: the report goes out once and is not kept.
  Access::reportCache(*m_).clear();
  sent_.clear();
  set("report_cache_max", 0);
  m_->PushAndReport("once", true);
  EXPECT_EQ(sent_, std::vector<std::string>{"once"});
  m_->PushAndReport("once", false);
  EXPECT_TRUE(Access::reportCache(*m_).empty());
}

TEST_F(TaskStat, TheHeaderComesFromTheEngineApplication) {
  on();
  set("task_stat_end_wait", 0);
  app_->appId = "app-7";
  // kMyself is set only around this report and deleted straight after, so later tests see a null
  // pointer.
  auto* me = new p2p::net::Myself(AF_INET);
  me->info.netType = 0x26;  // PortRestrictedCone
  p2p::net::kMyself = me;
  m_->StartTaskStat("r");
  m_->StopTaskStat("r");
  now_ += 1;
  m_->CheckAndReportTaskStatInfo();
  p2p::net::kMyself = nullptr;
  delete me;
  ASSERT_EQ(sent_.size(), 1u);
  const ReqView v = decode(sent_[0]);
  EXPECT_EQ(v.strAppID, "app-7");
  // The header's NAT type is derived from kMyself's netType, not copied from it.
  EXPECT_EQ(v.iNatType, 4);

  // Without an engine application: no tags 0 to 3, the version first.
  p2p::SyncApplication* app = p2p::kApp;
  // With no engine application, the header carries no app fields and the body begins with the
  // version field. kApp is restored before any assertion can return early.
  p2p::kApp = nullptr;
  m_->StartTaskStat("s");
  m_->StopTaskStat("s");
  now_ += 61000;
  m_->CheckAndReportTaskStatInfo();
  p2p::kApp = app;
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(hex(sent_[1]).substr(0, 4), "4608");
}

}  // namespace
