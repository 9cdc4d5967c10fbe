// The engine behind the C API: start on its folders, stop, restart on the
// same port, the host's init-done callback, the port probe of ZO2D_resume,
// the loopback-only listener, a failed bind, the version and the log sinks.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client.h"
#include "vod/zo2d_url.h"

#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "capi_test_util.h"
#include "http/http.h"
#include "http/tcp/listener.h"
#include "rado/pcdn/PcdnModule.h"

namespace {

using capitest::EngineTest;
using capitest::HostLog;
using capitest::InitCalls;
namespace fs = std::filesystem;

// The test's last check needs the first start's port to still be asked for after two ZO2D_destroy
// calls, so a stop clears the live port (port() reads 0) while the port a restart asks for
// survives.
TEST_F(EngineTest, StartsStopsAndRestartsOnTheSamePort) {
  HostLog log;
  // host() answers the empty text while no engine runs; the same empty text is expected again
  // after the stop below.
  EXPECT_EQ(capitest::host(), "") << "no engine yet";
  ASSERT_EQ(capitest::startOn(dir()), 1);
  const uint16_t port = capitest::port();
  // Requires a port above 1, so neither 0 nor 1 counts as a listening port here.
  ASSERT_GT(port, 1);
  EXPECT_EQ(capitest::host(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(capitest::connects(port)) << "the listener accepts";
  EXPECT_TRUE(fs::is_directory(dir())) << "the engine directory is made";
  EXPECT_TRUE(log.saw("ZO2D init running"));

  // The pointer is only compared with later loads of kClient, to show that the second start made
  // no new engine.
  p2p::AsyncApplication* engine = p2p::zo2d::kClient.load();
  EXPECT_EQ(capitest::startOn(dir()), 1) << "a second start answers 1";
  EXPECT_EQ(p2p::zo2d::kClient.load(), engine) << "and starts no second engine";
  EXPECT_TRUE(log.saw("has inited already"));

  // After the stop the client pointer, the port and the host text are all back at their empty
  // values, and the old port no longer accepts.
  ZO2D_destroy();
  EXPECT_EQ(p2p::zo2d::kClient.load(), nullptr);
  EXPECT_EQ(capitest::port(), 0);
  EXPECT_EQ(capitest::host(), "");
  EXPECT_FALSE(capitest::connects(port)) << "nothing listens after the stop";
  EXPECT_TRUE(log.saw("FinalReportCommand Execute."));
  EXPECT_TRUE(log.saw("ZO2D init terminate"));
  ZO2D_destroy();  // a second stop only clears the port
  EXPECT_EQ(capitest::port(), 0);

  // Restarting after two stops must land on the first port, which holds only if ZO2D_destroy did
  // not forget the port that was in use.
  ASSERT_EQ(capitest::startOn(dir()), 1);
  EXPECT_EQ(capitest::port(), port) << "a restarted engine asks for its previous port";
  EXPECT_TRUE(capitest::connects(port));
}

// ZO2D_destroy puts the atomic switches back to their defaults (mainApp and fileServer null,
// proxyPort 0, p2pEnabled true) but leaves the proxy host and guid texts as they were.
TEST_F(EngineTest, StopResetsTheGlobalSwitchesAndKeepsTheTexts) {
  p2p::GlobalInfo* info = p2p::GlobalInfo::GetInstance();
  ASSERT_EQ(capitest::startOn(dir()), 1);
  EXPECT_EQ(info->mainApp.load(), p2p::zo2d::kClient.load());
  EXPECT_NE(info->fileServer.load(), nullptr) << "the file server is made at start";
  // The values are set away from their defaults so each post-stop check can tell a reset from an
  // untouched field: 8080 must read 0 and false must read true again.
  info->proxyPort = 8080;
  info->p2pEnabled = false;
  info->setProxyHost("proxy.example");
  info->setGuid("guid-1");
  ZO2D_destroy();
  EXPECT_EQ(info->mainApp.load(), nullptr);
  EXPECT_EQ(info->fileServer.load(), nullptr);
  EXPECT_EQ(info->proxyPort.load(), 0);
  EXPECT_TRUE(info->p2pEnabled.load());
  EXPECT_EQ(info->proxyHost(), "proxy.example");
  EXPECT_EQ(info->guid(), "guid-1");
  // The texts outlive the stop, so the test empties them itself; GlobalInfo::GetInstance is one
  // instance shared by every later test.
  info->setProxyHost("");
  info->setGuid("");
}

// Every refused call must answer 0, leave kClient null and make no folder; d is checked as still
// missing after the refusals.
TEST_F(EngineTest, RefusedArgumentsStartNothing) {
  HostLog log;
  const std::string d = dir();
  EXPECT_EQ(ZO2D_init(capitest::kAppId, capitest::kAppKey, nullptr, d.c_str(), nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr),
            0)
      << "null package name";
  EXPECT_EQ(ZO2D_init(nullptr, capitest::kAppKey, "p", d.c_str(), nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr),
            0);
  EXPECT_FALSE(fs::exists(d)) << "a refused start makes no folder";
  // The version is the seventh argument of ZO2D_init2 (it is "1.0" in the next test); a null there
  // refuses the start even though both folders are given.
  EXPECT_EQ(ZO2D_init2(capitest::kAppId, capitest::kAppKey, "p", d.c_str(), d.c_str(), nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr),
            0)
      << "ZO2D_init2 needs the application version";
  // An empty first argument, the appid, is refused as well; the log check below expects the "appid
  // or appkey empty" line from these calls.
  EXPECT_EQ(ZO2D_init("", capitest::kAppKey, "p", d.c_str(), nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr),
            0);
  EXPECT_TRUE(log.saw("E appid or appkey empty."));
  EXPECT_EQ(p2p::zo2d::kClient.load(), nullptr);

  // Null optional texts count as empty; an empty package name is allowed.
  meshloadtest::writeLoopbackHosts(d);
  EXPECT_EQ(ZO2D_init(capitest::kAppId, capitest::kAppKey, "", d.c_str(), nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr),
            1);
}

TEST_F(EngineTest, SeparateFilesAndCacheFoldersAndTheConfigurationFile) {
  // Separate files and cache folders: only the files folder is created by the test, so the
  // is_directory check on cache shows the engine made it.
  const std::string files = tmp_ / "files", cache = tmp_ / "cache";
  fs::create_directories(files);
  // hp.conf names only fs/some_key, yet fs/upload is expected to read 1 after the start, so that
  // value comes from the start itself and not from the file.
  enginetest::writeFile(files + "/hp.conf", R"({"fs":{"some_key":7}})");
  meshloadtest::writeLoopbackHosts(files);
  ASSERT_EQ(ZO2D_init2(capitest::kAppId, capitest::kAppKey, "p", files.c_str(), cache.c_str(),
                       "uid", "1.0", "os", "f", "m", "u"),
            1);
  EXPECT_TRUE(fs::is_directory(cache));
  int upload = -1, key = -1;
  // The configuration is read inside a command on the engine thread; both targets default to -1 so
  // a missing key shows as -1, and the checks right after sendCommand expect the lambda to have
  // run already.
  p2p::RCPtr<p2p::Command> read(new p2p::CommonCommand([&] {
    upload = p2p::kConfig->as<int>("fs/upload", -1);
    key = p2p::kConfig->as<int>("fs/some_key", -1);
  }));
  ASSERT_TRUE(p2p::zo2d::kClient.load()->sendCommand(read));
  EXPECT_EQ(key, 7) << "hp.conf of the files folder is loaded";
  EXPECT_EQ(upload, 1) << "the upload switch is written into the configuration";
}

// With a callback ZO2D_init3 answers 1 at once and reports the running state through the callback:
// 1 for a start, 0 for a stop.
TEST_F(EngineTest, InitCallbackReportsEachStartAndStop) {
  InitCalls::reset();
  const std::string d = dir();
  meshloadtest::writeLoopbackHosts(d);
  // After the folder come six empty texts, then 0, 2 and 1: the checks below read these back as
  // upload switch 0, runMode 2 and netType 1.
  ASSERT_EQ(ZO2D_init3(capitest::kAppId, capitest::kAppKey, "p", d.c_str(), "", "", "", "", "", "",
                       0, 2, 1, &InitCalls::callback),
            1)
      << "with a callback the start answers at once";
  // The first report must be exactly one value, 1, the engine running.
  EXPECT_EQ(InitCalls::waitFor(1), std::vector<int>{1});
  EXPECT_GT(capitest::port(), 1);
  int upload = -1;
  p2p::RCPtr<p2p::Command> read(
      new p2p::CommonCommand([&] { upload = p2p::kConfig->as<int>("fs/upload", -1); }));
  ASSERT_TRUE(p2p::zo2d::kClient.load()->sendCommand(read));
  EXPECT_EQ(upload, 0) << "ZO2D_init3's upload switch reaches the configuration";
  EXPECT_EQ(p2p::zo2d::kClient.load()->runMode, 2u);
  EXPECT_EQ(p2p::zo2d::kClient.load()->netType, 1u);

  // A second ZO2D_init3 on a running engine still answers 1 but reports nothing, since the list
  // after the stop holds one 1 and one 0.
  EXPECT_EQ(ZO2D_init3(capitest::kAppId, capitest::kAppKey, "p", d.c_str(), "", "", "", "", "", "",
                       0, 2, 1, &InitCalls::callback),
            1);
  ZO2D_destroy();
  EXPECT_EQ(InitCalls::waitFor(2), (std::vector<int>{1, 0})) << "one start, one stop";
}

// Kills the running engine's listener, as when the system took the socket
// away, on the engine thread.
void killListener() {
  // The close runs as a command on the engine thread; the null check covers an engine whose
  // listener is already gone.
  p2p::RCPtr<p2p::Command> kill(new p2p::CommonCommand([] {
    if (p2p::http::tcp::kListener) p2p::http::tcp::kListener->close();
  }));
  // A refused command records a fatal failure and leaves this helper before anything else is
  // checked.
  ASSERT_TRUE(p2p::zo2d::kClient.load()->sendCommand(kill));
}

// ZO2D_resume answers -1 without an engine, 0 while the port still accepts (keeping the same
// engine), and 1 after building a replacement on the old port.
TEST_F(EngineTest, ResumeRestartsAnEngineWhosePortIsDead) {
  HostLog log;
  EXPECT_EQ(ZO2D_resume(), -1) << "no engine";
  EXPECT_TRUE(log.saw("W resume fail, client is null"));

  ASSERT_EQ(capitest::startOn(dir()), 1);
  const uint16_t port = capitest::port();
  p2p::AsyncApplication* first = p2p::zo2d::kClient.load();
  EXPECT_EQ(ZO2D_resume(), 0);
  EXPECT_EQ(p2p::zo2d::kClient.load(), first) << "a live port changes nothing";

  // Once the listener is closed the port stops accepting, which is what makes resume start a new
  // engine.
  killListener();
  EXPECT_FALSE(capitest::connects(port));
  EXPECT_EQ(ZO2D_resume(), 1);
  EXPECT_NE(p2p::zo2d::kClient.load(), nullptr);
  EXPECT_EQ(capitest::port(), port) << "the new engine listens on the old port";
  EXPECT_TRUE(capitest::connects(port));
  // The replacement carries the first engine's appId, so resume needs no arguments from the host.
  EXPECT_EQ(p2p::zo2d::kClient.load()->appId, capitest::kAppId) << "identity carried over";
  EXPECT_TRUE(log.saw("restart, old app:"));
}

TEST_F(EngineTest, ListenerStaysOnLoopbackUnlessTheMachineAllowsMore) {
  fs::create_directories(dir());
  // hp.conf alone asks for every address here, and the check below expects the listener to stay on
  // 127.0.0.1.
  enginetest::writeFile(dir() + "/hp.conf", R"({"fs":{"listen_any_addr":1}})");
  ASSERT_EQ(capitest::startOn(dir()), 1);
  uint16_t port = capitest::port();
  EXPECT_TRUE(capitest::connects(port, "127.0.0.1"));
  EXPECT_FALSE(capitest::connects(port, "127.0.0.2"))
      << "hp.conf (which the configuration service writes) cannot open the listener";
  ZO2D_destroy();

  setenv(p2p::zo2d::kListenAnyEnv, "1", 1);
  ASSERT_EQ(capitest::startOn(dir()), 1);
  unsetenv(p2p::zo2d::kListenAnyEnv);
  port = capitest::port();
  EXPECT_TRUE(capitest::connects(port, "127.0.0.2")) << "the local setting with hp.conf does";
}

// In a network namespace of its own whose only ephemeral port is taken,
// the engine cannot bind: it still runs, but with port 0 and no URLs.
void startWithoutAnyFreePort(const std::string& d) {
  // Exit codes tell the failure apart: 3 the namespace or port setup, 4 the start, 5 a port or
  // host left set, 6 a URL built, 7 the log line missing; only 0 passes. A plain CLONE_NEWNET is
  // tried first, then one joined with a new user namespace.
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) std::_Exit(3);
  {
    // The range "40000 40000" leaves one ephemeral port; the setting belongs to the new network
    // namespace only.
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40000";
    if (!range.flush()) std::_Exit(3);
  }
  // Holding 40000 with a listening loopback socket leaves no port the engine's bind to port 0
  // could get.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(40000);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 1) != 0) {
    std::_Exit(3);
  }
  HostLog log;
  if (capitest::startOn(d) != 1) std::_Exit(4);
  if (p2p::zo2d::kRealPort.load() != 0 || !capitest::host().empty()) std::_Exit(5);
  // The buffer starts as "unchanged" so only a call that cleared it to the empty text passes.
  char url[256] = "unchanged";
  ZO2D_getLocalVodUrl("http://cdn.example/a.mp3", nullptr, url, sizeof url);
  if (std::string(url) != "") std::_Exit(6);
  if (!log.saw("E loopback listener could not bind")) std::_Exit(7);
  ZO2D_destroy();
  // std::_Exit skips atexit handlers and static destructors, so the exit code EXPECT_EXIT sees is
  // exactly the one chosen in this function.
  std::_Exit(0);
}

TEST_F(EngineTest, FailedBindKeepsPortZeroAndBuildsNoUrls) {
  // Can this machine give us a network namespace with its own port range?
  const pid_t probe = fork();
  // The probe runs in a forked child so the namespace and port range change never touch the test
  // process; any abnormal or nonzero exit skips the test.
  if (probe == 0) {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) std::_Exit(1);
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40000";
    std::_Exit(range.flush() ? 0 : 1);
  }
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "no network namespace with its own port range here";
  }
  // The "threadsafe" style re-executes the test binary for the death test instead of forking the
  // current process with its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any output; only exit code 0 passes.
  EXPECT_EXIT(startWithoutAnyFreePort(dir()), ::testing::ExitedWithCode(0), "");
}

