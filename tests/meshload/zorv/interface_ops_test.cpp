// The download-task interface's operations: the refusals before Init, the
// task start with its parameter JSON and table rules, the task commands,
// user data and pushed events, and the storage and peer-CDN settings.
//
// The tasks here point at origins that do not exist (127.0.0.1:9): their own
// requests fail, which is all the table rules need.

#include <cstring>

#include "zorv_test_util.h"

namespace {

using namespace zorvtest;
using capitest::HostLog;
using p2p::GlobalInfo;
using p2p::ZORVTask;

// Checks the download-task interface singleton from outside, through its public calls, then reads
// the task table, task objects and shared GlobalInfo values. Task fields are read inside
// onCommandThread. Posted setters are followed by a sent command such as CheckTaskExist, whose
// return shows the earlier post has run. The Init and before-Init tests use the raw instance,
// which must not be inited when they begin. The ZorvTest tests call an inited interface through
// iface(). kUrl carries a query so the tests can check that logged URLs drop it.
const std::string kUrl = "http://127.0.0.1:9/music/a.mp3?sig=secret";

// Builds start-parameter JSON with strFileID set to resId, appending more after a comma as raw
// extra members: param("r1", "\"taskType\":1") gives {"strFileID":"r1","taskType":1}. resId is not
// escaped.
std::string param(const std::string& resId, const std::string& more = "") {
  return R"({"strFileID":")" + resId + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// Init starts the engine and two threads; when one of the threads does not
// start, Init fails and leaves nothing running, so a later Init starts
// afresh.
DU2RUviraduda::ThreadStarter gRealStarter = nullptr;
// Name of the thread failingStarter refuses, compared with strcmp, so it must be set before the
// starter is installed.
const char* gFailingThread = nullptr;
// Replaces DU2RUviraduda::threadStarter: returns null for the thread named gFailingThread, so Init
// sees that thread fail, and hands every other thread to the saved real starter.
p2p::AsyncApplication* failingStarter(const std::string& dir, void (*start)(), void (*stop)(),
                                      const char* what) {
  if (std::strcmp(what, gFailingThread) == 0) return nullptr;
  return gRealStarter(dir, start, stop, what);
}

TEST(InterfaceInit, AThreadThatDoesNotStartFailsInitAndLeavesNothingUp) {
  DU2RUviraduda* d = DU2RUviraduda::instance();
  ASSERT_FALSE(d->inited());
  enginetest::TempDir tmp;
  const std::string dir = tmp / "cache";
  meshloadtest::writeLoopbackHosts(dir + "/zo2d");
  // Saved once so each pass can restore the real starter before its second Init.
  gRealStarter = DU2RUviraduda::threadStarter;
  // Each thread is failed in turn; whichever one fails, neither global stays set and the engine
  // port is back to zero.
  for (const char* failing : {"spZORVWrapper", "spZORVCallbackThread"}) {
    SCOPED_TRACE(failing);
    gFailingThread = failing;
    DU2RUviraduda::threadStarter = &failingStarter;
    HostLog log;
    EXPECT_EQ(d->Init("1.0.0", "guid-1", dir.c_str(), kConfig), -1);
    // Restored before the checks so the retry Init in this pass gets real threads.
    DU2RUviraduda::threadStarter = gRealStarter;
    EXPECT_FALSE(d->inited());
    EXPECT_EQ(p2p::spZORVWrapper.load(), nullptr);
    EXPECT_EQ(p2p::spZORVCallbackThread.load(), nullptr);
    EXPECT_EQ(capitest::port(), 0) << "the engine is down again";
    EXPECT_TRUE(log.saw("thread did not start"));
    ASSERT_EQ(d->Init("1.0.0", "guid-1", dir.c_str(), kConfig), 0) << "a later Init starts";
    EXPECT_NE(p2p::spZORVWrapper.load(), nullptr);
    EXPECT_NE(p2p::spZORVCallbackThread.load(), nullptr);
    // UnInit leaves the singleton uninited, so the next pass's first Init goes through the failing
    // starter again.
    EXPECT_EQ(d->UnInit(), 0);
  }
}

// The instance was never inited, so each call must return its failure value without writing to
// buf, which is checked unchanged after all of them.
TEST(InterfaceBeforeInit, EveryTaskOperationRefusesWithItsFailureValue) {
  HostLog log;
  DU2RUviraduda* d = DU2RUviraduda::instance();
  ASSERT_FALSE(d->inited());
  char buf[16] = "untouched";
  EXPECT_EQ(d->Start("u", "{}", nullptr), -1);
  EXPECT_EQ(d->Start("u", "{}", nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(d->GetLocalServelUrl(1000).has_value());
  EXPECT_EQ(d->Stop(1000), -1);
  EXPECT_EQ(d->Pause(1000), -1);
  EXPECT_EQ(d->Resume(1000), -1);
  EXPECT_EQ(d->CheckResourceStatus("r"), -1);
  EXPECT_EQ(d->GetResourceSize("r"), -1);
  EXPECT_EQ(d->ClearCache("r"), -1);
  // GetStorageSize reports 0 rather than -1 before Init.
  EXPECT_EQ(d->GetStorageSize(""), 0);
  EXPECT_EQ(d->ClearStorage(""), -1);
  EXPECT_FALSE(d->CheckTaskExist(1000));
  EXPECT_FALSE(d->GetResourcePath("r", buf, sizeof buf));
  EXPECT_FALSE(d->GetCachePath(buf, sizeof buf));
  EXPECT_FALSE(d->GetCDNUrl(1000, buf, sizeof buf));
  EXPECT_FALSE(d->GetSDKVersion(buf, sizeof buf));
  EXPECT_EQ(d->UpdateTaskParam(1000, "{}", buf, sizeof buf), -1);
  EXPECT_FALSE(d->GetTaskInfo(1000, buf, sizeof buf));
  EXPECT_FALSE(d->UpdateResAccess("r"));
  EXPECT_FALSE(d->GetAllResInfo(buf, sizeof buf));
  EXPECT_STREQ(buf, "untouched");
  // Refused as well, so the default storage limit stays at -1.
  d->SetMaxStorageSizeMB(5);
  EXPECT_EQ(GlobalInfo::GetInstance()->defaultStorageLimit(), -1) << "nothing stored";
  // Only these operations are checked for the not-inited warning line; the rest are checked by
  // return value alone.
  for (const char* op : {"Start", "Start2", "GetLocalServelUrl", "Stop", "Pause", "Resume",
                         "GetResourcePath2", "UpdateTaskParam", "SetMaxStorageSizeMB"})
    EXPECT_TRUE(log.saw(std::string("W DU2RUviraduda ") + op + " not inited.")) << op;
  // These work before Init.
  EXPECT_EQ(d->LoadPCDN(R"({"appID":"a","appKey":"k","libPath":"/l","dataPath":"/d"})"),
            DU2RUviraduda::kPcdnUnavailable)
      << "handed on, but this build has no peer-CDN SDK to load";
  // These two take null arguments before Init; the test needs only that they return.
  d->SetPLXRequestMethod(nullptr);
  d->OnPLXRequestCallback(nullptr, 0, nullptr);
}

using TaskStart = ZorvTest;

// Ids come from a counter at 1000 or above and rise by one per id taken: r1 gets first, r2
// first+1. Of the four refused calls, exactly two consume an id, so r3 gets first+4 and the table
// holds three tasks.
TEST_F(TaskStart, IdsCountFromOneThousandAndFailedStartsUseTheirId) {
  const int first = start(kUrl, param("r1"));
  ASSERT_GE(first, 1000);
  EXPECT_EQ(start(kUrl, param("r2")), first + 1);
  EXPECT_EQ(start(kUrl, "{}"), -1) << "no resource id";
  EXPECT_EQ(start(kUrl, "[1,2]"), -1) << "a non-object is all defaults: no resource id";
  EXPECT_EQ(start(kUrl, "{not json"), -1);
  EXPECT_EQ(start("", param("r3")), -1);
  EXPECT_EQ(start(kUrl, param("r3")), first + 4) << "the two failed tasks used their ids";
  EXPECT_EQ(taskCount(), 3u);
}

// Each row starts a task and reads the parsed fields back. taskType defaults to 0 with priority 2;
// type 1 gives priority 1 and other types 0. A string taskPriority is ignored. A report tag with
// an underscore is dropped, and a longer one is cut to 20 characters. 2.9 emergency seconds become
// 2000 ms, whole seconds only. rangeEnd alone gives the range {0, 999}.
TEST_F(TaskStart, ParametersAreReadWithTheirTypes) {
  struct Row {
    const char* name;
    std::string more;
    uint32_t type, priority;
    std::string reportTag;
    int32_t emergencyMs;
    p2p::http::Range range;
  } rows[] = {
      {"play defaults", "", 0, 2, "", 0, {0, 0}},
      {"pre-play priority", R"("taskType":1)", 1, 1, "", 0, {0, 0}},
      {"other type priority", R"("taskType":7)", 7, 0, "", 0, {0, 0}},
      {"priority as a text ignored", R"("taskType":1,"taskPriority":"2")", 1, 1, "", 0, {0, 0}},
      {"report tag with underscore", R"("customReportTag":"a_b")", 0, 2, "", 0, {0, 0}},
      {"report tag cut to 20",
       R"("customReportTag":"abcdefghij0123456789XYZAB")",
       0,
       2,
       "abcdefghij0123456789",
       0,
       {0, 0}},
      {"emergency seconds cut", R"("FileVodEmergencyTimeMax":2.9)", 0, 2, "", 2000, {0, 0}},
      {"only the range end", R"("rangeEnd":999)", 0, 2, "", 0, {0, 999}},
  };
  // Each row gets its own resource id p0, p1, ... so every row starts a fresh task.
  int n = 0;
  for (const Row& r : rows) {
    const int id = start(kUrl, param("p" + std::to_string(n++), r.more));
    ASSERT_GE(id, 1000) << r.name;
    ZORVTask* t = task(id);
    ASSERT_NE(t, nullptr) << r.name;
    // Task fields are read on the command thread rather than the test thread.
    onCommandThread([&] {
      EXPECT_EQ(t->taskType, r.type) << r.name;
      EXPECT_EQ(t->taskPriority, r.priority) << r.name;
      EXPECT_EQ(t->customReportTag, r.reportTag) << r.name;
      EXPECT_EQ(t->emergencyTimeMs, r.emergencyMs) << r.name;
      EXPECT_EQ(t->range, r.range) << r.name;
      EXPECT_EQ(t->enableSendDataLimit, true) << r.name;
    });
  }
  // Backup URLs keep only non-empty strings, in order and without repeats: the empty string, the
  // number 3 and the second b1 entry are dropped. Leading blanks on the main URL are trimmed.
  const int id = start(
      "  " + kUrl, param("b", R"("backupUrl":["http://b1/x","",3,"http://b1/x","http://b2/y"])"));
  ZORVTask* t = task(id);
  onCommandThread([&] {
    EXPECT_EQ(t->backupUrls, (std::vector<std::string>{"http://b1/x", "http://b2/y"}));
    EXPECT_EQ(t->url, kUrl) << "leading blanks dropped";
    // The local URL carries the task id as &xtaskid=<id> right after an &xzorvtask=1 marker.
    EXPECT_NE(t->localUrl.find("&xzorvtask=1&xtaskid=" + std::to_string(id)), std::string::npos);
  });
}

TEST_F(TaskStart, ALiveTaskOwnsItsPathUntilItEnds) {
  const std::string path = tmp_ / "out/a.mp3";
  // A retry window keeps the first task running while its origin fails.
  const std::string more = "\"strPath\":\"" + path + "\",\"TaskTimeOut\":600000";
  // Both tasks name the same strPath; while the first is alive, the second start is refused with
  // -4, and Stop frees the path.
  const int first = start(kUrl, param("p1", more));
  ASSERT_GE(first, 1000);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the target file and its folders are made";
  EXPECT_EQ(start(kUrl, param("p2", more)), -4);
  EXPECT_EQ(iface()->Stop(first), 0);
  EXPECT_GE(start(kUrl, param("p2", more)), 1000) << "free again after the stop";
}

TEST_F(TaskStart, TheTableLimitCleansOnlyEndedTasks) {
  // Table size lowered to 3 so the limit is reached after three starts.
  iface()->taskLimit = 3;
  const std::string running = R"("TaskTimeOut":600000)";
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(start(kUrl, param("l" + std::to_string(i), running)));
  // A table full of running tasks refuses a new start with -3 rather than evicting one.
  EXPECT_EQ(start(kUrl, param("l3")), -3);
  EXPECT_EQ(taskCount(), 3u) << "no running task is removed";

  // Stopped tasks leave the table, so the three failing starts fit.
  for (int id : ids) iface()->Stop(id);
  std::vector<int> failing;
  for (int i = 0; i < 3; ++i) failing.push_back(start(kUrl, param("f" + std::to_string(i))));
  // Waits for the kind-3 record each task sends once its own request fails; without TaskTimeOut
  // there is no retry window, so the task ends failed.
  for (int id : failing) Records::current().waitFor(3, id);  // no retry window: failed
  // This start finds the table full of ended tasks, clears all three, then holds just the new one.
  const int next = start(kUrl, param("f3"));
  EXPECT_GE(next, 1000) << "the failed tasks made room";
  EXPECT_EQ(taskCount(), 1u);
}

TEST_F(TaskStart, AFailedOwnRequestReportsModuleZeroOnce) {
  const int id = start(kUrl, param("e1"));
  const auto records = Records::current().waitFor(3, id);
  // After the wait, every kind-3 record for this task is counted: exactly one, with module 0.
  int errors = 0;
  for (const Record& r : records)
    if (r.kind == 3 && r.task == id) {
      ++errors;
      EXPECT_EQ(r.module, 0);
    }
  EXPECT_EQ(errors, 1);
  ZORVTask* t = task(id);
  // The task's state is read on the command thread, where it has become kFailed.
  onCommandThread([&] { EXPECT_EQ(t->state, ZORVTask::kFailed); });
}

using TaskCommands = ZorvTest;

TEST_F(TaskCommands, UnknownIdsAreRefusedAndStopAllEmptiesTheTable) {
  HostLog log;
  // Id 5000 was never issued and 0 is below the id range, so both are refused; the log line names
  // the missing id.
  EXPECT_EQ(iface()->Stop(5000), -1);
  EXPECT_EQ(iface()->Stop(0), -1);
  EXPECT_EQ(iface()->Pause(5000), -1);
  EXPECT_EQ(iface()->Resume(5000), -1);
  EXPECT_FALSE(iface()->GetLocalServelUrl(0).has_value());
  EXPECT_FALSE(iface()->GetLocalServelUrl(5000).has_value());
  EXPECT_TRUE(log.saw("E Stop can not find task. task_id:5000"));
  const int id = start(kUrl, param("s1", R"("TaskTimeOut":600000)"));
  const auto local = iface()->GetLocalServelUrl(id);
  ASSERT_TRUE(local.has_value());
  // The local URL points at loopback and contains the /vod.vhost/ path.
  EXPECT_EQ(local->rfind("http://127.0.0.1:", 0), 0u) << *local;
  EXPECT_NE(local->find("/vod.vhost/"), std::string::npos) << *local;
  EXPECT_TRUE(iface()->CheckTaskExist(id));
  EXPECT_EQ(iface()->Stop(id), 0);
  EXPECT_EQ(iface()->Stop(id), -1) << "a second stop finds nothing";
  EXPECT_FALSE(iface()->CheckTaskExist(id));
  for (int i = 0; i < 3; ++i)
    start(kUrl, param("u" + std::to_string(i), R"("TaskTimeOut":600000)"));
  // The tasks' own lines (the HTTP stack's debug lines are its own matter).
  for (const std::string& l : log.lines())
    if (l.find("zorv ") != std::string::npos || l.find("Start url:") != std::string::npos) {
      EXPECT_EQ(l.find("sig=secret"), std::string::npos) << "logged URLs carry no query: " << l;
    }
  // UnInit stops each task still in the table; s1 was already stopped, so three are live and
  // exactly three stop lines appear.
  EXPECT_EQ(iface()->UnInit(), 0);
  int stops = 0;
  for (const std::string& l : log.lines())
    stops += l.find("OnUnInit stop task.") != std::string::npos;
  EXPECT_EQ(stops, 3);
}

TEST_F(TaskCommands, UserDataSetsTheProxyPortOnlyInsideItsRange) {
  HostLog log;
  struct Row {
    const char* value;
    uint16_t port;
  } rows[] = {{"8080abc", 8080}, {" 3128", 3128}, {"abc", 0},
              {"70000", 0},      {"-1", 0},       {"65535", 65535}};
  // A leading decimal number is read after blanks, with trailing text ignored: "8080abc" gives
  // 8080 and " 3128" gives 3128. No number, 70000 and -1 all give 0, and 65535 is the top of the
  // range. proxyPort is set to 1 first, so a 0 result shows the call wrote it.
  for (const Row& r : rows) {
    GlobalInfo::GetInstance()->proxyPort = 1;
    iface()->SetUserData("http_proxy_port", r.value);
    // Posted: a sent command behind it has seen it run.
    iface()->CheckTaskExist(1);
    EXPECT_EQ(GlobalInfo::GetInstance()->proxyPort.load(), r.port) << r.value;
  }
  EXPECT_TRUE(log.saw("70000 out of 1..65535"));
  iface()->SetUserData("http_proxy_host", "proxy.test");
  // proxy_config switches off upload and peer-to-peer, and the change is logged as feature event
  // 18.
  iface()->SetUserData("proxy_config", R"({"VodUploadEnable":false,"EnableP2P":false})");
  iface()->CheckTaskExist(1);
  EXPECT_EQ(GlobalInfo::GetInstance()->proxyHost(), "proxy.test");
  EXPECT_FALSE(GlobalInfo::GetInstance()->uploadEnabled.load());
  EXPECT_FALSE(GlobalInfo::GetInstance()->p2pEnabled.load());
  EXPECT_TRUE(log.saw("push event update feature. event: 18"));
}

TEST_F(TaskCommands, PushedEventsChangeOnlyTheirValues) {
  HostLog log;
  // Events 3 and 19 change no feature and leave the net type at 6; 10 and 13 give net type 1 and
  // run mode 2; 2 and 14 give 6 and 1.
  iface()->PushEvent(3);
  iface()->PushEvent(19);
  // CheckTaskExist is a sent command, so its return means the pushed events queued ahead of it
  // have run.
  iface()->CheckTaskExist(1);
  EXPECT_FALSE(log.saw("push event update feature"));
  EXPECT_EQ(p2p::zo2d::kNetType.load(), 6);
  iface()->PushEvent(10);
  iface()->PushEvent(13);
  iface()->CheckTaskExist(1);
  EXPECT_EQ(p2p::zo2d::kNetType.load(), 1);
  EXPECT_EQ(p2p::zo2d::kRunMode.load(), 2);
  iface()->PushEvent(2);
  iface()->PushEvent(14);
  iface()->CheckTaskExist(1);
  EXPECT_EQ(p2p::zo2d::kNetType.load(), 6);
  EXPECT_EQ(p2p::zo2d::kRunMode.load(), 1);
}

TEST_F(TaskCommands, UpdateTaskParamWritesTheRebuiltUrl) {
  HostLog log;
  const int id = start(kUrl, param("t1", R"("TaskTimeOut":600000)"));
  char one[1] = {'x'};
  // With a one-byte buffer only the terminating zero fits, so the rebuilt URL is cut to nothing.
  EXPECT_EQ(iface()->UpdateTaskParam(id, R"({"taskPriority":1})", one, 1), 0);
  EXPECT_EQ(one[0], '\0') << "length 1: only the terminating zero";
  char buf[2048];
  std::memset(buf, 'z', sizeof buf);
  // Malformed JSON still returns 0, but it is logged and leaves the buffer untouched. A null param
  // returns -1, and a null buffer returns 0 without sending the command.
  EXPECT_EQ(iface()->UpdateTaskParam(id, "{bad", buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 'z') << "bad JSON writes nothing";
  EXPECT_TRUE(log.saw("E OnUpdateTaskParam param error. param:{bad"));
  EXPECT_EQ(iface()->UpdateTaskParam(id, nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(iface()->UpdateTaskParam(id, "{}", nullptr, 10), 0) << "no buffer: nothing sent";
  // 2.5 seconds rounds down to 2000 ms. EnableSendDataLimit given as the number 1 is not read as a
  // boolean, so the default true stays.
  EXPECT_EQ(iface()->UpdateTaskParam(
                id, R"({"FileVodEmergencyTimeMax":2.5,"EnableSendDataLimit":1})", buf, sizeof buf),
            0);
  EXPECT_NE(std::string(buf).find("&xtaskid=" + std::to_string(id)), std::string::npos) << buf;
  ZORVTask* t = task(id);
  onCommandThread([&] {
    EXPECT_EQ(t->emergencyTimeMs, 2000);
    EXPECT_TRUE(t->enableSendDataLimit) << "a number is not a boolean";
    EXPECT_EQ(t->taskPriority, 1u);
  });
}

TEST_F(TaskCommands, StorageLimitsAndPeerCdnSettings) {
  HostLog log;
  GlobalInfo* info = GlobalInfo::GetInstance();
  // Limits are MB times 1048576; both 0 and negative values give one MiB, the negative one with a
  // warning.
  iface()->SetMaxStorageSizeMB(0);
  EXPECT_EQ(info->defaultStorageLimit(), 1048576) << "0 MB keeps one MiB";
  iface()->SetMaxStorageSizeMB(-1);
  EXPECT_EQ(info->defaultStorageLimit(), 1048576);
  EXPECT_TRUE(log.saw("SetMaxStorageSizeMB max_storage_size_mb less than 0."));
  iface()->SetMaxStorageSizeMB(3072);
  EXPECT_EQ(info->defaultStorageLimit(), 3072LL * 1048576);
  iface()->SetMaxTagStorageSizeMB("audio", 2);
  EXPECT_EQ(info->storageLimit("audio"), 2 * 1048576);
  // The tags "default" (also a null tag) and "" have limits of their own:
  // none of them replaces the global limit.
  iface()->SetMaxTagStorageSizeMB(nullptr, 5);
  // A null tag stores under "default", which the next "default" call overwrites.
  EXPECT_EQ(info->storageLimit("default"), 5 * 1048576);
  iface()->SetMaxTagStorageSizeMB("default", 6);
  EXPECT_EQ(info->storageLimit("default"), 6 * 1048576);
  iface()->SetMaxTagStorageSizeMB("", 7);
  EXPECT_EQ(info->storageLimit(""), 7 * 1048576);
  EXPECT_EQ(info->defaultStorageLimit(), 3072LL * 1048576) << "the global limit stays";

  struct Row {
    const char* name;
    const char* json;
    int result;
  } rows[] = {
      {"complete", R"({"type":0,"appID":"1234","appKey":"pk","libPath":"/p","dataPath":"/d"})",
       DU2RUviraduda::kPcdnUnavailable},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"appID\":\"1\",\"appKey\":\"pk\",\"libPath\":\"/p\",\"dataPath\":\"/d\"}",
       DU2RUviraduda::kPcdnUnavailable},
      {"appID as a number", R"({"appID":1234,"appKey":"pk","libPath":"/p","dataPath":"/d"})", -1},
      {"empty dataPath", R"({"appID":"1","appKey":"pk","libPath":"/p","dataPath":""})", -1},
      {"not JSON", "pcdn", -1},
  };
  // LoadPCDN reaches kPcdnUnavailable when appID, appKey, libPath and dataPath are non-empty
  // strings, with a leading byte-order mark skipped. A numeric appID, an empty dataPath, non-JSON
  // and null all give -1.
  for (const Row& r : rows) EXPECT_EQ(iface()->LoadPCDN(r.json), r.result) << r.name;
  EXPECT_EQ(iface()->LoadPCDN(nullptr), -1);
  // Neither the key nor the app id value appears in any log line.
  EXPECT_FALSE(log.saw("\"pk\"")) << "the key is left out of the log";
  EXPECT_FALSE(log.saw("1234")) << "and the id";
  // Four bytes hold "1.2" and its terminator exactly.
  char version[4];
  EXPECT_TRUE(iface()->GetSDKVersion(version, sizeof version));
  EXPECT_STREQ(version, "1.2");
}

}  // namespace

namespace {

using zorvtest::ZorvTest;

using TaskCommandsNotRun = ZorvTest;

TEST_F(TaskCommandsNotRun, ACommandThatNeverRanIsAFailureNotASuccess) {
  // Stops and joins the command thread so its queue is closed. Each command posted afterwards
  // cannot run and must report failure rather than success, leaving buf unchanged.
  p2p::AsyncApplication* thread = p2p::spZORVWrapper.load();
  thread->stop();
  thread->join();  // its queue is closed now
  char buf[64] = "untouched";
  EXPECT_EQ(iface()->Stop(1000), -1);
  EXPECT_EQ(iface()->Pause(1000), -1);
  EXPECT_EQ(iface()->Resume(1000), -1);
  EXPECT_EQ(iface()->UpdateTaskParam(1000, "{}", buf, sizeof buf), -1);
  EXPECT_EQ(iface()->Start("http://127.0.0.1:9/a.mp3", R"({"strFileID":"n"})", nullptr), -1);
  EXPECT_FALSE(iface()->GetLocalServelUrl(1000).has_value());
  EXPECT_STREQ(buf, "untouched");
}

}  // namespace
