// Child processes that crash with the kit's handlers installed: each still
// dies by its signal and leaves one crash record naming the signal and code
// (or the exception's type and text), with the crashing thread's frames
// symbolised to the functions here and the loaded images listed.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "crash/nmb_capture_slot.h"
#include "crash/nmb_crash_courier.h"
#include "crash/nmb_crash_handler.h"
#include "crash/nmb_crash_manager.h"
#include "crash/nmb_crash_report.h"
#include "crash/nmb_crash_texts.h"
#include "crash/nmb_frame_walker.h"
#include "crash/nmb_main_runloop_monitor.h"
#include "crash/nmb_record_owner.h"
#include "crash/nmb_unexpected_exit.h"
#include "entry/nimbra.h"
#include "entry/nmb_sdk_manager.h"
#include "env/nmb_environment_info.h"
#include "fake_process.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_files.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_console_log.h"
#include "log/nmb_platform_log.h"
#include "monitors/nmb_memory_monitor.h"
#include "test_ca.h"

using namespace crashkit;
using lirra::testing::FakeProcess;
using lirra::testing::TestCa;
namespace fs = std::filesystem;

extern char** environ;

namespace {

std::string gSelf;
std::string gHome;

// ---- the children ----

volatile int* gNull = nullptr;

extern "C" __attribute__((noinline)) void crashkitTestSegv() {
  *gNull = 1;
}

extern "C" __attribute__((noinline)) void crashkitTestBus() {
  char path[] = "/tmp/crashkit-bus-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  (void)p[0];  // beyond the end of an empty file
}

extern "C" __attribute__((noinline)) void crashkitTestAbort() {
  abort();
}

extern "C" __attribute__((noinline)) void crashkitTestThrowInt() {
  throw 42;
}

extern "C" __attribute__((noinline)) void crashkitTestThrowRuntime() {
  throw std::runtime_error("the player lost its queue");
}

// Thrown deep, caught on the way and thrown on: by the time terminate
// runs, the thrower's frame is unwound; only the throw's own stack holds it.
extern "C" __attribute__((noinline)) void crashkitTestThrowDeep() {
  throw std::runtime_error("lost on the way");
}

extern "C" __attribute__((noinline)) void crashkitTestRethrow() {
  try {
    crashkitTestThrowDeep();
  } catch (...) {
    throw;
  }
}

// A call through a null function pointer: there is no code at address 0
// to unwind from; the caller must still be in the record (libunwind steps
// by the stack pointer, else the frame-pointer walk of the signal's context
// finds it: this function keeps its frame pointer).
void (*volatile gNullFunction)() = nullptr;

extern "C" __attribute__((noinline, optimize("no-omit-frame-pointer"))) void
crashkitTestNullCall() {
  gNullFunction();
  asm volatile("");  // not a tail call: this frame stays
}

std::atomic<int> gSleeping{0};

extern "C" __attribute__((noinline)) void crashkitTestWorkerWaits() {
  ++gSleeping;
  for (;;) pause();
}

void startSleepers(int n) {
  for (int i = 0; i < n; ++i) std::thread([] { crashkitTestWorkerWaits(); }).detach();
  while (gSleeping < n) usleep(1000);
}

// Holds the allocator's main arena lock: malloc_stats prints to stderr
// while it holds it, and stderr is a pipe nobody reads, filled up first.
void holdAllocatorLock() {
  int fds[2];
  if (pipe(fds) != 0) _exit(3);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  static char junk[4096];
  while (write(fds[1], junk, sizeof junk) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  dup2(fds[1], 2);
  std::atomic<pid_t> holder{0};
  std::thread([&holder] {
    holder = pid_t(syscall(SYS_gettid));
    malloc_stats();
  }).detach();
  while (!holder) usleep(1000);
  // Wait until the holder is blocked in write(2) (syscall 1 on x86_64,
  // 64 on aarch64) inside malloc_stats. Nothing here may allocate now.
  char sys[64];
  snprintf(sys, sizeof sys, "/proc/self/task/%d/syscall", int(holder.load()));
#if defined(__x86_64__)
  const char* writing = "1 ";
#else
  const char* writing = "64 ";
#endif
  for (int i = 0; i < 2000; ++i) {
    char buf[32] = {};
    const int fd = open(sys, O_RDONLY);
    if (fd >= 0) {
      (void)!read(fd, buf, sizeof buf - 1);
      close(fd);
    }
    if (strncmp(buf, writing, strlen(writing)) == 0) return;
    usleep(1000);
  }
  _exit(4);
}

extern "C" __attribute__((noinline)) void crashkitTestBlockMain() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (std::chrono::steady_clock::now() < until) usleep(10000);
}

bool segvIsOurs() {
  struct sigaction sa {};
  sigaction(SIGSEGV, nullptr, &sa);
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction;
}

// A handler of another library, in place before the kit's: each call
// appends a line to "<folder>/chained".
void foreignHandler(int) {
  const char line[] = "previous handler ran\n";
  const int fd =
      open((NMBCrashHandler::folder() + "/chained").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  (void)!write(fd, line, sizeof line - 1);
  close(fd);
}

// The calling thread's alternate signal stack has an inaccessible page
// right below it.
bool altStackHasGuardPage() {
  stack_t ss{};
  if (sigaltstack(nullptr, &ss) != 0 || (ss.ss_flags & SS_DISABLE)) return false;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto base = reinterpret_cast<uintptr_t>(ss.ss_sp);
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && hi == base)
      return std::string(perms).rfind("---", 0) == 0;
  }
  return false;
}

int runChild(const std::string& scenario, const std::string& folder) {
  if (scenario == "mask") {
    // Which handlers go in by mask; uninstalling puts the previous ones
    // back; the kit's put back after a foreign SIGABRT action, chaining
    // still to the handler that was there before the kit's (never to its
    // own).
    using H = NMBCrashHandler;
    signal(SIGSEGV, foreignHandler);
    if (H::installHandlerWithCrashType(H::kAllHandlers) != 0) return 10;  // not prepared
    if (!H::prepare(folder, 2)) return 11;
    if (H::installHandlerWithCrashType(8) != 0 || segvIsOurs()) return 12;
    const std::terminate_handler before = std::get_terminate();
    // 1 has nothing to hook on this platform: 23 gives 22.
    if (H::installHandlerWithCrashType(H::kAllHandlers) != 22 || !segvIsOurs()) return 13;
    if (std::get_terminate() == before) return 14;
    H::uninstallHandlerByCrashType(H::kAllHandlers);
    if (segvIsOurs() || std::get_terminate() != before || H::isInstalled()) return 15;
    if (H::installHandlerWithCrashType(H::kSignal) != H::kSignal) return 16;
    signal(SIGABRT, SIG_IGN);  // a library takes SIGABRT
    H::detectiveHandlerRunning();
    struct sigaction abrt {};
    sigaction(SIGABRT, nullptr, &abrt);
    if (!(abrt.sa_flags & SA_SIGINFO)) return 17;
    if (!altStackHasGuardPage()) return 18;
    crashkitTestSegv();
  }
  if (scenario == "courier-qthread") {
    // Another library's SIGABRT handler was there first; a Qt thread
    // aborts; the courier sends the crash at once.
    signal(SIGABRT, foreignHandler);
    NMBCrashCourier::registerProgram(gSelf);
    NMBDataManager::sharedManager().saveValue(NMBValue::text("lirra0a1b2"),
                                              "com.zentra.nimbra.appid");
    NMBCrashManager::publishCrashFacts();
    if (!NMBConsoleCapture::install()) return 4;
    if (!NMBCrashHandler::install(folder, 2)) return 2;
    startSleepers(1);
    QThread* thread = QThread::create([] { crashkitTestAbort(); });
    thread->setObjectName("PlayerWorker");
    thread->start();
    thread->wait();
    return 5;
  }
  if (scenario == "courier") {
    // This program sends its crash at once: the courier is this test
    // program in its courier mode (main).
    NMBCrashCourier::registerProgram(gSelf);
    NMBDataManager::sharedManager().saveValue(NMBValue::text("lirra0a1b2"),
                                              "com.zentra.nimbra.appid");
    NMBDataManager::sharedManager().saveValue(NMBValue::text("listener-7"),
                                              "com.zentra.nimbra.userid");
    NMBCrashManager::publishCrashFacts();
    if (folder != NMBCrashManager::sharedManager().crashFolder()) return 3;
    // As in the program: standard error is the console capture's pipe.
    if (!NMBConsoleCapture::install()) return 4;
    if (!NMBCrashHandler::install(folder, 2)) return 2;
    crashkitTestSegv();
  }
  if (scenario == "terminate") {
    // A reported exception that asks to end the program: the application
    // quits with 0 after 3 s (the delay is recorded, not slept).
    int argc = 1;
    char name[] = "terminate";
    char* argv[] = {name, nullptr};
    // The kit of this child keeps its own store and defaults (the test's
    // store is the parent's).
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    QCoreApplication app(argc, argv);
    std::vector<int> delays;
    auto m = NMBSDKManager::sharedManager();
    m->setDelayedRunner([&delays](int ms, std::function<void()> task) {
      delays.push_back(ms);
      if (ms == 3000) task();
    });
    NimbraConfig config;
    Nimbra::startWithAppId(std::string("lirra0a1b2"), &config);
    if (!Nimbra::isStarted()) return 20;
    delays.clear();
    const NMBValue stack = NMBValue::list({NMBValue::text("at play()")});
    if (!Nimbra::reportExceptionWithCategory(5, NMBValue::text("TypeError"), "", stack,
                                             NMBValue::map(), false))
      return 21;
    if (!delays.empty()) return 22;  // no end asked, none scheduled
    if (!Nimbra::reportExceptionWithCategory(5, NMBValue::text("TypeError"), "", stack,
                                             NMBValue::map(), true))
      return 23;
    if (delays != std::vector<int>{3000}) return 24;
    QTimer::singleShot(10000, &app, [&app] { app.exit(9); });
    return app.exec();  // 0 from the kit's quit, 9 when it never came
  }
  if (scenario == "stall") {
    // The main thread is busy for 700 ms with a 400 ms stall limit.
    int argc = 1;
    char name[] = "stall";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    if (!NMBCrashHandler::install(folder, 2)) return 2;
    auto& monitor = NMBMainRunloopMonitorManager::sharedManager();
    if (!monitor.enableModule()) return 3;
    monitor.setThreshold(400);
    QTimer::singleShot(50, &app, [&] {
      crashkitTestBlockMain();
      app.quit();
    });
    app.exec();
    monitor.disableModule();
    return monitor.stallsRecorded() == 1 ? 0 : 4;
  }
  if (scenario == "deaf") {
    // Threads that never answer the capture: 8 × 200 ms of waiting is more
    // than the watchdog's 1 s.
    if (!NMBCrashHandler::install(folder, 1)) return 2;
    std::atomic<int> deaf{0};
    for (int i = 0; i < 8; ++i)
      std::thread([&deaf] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ++deaf;
        for (;;) pause();
      }).detach();
    while (deaf < 8) usleep(1000);
    crashkitTestSegv();
  }
  if (scenario == "loader") {
    // A thread that stays inside the loader's lock (a library's start that
    // waits on something): the stack walk of the crash waits for that lock
    // until the watchdog's 1 s cut.
    if (!NMBCrashHandler::install(folder, 1)) return 2;
    static std::atomic<bool> inside{false};
    std::thread([] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      dl_iterate_phdr(
          [](dl_phdr_info*, size_t, void*) {
            inside = true;
            for (;;) pause();
            return 0;
          },
          nullptr);
    }).detach();
    while (!inside) usleep(1000);
    crashkitTestSegv();
  }
  if (!NMBCrashHandler::install(folder, 2)) return 2;
  startSleepers(2);
  if (scenario == "segv") crashkitTestSegv();
  if (scenario == "bus") crashkitTestBus();
  if (scenario == "abort") crashkitTestAbort();
  if (scenario == "nullcall") crashkitTestNullCall();
  if (scenario == "int") crashkitTestThrowInt();
  if (scenario == "runtime_error") crashkitTestThrowRuntime();
  if (scenario == "rethrow") crashkitTestRethrow();
  if (scenario == "thread") {
    std::thread([] {
      NMBCrashHandler::prepareThread();
      crashkitTestSegv();
    }).join();
  }
  if (scenario == "allocator") {
    holdAllocatorLock();
    crashkitTestSegv();
  }
  if (scenario == "chained") {
    // A handler installed before the kit's (a sanitizer's, Qt's) still runs.
    NMBCrashHandler::uninstall();
    struct sigaction sa {};
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = [](int, siginfo_t*, void*) {
      const char line[] = "previous handler ran\n";
      const int fd = open((NMBCrashHandler::folder() + "/chained").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
      (void)!write(fd, line, sizeof line - 1);
      close(fd);
    };
    sigaction(SIGSEGV, &sa, nullptr);
    NMBCrashHandler::install(folder, 2);
    crashkitTestSegv();
  }
  return 1;  // did not crash
}

