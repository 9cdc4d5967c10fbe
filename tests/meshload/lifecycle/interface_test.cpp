// The download-task interface's lifecycle: the host's start JSON, Init and
// UnInit with the command and callback threads, commands that never ran,
// and calls from the library's own threads that must not wait for
// themselves.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "Application.h"
#include "Command.h"
#include "capi_test_util.h"
#include "zorv_wrapper/DU2RUviraduda.h"

namespace {

using capitest::HostLog;
using p2p::DU2RUviraduda;
using p2p::GlobalInfo;

// The three required texts of the start JSON; "secret-key" is later searched for in the log to
// show the application key is never written.
const char kConfig[] = R"({"appID":"id","appKey":"secret-key","appName":"com.lirra.test"})";

// DU2RUviraduda::instance() is one shared interface, so TearDown runs UnInit and resets GlobalInfo
// after every test, whether Init succeeded or not.
class Interface : public ::testing::Test {
 protected:
  void TearDown() override {
    iface()->UnInit();
    GlobalInfo::GetInstance()->reset();
  }
  static DU2RUviraduda* iface() { return DU2RUviraduda::instance(); }
  int init(const std::string& config) {
    // The engine's files folder is the cache folder plus "/zo2d", so the hosts file goes there
    // before Init is given version "1.0.0" and guid "guid-1".
    meshloadtest::writeLoopbackHosts(cacheDir_ + "/zo2d");
    return iface()->Init("1.0.0", "guid-1", cacheDir_.c_str(), config.c_str());
  }
  // Runs fn on an engine thread and waits (bounded) for its answer.
  template <class F>
  static std::future_status runOn(p2p::AsyncApplication* app, F fn) {
    // The promise sits in a shared_ptr held by the command, so set_value still has a live promise
    // if wait_for below gives up first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    p2p::RCPtr<p2p::Command> cmd(new p2p::CommonCommand([fn, done] {
      fn();
      done->set_value();
    }));
    // The command is posted, not sent, and waited for with a 20-second bound, so a call that
    // blocks on its own thread shows up as a timeout instead of a hang.
    EXPECT_TRUE(app->postCommand(cmd));
    return f.wait_for(std::chrono::seconds(20));
  }

  enginetest::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ exists before cacheDir_ is built from
  // it.
  std::string cacheDir_ = tmp_ / "cache";
};

// Each row gives the expected platform, p2p switch and delete interval: platforms 0 and 12 leave
// 0, 3.9 is cut to 3, EnableP2P changes only for a JSON false, -7.8 becomes -7, a leading
// byte-order mark is skipped, and a non-object changes nothing.
TEST_F(Interface, StartJsonTypesAreExact) {
  GlobalInfo* info = GlobalInfo::GetInstance();
  struct Row {
    const char* name;
    std::string json;
    int platform;
    bool p2p;
    int interval;
  } rows[] = {
      {"platform 0 ignored", R"({"Platform":0})", 0, true, -1},
      {"platform 12 ignored", R"({"Platform":12})", 0, true, -1},
      {"platform cut to 3", R"({"Platform":3.9})", 3, true, -1},
      {"EnableP2P as a number", R"({"EnableP2P":1})", 0, true, -1},
      {"EnableP2P as a text", R"({"EnableP2P":"false"})", 0, true, -1},
      {"EnableP2P false", R"({"EnableP2P":false})", 0, false, -1},
      {"interval cut toward zero", R"({"VFSDeleteFileInterval":-7.8})", 0, true, -7},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"Platform":5,"EnableP2P":false})",
       5, false, -1},
      {"not an object", R"([1,2])", 0, true, -1},
  };
  HostLog log;
  for (const Row& r : rows) {
    // The reset before each row brings back the defaults (platform 0, p2p on, interval -1) so no
    // row inherits the previous one.
    info->reset();
    // Without the required texts Init fails, after the switches were set.
    EXPECT_EQ(init(r.json), -1) << r.name;
    EXPECT_EQ(info->platform.load(), r.platform) << r.name;
    EXPECT_EQ(info->p2pEnabled.load(), r.p2p) << r.name;
    EXPECT_EQ(info->deleteFileInterval.load(), r.interval) << r.name;
  }
  EXPECT_TRUE(log.saw("E DU2RUviraduda init appID or appKey or appName empty."));
  EXPECT_FALSE(iface()->inited());
  EXPECT_EQ(p2p::spZORVWrapper.load(), nullptr) << "no interface thread after a failure";
  // A null version makes Init answer -1 before the JSON is read, with its own log line.
  EXPECT_EQ(iface()->Init(nullptr, "g", "c", kConfig), -1);
  EXPECT_TRUE(log.saw("E DU2RUviraduda init param null."));
}

