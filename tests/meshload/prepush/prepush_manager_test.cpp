// The pre-push manager on an engine of the test's thread, with tasks that
// record their starts: updates (adds, deletes, duplicates, queue order),
// scheduling limits, the check timer and the storage cap of "DAZPrePush".

#include <event2/event.h>

#include "prepush_test_util.h"

namespace {

using namespace prepushtest;
using p2p::GlobalInfo;
using p2p::PrePushManager;

std::vector<std::string>& starts() {
  static std::vector<std::string> s;
  return s;
}

// A task whose start only records itself: 0 (running) unless told to fail.
class FakeTask : public PrePushTask {
 public:
  explicit FakeTask(p2p::ITaskEvents* l) : PrePushTask(l) {}
  int Start() override {
    starts().push_back(resID);
    if (failStart) return 1;
    state = kRunning;
    startTime = static_cast<uint64_t>(now());
    return 0;
  }
  void Stop() override {
    if (state != kRunning) return;
    state = kStopped;
    ++stops;
    if (listener) listener->OnTaskStopped(shared_from_this());
  }
  void finish() {
    state = kSucceeded;
    if (listener) listener->OnTaskSuccessed(shared_from_this());
  }
  bool failStart = false;
  int stops = 0;
};

proto_pcdn::Task record(const std::string& resid, int priority = 0, uint32_t timeout = 0,
                        int action = 1) {
  proto_pcdn::Task r;
  r.strResID = resid;
  r.strTaskID = "t-" + resid;
  r.strUri = "http://cdn.example/" + resid;
  r.ePriority = priority;
  r.uTimeout = timeout;
  r.eAction = action;
  return r;
}

class Manager : public PrePushTest {
 protected:
  void SetUp() override {
    PrePushTest::SetUp();
    starts().clear();
    info_ = GlobalInfo::GetInstance();
    info_->setCacheTags({});
    manager_ = std::make_unique<PrePushManager>();
    manager_->makeTask = [](p2p::ITaskEvents* l) { return std::make_shared<FakeTask>(l); };
  }
  void TearDown() override {
    manager_.reset();
    info_->setCacheTags({});
    PrePushTest::TearDown();
  }
  FakeTask* task(const std::string& resid) {
    auto& t = Access::table(*manager_);
    auto it = t.find(resid);
    return it == t.end() ? nullptr : static_cast<FakeTask*>(it->second.get());
  }
  void update(const std::vector<proto_pcdn::Task>& records) { Access::update(*manager_, records); }

