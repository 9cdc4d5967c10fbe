// The kit's start: option precedence, the manager's gates (identifier,
// start-up crash counter, self-protection, module marks), the module list
// and its enabling, the default strategy (its keys from the build's
// settings), strategy changes, user data limits, call-stack renumbering and
// report argument normalisation.
//
// The process runs on its own data and config folders and settings file.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "crash/nmb_crash_manager.h"
#include "crash/nmb_unexpected_exit.h"
#include "entry/nimbra.h"
#include "entry/nmb_sdk_manager.h"
#include "env/nmb_build_settings.h"
#include "env/nmb_bundle.h"
#include "env/nmb_environment_info.h"
#include "env/nmb_memory_pressure.h"
#include "env/nmb_user_defaults.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_platform_log.h"
#include "monitors/nmb_analytics_manager.h"
#include "monitors/nmb_strider_tracker.h"

using namespace crashkit;
namespace fs = std::filesystem;

namespace {

std::string gHome;

std::shared_ptr<NMBSDKManager> freshManager(double now) {
  auto m = std::make_shared<NMBSDKManager>();
  m->setClock([now] { return now; });
  m->setDelayedRunner([](int, std::function<void()>) {});
  return m;
}

void resetDefaults() {
  auto& d = NMBUserDefaults::standard();
  for (const char* k : {"com.zentra.nimbra.sdk", "com.zentra.nimbra.sdkVer",
                        "com.zentra.nimbra.exitedonstartUplimitkey"})
    d.removeObjectForKey(k);
  d.synchronize();
}

}  // namespace

TEST(KitEntry, OptionsWinOverBundleKeysWhichWinOverDefaults) {
  NimbraConfig given;
  given.channel = "appstore";
  std::optional<std::string> appId = std::string("");
  NMBSDKConfig c = Nimbra::completeOptions(given, appId);
  EXPECT_EQ(*c.channel, "appstore");
  EXPECT_EQ(*appId, "");               // an explicit empty id is not replaced
  EXPECT_EQ(*c.version, "9.9.9");      // the bundle's NimbraAppVersionString
  EXPECT_TRUE(c.debugMode);            // NimbraDebugEnable
  EXPECT_EQ(*given.version, "9.9.9");  // written back into the options

  NimbraConfig defaults;
  std::optional<std::string> none;
  NMBSDKConfig d = Nimbra::completeOptions(defaults, none);
  EXPECT_EQ(*none, "lirra0a1b2");  // NimbraAppIDString from crash/appId
  EXPECT_EQ(*d.channel, "bundlechannel");
  EXPECT_FALSE(d.monitorEnabled);
  EXPECT_DOUBLE_EQ(d.monitorTimeout, 3.0);
  EXPECT_TRUE(d.viewControllerTrackingEnable);
  EXPECT_TRUE(d.consolelogEnable);
  EXPECT_EQ(d.customizedLogLevelReport, 0u);
  EXPECT_EQ(d.crashAbortTimeout, 5u);
  EXPECT_EQ(Nimbra::convert(7), 16u);
  EXPECT_EQ(Nimbra::convert(3), 4u);
  EXPECT_STREQ(Nimbra::sdkVersion(), "1.0.0-OA");
}