// The init-done callback runs on the engine thread: a host that calls back
// into the library from there gets refusals, not a deadlock.
std::atomic<int> gReentrantSize{-2}, gReentrantPath{-2};

// On the start report it calls three functions from the engine thread, whose refusals show as 0
// for the size and false for the path; on the stop report it calls ZO2D_destroy, which must be
// refused too; in both cases InitCalls::callback still records the value.
void reentrantCallback(int32_t running) {
  if (running == 1) {
    // Both results start at -2, so a callback that never ran is told apart from a refusal, which
    // stores 0.
    gReentrantSize = static_cast<int>(ZO2D_getCacheSize(""));
    char buf[16];
    gReentrantPath = ZO2D_getCachePath(buf, sizeof buf) ? 1 : 0;
    ZO2D_resume();
  } else {
    ZO2D_destroy();
  }
  InitCalls::callback(running);
}

TEST_F(EngineTest, CallsFromTheEngineThreadAreRefused) {
  HostLog log;
  InitCalls::reset();
  const std::string d = dir();
  meshloadtest::writeLoopbackHosts(d);
  ASSERT_EQ(ZO2D_init3(capitest::kAppId, capitest::kAppKey, "p", d.c_str(), "", "", "", "", "", "",
                       1, 1, 6, &reentrantCallback),
            1);
  EXPECT_EQ(InitCalls::waitFor(1), std::vector<int>{1});
  EXPECT_EQ(gReentrantSize.load(), 0);
  EXPECT_EQ(gReentrantPath.load(), 0);
  EXPECT_TRUE(log.saw("E C API call on the engine thread refused"));
  EXPECT_TRUE(log.saw("E ZO2D_resume refused on the engine thread"));
  // The host thread's own stop goes through; its stop report calls ZO2D_destroy again from the
  // engine thread, which is refused, and the list ends as {1, 0}.
  ZO2D_destroy();
  EXPECT_EQ(InitCalls::waitFor(2), (std::vector<int>{1, 0}));
  EXPECT_TRUE(log.saw("E ZO2D_destroy refused on the engine thread"));
  EXPECT_EQ(p2p::zo2d::kClient.load(), nullptr) << "the host's own stop went through";
}