// ---- the parent ----

struct Outcome {
  int termSignal = 0;  // 0: not killed by a signal
  int exitCode = -1;   // when it exited
  std::vector<fs::path> records;
  std::string text;  // the only record's text
  double seconds = 0;
};

// The child's standard error goes to errFile when one is given.
Outcome runScenario(const std::string& scenario, const fs::path& folder,
                    const fs::path& errFile = {}) {
  fs::remove_all(folder);
  std::vector<std::string> args = {gSelf, "--child", scenario, folder.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Outcome o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  const int spawned = posix_spawn(&pid, gSelf.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (WIFSIGNALED(status)) o.termSignal = WTERMSIG(status);
  if (WIFEXITED(status)) o.exitCode = WEXITSTATUS(status);
  if (fs::exists(folder))
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".crash") o.records.push_back(e.path());
  if (o.records.size() == 1) {
    std::ifstream in(o.records[0]);
    std::stringstream ss;
    ss << in.rdbuf();
    o.text = ss.str();
  }
  return o;
}

fs::path tempFolder(const std::string& name) {
  return fs::temp_directory_path() / ("crashkit-crash-" + std::to_string(getpid())) / name;
}

// The frame lines of the record's first (crashed) thread.
std::string crashedThreadFrames(const std::string& text) {
  const size_t start = text.find("\nthread ");
  if (start == std::string::npos) return {};
  const size_t next = text.find("\nthread ", start + 1);
  const size_t images = text.find("\nimages\n");
  return text.substr(start, std::min(next, images) - start);
}

struct Case {
  const char* scenario;
  int signal;
  const char* head;      // a header line the record must hold
  const char* head2;     // and another
  const char* function;  // a frame of the crashed thread
};

class CrashChild : public ::testing::TestWithParam<Case> {};

TEST_P(CrashChild, DiesByItsSignalWithOneRecord) {
  const Case c = GetParam();
  const fs::path folder = tempFolder(c.scenario);
  const Outcome o = runScenario(c.scenario, folder);
  EXPECT_EQ(o.termSignal, c.signal) << c.scenario;
  ASSERT_EQ(o.records.size(), 1u) << c.scenario;
  EXPECT_NE(o.text.find(c.head), std::string::npos) << o.text.substr(0, 400);
  EXPECT_NE(o.text.find(c.head2), std::string::npos) << o.text.substr(0, 400);
  EXPECT_NE(crashedThreadFrames(o.text).find(c.function), std::string::npos)
      << crashedThreadFrames(o.text);
  // The images: the executable (by its path, with its build id) and libc.
  const size_t images = o.text.find("\nimages\n");
  ASSERT_NE(images, std::string::npos);
  EXPECT_NE(o.text.find(" " + gSelf + "\n", images), std::string::npos);
  EXPECT_NE(o.text.find("libc.so", images), std::string::npos);
  EXPECT_NE(o.text.find("\nend\n", images), std::string::npos);
  // Every thread is there: the two sleepers' frames too.
  size_t sleepers = 0;
  for (size_t at = 0; (at = o.text.find("crashkitTestWorkerWaits", at)) != std::string::npos; ++at)
    ++sleepers;
  EXPECT_EQ(sleepers, 2u) << o.text;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(o.records[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The moment's facts: the parent (this test), the process status; the
  // crashed thread's registers from the signal's context (an exception
  // has none).
  EXPECT_NE(o.text.find("\nppid: " + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_NE(o.text.find("\nblob status "), std::string::npos);
#if defined(__x86_64__)
  const char* pcRegister = "\nregister rip 0x";
#else
  const char* pcRegister = "\nregister pc 0x";
#endif
  EXPECT_EQ(o.text.find(pcRegister) != std::string::npos,
            c.signal != SIGABRT || std::string(c.scenario) == "abort")
      << o.text.substr(0, 600);
  // The record reads back as a report with that thread crashed, under
  // the id the record holds.
  auto report = NMBCrashReport::parse(o.text, "x86_64");
  ASSERT_TRUE(report);
  EXPECT_NE(o.text.find("\nid: " + report->identifier + "\n"), std::string::npos);
  EXPECT_EQ(report->identifier.size(), 36u);
  ASSERT_TRUE(report->crashedThread);
  EXPECT_EQ(*report->crashedThread, 0u);
  EXPECT_GE(report->threads.size(), 3u);
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashChild,
    ::testing::Values(
        Case{"segv", SIGSEGV, "signal: SIGSEGV\ncode: SEGV_MAPERR\naddress: 0x0000000000000000",
             "kind: signal", "crashkitTestSegv"},
        Case{"bus", SIGBUS, "signal: SIGBUS\ncode: BUS_ADRERR", "kind: signal", "crashkitTestBus"},
        Case{"abort", SIGABRT, "signal: SIGABRT\ncode: SI_TKILL", "kind: signal",
             "crashkitTestAbort"},
        Case{"int", SIGABRT, "exception: int\nreason: 42", "kind: exception",
             "crashkitTestThrowInt"},
        Case{"runtime_error", SIGABRT,
             "exception: std::runtime_error\nreason: the player lost its queue", "kind: exception",
             "crashkitTestThrowRuntime"},
        Case{"nullcall", SIGSEGV, "signal: SIGSEGV\ncode: SEGV_MAPERR\naddress: 0x0000000000000000",
             "kind: signal", "crashkitTestNullCall"},
        Case{"thread", SIGSEGV, "signal: SIGSEGV\ncode: SEGV_MAPERR", "kind: signal",
             "crashkitTestSegv"},
        Case{"allocator", SIGSEGV, "signal: SIGSEGV\ncode: SEGV_MAPERR", "kind: signal",
             "crashkitTestSegv"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.scenario); });

// The handshake by which the crash handler collects the other threads'
// stacks one at a time, in the orders a busy machine produces. A thread
// that answers after the asker gave up on it writes nothing; one that began
// in time is waited for; neither is ever taken for the next thread's
// answer (a late answer used to end the wait for the next thread, whose
// stack was then missing, and to write a second heading of its own).
TEST(CaptureSlotOrder, EveryThreadIsAnsweredByItselfOnly) {
  constexpr pid_t a = 101, b = 102;
  {  // In time.
    CaptureSlot slot;
    slot.ask(a);
    EXPECT_TRUE(slot.claim(a));
    slot.done(a);
    EXPECT_TRUE(slot.written(a));
    EXPECT_FALSE(slot.takeBack(a));
  }
  {  // Claimed in time, written after the wait: the asker sees it writing.
    CaptureSlot slot;
    slot.ask(a);
    EXPECT_TRUE(slot.claim(a));
    EXPECT_FALSE(slot.written(a));
    EXPECT_FALSE(slot.takeBack(a)) << "taken back from a thread that is writing";
    EXPECT_TRUE(slot.writing(a));
    slot.done(a);
    EXPECT_TRUE(slot.written(a));
  }
  {  // Late: taken back first, then the claim is refused, also while the
     // next thread is asked; the next one answers for itself only.
    CaptureSlot slot;
    slot.ask(a);
    EXPECT_TRUE(slot.takeBack(a));
    EXPECT_FALSE(slot.claim(a));
    slot.ask(b);
    EXPECT_FALSE(slot.claim(a));
    EXPECT_FALSE(slot.written(b));
    EXPECT_TRUE(slot.claim(b));
    EXPECT_FALSE(slot.claim(b)) << "claimed twice";
    slot.done(b);
    EXPECT_TRUE(slot.written(b));
    EXPECT_FALSE(slot.written(a));
  }
  {  // What the last thread wrote is no answer of the next.
    CaptureSlot slot;
    slot.ask(a);
    ASSERT_TRUE(slot.claim(a));
    slot.done(a);
    slot.reset();
    slot.ask(b);
    EXPECT_FALSE(slot.written(b));
    EXPECT_TRUE(slot.takeBack(b));
  }
}

// The capture and the watchdog near the watchdog's time-out: exactly one
// of them finishes the file (and starts the courier). A watchdog that
// finds the capture finishing leaves the file to it (it used to rename it
// and start a second courier while the capture was in fsync or rename).
TEST(RecordOwnerOrder, OneSideFinishesTheFile) {
  constexpr int fd = 7;
  {  // The capture finishes first; the watchdog's late look finds it so.
    RecordOwner o;
    ASSERT_TRUE(o.open(fd));
    EXPECT_EQ(o.fd(), fd);
    EXPECT_TRUE(o.finish(fd));
    EXPECT_EQ(o.cut(), RecordOwner::kFinishing);
    EXPECT_LT(o.fd(), 0) << "the capture's threads write nowhere now";
  }
  {  // The watchdog cuts first: the capture that comes back leaves it.
    RecordOwner o;
    ASSERT_TRUE(o.open(fd));
    EXPECT_EQ(o.cut(), fd);
    EXPECT_FALSE(o.finish(fd));
    EXPECT_EQ(o.cut(), RecordOwner::kCut) << "cut twice";
    EXPECT_LT(o.fd(), 0);
  }
  {  // The watchdog's time ran out before the file was opened.
    RecordOwner o;
    EXPECT_EQ(o.cut(), RecordOwner::kNone);
    EXPECT_FALSE(o.open(fd));
    EXPECT_FALSE(o.finish(fd));
  }
  {  // A stall record in between leaves the next capture a fresh start.
    RecordOwner o;
    ASSERT_TRUE(o.open(fd));
    ASSERT_TRUE(o.finish(fd));
    o.reset();
    EXPECT_TRUE(o.open(fd + 1));
    EXPECT_EQ(o.cut(), fd + 1);
  }
}

// An exception that ends the program is reported with the stack of its
// throw: the thrower, unwound before terminate, is in it.
TEST(CrashChild, UncaughtExceptionKeepsTheStackOfItsThrow) {
  const fs::path folder = tempFolder("rethrow");
  const Outcome o = runScenario("rethrow", folder);
  EXPECT_EQ(o.termSignal, SIGABRT);
  ASSERT_EQ(o.records.size(), 1u);
  const auto report = NMBCrashReport::parse(o.text, "x86_64");
  ASSERT_TRUE(report) << o.text.substr(0, 400);
  EXPECT_EQ(report->crashName, "std::runtime_error");
  EXPECT_EQ(report->crashReason, "lost on the way");
  // The thrower's place in this executable (the child's image is this one).
  Dl_info deep{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&crashkitTestThrowDeep), &deep), 0);
  const auto base = reinterpret_cast<uintptr_t>(deep.dli_fbase);
  const uint64_t begin = reinterpret_cast<uintptr_t>(&crashkitTestThrowDeep) - base;
  // Its end: the next function when that follows it closely (the call of
  // the throw is its last instruction; its return address may be that end).
  const uint64_t next = reinterpret_cast<uintptr_t>(&crashkitTestRethrow) - base;
  const uint64_t end = next > begin && next < begin + 256 ? next : begin + 256;
  auto inThrower = [&](const NMBStackFrame& f) {
    const uint64_t at = f.loadAddress - f.baseAddress;
    return f.module == fs::path(gSelf).filename().string() && at > begin && at <= end;
  };
  ASSERT_FALSE(report->throwFrames.empty()) << o.text.substr(0, 2000);
  EXPECT_TRUE(std::any_of(report->throwFrames.begin(), report->throwFrames.end(), inThrower));
  ASSERT_TRUE(report->crashedThread);
  const auto& atTerminate = report->threads[*report->crashedThread].stackFrames;
  EXPECT_FALSE(std::any_of(atTerminate.begin(), atTerminate.end(), [](const NMBStackFrame& f) {
    return f.symbol && f.symbol->find("crashkitTestThrowDeep") != std::string::npos;
  })) << "the thrower's frame was unwound before terminate";
  // The record's call stack is the throw's.
  auto r = NMBCrashManager::generateExceptionUploadPackage(*report, true);
  EXPECT_EQ(r->vek_callStack().substr(0, 40), report->throwFrames[0].frameSymbol().substr(0, 40));
  fs::remove_all(folder);
}

// The system's libraries are stripped: their own functions have no
// symbol, and the nearest exported one before them is not their name
// (the C library's start of main was "__libc_init_first + 138"). Such a
// frame keeps its module and offset only; exported functions keep theirs.
TEST(CrashChild, FramesInStrippedLibrariesBorrowNoName) {
  const fs::path folder = tempFolder("stripped");
  const Outcome o = runScenario("segv", folder);
  ASSERT_EQ(o.records.size(), 1u);
  const auto report = NMBCrashReport::parse(o.text, "x86_64");
  ASSERT_TRUE(report && report->crashedThread);
  const auto& frames = report->threads[*report->crashedThread].stackFrames;
  size_t start = frames.size();
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].symbol && frames[i].symbol->rfind("__libc_start_main + ", 0) == 0) start = i;
  ASSERT_LT(start, frames.size()) << crashedThreadFrames(o.text);
  ASSERT_GE(start, 2u);
  // main, then the C library's own (unexported) caller of main, then
  // __libc_start_main.
  EXPECT_EQ(frames[start - 2].symbol.value_or("").rfind("main + ", 0), 0u)
      << crashedThreadFrames(o.text);
  const NMBStackFrame& inner = frames[start - 1];
  EXPECT_EQ(inner.module.rfind("libc.so", 0), 0u) << inner.module;
  EXPECT_FALSE(inner.symbol) << *inner.symbol;
  EXPECT_EQ(inner.frameSymbol(), inner.frame());  // module, base and offset
  fs::remove_all(folder);
}

TEST(CrashChild, CrashOnAnotherThreadNamesThatThread) {
  const fs::path folder = tempFolder("thread-name");
  const Outcome o = runScenario("thread", folder);
  ASSERT_EQ(o.records.size(), 1u);
  // The crashed thread is the one in the "thread:" line and comes first.
  const size_t at = o.text.find("\nthread: ");
  ASSERT_NE(at, std::string::npos);
  const std::string tid = o.text.substr(at + 9, o.text.find('\n', at + 9) - at - 9);
  EXPECT_NE(tid, o.text.substr(o.text.find("\npid: ") + 6, tid.size()));
  EXPECT_EQ(o.text.find("\nthread " + tid + " "), o.text.find("\nthread "));
  fs::remove_all(folder);
}

TEST(CrashChild, AllocatorLockHeldStaysWithinTheWatchdog) {
  const fs::path folder = tempFolder("allocator-bound");
  const Outcome o = runScenario("allocator", folder);
  EXPECT_EQ(o.termSignal, SIGSEGV);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.text.find("cut: "), std::string::npos)
      << o.text.substr(o.text.size() > 3000 ? o.text.size() - 3000 : 0);  // finished on its own
  EXPECT_LT(o.seconds, 2.0 + 1.0);
  fs::remove_all(folder);
}