TEST(KitEntry, GatedOperationsDoNothingBeforeStart) {
  ASSERT_FALSE(Nimbra::isStarted());
  const std::string before = Nimbra::appVersion();
  Nimbra::updateAppVersion("5.5.5");
  EXPECT_EQ(Nimbra::appVersion(), before);
  EXPECT_FALSE(Nimbra::reportExceptionWithCategory(5, NMBValue::text("e"), "", NMBValue::list(),
                                                   NMBValue(), false));
  // Normalisation: a string call stack has no effect; an empty name
  // becomes "CustomException"; extra information that is no map, empty.
  EXPECT_FALSE(
      Nimbra::normaliseReport(5, NMBValue::text("e"), "", NMBValue::text("frame"), NMBValue()));
  auto a = Nimbra::normaliseReport(5, NMBValue::text(""), "r",
                                   NMBValue::list({NMBValue::text("detail")}), NMBValue::text("x"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "CustomException");
  EXPECT_EQ(a->callStack, std::vector<std::string>{"detail"});
  EXPECT_TRUE(a->extraInfo.isMap());
}

TEST(KitManager, StartGates) {
  const double now = 800000000;
  // Identifier "a": nothing written, the counter untouched.
  resetDefaults();
  auto m = freshManager(now);
  m->startWithAppId(std::string("a"), false, NMBSDKConfig{});
  EXPECT_FALSE(m->started());
  EXPECT_TRUE(NMBUserDefaults::standard()
                  .objectForKey("com.zentra.nimbra.exitedonstartUplimitkey")
                  .isNull());

  struct Case {
    int64_t counter;
    bool overflow;
  };
  for (const Case& c : {Case{2, false}, Case{3, true}}) {
    resetDefaults();
    NMBUserDefaults::standard().setObject(NMBValue::integer(c.counter),
                                          "com.zentra.nimbra.exitedonstartUplimitkey");
    std::function<void()> reset;
    auto mm = freshManager(now);
    mm->setDelayedRunner([&](int ms, std::function<void()> task) {
      EXPECT_EQ(ms, 5000);
      reset = std::move(task);
    });
    mm->startWithAppId(std::string("lirra0a1b2"), false, NMBSDKConfig{});
    EXPECT_TRUE(mm->started());
    EXPECT_EQ(mm->isAppCrashedOnStartUpExceedTheLimit(), c.overflow);
    EXPECT_EQ(NMBUserDefaults::standard().objectForKey("com.zentra.nimbra.exitedonstartUplimitkey"),
              NMBValue::integer(c.counter + 1));
    ASSERT_TRUE(reset);
    reset();
    EXPECT_EQ(NMBUserDefaults::standard().objectForKey("com.zentra.nimbra.exitedonstartUplimitkey"),
              NMBValue::integer(0));
    // The in-progress mark is gone once the modules are enabled.
    EXPECT_TRUE(NMBUserDefaults::standard().objectForKey("com.zentra.nimbra.sdk").isNull());
  }

  // Self-protection: a start that ended while enabling, 86399 s ago.
  for (double ago : {86399.0, 86401.0}) {
    resetDefaults();
    NMBUserDefaults::standard().setObject(NMBValue::real(now - ago), "com.zentra.nimbra.sdk");
    auto p = freshManager(now);
    EXPECT_EQ(p->shouldEnableSDK(), ago > 86400) << ago;
  }
  // A different stored kit version lets the start go ahead.
  NMBUserDefaults::standard().setObject(NMBValue::real(now - 10), "com.zentra.nimbra.sdk");
  NMBUserDefaults::standard().setObject(NMBValue::text("0.9.0"), "com.zentra.nimbra.sdkVer");
  EXPECT_TRUE(freshManager(now)->shouldEnableSDK());
  EXPECT_EQ(NMBUserDefaults::standard().objectForKey("com.zentra.nimbra.sdkVer").str(), "1.0.0");
  resetDefaults();
}

TEST(KitManager, ModuleListsAndEnabling) {
  const double now = 800000000;
  auto& dm = NMBDataManager::sharedManager();
  auto m = freshManager(now);
  m->loadStrategy();
  NMBSDKConfig c;
  c.monitorEnabled = true;
  c.unexpectedTerminatingDetectionEnable = true;
  // A module mark 100 s old leaves that module out.
  dm.persistValue(NMBValue::real(now - 100), "NMBAnalyticsManager");
  resetDefaults();
  m->startWithAppId(std::string("lirra0a1b2"), false, c);
  const auto modules = m->constructModules();
  EXPECT_EQ(modules,
            (std::vector<std::string>{"NMBReachability", "NMBEnvironmentInfo", "NMBCrashManager",
                                      "NMBMainRunloopMonitorManager", "NMBStriderTracker",
                                      "NMBMemoryMonitorManager", "NMBUnexpectedExitManager"}));
  // Every module is built in this program: all of them are enabled.
  EXPECT_EQ(m->enabledModules(), modules);
  EXPECT_TRUE(NMBStriderTracker::sharedTracker()->isEnabled());
  // Marks of finished work are removed.
  EXPECT_TRUE(dm.fetchValueForKey("NMBStriderTracker").isNull());
  dm.persistValue(NMBValue(), "NMBAnalyticsManager");
  // A strategy with enable false drops crash and stall monitor.
  auto off = NMBKvtStrategy::make();
  off->setVek_enable(false);
  auto m2 = freshManager(now);
  dm.persistValue(NMBValue::record(off), "com.zentra.nimbra.strategy");
  m2->loadStrategy();
  EXPECT_EQ(m2->constructModules(),
            (std::vector<std::string>{"NMBReachability", "NMBEnvironmentInfo",
                                      "NMBAnalyticsManager", "NMBStriderTracker"}));
  dm.persistValue(NMBValue(), "com.zentra.nimbra.strategy");
  EXPECT_TRUE(NMBSDKManager::readsAsTrue(NMBValue::text("  yes")));
  EXPECT_TRUE(NMBSDKManager::readsAsTrue(NMBValue::text("7")));
  EXPECT_FALSE(NMBSDKManager::readsAsTrue(NMBValue::text("0")));
  EXPECT_FALSE(NMBSDKManager::readsAsTrue(NMBValue()));
}

TEST(KitManager, DefaultStrategyAndItsChanges) {
  auto s = NMBSDKManager::defaultStrategy();
  EXPECT_TRUE(s->vek_enable());
  EXPECT_EQ(s->vek_eventTimeInterval(), 60);
  EXPECT_EQ(s->vek_httpsUrl(), nmbDefaultTLSRequestUrl());
  EXPECT_EQ(s->vek_httpsUrl(), "https://127.0.0.1:9/api/v1/crash");
  EXPECT_EQ(s->vek_valueMap().find(NMBValue::text("B1"))->str(), "1");
  auto sec = std::static_pointer_cast<NMBKvtSecurity>(s->vek_security().rec());
  // The build's settings hold the built-in keys; the test file has its own.
  EXPECT_EQ(sec->vek_encKey(), "%&$R=R$?");
  EXPECT_EQ(sec->vek_encPubKey(), "T[=M=M=]");
  // A stored strategy replaces the current one; bad addresses keep the old.
  auto m = freshManager(800000000);
  m->loadStrategy();
  auto incoming = NMBKvtStrategy::make();
  incoming->setVek_httpsUrl("http://downgrade.example");
  incoming->setVek_url("ftp://x");
  incoming->setVek_strategylastUpdateTime(5);
  m->dataManagerNotifyValue(NMBValue::record(incoming), "com.zentra.nimbra.strategy");
  EXPECT_EQ(m->strategy()->vek_strategylastUpdateTime(), 5);
  EXPECT_EQ(m->strategy()->vek_httpsUrl(), "https://127.0.0.1:9/api/v1/crash");
  EXPECT_EQ(m->strategy()->vek_url(), "https://127.0.0.1:9/api/v1/crash");
}

TEST(KitManager, UserDataAndCallStacks) {
  auto m = freshManager(800000000);
  m->setUserValue(std::string(512, 'v'), std::string(64, 'k'));
  m->setUserValue("v", std::string(65, 'k'));
  m->setUserValue("", "empty");
  const NMBValue all = m->allUserValues();
  ASSERT_EQ(all.entries().size(), 1u);
  EXPECT_EQ(all.entries()[0].first.str(), "C03_" + std::string(64, 'k'));
  m->setUserInfo(NMBValue::text("u9"));
  EXPECT_EQ(m->getUserInfo(), "u9");
  m->setTag(7);
  EXPECT_EQ(m->currentTag(), 7u);
  auto fixed = NMBSDKManager::fixCallStackSymbols({"0 a", "1 b", "2 c", "", "4 e"}, 2);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, (std::vector<std::string>{"0 c", "2 e"}));
  EXPECT_FALSE(NMBSDKManager::fixCallStackSymbols({"0 a", "1 b"}, 2));
  EXPECT_FALSE(NMBSDKManager::fixCallStackSymbols({"0 a"}, 0));
  EXPECT_EQ(*NMBSDKManager::fixCallStackSymbols({"x", "y", "frame"}, 1),
            (std::vector<std::string>{"y", "frame"}));
}

