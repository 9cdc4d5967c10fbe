// The exported object interface: nil arguments, the per-task delegate table
// and its report dispatch, the log bridge and the relay bridge.

#include <atomic>
#include <future>

#include "meshload/DI2Z_UZAD_Interface.h"
#include "zorv_test_util.h"

namespace {

using namespace zorvtest;

const std::string kObjectUrl = "http://127.0.0.1:9/music/b.mp3";

class CountingDelegate : public DI2Z_UZAD_DownloadDelegate {
 public:
  void downloadProgressUpdate(int64_t s, int64_t d, int64_t t) override {
    progress++;
    last = {s, d, t};
  }
  void downloadFinish() override {
    finishes++;
    if (onFinish) onFinish();
  }
  void downloadError(int64_t m, int64_t c) override {
    errors++;
    module = m;
    code = c;
  }
  int64_t getPlayerBufferLength() override { return 0; }
  int64_t getCurrentPosition() override { return 0; }

  std::atomic<int> progress{0}, finishes{0}, errors{0};
  int64_t module = -1, code = -1;
  std::array<int64_t, 3> last{};
  std::function<void()> onFinish;
};

class Lines : public DI2Z_UZAD_LogDelegate {
 public:
  void logDebug(const std::string& t) override { add("D " + t); }
  void logInfo(const std::string& t) override { add("I " + t); }
  void logWarn(const std::string& t) override { add("W " + t); }
  void logError(const std::string& t) override { add("E " + t); }
  void add(const std::string& l) {
    std::lock_guard g(m);
    lines.push_back(l);
  }
  bool saw(const std::string& part) {
    std::lock_guard g(m);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

class Relay : public DO2V_ODUZ_AVEZirevori {
 public:
  int32_t sendRequest(const char*, int32_t length, const std::string& a) override {
    args = a;
    return length;
  }
  std::string args;
};

class ObjectInterface : public ZorvTest {
 protected:
  DI2Z_UZAD_Interface& lib = DI2Z_UZAD_Interface::sharedInstance();
};

TEST_F(ObjectInterface, NilArgumentsAnswerWithoutCallingTheLibrary) {
  const size_t before = lib.taskDelegateCount();
  EXPECT_EQ(lib.start(kObjectUrl.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(lib.start(nullptr, "{}", nullptr), -1);
  EXPECT_EQ(lib.taskDelegateCount(), before);
  EXPECT_EQ(lib.initWithParam(nullptr, "g", "c", kConfig), -1);
  EXPECT_EQ(lib.checkResourceStatus(nullptr), -1);
  EXPECT_EQ(lib.getResourcePath(nullptr), "");
  EXPECT_FALSE(lib.mergeExternalCache("", nullptr));
  EXPECT_FALSE(lib.loadExternalCache(nullptr));
  EXPECT_EQ(lib.loadPCDN(nullptr), -1);
  EXPECT_EQ(lib.updateTaskParam(1000, nullptr), "");
  EXPECT_EQ(lib.getLocalServelUrl(999999), "") << "no such task: the empty text";
  EXPECT_EQ(lib.getSDKVersion(), "1.2.1659");
  EXPECT_EQ(lib.initWithParam("1.0.0", "g", cacheDir_.c_str(), kConfig), 0) << "already up";
}

TEST_F(ObjectInterface, ReportsReachTheDelegateOfTheirTaskUntilItStops) {
  auto delegate = std::make_shared<CountingDelegate>();
  const size_t before = lib.taskDelegateCount();
  const int id =
      lib.start(kObjectUrl.c_str(), R"({"strFileID":"obj1","TaskTimeOut":600000})", delegate);
  ASSERT_GE(id, 1000);
  EXPECT_EQ(lib.taskDelegateCount(), before + 1);
  downloadProgress(id, 7, 100, 200);
  downloadError(id, 0, 404);
  downloadFinish(id + 100000);  // no entry: nothing
  EXPECT_EQ(delegate->progress.load(), 1);
  EXPECT_EQ(delegate->last, (std::array<int64_t, 3>{7, 100, 200}));
  EXPECT_EQ(delegate->code, 404);
  EXPECT_EQ(delegate->finishes.load(), 0);

  // A delegate may stop its own task from a report: the lock is not held.
  delegate->onFinish = [this, id] { lib.stop(id); };
  auto done = std::async(std::launch::async, [id] { downloadFinish(id); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(delegate->finishes.load(), 1);
  EXPECT_EQ(lib.taskDelegateCount(), before) << "stop dropped the entry";
  downloadFinish(id);
  EXPECT_EQ(delegate->finishes.load(), 1) << "nothing after the stop";

  const int quiet = lib.start(kObjectUrl.c_str(), R"({"strFileID":"obj2"})", nullptr);
  ASSERT_GE(quiet, 1000);
  downloadFinish(quiet);  // an entry without a delegate drops the report
  lib.stop(quiet);
}

TEST_F(ObjectInterface, LogLinesGoToTheDelegateAndRelaySendsNeedOne) {
  auto lines = std::make_shared<Lines>();
  lib.setLogListener(lines);
  EXPECT_EQ(lib.getSDKVersion(), "1.2.1659");
  lib.setMaxStorageSizeMB(-5);
  EXPECT_TRUE(lines->saw("W DU2RUviraduda SetMaxStorageSizeMB max_storage_size_mb less than 0."));
  lib.setLogListener(nullptr);
  EXPECT_EQ(lib.logDelegate(), lines) << "nil keeps the delegate";
  lines.reset();
  EXPECT_EQ(lib.logDelegate(), nullptr) << "held weakly";
  lib.setMaxStorageSizeMB(-5);  // to stderr now, no crash

  EXPECT_EQ(sendPLXRequest("x", 1, "{}"), -1000) << "no relay delegate";
  auto relay = std::make_shared<Relay>();
  lib.setPLXRequest(relay);
  EXPECT_EQ(sendPLXRequest("abc", 0, "{}"), -1000) << "length 0";
  EXPECT_EQ(sendPLXRequest("abc", 3, nullptr), -1000);
  EXPECT_EQ(sendPLXRequest("abc", 3, R"({"traceId":1})"), 3);
  EXPECT_EQ(relay->args, R"({"traceId":1})");
}

}  // namespace