// The watchdog's cut while the capture goes on writing (it was slow, not
// stopped, and the process takes a while to end): what the capture writes
// after the cut must not land behind the end line, or the whole record is
// unreadable and the next start throws it away.
TEST(CrashRecordCut, WritesAfterTheCutDoNotReachTheFile) {
  const fs::path folder = tempFolder("cut");
  fs::create_directories(folder);
  const fs::path file = folder / "1700000000123-42.partial";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string head =
      "kind: signal\ntime: 1700000000123\npid: 42\nsignal: SIGSEGV\ncode: SI_USER\n"
      "address: 0x0000000000000000\nthread: 42\n\nthread 42 main\n  0x0000000000401000\n"
      "thread 43 worker\n  0x00000000004";
  ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
  NMBCrashHandler::cutRecord(fd);
  const std::string late = "0102a\nthread 44 -\n  (no stack: the thread did not answer)\n";
  EXPECT_EQ(write(fd, late.data(), late.size()), ssize_t(late.size()));  // quietly nowhere
  close(fd);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), head + "\ncut: the capture did not finish in time\nend\n");
  const auto report = NMBCrashReport::parse(text.str(), "x86_64");
  ASSERT_TRUE(report) << text.str();
  EXPECT_TRUE(report->cut);
  EXPECT_EQ(report->crashName, "SIGSEGV");
  EXPECT_EQ(report->threads.size(), 2u);
  fs::remove_all(folder);
}