  GlobalInfo* info_ = nullptr;
  std::unique_ptr<PrePushManager> manager_;
};

TEST_F(Manager, UpdateTables) {
  // Records without ids: nothing, yet the timer and the cap are there.
  proto_pcdn::Task noIds = record("a");
  noIds.strTaskID.clear();
  setConfig("fs/max_prepush_size_percent", 0);
  update({noIds});
  EXPECT_TRUE(Access::table(*manager_).empty());
  EXPECT_TRUE(Access::hasTimer(*manager_));
  EXPECT_EQ(info_->storageLimit("DAZPrePush"), 1024ll * 1048576) << "a share of 0: 1 GiB";

  // The same id twice: the first counts. Another action: nothing. A
  // priority outside 0..2: in the table, never queued.
  update({record("dup", 0), record("dup", 2), record("odd", 0, 0, 7), record("lost", 9)});
  ASSERT_NE(task("dup"), nullptr);
  EXPECT_EQ(task("dup")->priority, 1) << "the first record (low) holds";
  EXPECT_EQ(task("odd"), nullptr);
  ASSERT_NE(task("lost"), nullptr);
  EXPECT_EQ(starts(), std::vector<std::string>{"dup"});
  EXPECT_EQ(GlobalInfo::GetInstance()->prePushTaskCount.load(), 2);

  // Add and delete of one id in one list: created, then stopped and gone.
  setConfig("fs/max_prepush_down_tasks", 5);
  update({record("both"), record("both", 0, 0, 2)});
  EXPECT_EQ(task("both"), nullptr);
  EXPECT_EQ(starts().back(), "dup") << "deleted before the scheduling pass";
  EXPECT_TRUE(Access::running(*manager_).size() == 1) << "only dup still runs";

  // A record whose URL carries a loopback key is refused.
  proto_pcdn::Task sneaky = record("sneaky");
  sneaky.strUri += "?xcachetag=mine";
  update({sneaky});
  EXPECT_EQ(task("sneaky"), nullptr);

  // Numbers and fields of a created task.
  proto_pcdn::Task full = record("full", 2, 60);
  full.eChannel = 1;
  full.uP2PTimeout = 30;
  full.uCDNTimeout = 40;
  full.uUriExpireIn = 90;
  full.lContentLength = 777;
  full.strUri = "  " + full.strUri;
  update({full});
  FakeTask* t = task("full");
  ASSERT_NE(t, nullptr);
  const uint64_t nowS = static_cast<uint64_t>(now() / 1000 * 1000);
  EXPECT_EQ(t->channel, 1);
  EXPECT_EQ(t->p2pTimeout, 0) << "channel 1 has no P2P phase";
  EXPECT_EQ(t->cdnTimeout, 40);
  EXPECT_EQ(t->priority, 2);
  EXPECT_EQ(t->expireTime, nowS + 60000);
  EXPECT_EQ(t->uriExpireTime, nowS + 90000);
  EXPECT_EQ(t->fileSize, 777);
  EXPECT_EQ(t->sourceUrl, "http://cdn.example/full") << "leading blanks removed";
  EXPECT_EQ(t->cacheTag, "DAZPrePush");
  EXPECT_GE(t->taskID, 5000u);
}

TEST_F(Manager, QueuesStartByPriorityThenExpiry) {
  setConfig("fs/max_prepush_down_tasks", 10);
  // Scheduling waits for one pass with all of them queued: a rest interval
  // holds the first pass back.
  setConfig("fs/prepush_task_interval_sec", 10);
  update({record("first")});  // starts at once (no pass before)
  starts().clear();
  update({record("low300", 0, 300), record("low0", 0, 0), record("low100", 0, 100),
          record("normal", 1, 50), record("high", 2, 500)});
  EXPECT_TRUE(starts().empty()) << "resting";
  now() += 10 * 1000;
  Access::tick(*manager_);
  EXPECT_EQ(starts(), (std::vector<std::string>{"high", "normal", "low0", "low100", "low300"}));
}

TEST_F(Manager, RunningLimitAndTaskEnds) {
  setConfig("fs/max_prepush_down_tasks", 0);  // counts as 1
  update({record("a"), record("b"), record("c")});
  EXPECT_EQ(starts(), std::vector<std::string>{"a"});
  task("a")->finish();
  EXPECT_EQ(starts(), (std::vector<std::string>{"a", "b"}));
  task("b")->failStart = true;
  ASSERT_NE(task("a"), nullptr) << "an ended task stays until the next tick";
  update({record("a")});
  EXPECT_EQ(starts().size(), 2u) << "a known id is not added again";
  // The tick drops the ended task; a start that fails uses its slot.
  Access::tick(*manager_);
  EXPECT_EQ(task("a"), nullptr);
  task("b")->finish();
  EXPECT_EQ(starts(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Manager, CheckTimerDropsExpiredAndTimedOutTasks) {
  update({record("long", 0, 0), record("short", 0, 10)});
  ASSERT_NE(task("long"), nullptr);
  EXPECT_EQ(task("long")->state, PrePushTask::kRunning);
  // "short" waits; it expires in 10 s.
  now() += 11 * 1000;
  Access::tick(*manager_);
  EXPECT_EQ(task("short"), nullptr) << "expired while waiting";
  // The running one exceeds 600 + 600 s: stopped and dropped.
  now() += 1200 * 1000;
  Access::tick(*manager_);
  EXPECT_EQ(task("long"), nullptr);
  EXPECT_FALSE(Access::hasTimer(*manager_)) << "empty table: the timer stops";
  EXPECT_EQ(GlobalInfo::GetInstance()->prePushTaskCount.load(), 0);
  update({record("again")});
  EXPECT_TRUE(Access::hasTimer(*manager_)) << "the next update starts it again";
}

// The check timer's first tick runs on the next turn of the loop; a period
// of 0 would spin the loop and keeps the default of 20 s.
TEST_F(Manager, CheckTimerTicksAtOnceThenEveryPeriod) {
  setConfig("fs/prepush_check_timer", 0);
  update({record("run"), record("never", 9)});
  ASSERT_NE(task("never"), nullptr) << "in the table, in no queue";
  enginetest::pass(app_.get());
  EXPECT_EQ(task("never"), nullptr) << "the first tick dropped it";
  EXPECT_NE(task("run"), nullptr);
  p2p::Routine* timer = Access::timer(*manager_);
  ASSERT_NE(timer, nullptr);
  timeval due{}, nowTv{};
  ASSERT_TRUE(event_pending(timer->ev, EV_TIMEOUT, &due));
  event_base_gettimeofday_cached(app_->base(), &nowTv);
  const double left = (due.tv_sec - nowTv.tv_sec) + (due.tv_usec - nowTv.tv_usec) / 1e6;
  // libevent counts a persistent timer that was made active as fired: the
  // next period runs from its first due time (20 s), so the second tick is
  // due 40 s after the start; never sooner than one period.
  EXPECT_GT(left, 19.0);
  EXPECT_LE(left, 40.5);
}

TEST_F(Manager, ClearStopsEverything) {
  setConfig("fs/max_prepush_down_tasks", 1);
  update({record("a"), record("b")});
  std::vector<std::shared_ptr<PrePushTask>> kept;
  for (const auto& [id, t] : Access::table(*manager_)) kept.push_back(t);
  ASSERT_EQ(kept.size(), 2u);
  Access::clear(*manager_);
  EXPECT_TRUE(Access::table(*manager_).empty());
  EXPECT_TRUE(Access::running(*manager_).empty());
  EXPECT_TRUE(Access::low(*manager_).empty());
  EXPECT_FALSE(Access::hasTimer(*manager_));
  EXPECT_EQ(GlobalInfo::GetInstance()->prePushTaskCount.load(), 0);
  for (const auto& t : kept) EXPECT_NE(t->state, PrePushTask::kRunning) << t->resID;
}

TEST_F(Manager, StorageCapTable) {
  struct Case {
    const char* name;
    int64_t globalMB;  // 0: none set
    int64_t otherTagMB;
    int percent;
    int64_t expected;
  };
  const Case cases[] = {
      {"global 3072 MiB", 3072, 0, 10, 322122547},
      {"global wins over a smaller tag", 3072, 1024, 10, 322122547},
      {"a larger tag wins", 3072, 4096, 10, 429496729},
      {"share comes to nothing: default MiB", 3072, 0, 0, 1024ll * 1048576},
      {"percent 50", 1000, 0, 50, 500ll * 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.globalMB) info_->setStorageLimitMB("", c.globalMB);
    if (c.otherTagMB) info_->setStorageLimitMB("other", c.otherTagMB);
    setConfig("fs/max_prepush_size_percent", c.percent);
    update({record("x")});
    EXPECT_EQ(info_->storageLimit("DAZPrePush"), c.expected);
    EXPECT_EQ(info_->cacheTags().count("DAZPrePush"), 1u);
  }
}

// Commands reach the manager only through the handler; a command queued
// after the shutdown does nothing.
TEST_F(Manager, CommandsAfterShutdownDoNothing) {
  auto param = std::make_shared<p2p::UpdateTasksParam>();
  param->manager = manager_.get();
  param->tasks = {record("a")};
  p2p::PrePushCommand cmd(&PrePushManager::commandCb, p2p::PrePushCommand::kUpdatePushTasks, param);
  manager_->Shutdown();
  cmd.Execute();
  EXPECT_TRUE(Access::table(*manager_).empty());
  manager_->Reopen();
  cmd.Execute();
  EXPECT_NE(task("a"), nullptr);
  EXPECT_EQ(manager_->UpdatePushTasks({record("b")}), -1) << "no main engine, no pre-push engine";
  EXPECT_EQ(manager_->ClearPushTasks(), -1);
}

}  // namespace