// Host threads keep asking for URLs, sizes and resource information and
// keep fetching from the listener while the engine is stopped, started and
// restarted underneath them. Every call answers (a URL or nothing, a size
// or 0), and the last start serves again.
TEST_F(EngineTest, StartStopAndRestartWhileCallsAndRequestsRun) {
  ASSERT_EQ(capitest::startOn(dir()), 1);
  const uint16_t port = capitest::port();
  std::atomic<bool> done{false};
  std::atomic<int> urls{0}, answers{0};
  std::vector<std::thread> callers;
  // Three threads call the URL, size, path, access and host functions without checking answers
  // except counting URLs; a fourth fetches through the listener.
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!done.load()) {
        // The buffer is zeroed each round, so a nonzero first byte means this round's
        // ZO2D_getLocalVodUrl wrote a URL.
        char buf[512] = {0};
        ZO2D_getLocalVodUrl("http://cdn.example/a.mp3", nullptr, buf, sizeof buf);
        if (buf[0] != '\0') ++urls;
        ZO2DLocalUrlParam p;
        p.url = "http://cdn.example/b.mp3";
        ZO2D_getLocalUrl(&p, buf, sizeof buf);
        ZO2D_getCacheSize("");
        ZO2D_getCachePath(buf, sizeof buf);
        ZO2D_updateResAccess("r");
        ZO2D_host(buf, sizeof buf);
      }
    });
  }
  callers.emplace_back([&] {
    while (!done.load()) {
      try {
        // The five-second bound limits how long one connection attempt can take while the engine
        // is between a stop and the next start.
        lirra::testing::HttpConnection c("127.0.0.1", port, std::chrono::seconds(5));
        const auto r = c.request("GET", "/rado.vhost/cdn.example/a.mp3?xresid=r");
        if (r.status > 0) ++answers;
      } catch (const std::exception&) {
        // The listener is down between a stop and the next start.
      }
    }
  });
  // Each round stops, starts, closes the listener and resumes, so every round ends with a resumed
  // engine, the state the final checks run on.
  for (int round = 0; round < 4; ++round) {
    ZO2D_destroy();
    ASSERT_EQ(capitest::startOn(dir()), 1);
    killListener();
    EXPECT_EQ(ZO2D_resume(), 1);
  }
  // done is set only after the rounds, and the joins make sure no thread calls into the library
  // during the final checks.
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(urls.load(), 0);
  // Through four restarts and four resumes the port stays the first one.
  EXPECT_EQ(capitest::port(), port);
  lirra::testing::HttpConnection c("127.0.0.1", port);
  EXPECT_GT(c.request("GET", "/rado.vhost/cdn.example/a.mp3?xresid=r").status, 0)
      << "the listener of the last start answers";
}