// The watchdog cuts a capture that takes too long, and the record still
// parses as cut, with its facts, registers and texts of the moment whole:
// threads that never answer the capture ("deaf"), and a stack walk that
// waits on the loader's lock, which another thread holds ("loader"; a text
// left half in the writer's buffer made that record unreadable).
TEST(CrashChild, WatchdogCutsACaptureThatTakesTooLongAndTheRecordReads) {
  const struct {
    const char* scenario;
    bool crashedStack;  // the crashed thread's stack was written before the cut
  } cases[] = {{"deaf", true}, {"loader", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const fs::path folder = tempFolder(c.scenario);
    const Outcome o = runScenario(c.scenario, folder);
    EXPECT_EQ(o.termSignal, SIGSEGV);
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_NE(o.text.find("cut: the capture did not finish in time"), std::string::npos);
    EXPECT_LT(o.seconds, 4.0);  // the watchdog's 1 s, with room for a loaded machine
    if (c.crashedStack) {
      EXPECT_NE(crashedThreadFrames(o.text).find("crashkitTestSegv"), std::string::npos);
    }
    const auto report = NMBCrashReport::parse(o.text, "x86_64");
    ASSERT_TRUE(report) << o.text;
    EXPECT_TRUE(report->cut);
    EXPECT_EQ(report->crashName, "SIGSEGV");
    EXPECT_FALSE(report->registers.empty());
    ASSERT_TRUE(report->texts.count("status"));
    EXPECT_NE(report->texts.at("status").find("\nThreads:"), std::string::npos);
    fs::remove_all(folder);
  }
}

TEST(CrashChild, PreviousHandlerIsChained) {
  const fs::path folder = tempFolder("chained");
  const Outcome o = runScenario("chained", folder);
  EXPECT_EQ(o.termSignal, SIGSEGV);
  EXPECT_EQ(o.records.size(), 1u);
  EXPECT_TRUE(fs::exists(folder / "chained"));
  fs::remove_all(folder);
}

TEST(CrashChild, HandlersByMask) {
  const fs::path folder = tempFolder("mask");
  const Outcome o = runScenario("mask", folder);
  EXPECT_EQ(o.exitCode, -1) << "failed check " << o.exitCode;
  EXPECT_EQ(o.termSignal, SIGSEGV);
  ASSERT_EQ(o.records.size(), 1u);
  // The other library's handler ran once, and the record is whole.
  std::ifstream chained(folder / "chained");
  std::stringstream lines;
  lines << chained.rdbuf();
  EXPECT_EQ(lines.str(), "previous handler ran\n");
  EXPECT_EQ(o.text.find("\ncut: "), std::string::npos);
  const auto report = NMBCrashReport::parse(o.text, "x86_64");
  ASSERT_TRUE(report) << o.text.substr(0, 400);
  EXPECT_FALSE(report->cut);
  EXPECT_EQ(report->crashName, "SIGSEGV");
  fs::remove_all(folder);
}

TEST(CrashChild, ReportThatAsksToTerminateEndsTheProgram) {
  const fs::path folder = tempFolder("terminate");
  const Outcome o = runScenario("terminate", folder);
  EXPECT_EQ(o.termSignal, 0);
  EXPECT_EQ(o.exitCode, 0) << "failed check " << o.exitCode;
  fs::remove_all(folder);
}

// The strategy turns the crash module off and on in one run: the handlers
// go and stay gone until the next run.
TEST(CrashManager, OffAndOnInOneRunStaysUninstalled) {
  auto& m = NMBCrashManager::sharedManager();
  m.setFolder(tempFolder("manager").string());
  std::vector<int> delays;
  m.setDelayedRunner([&delays](int ms, std::function<void()>) { delays.push_back(ms); });
  ASSERT_TRUE(m.enableModule());
  EXPECT_TRUE(m.isInstalled());
  EXPECT_TRUE(NMBCrashHandler::isInstalled());
  EXPECT_TRUE(segvIsOurs());
  EXPECT_EQ(delays, std::vector<int>{3000});  // the pending reports, 3 s on
  ASSERT_TRUE(m.disableModule());
  EXPECT_FALSE(m.isInstalled());
  EXPECT_FALSE(NMBCrashHandler::isInstalled());
  EXPECT_FALSE(segvIsOurs());
  ASSERT_TRUE(m.enableModule());
  EXPECT_TRUE(m.isEnabled());
  EXPECT_FALSE(m.isInstalled());
  EXPECT_FALSE(segvIsOurs());
  EXPECT_EQ(delays.size(), 1u);
  m.disableModule();
  m.setDelayedRunner(nullptr);
  fs::remove_all(tempFolder("manager"));
}

TEST(CrashNames, SignalsAndCodes) {
  EXPECT_STREQ(NMBCrashHandler::signalName(SIGSEGV), "SIGSEGV");
  EXPECT_STREQ(NMBCrashHandler::signalName(SIGKILL), "Unknown");
  EXPECT_STREQ(NMBCrashHandler::codeName(SIGSEGV, SEGV_ACCERR), "SEGV_ACCERR");
  EXPECT_STREQ(NMBCrashHandler::codeName(SIGFPE, FPE_INTDIV), "FPE_INTDIV");
  EXPECT_STREQ(NMBCrashHandler::codeName(SIGILL, ILL_ILLOPC), "ILL_ILLOPC");
  EXPECT_STREQ(NMBCrashHandler::codeName(SIGTRAP, TRAP_BRKPT), "TRAP_BRKPT");
  EXPECT_STREQ(NMBCrashHandler::codeName(SIGABRT, SI_TKILL), "SI_TKILL");
  EXPECT_STREQ(NMBCrashHandler::codeName(SIGSEGV, 99), "Unknown");
}

void writeSettings(const std::string& host, const std::string& ca) {
  std::ofstream(std::getenv("LIRRA_SETTINGS"))
      << "[package]\nname=LirraMusic\ndisplayName=LirraMusic\nidentifier=com.lirra.music\n"
         "version=1.0.0\nbuildNumber=54\n[crash]\nreportHost="
      << host << "\n[tls]\nextraCaFile=" << ca << "\n";
}

// What the fake recorded. Its control answer is now and then cut off
// right after its head while another client of the fake ends its
// connection; such a read is asked again.
nlohmann::json recordedPackages(const FakeProcess& fake) {
  for (int attempt = 0;; ++attempt) {
    auto r = fake.control("GET", "/__control/packages");
    if (r.complete || attempt == 2) return nlohmann::json::parse(r.body);
    std::cerr << "packages: answer cut after " << r.body.size() << " bytes; asked again\n";
  }
}

void runJobs() {
  NMBLogicManager::sharedManager().waitUntilEmpty();
  NMBDataManager::sharedManager().waitUntilIdle();
}

// A crash of an earlier run: with the service down its record is stored
// (the crash file goes), and the next start's job delivers it.
TEST(CrashDelivery, RecordOfAnEarlierRunGoesOutOnTheNextStart) {
  const fs::path folder = tempFolder("delivery");
  const Outcome o = runScenario("segv", folder);
  ASSERT_EQ(o.records.size(), 1u);
  NMBDataManager::sharedManager().saveValue(NMBValue::text("lirra0a1b2"),
                                            "com.zentra.nimbra.appid");
  NMBCrashManager::sharedManager().setFolder(folder.string());

  TestCa ca;
  {
    // The service is down: a port nobody listens on.
    writeSettings("127.0.0.1:9", ca.caCert());
    NMBCrashManager::sharedManager().sendPendingReports();
    runJobs();
    EXPECT_FALSE(fs::exists(o.records[0]));  // now in the kit's store
    auto stored = NMBCrashLogic::storedPackage();
    ASSERT_EQ(stored->vek_list().items().size(), 1u);
  }
  FakeProcess fake("crash_fake", {}, {.tls = ca.server()});
  writeSettings("127.0.0.1:" + std::to_string(fake.port()), ca.caCert());
  NMBCrashManager::sharedManager().sendPendingReports();
  runJobs();
  auto got = recordedPackages(fake);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["cmd"], 631);
  const auto& list = got[0]["record"]["0"];
  ASSERT_EQ(list.size(), 1u);
  const auto& r = list[0];
  EXPECT_EQ(r["0"], "100");
  EXPECT_EQ(r["2"], "SIGSEGV");
  EXPECT_EQ(r["3"], "SEGV_MAPERR");
  EXPECT_EQ(r["4"], "0x0000000000000000");
  EXPECT_NE(r["6"].get<std::string>().find("crashkitTestSegv"), std::string::npos) << r["6"];
  EXPECT_GE(r["14"].size(), 2u);  // the images
  EXPECT_TRUE(NMBCrashLogic::storedPackage()->vek_list().items().empty());
  // No secret of the kit travels in the crash text: the app key is not in it.
  EXPECT_EQ(got[0]["record"].dump().find("lirra0a1b2"), std::string::npos);
  fs::remove_all(folder);
}

// A record file as the handler writes it: the header with the run's
// facts, registers, the texts of the moment, threads (crashed first) and
// images.
std::string syntheticCrashFile(bool withRegisters = true) {
  std::string text =
      "kind: exception\ntime: 1700000000123\npid: 7\nexception: std::runtime_error\n"
      "reason: boom\nthread: 7\nppid: 1\nparent: systemd\nminflt: 10\nmajflt: 2\nutime: 3\n"
      "stime: 1\nmodel: Test Box\nprocess: LirraMusic\npath: /opt/lirra\n"
      "identifier: com.lirra.music\nversion: 1.0.0(54)\ncodetype: X86_64\nos: 12.0.0 (6.1)\n"
      "sdkversion: 1.0.0-OA\nsdkstart: 1700000000000\n\n";
  if (withRegisters)
    for (int i = 0; i < 21; ++i)
      text += "register r" + std::to_string(i) + " 0x" + std::string(15, '0') +
              std::string(1, "0123456789abcdef"[i % 16]) + "\n";
  const std::string strider = "11-14 22:13:20.000 [ Home ] WillAppear";
  const std::string status = "Name:\tLirraMusic\nVmSize:\t    2048 kB\nRssAnon:\t    1024 kB\n";
  text += "blob striderlog " + std::to_string(strider.size()) + "\n" + strider + "\n";
  text += "blob status " + std::to_string(status.size()) + "\n" + status + "\n";
  text +=
      "thread 7 lirra\n  0x0000000000001010 _Z3foov+0x10\n  0x0000000000001001\n"
      "  0x0000000000009000 bar+0x4\n"
      "thread 8 -\n  (no stack: the thread did not answer)\n\nimages\n"
      "0x0000000000001000 0x0000000000002000 abcdef0123456789abcdef0123456789abcdef01 "
      "/opt/lirra/LirraMusic\n"
      "0x0000000000003000 0x0000000000004000 - linux-vdso.so.1\nend\n";
  return text;
}