TEST(KitEntry, ComponentInfosGetOneEmptyEntry) {
  Nimbra::setComponentIdentifier("a", "1");
  Nimbra::setComponentIdentifier("b", "2");
  const NMBValue dict = NMBUserDefaults::standard().objectForKey("NimbraSDKInfos");
  ASSERT_TRUE(dict.isMap());
  EXPECT_EQ(dict.entries().size(), 1u);
  EXPECT_EQ(dict.entries()[0].first.str(), "");
}

TEST(KitEnvironment, LowMemoryWarnings) {
  using P = NMBMemoryPressure;
  const std::string meminfo =
      "MemTotal:        8000000 kB\nMemFree:          100000 kB\n"
      "MemAvailable:     300000 kB\nBuffers:           1000 kB\n";
  const auto parsed = P::parseMeminfo(meminfo);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->totalBytes, 8000000ull * 1024);
  EXPECT_EQ(parsed->availableBytes, 300000ull * 1024);
  EXPECT_FALSE(P::parseMeminfo("MemTotal: 8000000 kB\nMemFree: 1 kB\n"));  // no MemAvailable
  EXPECT_FALSE(P::parseMeminfo(""));
  EXPECT_TRUE(P::readProcMeminfo());  // this machine's
  // 5 % of the total, at least 64 MiB.
  EXPECT_EQ(P::lowMark(8ull << 30), (8ull << 30) / 20);
  EXPECT_EQ(P::lowMark(512ull << 20), 64ull << 20);

  auto env = NMBEnvironmentInfo::sharedInfo();
  ASSERT_TRUE(NMBUnexpectedExitManager::sharedManager().enableModule());
  auto& dm = NMBDataManager::sharedManager();
  dm.persistValue(NMBValue::boolean(false), "com.zentra.nimbra.memoryWarningLastSession");
  int told = 0;
  const int id = env->addMemoryWarningListener([&told] { ++told; });
  const unsigned before = env->receivedMemoryWarningCount();
  const uint64_t total = 1ull << 30, mark = P::lowMark(total);
  auto& watch = P::shared();
  // One warning per fall below the mark; the next only after the available
  // memory rose above twice the mark.
  const std::vector<std::pair<uint64_t, bool>> steps = {
      {mark * 3, false}, {mark - 1, true},      {mark / 2, false}, {mark * 3 / 2, false},
      {mark - 1, false}, {mark * 2 + 1, false}, {mark - 1, true},
  };
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(watch.sample({total, steps[i].first}), steps[i].second) << "step " << i;
  EXPECT_EQ(env->receivedMemoryWarningCount(), before + 2);
  EXPECT_TRUE(env->didReceiveMemoryWarning());
  // The listeners hear of it on the main thread, later.
  EXPECT_EQ(told, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(told, 2);
  // The unexpected-exit module keeps the run's first warning for the next
  // run.
  dm.waitUntilIdle();
  EXPECT_EQ(dm.fetchValueForKey("com.zentra.nimbra.memoryWarningLastSession").describe(),
            NMBValue::boolean(true).describe());

  // The watch's thread samples its source; high memory re-arms it first.
  watch.sample({total, total});
  std::atomic<int> samples{0};
  watch.setSource([&samples, total, mark]() -> std::optional<P::Sample> {
    ++samples;
    return P::Sample{total, mark / 4};
  });
  watch.start(5);
  for (int i = 0; i < 400 && env->receivedMemoryWarningCount() < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  watch.stop();
  EXPECT_EQ(env->receivedMemoryWarningCount(), before + 3);  // once while it stays low
  EXPECT_GE(samples.load(), 1);
  watch.setSource(P::readProcMeminfo);
  QCoreApplication::processEvents();
  EXPECT_EQ(told, 3);
  env->removeMemoryWarningListener(id);
}

TEST(KitManager, CloseCrashReportTurnsTheCrashModuleOff) {
  auto& crash = NMBCrashManager::sharedManager();
  ASSERT_TRUE(crash.enableModule());
  ASSERT_TRUE(crash.isEnabled());
  Nimbra::closeCrashReport();
  EXPECT_FALSE(crash.isEnabled());
  Nimbra::closeCrashReport();  // already off: stays off
  EXPECT_FALSE(crash.isEnabled());
}

// Runs after the manager's other tests: it turns the process's modules off.
TEST(KitManager, StopTurnsOffWhatTheStartEnabled) {
  auto m = freshManager(810000000);
  m->stop();  // not started: nothing happens
  EXPECT_FALSE(m->started());
  resetDefaults();
  NMBSDKConfig c;
  m->startWithAppId(std::string("lirra0a1b2"), false, c);
  ASSERT_TRUE(m->started());
  ASSERT_EQ(m->enabledModules(), (std::vector<std::string>{"NMBReachability", "NMBEnvironmentInfo",
                                                           "NMBAnalyticsManager", "NMBCrashManager",
                                                           "NMBStriderTracker"}));
  ASSERT_TRUE(NMBCrashManager::sharedManager().isEnabled());
  ASSERT_TRUE(NMBStriderTracker::sharedTracker()->isEnabled());
  m->stop();
  EXPECT_FALSE(m->started());
  EXPECT_TRUE(m->enabledModules().empty());
  EXPECT_FALSE(NMBCrashManager::sharedManager().isEnabled());
  EXPECT_FALSE(NMBStriderTracker::sharedTracker()->isEnabled());
  EXPECT_FALSE(NMBAnalyticsManager::sharedManager()->isEnabled());
  // The disable work left no module mark behind.
  for (const char* name : {"NMBCrashManager", "NMBStriderTracker", "NMBAnalyticsManager"})
    EXPECT_TRUE(NMBDataManager::sharedManager().fetchValueForKey(name).isNull()) << name;
  m->stop();  // a second stop changes nothing
  EXPECT_FALSE(m->started());
}

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kit-entry-XXXXXX";
  gHome = mkdtemp(tmpl);
  // The crash module's send of earlier crashes is not part of these tests.
  NMBCrashManager::sharedManager().setDelayedRunner([](int, std::function<void()>) {});
  NMBUnexpectedExitManager::sharedManager().setDelayedRunner([](int, std::function<void()>) {});
  setenv("XDG_DATA_HOME", (gHome + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (gHome + "/config").c_str(), 1);
  const std::string settings = gHome + "/settings.ini";
  std::ofstream(settings) << "[package]\nname=LirraMusic\nidentifier=com.lirra.music\n"
                             "version=1.0.0\nbuildNumber=54\n"
                             "[crash]\nappId=lirra0a1b2\nreportHost=127.0.0.1:9\n"
                             "channel=bundlechannel\nversion=9.9.9\ndebugEnable=true\n"
                             "strategyEncKey=\"%&$R=R$?\"\nstrategyEncPubKey=\"T[=M=M=]\"\n";
  setenv("LIRRA_SETTINGS", settings.c_str(), 1);
  nmbSetPlatformSink([](NMBPlatformLevel, const std::string&) {});
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // The kit's jobs (the analytics module's) end before the folders go. Their
  // answers come through this thread's event loop: keep it running meanwhile.
  for (int i = 0; i < 1000; ++i) {
    if (NMBLogicManager::sharedManager().waitUntilEmptyFor(std::chrono::milliseconds(10))) break;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  NMBDataManager::sharedManager().waitUntilIdle();
  std::error_code ec;
  fs::remove_all(gHome, ec);
  return rc;
}