// Each row holds a capacity, the expected text and the expected count: the 8-character version
// fits in 9 bytes, capacity 4 keeps 3 characters plus the terminator, and capacity 1 keeps only
// the terminator.
TEST(EngineVersion, BoundedCopies) {
  struct Row {
    int len;
    std::string text;
    int count;
  } rows[] = {{64, "1.2.1659", 8}, {9, "1.2.1659", 8}, {4, "1.2", 3}, {1, "", 0}};
  for (const Row& r : rows) {
    char buf[64];
    // The 'x' fill means the std::string check passes only if a terminator was written right after
    // the copied characters.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ZO2D_version(buf, r.len), r.count) << r.len;
    EXPECT_EQ(std::string(buf), r.text) << r.len;
  }
  // Capacities 0 and -1 answer 0 and leave the first byte as 'x'; a null buffer also answers 0.
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(ZO2D_version(buf, 0), 0);
  EXPECT_EQ(ZO2D_version(buf, -1), 0);
  EXPECT_EQ(buf[0], 'x') << "a capacity below 1 writes nothing";
  EXPECT_EQ(ZO2D_version(nullptr, 10), 0);
}

// The counters are globals because the sinks are captureless lambdas that become plain function
// pointers and cannot capture locals.
std::atomic<int> gDebugLines{0}, gWarnLines{0}, gErrorLines{0};