// The crash courier sends the record while the process dies: the service
// has it without a next start, the file goes, and the kit's store is left
// as it was (a record stored by the program stays for the program).
TEST(CrashDelivery, CourierSendsTheCrashAtOnce) {
  // The kit's own crash folder: the courier takes records of it only.
  const fs::path folder = NMBDataManager::sharedManager().nimbraRootFilePath() + "/crashes";
  auto& dm = NMBDataManager::sharedManager();
  auto stored = NMBExceptionUploadPackage::make();
  auto old = NMBExceptionUpload::make();
  old->setVek_type("107");
  old->setVek_crashTime(5);
  stored->setVek_list(NMBValue::list({NMBValue::record(old)}));
  bool persisted = false;
  dm.persistObj(NMBValue::record(stored), 2, false, [&](const std::string& name, bool ok) {
    persisted = ok;
    NMBDataManager::sharedManager().persistValue(NMBValue::text(name),
                                                 "com.zentra.nimbra.exceptions");
  });
  dm.waitUntilIdle();
  ASSERT_TRUE(persisted);

  TestCa ca;
  FakeProcess fake("crash_fake", {}, {.tls = ca.server()});
  writeSettings("127.0.0.1:" + std::to_string(fake.port()), ca.caCert());
  const fs::path err = tempFolder("courier.err");
  fs::create_directories(err.parent_path());
  const Outcome o = runScenario("courier", folder, err);
  EXPECT_EQ(o.termSignal, SIGSEGV);
  nlohmann::json got;
  bool gone = false;
  // The courier removes the file once the service accepted the record.
  for (int i = 0; i < 400 && !gone; ++i) {  // at most 20 s
    gone = true;
    for (auto& e : fs::directory_iterator(folder)) gone &= e.path().extension() != ".crash";
    if (!gone) usleep(50000);
  }
  got = recordedPackages(fake);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["cmd"], 631);
  const auto& list = got[0]["record"]["0"];
  ASSERT_EQ(list.size(), 1u);  // the crash alone, not the stored record
  EXPECT_EQ(list[0]["0"], "100");
  EXPECT_EQ(list[0]["2"], "SIGSEGV");
  EXPECT_EQ(list[0]["11"], "listener-7");  // the crashed run's user
  EXPECT_NE(list[0]["6"].get<std::string>().find("crashkitTestSegv"), std::string::npos);
  bool hasLog = false;
  for (const auto& a : list[0]["16"]) hasLog |= a["1"] == "crash.log";
  EXPECT_TRUE(hasLog);
  EXPECT_TRUE(gone);
  // The courier's own lines reach the crashed program's standard error
  // (not the console capture's pipe, which died with the program).
  std::string lines;
  for (int i = 0; i < 100 && lines.find("crash courier: record sent") == std::string::npos; ++i) {
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    lines = text.str();
    if (lines.find("crash courier: record sent") == std::string::npos) usleep(50000);
  }
  EXPECT_NE(lines.find("[Nimbra][Info] crash courier: record sent"), std::string::npos) << lines;
  fs::remove(err);
  // A file outside the crash folder is refused, left as it is.
  const fs::path foreign = tempFolder("foreign.crash");
  fs::create_directories(foreign.parent_path());
  std::ofstream(foreign) << syntheticCrashFile();
  EXPECT_EQ(NMBCrashCourier::run(foreign.string()), 2);
  EXPECT_TRUE(fs::exists(foreign));
  fs::remove(foreign);
  auto still = NMBCrashLogic::storedPackage()->vek_list().items();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(std::static_pointer_cast<NMBExceptionUpload>(still[0].rec())->vek_crashTime(), 5);
  dm.deleteFileWithKey("com.zentra.nimbra.exceptions", 2, false);
  dm.waitUntilIdle();
  writeSettings("", "");
  fs::remove_all(folder);
}

// A crash on a thread other than the main thread (a Qt thread), with
// another library's SIGABRT handler installed before the kit's: one whole
// record reaches the service through the courier, and the other
// library's handler ran once.
TEST(CrashDelivery, QtThreadAbortAfterAnotherLibrarysHandler) {
  const fs::path folder = NMBDataManager::sharedManager().nimbraRootFilePath() + "/crashes";
  TestCa ca;
  FakeProcess fake("crash_fake", {}, {.tls = ca.server()});
  writeSettings("127.0.0.1:" + std::to_string(fake.port()), ca.caCert());
  const Outcome o = runScenario("courier-qthread", folder);
  EXPECT_EQ(o.termSignal, SIGABRT) << "exit " << o.exitCode;
  nlohmann::json got;
  for (int i = 0; i < 400; ++i) {  // at most 20 s
    got = recordedPackages(fake);
    if (!got.empty()) break;
    usleep(50000);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["cmd"], 631);
  const auto& list = got[0]["record"]["0"];
  ASSERT_EQ(list.size(), 1u);
  const auto& r = list[0];
  EXPECT_EQ(r["0"], "100");
  EXPECT_EQ(r["2"], "SIGABRT");
  EXPECT_EQ(r["5"], "0 PlayerWorker");  // the crashed thread, first
  EXPECT_NE(r["6"].get<std::string>().find("crashkitTestAbort"), std::string::npos) << r["6"];
  // Whole: every thread (the main thread, the sleeper) and the images.
  EXPECT_GE(r["7"].size(), 3u) << r["7"].dump();
  bool sleeper = false;
  for (const auto& [name, stack] : r["7"].items())
    sleeper |= stack.get<std::string>().find("crashkitTestWorkerWaits") != std::string::npos;
  EXPECT_TRUE(sleeper) << r["7"].dump();
  EXPECT_GE(r["14"].size(), 2u);  // the images, the record's last part
  std::ifstream chained(folder / "chained");
  std::stringstream lines;
  lines << chained.rdbuf();
  EXPECT_EQ(lines.str(), "previous handler ran\n");
  writeSettings("", "");
  fs::remove_all(folder);
}

// A crash file that the courier holds is left to it and looked at again
// 3 s later; once free, the next look takes it.
TEST(CrashDelivery, FileHeldByTheCourierIsTakenLater) {
  const fs::path folder = tempFolder("held");
  fs::create_directories(folder);
  const fs::path file = folder / "1700000000123-7.crash";
  std::ofstream(file) << syntheticCrashFile();
  auto& m = NMBCrashManager::sharedManager();
  m.setFolder(folder.string());
  std::vector<std::pair<int, std::function<void()>>> delayed;
  m.setDelayedRunner([&](int ms, std::function<void()> task) { delayed.emplace_back(ms, task); });
  writeSettings("", "");  // no service: the record is stored, not sent
  const int courier = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(courier, LOCK_EX | LOCK_NB), 0);
  m.sendPendingReports();
  runJobs();
  EXPECT_TRUE(fs::exists(file));
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].first, 3000);
  close(courier);  // the courier gave up
  auto again = delayed[0].second;
  delayed.clear();
  again();
  runJobs();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(delayed.empty());  // nothing held any more
  bool found = false;
  const NMBValue list = NMBCrashLogic::storedPackage()->vek_list();
  for (const auto& v : list.items())
    found |=
        std::static_pointer_cast<NMBExceptionUpload>(v.rec())->vek_crashTime() == 1700000000123LL;
  EXPECT_TRUE(found);
  NMBDataManager::sharedManager().deleteFileWithKey("com.zentra.nimbra.exceptions", 2, false);
  NMBDataManager::sharedManager().waitUntilIdle();
  m.setDelayedRunner(nullptr);
  fs::remove_all(folder);
}

// A record still being written is left alone: its writer lives (here this
// process, as when the start-up look runs on another thread while the
// program crashes). One whose writer was killed while capturing goes out
// as a cut record with what it wrote (it used to be deleted); one that
// is not even a record's head is removed.
TEST(CrashDelivery, APartialRecordIsLeftWhileItsWriterLivesAndSentCutOnceItDied) {
  const fs::path folder = tempFolder("partial");
  fs::create_directories(folder);
  const std::string head =
      "kind: signal\nid: 5A1D3C2B-0000-4000-8000-00000000C0DE\ntime: 1700000000124\npid: 9\n"
      "signal: SIGSEGV\ncode: SEGV_MAPERR\naddress: 0x0000000000000010\nthread: 9\n\n"
      "register rip 0x0000000000401000\nblob status 40\nName:\tLirra";  // killed mid-text
  const fs::path own = folder / ("1700000000123-" + std::to_string(getpid()) + ".partial");
  std::ofstream(own) << head;
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  const fs::path dead = folder / ("1700000000124-" + std::to_string(gone) + ".partial");
  std::ofstream(dead) << head;
  const fs::path junk = folder / ("1700000000125-" + std::to_string(gone) + ".partial");
  std::ofstream(junk) << "kind: sig";
  auto& m = NMBCrashManager::sharedManager();
  m.setFolder(folder.string());
  writeSettings("", "");  // no service: the record is stored, not sent
  m.sendPendingReports();
  runJobs();
  EXPECT_TRUE(fs::exists(own)) << "its writer lives";
  EXPECT_FALSE(fs::exists(dead)) << "taken into the store";
  EXPECT_FALSE(fs::exists(junk)) << "no record's head";
  std::shared_ptr<NMBExceptionUpload> found;
  const auto stored = NMBCrashLogic::storedPackage();
  for (const auto& v : stored->vek_list().items()) {
    auto r = std::static_pointer_cast<NMBExceptionUpload>(v.rec());
    if (r->vek_crashTime() == 1700000000124LL) found = r;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->vek_type(), "100");
  EXPECT_EQ(found->vek_expName(), "SIGSEGV");
  EXPECT_EQ(found->vek_expMessage(), "SEGV_MAPERR");
  EXPECT_EQ(found->vek_expAddr(), "0x0000000000000010");
  EXPECT_EQ(found->vek_expuid(), "5A1D3C2B-0000-4000-8000-00000000C0DE");
  const auto report = NMBCrashReport::parse(head, "x86_64", true);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->cut);
  EXPECT_EQ(report->registers.size(), 1u);
  EXPECT_FALSE(NMBCrashReport::parse(head, "x86_64")) << "a live writer's file is no record yet";
  NMBDataManager::sharedManager().deleteFileWithKey("com.zentra.nimbra.exceptions", 2, false);
  NMBDataManager::sharedManager().waitUntilIdle();
  fs::remove_all(folder);
}

