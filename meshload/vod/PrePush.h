#pragma once

// p2p::PrePushManager: fetches into the cache the resources that the
// answer to a flow report asks for, on an engine thread of its own.
//
// The flow reporter hands each answer's task list to UpdatePushTasks (main
// engine thread); the first call starts the pre-push engine "ZU2V_UVOVIVE"
// (its own HTTP stack, its configuration from "<cache directory>/hp.conf")
// and every call posts the list to it as command 300001; ClearPushTasks
// posts command 300002. On the engine thread the manager keeps one task per
// resource id, queues added tasks by priority (high, normal, low; each
// queue sorted by expiry time, tasks without one first), starts at most
// "fs/max_prepush_down_tasks" downloads at once, drops expired, timed-out
// and ended tasks on its check timer ("fs/prepush_check_timer" s, first
// tick at once, stopped while the table is empty) and sets the storage cap
// of the cache tag "DAZPrePush":
//
//   total = max(sum of the caps of all other tags, the global cap)
//   cap   = total * fs/max_prepush_size_percent / 100, or
//           fs/default_prepush_size_mb MiB when the product is below 100
//
// Tasks live in memory only. The engine runs until the library shuts down:
// Shutdown (after the final flow report, before the main engine stops)
// drops every task on the engine thread, then stops and joins it.
//
// Threads: UpdatePushTasks, ClearPushTasks and Shutdown run on other
// threads and touch only the engine pointer and the initialised flag (under
// a mutex); everything else runs on the pre-push engine thread. The task
// count and the tag caps reach the main engine through GlobalInfo (an
// atomic, a mutex).

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Command.h"
#include "vod/PrePushTask.h"
#include "vod/proto_pcdn.h"

namespace p2p {

class AsyncApplication;
class Routine;
class PrePushManager;

namespace test {
struct PrePushAccess;
}

struct PrePushParam {
  virtual ~PrePushParam() = default;
  PrePushManager* manager = nullptr;
};

struct UpdateTasksParam : PrePushParam {
  std::vector<proto_pcdn::Task> tasks;
};

class PrePushCommand : public Command {
 public:
  using Handler = int (*)(int32_t id, const std::shared_ptr<PrePushParam>& param);

  static constexpr int32_t kUpdatePushTasks = 300001;
  static constexpr int32_t kClearPushTasks = 300002;

  PrePushCommand(Handler h, int32_t i, std::shared_ptr<PrePushParam> p)
      : handler(h), id(i), param(std::move(p)) {}
  ~PrePushCommand() override;
  void Execute() override;

  Handler handler = nullptr;
  int32_t id = 0;
  std::shared_ptr<PrePushParam> param;
};

// The pre-push engine; null until the first update, and after Shutdown.
extern std::atomic<AsyncApplication*> spPrePushThread;

class PrePushManager final : public ITaskEvents {
 public:
  // The process's manager, created on first use.
  static PrePushManager* GetInstance();

  PrePushManager() = default;
  ~PrePushManager();
  PrePushManager(const PrePushManager&) = delete;
  PrePushManager& operator=(const PrePushManager&) = delete;

  // Posts the tasks of a flow answer to the pre-push engine, starting it on
  // first use. 0 when posted, -1 when the engine does not run or the list
  // is empty.
  int UpdatePushTasks(const std::vector<proto_pcdn::Task>& tasks);
  // Posts the removal of every task. 0 when posted, -1 when the engine was
  // never started.
  int ClearPushTasks();
  // The library's shutdown: drops every task on the engine thread, stops
  // and joins the engine. Later updates are refused until Reopen.
  void Shutdown();
  void Reopen();
  // The engine's stop routine: every task goes (running ones stopped
  // without events), the check timer with them (engine thread).
  void OnEngineStopping();

  // The handler of both commands (engine thread); 0.
  static int commandCb(int32_t id, const std::shared_ptr<PrePushParam>& param);
  void DoSchedule();

  void OnTaskStopped(const std::shared_ptr<PrePushTask>& task) override;
  void OnTaskProgress(const std::shared_ptr<PrePushTask>& task, double ratio) override;
  void OnTaskSuccessed(const std::shared_ptr<PrePushTask>& task) override;
  void OnTaskFailed(const std::shared_ptr<PrePushTask>& task, int code) override;

  // Makes the manager's tasks; tests put their own in.
  using TaskFactory = std::function<std::shared_ptr<PrePushTask>(ITaskEvents*)>;
  TaskFactory makeTask = &PrePushTask::create;

 private:
  friend struct test::PrePushAccess;
  using TaskPtr = std::shared_ptr<PrePushTask>;
  using TaskList = std::list<TaskPtr>;

  bool startEngine();
  void OnUpdatePushTasks(const std::vector<proto_pcdn::Task>& tasks);
  void OnClearPushTasks();
  void OnTimer();
  void setPrePushStorageCap();
  void removeFromQueues(const TaskPtr& task);
  void removeFromRunning(const TaskPtr& task);
  bool inQueues(const TaskPtr& task) const;
  bool inRunning(const TaskPtr& task) const;

  // Guards the engine pointer and the two flags against the callers'
  // threads.
  std::mutex engineMutex_;
  bool initialised_ = false;
  // Set by Shutdown: commands still queued do nothing.
  std::atomic<bool> closed_{false};

  bool scheduling_ = false;
  int64_t nextTaskNumber_ = 5000;
  std::map<std::string, TaskPtr> tasks_;
  TaskList low_, normal_, high_, running_;
  Routine* checkTimer_ = nullptr;
  uint64_t lastScheduleTime_ = 0;
};

}  // namespace p2p
