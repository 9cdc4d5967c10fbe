// The kit's job queue: numbering, the slot a job keeps until it finishes,
// the cap of 200, cancellation, priorities, the emergency path with its two
// passes, and the abort watchdog (in child processes of this program).
// Time runs in 20 ms "seconds".

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/nmb_logic.h"
#include "log/nmb_platform_log.h"

extern char** environ;

using namespace crashkit;
using namespace std::chrono_literals;

namespace {

// A job whose work ends when the test says so (or at once).
class TestLogic : public NMBAbstractLogic {
 public:
  explicit TestLogic(bool finishAtOnce = true) : atOnce(finishAtOnce) {}
  void main() override {
    setExecuting(true);
    ran = true;
    if (atOnce) finish();
  }
  bool atOnce;
  std::atomic<bool> ran{false};
};

std::vector<std::string> gLines;
std::mutex gLinesMutex;

void waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
}

int runChild(const std::string& mode) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KIT_JOBS_CHILD=" + mode);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The emergency path in a child: the main-thread wait never returns (the
// main thread is stuck) or returns, with a watchdog of three 20 ms ticks.
int childWatchdog(bool stuck) {
  NMBLogicManager m;
  m.setTimeUnit(20ms);
  m.setAbortAfterCrashTimeout(3);
  if (stuck)
    m.setMainThreadRunner([](const std::function<void()>&) {
      while (true) std::this_thread::sleep_for(1s);
    });
  m.executeEmergencyLogic(std::make_shared<TestLogic>());
  std::this_thread::sleep_for(150ms);  // longer than the watchdog
  m.waitUntilEmpty();
  return 0;
}

}  // namespace

TEST(KitJobs, NumbersSlotsAndPriorities) {
  NMBLogicManager m;
  auto a = std::make_shared<TestLogic>(false);
  auto b = std::make_shared<TestLogic>();
  auto c = std::make_shared<TestLogic>();
  m.addLogic(a);
  waitFor([&] { return a->ran.load(); });
  c->setPriority(5);
  m.addLogic(b);
  m.addLogic(c);
  EXPECT_EQ(a->logicNumber(), 0u);
  EXPECT_EQ(b->logicNumber(), 1u);
  EXPECT_EQ(c->logicNumber(), 2u);
  EXPECT_EQ(m.count(), 3u);
  // a returned from its work without finishing: it keeps the slot.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(b->ran);
  EXPECT_FALSE(c->ran);
  // Cancel on an executing job changes nothing.
  a->cancel();
  EXPECT_FALSE(a->isCancelled());
  // Finished from another thread: the higher priority runs next.
  std::thread([a] { a->finish(); }).join();
  waitFor([&] { return b->isFinished(); });
  EXPECT_TRUE(c->isFinished());
  EXPECT_TRUE(b->isFinished());
  m.waitUntilEmpty();
  // A cancelled waiting job never runs its work.
  auto blocker = std::make_shared<TestLogic>(false);
  auto waiting = std::make_shared<TestLogic>();
  m.addLogic(blocker);
  m.addLogic(waiting);
  waitFor([&] { return blocker->ran.load(); });
  waiting->cancel();
  EXPECT_TRUE(waiting->isCancelled());
  blocker->finish();
  m.waitUntilEmpty();
  EXPECT_FALSE(waiting->ran);
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_EQ(NMBAbstractLogic::errorWithDescription("").code, 105);
  EXPECT_EQ(NMBAbstractLogic::errorWithDescription("").description, "unknown error");
}

TEST(KitJobs, TwoHundredJobsAtMost) {
  NMBLogicManager m;
  auto running = std::make_shared<TestLogic>(false);
  m.addLogic(running);
  waitFor([&] { return running->ran.load(); });
  std::vector<std::shared_ptr<TestLogic>> jobs;
  for (int i = 0; i < 199; ++i) {
    jobs.push_back(std::make_shared<TestLogic>());
    m.addLogic(jobs.back());
  }
  EXPECT_EQ(m.heldCount(), 200u);
  gLines.clear();
  auto refused = std::make_shared<TestLogic>();
  m.addLogic(refused);
  EXPECT_EQ(m.count(), 200u);
  EXPECT_EQ(refused->logicNumber(), 0u);
  {
    std::lock_guard lock(gLinesMutex);
    ASSERT_FALSE(gLines.empty());
    EXPECT_EQ(gLines.back(), "[Nimbra][Error] Max operation count reached !");
  }
  running->finish();
  m.waitUntilEmpty();
  EXPECT_FALSE(refused->ran);
  EXPECT_TRUE(jobs.back()->ran);
}

TEST(KitJobs, EmergencyWhileAnotherJobRuns) {
  NMBLogicManager m;
  m.setTimeUnit(20ms);
  m.setAbortAfterCrashTimeout(0);
  auto running = std::make_shared<TestLogic>(false);
  auto waiting = std::make_shared<TestLogic>();
  m.addLogic(running);
  waitFor([&] { return running->ran.load(); });
  m.addLogic(waiting);
  auto crash = std::make_shared<TestLogic>();
  const auto t0 = std::chrono::steady_clock::now();
  m.executeEmergencyLogic(crash);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Two passes, then the still-waiting crash job is cancelled.
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_TRUE(waiting->isCancelled());
  EXPECT_FALSE(running->isCancelled());
  EXPECT_TRUE(crash->isCancelled());
  running->finish();
  m.waitUntilEmpty();
  EXPECT_FALSE(crash->ran);
  EXPECT_FALSE(waiting->ran);
  EXPECT_FALSE(m.enableAbortAction());
}

TEST(KitJobs, EmergencyRunsOnTheMainThreadRunner) {
  NMBLogicManager m;
  m.setTimeUnit(20ms);
  m.setAbortAfterCrashTimeout(0);
  std::thread::id waitedOn;
  m.setMainThreadRunner([&](const std::function<void()>& task) {
    std::thread main([&] {
      waitedOn = std::this_thread::get_id();
      task();
    });
    main.join();
  });
  auto crash = std::make_shared<TestLogic>();
  m.executeEmergencyLogic(crash);
  EXPECT_TRUE(crash->ran);
  EXPECT_FALSE(crash->isCancelled());
  EXPECT_NE(waitedOn, std::this_thread::get_id());
  m.waitUntilEmpty();
}

TEST(KitJobs, TheWatchdogAbortsOnlyAStuckWait) {
  EXPECT_EQ(runChild("stuck"), 128 + SIGABRT);
  EXPECT_EQ(runChild("returns"), 0);
}

int main(int argc, char** argv) {
  nmbSetPlatformSink([](NMBPlatformLevel, const std::string& line) {
    std::lock_guard lock(gLinesMutex);
    gLines.push_back(line);
  });
  if (const char* mode = std::getenv("KIT_JOBS_CHILD"))
    return childWatchdog(std::string(mode) == "stuck");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