TEST(EngineLogSinks, NullSinkSilencesItsLevelOnly) {
  // Slots one and five take debug and error lines; the fourth slot is null here, so warn("w")
  // reaches no counter, and the checks below expect one line each for debug and error.
  DI2V_araDidezi([](const char*) { ++gDebugLines; }, nullptr, nullptr, nullptr,
                 [](const char*) { ++gErrorLines; });
  p2p::logger::debug("d");
  p2p::logger::warn("w");
  p2p::logger::error("e");
  EXPECT_EQ(gDebugLines.load(), 1);
  EXPECT_EQ(gErrorLines.load(), 1);
  // Level 0 is accepted for both modules "rado" and "hpfs".
  EXPECT_TRUE(p2p::logger::canLog("rado", 0)) << "modules are enabled at every level";
  EXPECT_TRUE(p2p::logger::canLog("hpfs", 0));
  // A new call replaces all five sinks: the fourth slot now counts warn lines, and the error count
  // stays 1 because the fifth slot is null.
  DI2V_araDidezi(
      nullptr, nullptr, nullptr, [](const char*) { ++gWarnLines; }, nullptr);
  p2p::logger::warn("w");
  p2p::logger::error("e");
  EXPECT_EQ(gWarnLines.load(), 1);
  EXPECT_EQ(gErrorLines.load(), 1);
  // Clearing every sink stops these counters from changing in later tests.
  DI2V_araDidezi(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The peer-CDN module is one per process while every engine runs its
// requests on its own thread: engines switched to different kinds choose
// and clear the kinds at once, each getting its own kind.
TEST(PeerCdnModule, EnginesOnTheirOwnThreadsShareIt) {
  using p2p::rado::pcdn::PcdnModule;
  // One module shared by four threads; each thread points kConfig at its own Config before calling
  // and sets it back to null afterwards.
  PcdnModule module;
  // Kinds 3, 4 and 0 are expected back as they are and kind 1 as 0; after every call activeKind
  // must be 0, 3 or 4.
  const int kinds[] = {3, 4, 1, 0};
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int kind : kinds) {
    threads.emplace_back([&, kind] {
      p2p::Config config;
      config.init();
      ASSERT_EQ(config.produce("fs"), 0);
      config.set<int>("fs/pcdn_switch", kind);
      config.set<int>("fs/pcdn_uninit", 1);
      p2p::kConfig = &config;
      // The SDK kinds are not bound: they are never chosen.
      const int want = kind == 1 ? 0 : kind;
      // All at once, as engines of one process run.
      ++ready;
      while (ready.load() < 4) std::this_thread::yield();
      // Every answer that differs from the thread's expected kind, and every active kind outside
      // {0, 3, 4}, adds to wrong, which must stay 0 over 4 × 2000 rounds.
      for (int i = 0; i < 2000; ++i) {
        if (module.loadPcdnLib() != want) ++wrong;
        const int active = module.activeKind();
        if (active != 0 && active != 3 && active != 4) ++wrong;
      }
      p2p::kConfig = nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The clear runs after every thread has joined and must bring the active kind to 0.
  module.clear();
  EXPECT_EQ(module.activeKind(), 0) << "a clear ends every kind";
}

}  // namespace