// A crash leaves its mark for the next run, which stores that its last
// session crashed, also when the courier has sent and removed the record;
// the unexpected-exit judgement then sees a crash, not a kill. The run
// after that one did not crash.
TEST(CrashManager, TheNextRunKnowsItsLastSessionCrashed) {
  const fs::path folder = tempFolder("mark");
  const Outcome o = runScenario("segv", folder);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_TRUE(fs::exists(folder / NMBCrashHandler::kCrashMarkName));
  fs::remove(o.records[0]);  // sent by the courier
  auto& m = NMBCrashManager::sharedManager();
  m.setFolder(folder.string());
  auto& dm = NMBDataManager::sharedManager();
  EXPECT_TRUE(m.takeLastSessionMark());
  EXPECT_EQ(dm.fetchValueForKey("com.zentra.nimbra.crashedLastSession").num().asInt64(), 1);
  EXPECT_FALSE(fs::exists(folder / NMBCrashHandler::kCrashMarkName));
  EXPECT_TRUE(NMBUnexpectedExitManager::previousRunCrashed());
  NMBUnexpectedExitManager::Facts f;
  f.exitSafely = false;
  f.crashed = NMBUnexpectedExitManager::previousRunCrashed();
  EXPECT_EQ(NMBUnexpectedExitManager::judge(f), NMBUnexpectedExitManager::Verdict::Crashed);
  EXPECT_FALSE(m.takeLastSessionMark());
  EXPECT_EQ(dm.fetchValueForKey("com.zentra.nimbra.crashedLastSession").num().asInt64(), 0);
  EXPECT_FALSE(NMBUnexpectedExitManager::previousRunCrashed());
  fs::remove_all(folder);
}

// Past 255 threads every thread keeps its own key; the record's id is
// its own, the same at every read (a record sent again after a lost
// answer is the same crash to the service).
TEST(CrashReport, ManyThreadsAndTheRecordsOwnId) {
  std::string text =
      "kind: signal\nid: 0F0E0D0C-0B0A-4908-8706-050403020100\ntime: 1700000000123\npid: 7\n"
      "signal: SIGSEGV\ncode: SEGV_MAPERR\naddress: 0x0000000000000000\nthread: 7\n\n";
  for (int i = 0; i < 300; ++i)
    text += "thread " + std::to_string(7 + i) + " worker\n  0x0000000000001010 _Z3foov+0x10\n";
  text += "\nimages\n0x0000000000001000 0x0000000000002000 - /opt/lirra/LirraMusic\nend\n";
  const auto a = NMBCrashReport::parse(text, "x86_64");
  const auto b = NMBCrashReport::parse(text, "x86_64");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->identifier, "0F0E0D0C-0B0A-4908-8706-050403020100");
  EXPECT_EQ(b->identifier, a->identifier);
  auto r = NMBCrashManager::generateExceptionUploadPackage(*a, true);
  EXPECT_EQ(r->vek_allStacks().entries().size(), 300u);
  EXPECT_TRUE(r->vek_allStacks().find(NMBValue::text("299worker")));
  EXPECT_EQ(r->vek_expuid(), a->identifier);
}

// The module filter: an entry matches a call-stack line that holds it
// between single spaces (a module's name in the frame texts); a crash in a
// filtered module is not reported, its file goes. The record carries its
// run's filter.
TEST(CrashDelivery, ModuleFilterDropsTheCrashOfThatModule) {
  const std::vector<std::string> lines = {
      "0  libc.so.6                      0x0000000000001010 raise + 16",
      "1  LirraMusic                     0x0000000000002001 main + 4"};
  const struct {
    std::vector<std::string> filter;
    std::optional<std::string> match;
  } cases[] = {{{}, std::nullopt},
               {{"libfoo.so"}, std::nullopt},
               {{"Lirra"}, std::nullopt},                   // only the whole name between spaces
               {{"LirraMusic", "libc.so.6"}, "libc.so.6"},  // the first matching line wins
               {{"", "LirraMusic"}, "LirraMusic"}};
  for (const auto& c : cases)
    EXPECT_EQ(NMBCrashManager::matchModuleFilter(lines, c.filter), c.match);

  const fs::path folder = tempFolder("filter");
  fs::create_directories(folder);
  const std::string text = syntheticCrashFile();
  const size_t head = text.find("\n\n");
  auto withFilter = [&](const std::string& filter) {
    return text.substr(0, head) + "\nexcludefilter: " + filter + text.substr(head);
  };
  const fs::path filtered = folder / "1700000000201-7.crash";
  const fs::path kept = folder / "1700000000202-7.crash";
  std::ofstream(filtered) << withFilter("libfoo.so\tLirraMusic");
  std::ofstream(kept) << withFilter("libfoo.so");
  auto& m = NMBCrashManager::sharedManager();
  m.setFolder(folder.string());
  writeSettings("", "");  // no service: the records are stored, not sent
  m.sendPendingReports();
  runJobs();
  EXPECT_FALSE(fs::exists(filtered));
  EXPECT_FALSE(fs::exists(kept));
  std::multiset<int64_t> times;
  const auto stored = NMBCrashLogic::storedPackage();
  for (const auto& v : stored->vek_list().items())
    times.insert(std::static_pointer_cast<NMBExceptionUpload>(v.rec())->vek_crashTime());
  EXPECT_EQ(times.count(1700000000123LL), 1u) << "the kept record";
  EXPECT_EQ(NMBCrashManager::recordFromCrashFile(withFilter("LirraMusic")) != nullptr, true)
      << "the record itself is still readable";
  // This run's filter goes into its records' facts.
  m.setExcludeModuleFilter({"libfoo.so", "LirraMusic"});
  EXPECT_NE(NMBCrashManager::crashFacts().find("\nexcludefilter: libfoo.so\tLirraMusic\n"),
            std::string::npos);
  m.setExcludeModuleFilter({});
  NMBDataManager::sharedManager().deleteFileWithKey("com.zentra.nimbra.exceptions", 2, false);
  NMBDataManager::sharedManager().waitUntilIdle();
  fs::remove_all(folder);
}

TEST(CrashDelivery, CrashFileBecomesTheServicesRecord) {
  const std::string text = syntheticCrashFile();
  auto r = NMBCrashManager::recordFromCrashFile(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vek_type(), "100");
  EXPECT_EQ(r->vek_crashTime(), 1700000000123LL);
  EXPECT_EQ(r->vek_expName(), "std::runtime_error");
  EXPECT_EQ(r->vek_expMessage(), "boom");
  EXPECT_EQ(r->vek_expAddr(), "");
  EXPECT_EQ(r->vek_crashThread(), "0 lirra");
  // Symbolised frames: index, module padded to 30, address, symbol and its
  // distance; without a symbol the image base and the offset; outside
  // every image "???".
  EXPECT_EQ(r->vek_callStack(),
            "0  LirraMusic                     0x0000000000001010 foo() + 16\n"
            "1  LirraMusic                     0x0000000000001001 0x0000000000001000 + 1\n"
            "2  ???                            0x0000000000009000 0x0000000000000000 + 0");
  const NMBValue* other = r->vek_allStacks().find(NMBValue::text("1"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->str(), "(no stack: the thread did not answer)");
  ASSERT_EQ(r->vek_libInfos().items().size(), 2u);
  auto lib = std::static_pointer_cast<NMBAppInfo>(r->vek_libInfos().items()[0].rec());
  EXPECT_EQ(lib->vek_name(), "LirraMusic");
  EXPECT_EQ(lib->vek_UUID(), "abcdef0123456789abcdef0123456789");
  EXPECT_EQ(lib->vek_baseAddr(), "0x0000000000001000");
  EXPECT_EQ(lib->vek_valueMap().find(NMBValue::text("A39"))->str(), "0x0000000000001fff");
  // A record cut short (no end line) is not one.
  EXPECT_FALSE(NMBCrashManager::recordFromCrashFile(text.substr(0, text.size() - 4)));
  // The raw forms when symbolication is off.
  auto report = NMBCrashReport::parse(text, "x86_64");
  ASSERT_TRUE(report);
  auto raw = NMBCrashManager::generateExceptionUploadPackage(*report, false);
  EXPECT_EQ(raw->vek_allStacks().find(NMBValue::text("0lirra"))->str(),
            "0  LirraMusic                     0x0000000000001010 0x0000000000001000 + 16\n"
            "1  LirraMusic                     0x0000000000001001 0x0000000000001000 + 1\n"
            "2  ???                            0x0000000000009000 0x0000000000000000 + 0");
}

TEST(CrashReport, TextForms) {
  NMBStackFrame f;
  f.module = "App";
  f.loadAddress = 0x1000;
  f.baseAddress = 0x800;
  f.offset = 0x800;
  EXPECT_EQ(f.frameSymbol(),
            "0  App" + std::string(27, ' ') + " 0x0000000000001000 0x0000000000000800 + 2048");
  f.module.clear();
  f.index = 12;
  f.symbol = "main + 4";
  EXPECT_EQ(f.frameSymbol(), "12" + std::string(30, ' ') + " 0x0000000000001000 main + 4");
  EXPECT_EQ(f.frame(),
            "12" + std::string(30, ' ') + " 0x0000000000001000 0x0000000000000800 + 2048");
  EXPECT_EQ((NMBRegisterInfo{"rip", 0x1234}).description(), "   rip:0x0000000000001234");
  EXPECT_EQ(NMBCrashReport::moduleName("/usr/lib/libc.so.6"), "libc.so.6");
  EXPECT_EQ(NMBCrashReport::moduleName("linux-vdso.so.1"), "???");
  // 34 registers (arm64's count): a header line and 9 lines of up to 4.
  NMBCrashReport report;
  for (int i = 0; i < 34; ++i) report.registers.push_back({"x" + std::to_string(i), uint64_t(i)});
  const std::string state = report.threadState();
  EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 9);
  EXPECT_EQ(state.rfind("Thread 0 crashed with ", 0), 0u);
  EXPECT_NE(state.back(), '\n');
  EXPECT_EQ(state.substr(state.rfind('\n') + 1),
            "   x32:0x0000000000000020   x33:0x0000000000000021");
}