TEST_F(Interface, InitStartsTheEngineAndBothThreadsUnInitStopsThem) {
  HostLog log;
  cacheDir_ += "/";  // a trailing slash is kept: ".../cache//zo2d"
  // The JSON adds uin "u1", read back below as hostUid, and UseHttpProxy true, checked as switched
  // off again after UnInit.
  ASSERT_EQ(init(R"({"appID":"id","appKey":"secret-key","appName":"n","uin":"u1",)"
                 R"("UseHttpProxy":true})"),
            0);
  EXPECT_TRUE(iface()->inited());
  EXPECT_TRUE(p2p::sZO2DAvailable.load());
  ASSERT_NE(p2p::spZORVWrapper.load(), nullptr);
  ASSERT_NE(p2p::spZORVCallbackThread.load(), nullptr);
  p2p::AsyncApplication* engine = p2p::zo2d::kClient.load();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->filesDir, cacheDir_ + "/zo2d");
  EXPECT_EQ(engine->appVersion, "1.0.0");
  EXPECT_EQ(engine->uniqueId, "guid-1");
  EXPECT_EQ(engine->hostUid, "u1");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "cache/zo2d"));
  EXPECT_GT(capitest::port(), 1);
  EXPECT_FALSE(log.saw("secret-key")) << "the application key is never logged";
  EXPECT_TRUE(log.saw("I DI2Z_UZAD thread runing."));
  EXPECT_TRUE(log.saw("I DI2Z_UZAD callback thread runing."));

  // Commands reach DI2Z_UZAD and come back.
  auto record = std::make_shared<p2p::CheckTaskParam>(iface(), 1000);
  // result starts at 7 so the expected 0 shows issue wrote it.
  int result = 7;
  EXPECT_TRUE(iface()->issue(p2p::kCmdStopAll, record, &result));
  EXPECT_EQ(result, 0);

  // A second Init with other texts and Platform 9 answers 0 but applies nothing: platform stays 0
  // and the engine is the same.
  EXPECT_EQ(init(R"({"appID":"x","appKey":"y","appName":"z","Platform":9})"), 0);
  EXPECT_TRUE(log.saw("W DU2RUviraduda already inited."));
  EXPECT_EQ(GlobalInfo::GetInstance()->platform.load(), 0) << "a second Init applies nothing";
  EXPECT_EQ(p2p::zo2d::kClient.load(), engine);

  // The first UnInit answers 0 and clears the engine and both threads; the second answers -1.
  EXPECT_EQ(iface()->UnInit(), 0);
  EXPECT_EQ(p2p::zo2d::kClient.load(), nullptr);
  EXPECT_EQ(p2p::spZORVWrapper.load(), nullptr);
  EXPECT_EQ(p2p::spZORVCallbackThread.load(), nullptr);
  EXPECT_FALSE(GlobalInfo::GetInstance()->useHttpProxy.load()) << "switches back";
  EXPECT_EQ(GlobalInfo::GetInstance()->cacheDir(), cacheDir_) << "texts stay";
  EXPECT_EQ(GlobalInfo::GetInstance()->guid(), "guid-1");
  EXPECT_TRUE(log.saw("I DI2Z_UZAD thread terminate."));
  EXPECT_EQ(iface()->UnInit(), -1);
  EXPECT_TRUE(log.saw("W DU2RUviraduda UnInit not inited."));

  // The same interface instance can be started again after UnInit.
  ASSERT_EQ(init(kConfig), 0) << "and up again";
  EXPECT_NE(p2p::spZORVWrapper.load(), nullptr);
}

TEST_F(Interface, ACommandThatNeverRanAnswersFailure) {
  ASSERT_EQ(init(kConfig), 0);
  p2p::AsyncApplication* thread = p2p::spZORVWrapper.load();
  // Stopping and joining the command thread leaves the interface marked inited with a thread that
  // takes no more commands.
  thread->stop();
  thread->join();  // its queue is closed now
  auto record = std::make_shared<p2p::CheckTaskParam>(iface(), 1000);
  int result = 0;
  // A sent command that never ran answers false and leaves the record unchanged; a posted one
  // answers false too.
  EXPECT_FALSE(iface()->issue(p2p::kCmdCheckTask, record, &result));
  EXPECT_FALSE(record->exists) << "the record keeps its first values";
  EXPECT_FALSE(
      iface()->issue(p2p::kCmdPushEvent, std::make_shared<p2p::PushEventParam>(iface(), -1)))
      << "a posted command is refused too";
  EXPECT_EQ(iface()->UnInit(), 0) << "UnInit still takes everything down";
}

// UnInit from the callback thread or the command thread answers -1 instead of waiting for its own
// thread, and issue from the command thread answers false; runOn's ready status shows none of them
// blocked.
TEST_F(Interface, CallsFromLibraryThreadsDoNotWaitForThemselves) {
  HostLog log;
  ASSERT_EQ(init(kConfig), 0);
  int fromCallback = 0, fromCommand = 0;
  // sent starts true so the false checked below must come from issue.
  bool sent = true;
  ASSERT_EQ(runOn(p2p::spZORVCallbackThread.load(), [&] { fromCallback = iface()->UnInit(); }),
            std::future_status::ready)
      << "UnInit on the callback thread returns";
  EXPECT_EQ(fromCallback, -1);
  ASSERT_EQ(runOn(p2p::spZORVWrapper.load(),
                  [&] {
                    fromCommand = iface()->UnInit();
                    sent = iface()->issue(p2p::kCmdCheckTask,
                                          std::make_shared<p2p::CheckTaskParam>(iface(), 1));
                  }),
            std::future_status::ready);
  EXPECT_EQ(fromCommand, -1);
  EXPECT_FALSE(sent) << "no sent command on DI2Z_UZAD itself";
  EXPECT_TRUE(log.saw("DU2RUviraduda UnInit refused on a library thread"));
  EXPECT_TRUE(iface()->inited()) << "nothing was taken down";
  EXPECT_EQ(iface()->UnInit(), 0) << "the host's own UnInit does it";
}

}  // namespace