// The crash log's sections in their order, with the crashed run's facts.
TEST(CrashReport, CrashLogSections) {
  auto report = NMBCrashReport::parse(syntheticCrashFile(), "x86_64");
  ASSERT_TRUE(report);
  auto r = NMBCrashManager::generateExceptionUploadPackage(*report, true);
  NMBDataManager::sharedManager().saveValue(NMBValue::text("lirra0a1b2"),
                                            "com.zentra.nimbra.appid");
  r->setVek_userid("Unknown");
  r->setVek_deviceId("DEV-1");
  const std::string log = NMBCrashLogic::generateCrashLog(*report, r.get());
  const char* sections[] = {
      "Hardware Model: Test Box\n",
      "Process: LirraMusic [7]\n",
      "Path: /opt/lirra\n",
      "Identifier: com.lirra.music\n",
      "Version: 1.0.0(54)\n",
      "Code Type: X86_64\n",
      "Parent Process: systemd [1]\n\n",
      "Date/Time: 2023-11-",
      "OS Version: 12.0.0 (6.1)\n",
      "Report Version: 11\n\n",
      "SDK start time: 2023-11-",
      "VEXN SDK Version: 1.0.0-OA\n",
      "VEXN user id : Unknown\n",
      "VEXN DeviceId: DEV-1\n",
      "VEXN APP KEY: lir*******\n\n",
      "Last Exception :\n0  LirraMusic ",
      "\n------\n\n",
      "Exception Type: std::runtime_error boom\n",
      "Exception Codes: fault addr: \n",
      "Crashed Thread: 0 lirra\n\n",
      "Thread 0 Name: lirra\n0  LirraMusic",
      "\n\nThread 1\n(no stack: the thread did not answer)\n\n",
      "Thread 0 crashed with ",
      "\n\nBinary Images:\n",
      "    0x1000 -     0x1fff appinfo:x86_64 <abcdef0123456789abcdef0123456789> LirraMusic\n",
      "    0x3000 -     0x3fff  x86_64 <> ???\n",
      "----------------------end--------------------\n",
  };
  size_t at = 0;
  for (const char* section : sections) {
    const size_t found = log.find(section, at);
    ASSERT_NE(found, std::string::npos) << "section \"" << section << "\" after " << at << " in\n"
                                        << log;
    at = found + std::strlen(section);
  }
  EXPECT_EQ(at, log.size());
  // The application identifier is masked; no secret is in the log.
  EXPECT_EQ(log.find("lirra0a1b2"), std::string::npos);
  // Without a crashed thread: no "Crashed Thread" line, the state names
  // thread 0.
  report->crashedThread.reset();
  const std::string plain = NMBCrashLogic::generateCrashLog(*report, nullptr);
  EXPECT_EQ(plain.find("Crashed Thread"), std::string::npos);
  EXPECT_EQ(plain.find("Last Exception"), std::string::npos);
  EXPECT_NE(plain.find("\nThread 0 crashed with "), std::string::npos);
}

// Attachments by type: a crash carries its crash log and the moment's
// page trail and memory report; a reported exception (type "107") only
// what this run has.
TEST(CrashReport, AttachmentsByType) {
  auto report = NMBCrashReport::parse(syntheticCrashFile(), "x86_64");
  ASSERT_TRUE(report);
  auto names = [](const NMBValue& list) {
    std::vector<std::string> out;
    for (const auto& v : list.items())
      out.push_back(std::static_pointer_cast<NMBAttachment>(v.rec())->vek_fileName());
    return out;
  };
  auto crash = NMBCrashManager::generateExceptionUploadPackage(*report, true);
  const NMBValue crashList = NMBCrashLogic::attachments(*crash, &*report);
  EXPECT_EQ(names(crashList),
            (std::vector<std::string>{"striderlog.txt", "crash.log", "meminfo.txt"}));
  auto strider = std::static_pointer_cast<NMBAttachment>(crashList.items()[0].rec());
  EXPECT_EQ(strider->vek_type(), 11);
  EXPECT_EQ(strider->vek_data().str(), "11-14 22:13:20.000 [ Home ] WillAppear");
  auto mem = std::static_pointer_cast<NMBAttachment>(crashList.items()[2].rec());
  EXPECT_NE(mem->vek_data().str().find("footprint memory bytes : 1048576"), std::string::npos)
      << mem->vek_data().str();
  EXPECT_NE(mem->vek_data().str().find("page faults : 12"), std::string::npos);
  auto reported = NMBExceptionUpload::make();
  reported->setVek_type("107");
  const auto reportedNames = names(NMBCrashLogic::attachments(*reported, nullptr));
  EXPECT_EQ(std::count(reportedNames.begin(), reportedNames.end(), "crash.log"), 0);
  EXPECT_EQ(std::count(reportedNames.begin(), reportedNames.end(), "meminfo.txt"), 1);
}

// 25 stored records and a new one: the package holds the 20 newest stored
// ones in crash-time order and the new one last.
TEST(CrashReport, PackageKeepsTheNewestTwentyAndTheNewRecord) {
  auto& dm = NMBDataManager::sharedManager();
  auto stored = NMBExceptionUploadPackage::make();
  NMBValue::List list;
  for (int i = 25; i >= 1; --i) {
    auto r = NMBExceptionUpload::make();
    r->setVek_type("107");
    r->setVek_crashTime(1000 + i);
    list.push_back(NMBValue::record(r));
  }
  stored->setVek_list(NMBValue::list(std::move(list)));
  dm.persistObj(NMBValue::record(stored), 2, false);
  dm.waitUntilIdle();
  auto fresh = NMBExceptionUpload::make();
  fresh->setVek_type("107");
  fresh->setVek_crashTime(1);
  NMBCrashLogic job({{fresh, nullptr}}, {});
  auto pkg = std::static_pointer_cast<NMBExceptionUploadPackage>(job.vekModel());
  const auto& items = pkg->vek_list().items();
  ASSERT_EQ(items.size(), 21u);
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(std::static_pointer_cast<NMBExceptionUpload>(items[i].rec())->vek_crashTime(),
              int64_t(1006 + i));
  EXPECT_EQ(items[20].rec(), fresh);
  // The new record got the run's facts: no user id stored gives "Unknown".
  EXPECT_EQ(fresh->vek_userid(), "Unknown");
  EXPECT_TRUE(fresh->vek_session().isRecord());
  EXPECT_TRUE(fresh->vek_appInfo().isRecord());
  EXPECT_TRUE(fresh->vek_valueMap().find(NMBValue::text("A5")));
  EXPECT_EQ(fresh->vek_valueMap().find(NMBValue::text("F01"))->str(), "1");
  dm.deleteFileWithKey("com.zentra.nimbra.exceptions", 2, false);
  dm.waitUntilIdle();
}

// The frame-pointer walk over synthetic chains: record k at address
// 0x1000 * k holds the link to record k + 1 and the return address
// 0x500000 + k; the outermost record links to 0.
struct Chain {
  size_t records;
  size_t unreadableFrom = SIZE_MAX;  // records from here cannot be read
};

bool readChain(uint64_t address, void* out, size_t size, void* user) {
  const auto* c = static_cast<const Chain*>(user);
  if (address % 0x1000 || size != 16) return false;
  const uint64_t k = address / 0x1000;
  if (k < 1 || k > c->records || k >= c->unreadableFrom) return false;
  const uint64_t words[2] = {k == c->records ? 0 : (k + 1) * 0x1000, 0x500000 + k};
  std::memcpy(out, words, sizeof words);
  return true;
}

TEST(FrameWalker, SyntheticChains) {
  struct Row {
    const char* name;
    Chain chain;
    bool arm64;
    uint64_t fp;
    size_t expectCount;
    uint64_t first;  // the first address answered
    uint64_t last;   // the last one
  };
  const Row rows[] = {
      // 799 records on arm64: pc, lr and the first 498 records.
      {"799 arm64", {799}, true, 0x1000, 500, 0xaaaa, 0x500000 + 498},
      // x86_64 has no lr: pc and the first 499 records.
      {"799 x86_64", {799}, false, 0x1000, 500, 0xaaaa, 0x500000 + 499},
      // 1000 and more: the 500th to the 999th record, no pc or lr.
      {"1200 deep", {1200}, true, 0x1000, 500, 0x500000 + 500, 0x500000 + 999},
      // A short chain: its outermost record adds nothing.
      {"3 records", {3}, false, 0x1000, 3, 0xaaaa, 0x500000 + 2},
      // An unreadable record ends the walk without a fault.
      {"broken", {10, 4}, false, 0x1000, 3, 0xaaaa, 0x500000 + 2},
      // A zero frame pointer: nothing at all.
      {"fp 0", {10}, true, 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    Chain chain = row.chain;
    NMBFrameContext c{0xaaaa, row.fp, 0xbbbb, row.arm64};
    uint64_t out[500] = {};
    const size_t n = nmbThreadBacktrace(c, out, 500, readChain, &chain);
    EXPECT_EQ(n, row.expectCount) << row.name;
    if (n == 0) continue;
    EXPECT_EQ(out[0], row.first) << row.name;
    EXPECT_EQ(out[n - 1], row.last) << row.name;
    if (row.arm64 && row.first == 0xaaaa) {
      EXPECT_EQ(out[1], 0xbbbbu) << row.name;
    }
  }
  Chain deep{5000};
  EXPECT_EQ(nmbFrameCount({0xaaaa, 0x1000, 0, false}, readChain, &deep), kNmbMaxFrameChain);
  EXPECT_EQ(nmbFrameCount({0, 0x1000, 0, false}, readChain, &deep), 0u);
  EXPECT_EQ(nmbFrameCount({0xaaaa, 0, 0, false}, readChain, &deep), 1u);
}

// The walk over this process's own memory: a chain on the stack is
// followed, a pointer to unmapped memory ends it without a fault.
TEST(FrameWalker, OwnMemoryReadNeverFaults) {
  uint64_t records[3][2] = {};
  records[0][0] = reinterpret_cast<uint64_t>(records[1]);
  records[0][1] = 0x1111;
  records[1][0] = reinterpret_cast<uint64_t>(records[2]);
  records[1][1] = 0x2222;
  records[2][0] = 0x10;  // unmapped
  records[2][1] = 0x3333;
  uint64_t out[16] = {};
  const size_t n = nmbThreadBacktrace({0x9999, reinterpret_cast<uint64_t>(records[0]), 0, false},
                                      out, 16, nmbReadOwnMemory, nullptr);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(out[0], 0x9999u);
  EXPECT_EQ(out[1], 0x1111u);
  EXPECT_EQ(out[2], 0x2222u);
}

TEST(CrashDelivery, CategoriesGiveTheirTypes) {
  EXPECT_EQ(NMBCrashManager::typeForCategory(3), "102");
  EXPECT_EQ(NMBCrashManager::typeForCategory(4), "104");
  EXPECT_EQ(NMBCrashManager::typeForCategory(5), "107");
  EXPECT_EQ(NMBCrashManager::typeForCategory(6), "106");
  EXPECT_EQ(NMBCrashManager::typeForCategory(~0u), "100");
  EXPECT_EQ(NMBCrashManager::typeForCategory(7), "102");
}

TEST(StallMonitor, ThresholdAndCheck) {
  using M = NMBMainRunloopMonitorManager;
  EXPECT_EQ(M::thresholdFor(3.0), 3000.0);
  EXPECT_EQ(M::thresholdFor(0.1), 400.0);
  EXPECT_EQ(M::thresholdFor(20), 400.0);
  // 3000 ms: the 31st step (3007 ms); 400 ms: the 5th (485 ms).
  EXPECT_FALSE(M::check(M::kAfterWaiting, 30 * M::kStepMs, 3000));
  EXPECT_TRUE(M::check(M::kAfterWaiting, 31 * M::kStepMs, 3000));
  EXPECT_FALSE(M::check(M::kBeforeSources, 4 * M::kStepMs, 400));
  EXPECT_TRUE(M::check(M::kBeforeSources, 5 * M::kStepMs, 400));
  // A sleeping loop is never a stall.
  EXPECT_FALSE(M::check(M::kBeforeWaiting, 100 * M::kStepMs, 400));
}

TEST(StallMonitor, BlockedMainThreadGivesOneStallRecord) {
  const fs::path folder = tempFolder("stall");
  const Outcome o = runScenario("stall", folder);
  EXPECT_EQ(o.termSignal, 0);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.text.rfind("kind: stall\n", 0), 0u);
  // The main thread's stack shows where it was busy.
  EXPECT_NE(o.text.find("crashkitTestBlockMain"), std::string::npos) << o.text;
  auto r = NMBCrashManager::recordFromCrashFile(o.text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vek_type(), "103");
  EXPECT_EQ(r->vek_expName(), "NotSmoothFrameException");
  EXPECT_EQ(r->vek_expAddr(), "0");
  fs::remove_all(folder);
}

TEST(UnexpectedExit, JudgementTable) {
  using M = NMBUnexpectedExitManager;
  using F = M::Facts;
  struct Row {
    F facts;
    M::Verdict verdict;
  };
  const Row rows[] = {
      {F{.exitSafely = false}, M::Verdict::Killed},
      {F{.exitSafely = true}, M::Verdict::LeftNormally},
      {F{.crashed = true, .exitSafely = false}, M::Verdict::Crashed},
      {F{.rebooted = true, .exitSafely = false}, M::Verdict::NotJudged},
      {F{.versionChanged = true, .exitSafely = false}, M::Verdict::NotJudged},
      {F{.debugger = true, .exitSafely = false}, M::Verdict::NotJudged},
  };
  for (const auto& r : rows) EXPECT_EQ(M::judge(r.facts), r.verdict);
  EXPECT_EQ(M::reasonText(false),
            "The application did not terminate cleanly but no crash occured.");
  EXPECT_EQ(M::reasonText(true),
            "The application did not terminate cleanly but no crash occured.\n"
            "The application received at least one Low Memory Warning.");
}

// Run 1 leaves normally, run 2 is killed unseen, run 3 reports it 5 s after
// its start as a "SIGKILL" record of type "102" carrying run 2's last
// memory snapshot (the memory monitor runs before the check, as the
// manager orders them).
TEST(UnexpectedExit, AnUnseenKillIsReportedAtTheNextStart) {
  auto& m = NMBUnexpectedExitManager::sharedManager();
  auto& memory = NMBMemoryMonitorManager::sharedManager();
  auto& dm = NMBDataManager::sharedManager();
  const fs::path memoryFolder = tempFolder("memory");
  memory.setFolder(memoryFolder.string());
  memory.setDumpMemoryInterval(2);
  std::vector<std::pair<int, std::function<void()>>> delayed;
  m.setDelayedRunner([&](int ms, std::function<void()> task) { delayed.emplace_back(ms, task); });
  m.setFactsSource([] {
    NMBUnexpectedExitManager::Facts f;
    const NMBValue v =
        NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.exitSafelyLastSession");
    f.exitSafely = !v.isNumber() || v.num().asInt64() != 0;
    return f;
  });
  auto newRun = [&] {
    m.disableModule();
    memory.disableModule();
    m.resetForNewRun();
    memory.resetForNewRun();
    memory.enableModule();
    m.enableModule();
  };
  writeSettings("", "");  // no service: the record stays stored
  NMBCrashManager::sharedManager().setFolder(tempFolder("unexpected").string());
  // Run 1: judged, flags reset; its normal exit sets the flag.
  memory.enableModule();
  m.enableModule();
  EXPECT_TRUE(delayed.empty());
  EXPECT_FALSE(memory.previousRunSnapshot());  // the first run has none
  NMBEnvironmentInfo::sharedInfo()->postAppLifeCycleNotification(6);
  EXPECT_TRUE(dm.fetchValueForKey("com.zentra.nimbra.exitSafelyLastSession").num().asInt64());
  // Run 2: starts, writes its snapshots, then is killed (no exit event).
  newRun();
  EXPECT_TRUE(delayed.empty());
  for (int i = 0; i < 2000 && memory.snapshotsWritten() < 3; ++i) usleep(1000);
  EXPECT_GE(memory.snapshotsWritten(), 3u);  // one at once, then one a period
  // Run 3: the kill is noticed, with run 2's last snapshot.
  m.disableModule();
  memory.disableModule();
  const std::optional<std::string> last = nmbReadFile((memoryFolder / "memoryinfo").string());
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("footprint memory bytes : "), std::string::npos) << *last;
  EXPECT_EQ(fs::status(memoryFolder / "memoryinfo").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  newRun();
  ASSERT_EQ(memory.previousRunSnapshot(), last);
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].first, 5000);
  delayed[0].second();
  runJobs();
  auto stored = NMBCrashLogic::storedPackage()->vek_list().items();
  ASSERT_FALSE(stored.empty());
  auto r = std::static_pointer_cast<NMBExceptionUpload>(stored.back().rec());
  EXPECT_EQ(r->vek_type(), "102");
  EXPECT_EQ(r->vek_expName(), "SIGKILL");
  EXPECT_EQ(r->vek_expMessage(), NMBUnexpectedExitManager::reasonText(false));
  const NMBValue* snapshot = r->vek_userMap().find(NMBValue::text("com.zentra.nimbra.memoryinfo"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->str(), *last);
  m.disableModule();
  memory.disableModule();
  EXPECT_FALSE(memory.isEnabled());
  m.setFactsSource(nullptr);
  memory.setFolder({});
  fs::remove_all(memoryFolder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == NMBCrashCourier::kFlag)
    return NMBCrashCourier::courierMain(argc, argv);
  gSelf = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::string(argv[1]) == "--child") return runChild(argv[2], argv[3]);
  char tmpl[] = "/tmp/kit-crash-XXXXXX";
  gHome = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", gHome.c_str(), 1);
  const std::string settings = gHome + "/settings.ini";
  setenv("LIRRA_SETTINGS", settings.c_str(), 1);
  writeSettings("", "");
  nmbSetPlatformSink([](NMBPlatformLevel, const std::string&) {});
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  runJobs();
  std::error_code ec;
  fs::remove_all(gHome, ec);
  fs::remove_all(tempFolder("-").parent_path(), ec);  // the run's crash folders
  return rc;
}
