/*
 * Runs the pre-push manager on two kinds of threads. Callers post update and clear commands to an
 * async engine of its own, which the first update starts. On that engine thread the manager keeps
 * a table of tasks by resource id, three priority queues and a running list. Update records become
 * queued tasks and deletions stop them and clear their cache; the check timer drops expired,
 * timed-out and ended tasks; DoSchedule moves queued tasks into running within the configured
 * limit, and every task end event runs it again.
 */
#include "vod/PrePush.h"

#include <event2/event.h>

#include <algorithm>

#include "Application.h"
#include "Config.h"
#include "framework/logger.h"
#include "http/http.h"
#include "meshload/zo2d.h"

namespace p2p {

// Set only after a successful start and cleared by Shutdown's exchange, so callers see either null
// or a started engine.
std::atomic<AsyncApplication*> spPrePushThread{nullptr};

namespace {

// Falls back to def when no configuration object exists.
long long cfgInt64(const char* key, long long def) {
  return kConfig ? kConfig->as<long long>(key, def) : def;
}

// The engine's start and stop routines, on "ZU2V_UVOVIVE".
void prePushThreadStart() {
  setThreadName("ZU2V_UVOVIVE");
  const std::string dir = kApp ? kApp->cacheDir : std::string();
  logger::info("[RADO]ZU2V_UVOVIVE thread runing. cacheDir:%s", dir.c_str());
  // Without a known cache directory the configuration is left as it is and hp.conf is not read.
  if (!dir.empty() && kConfig) {
    kConfig->setFile(dir + "/hp.conf");
    kConfig->load();
  }
  http::init();
}

void prePushThreadStop() {
  logger::info("[RADO]ZU2V_UVOVIVE thread terminate.");
  // The tasks' exchanges belong to this engine's HTTP stack: they go first.
  PrePushManager::GetInstance()->OnEngineStopping();
  http::destroy();
}

}  // namespace

PrePushCommand::~PrePushCommand() {
  param.reset();
}

void PrePushCommand::Execute() {
  // The handler's return becomes the command's errno code; a command without a handler does
  // nothing.
  if (handler) setErrnoCode(handler(id, param));
}

PrePushManager* PrePushManager::GetInstance() {
  // Never destroyed: the engine thread may still use it while the
  // process's static objects go away.
  static auto* manager = new PrePushManager;
  return manager;
}

PrePushManager::~PrePushManager() {
  delete checkTimer_;
}

// Called only under engineMutex_, from UpdatePushTasks. The new engine takes the main engine's
// identity fields, and the cache directory serves as both its files and its cache directory.
bool PrePushManager::startEngine() {
  Application* main = GlobalInfo::GetInstance()->mainApp.load();
  if (!main) {
    logger::error("[RADO]pre-push engine not started: no main engine");
    return false;
  }
  const std::string cacheDir = main->cacheDir;
  auto* app = static_cast<AsyncApplication*>(Application::with("async"));
  logger::debug("[RADO]spPrePushThread %p", static_cast<void*>(app));
  app->appId = main->appId;
  app->appKey = main->appKey;
  app->appName = main->appName;
  app->hostUid = main->hostUid;
  app->appVersion = main->appVersion;
  app->osVersion = main->osVersion;
  app->factory = main->factory;
  app->model = main->model;
  app->guid = main->guid;
  app->filesDir = cacheDir;
  app->cacheDir = cacheDir;
  // Success needs both a zero from run and a non-null base(); either failure tears the
  // half-started engine down here.
  if (app->run(&prePushThreadStart, &prePushThreadStop, true) != 0 || !app->base()) {
    // A failed start leaves nothing behind; the next update tries again.
    logger::error("[RADO]pre-push engine did not start");
    app->stop();
    app->join();
    delete app;
    return false;
  }
  // Published only after the start succeeded.
  spPrePushThread = app;
  return true;
}

int PrePushManager::UpdatePushTasks(const std::vector<proto_pcdn::Task>& tasks) {
  std::lock_guard lock(engineMutex_);
  // No start is tried once closed; a failed start leaves initialised_ false, so the next call
  // tries again.
  if (!initialised_ && !closed_) initialised_ = startEngine();
  AsyncApplication* app = spPrePushThread.load();
  if (!initialised_ || !app) {
    logger::warn("[RADO]DU2RUviraduda UpdatePushTasks not inited.");
    return -1;
  }
  // Checked after the start, so a first call with an empty list still starts the engine and then
  // returns -1.
  if (tasks.empty()) {
    logger::warn("[RADO]DU2RUviraduda UpdatePushTasks tasks empty.");
    return -1;
  }
  logger::debug("[RADO]UpdatePushTasks size:%zu", tasks.size());
  // The records are copied into the parameter; the engine thread later hands it to commandCb.
  auto param = std::make_shared<UpdateTasksParam>();
  param->manager = this;
  param->tasks = tasks;
  RCPtr<Command> cmd(new PrePushCommand(&PrePushManager::commandCb,
                                        PrePushCommand::kUpdatePushTasks, std::move(param)));
  if (!app->postCommand(cmd)) {
    logger::warn("[RADO]UpdatePushTasks not posted: the pre-push engine is stopping");
    return -1;
  }
  return 0;
}

int PrePushManager::ClearPushTasks() {
  std::lock_guard lock(engineMutex_);
  AsyncApplication* app = spPrePushThread.load();
  // Unlike UpdatePushTasks, never starts the engine.
  if (!initialised_ || !app) return -1;
  logger::debug("[RADO]ClearPushTasks");
  auto param = std::make_shared<PrePushParam>();
  param->manager = this;
  RCPtr<Command> cmd(new PrePushCommand(&PrePushManager::commandCb, PrePushCommand::kClearPushTasks,
                                        std::move(param)));
  if (!app->postCommand(cmd)) {
    logger::warn("[RADO]ClearPushTasks not posted: the pre-push engine is stopping");
    return -1;
  }
  return 0;
}

// closed_ is set first so commands already queued do nothing in commandCb; the pointer is taken
// under the lock, so later calls cannot post to it, and the stop and join run after the lock is
// released.
void PrePushManager::Shutdown() {
  AsyncApplication* app = nullptr;
  {
    std::lock_guard lock(engineMutex_);
    closed_ = true;
    initialised_ = false;
    app = spPrePushThread.exchange(nullptr);
  }
  if (!app) return;
  logger::info("[RADO]pre-push engine stopping");
  app->stop();
  app->join();
  delete app;
}

// Shutdown cleared initialised_, so after this the next UpdatePushTasks starts a new engine.
void PrePushManager::Reopen() {
  std::lock_guard lock(engineMutex_);
  closed_ = false;
}

void PrePushManager::OnEngineStopping() {
  // The live pointers are gathered before the containers are cleared so every task stays alive
  // while it is stopped; a task held by both the table and a list appears more than once.
  TaskList live;
  for (auto& [id, task] : tasks_) live.push_back(task);
  for (auto* list : {&low_, &normal_, &high_, &running_})
    for (const TaskPtr& t : *list) live.push_back(t);
  tasks_.clear();
  low_.clear();
  normal_.clear();
  high_.clear();
  running_.clear();
  delete checkTimer_;
  checkTimer_ = nullptr;
  // Running tasks end silently: their pre-pushed bytes are still counted.
  for (const TaskPtr& t : live) {
    t->listener = nullptr;
    t->Stop();
  }
  live.clear();
  // The main engine reads this count through GlobalInfo.
  GlobalInfo::GetInstance()->prePushTaskCount = 0;
}

int PrePushManager::commandCb(int32_t id, const std::shared_ptr<PrePushParam>& param) {
  // A missing parameter or manager, or a closed manager, makes the command a no-op.
  if (!param || !param->manager) return 0;
  PrePushManager* m = param->manager;
  if (m->closed_.load()) return 0;
  if (id == PrePushCommand::kUpdatePushTasks) {
    // The cast makes an update command whose parameter is of another kind do nothing.
    if (auto* update = dynamic_cast<UpdateTasksParam*>(param.get()))
      m->OnUpdatePushTasks(update->tasks);
  } else if (id == PrePushCommand::kClearPushTasks) {
    m->OnClearPushTasks();
  }
  return 0;
}

void PrePushManager::OnUpdatePushTasks(const std::vector<proto_pcdn::Task>& records) {
  logger::debug("[RADO]OnUpdatePushTasks size:%zu", records.size());
  // These sizes let only the queues that gained tasks be sorted again.
  const size_t lowBefore = low_.size(), normalBefore = normal_.size(), highBefore = high_.size();
  std::vector<std::string> deletes;
  for (const proto_pcdn::Task& r : records) {
    if (r.strTaskID.empty() || r.strResID.empty()) {
      logger::debug("[RADO]OnUpdatePushTasks taskID empty or resID empty.");
      continue;
    }
    // Deletions are applied after all additions: with [add R, delete R] or [delete R, add R] in
    // one list, R is created, then stopped, removed and its cache cleared.
    if (r.eAction == 2) {
      logger::debug("[RADO]OnUpdatePushTasks delete task. resID:%s", r.strResID.c_str());
      deletes.push_back(r.strResID);
      continue;
    }
    // An id already in the table is skipped, so a duplicate within one list keeps the first
    // record.
    if (tasks_.count(r.strResID)) {
      logger::debug("[RADO]OnUpdatePushTasks resID:%s exist.", r.strResID.c_str());
      continue;
    }
    if (r.eAction != 1) continue;
    // The service's texts become parts of loopback URLs.
    if (const std::string problem = PrePushTask::usableRecord(r); !problem.empty()) {
      logger::warn("[RADO]OnUpdatePushTasks record refused: %s", problem.c_str());
      continue;
    }
    TaskPtr task = makeTask(this);
    if (!task) continue;
    // expireTime is now plus uTimeout seconds in milliseconds: uTimeout 600 gives now + 600000; a
    // zero keeps the task's default.
    const uint64_t nowS = PrePushTask::nowWholeSecondsMs();
    task->pushTaskID = r.strTaskID;
    task->resID = r.strResID;
    task->fileHash = r.strFileHash;
    if (r.uP2PTimeout != 0) task->p2pTimeout = static_cast<int32_t>(r.uP2PTimeout);
    if (r.uCDNTimeout != 0) task->cdnTimeout = static_cast<int32_t>(r.uCDNTimeout);
    // Leading spaces are stripped; an all-space URI is kept as it came.
    const size_t first = r.strUri.find_first_not_of(' ');
    task->sourceUrl = first == std::string::npos ? r.strUri : r.strUri.substr(first);
    task->cacheTag = PrePushTask::kCacheTag;
    task->customReportTag = PrePushTask::kCacheTag;
    // Task numbers start at 5000 and grow by one per created task.
    task->taskID = static_cast<uint64_t>(nextTaskNumber_++);
    if (r.uTimeout != 0) task->expireTime = nowS + static_cast<uint64_t>(r.uTimeout) * 1000;
    if (r.uUriExpireIn != 0)
      task->uriExpireTime = nowS + static_cast<uint64_t>(r.uUriExpireIn) * 1000;
    if (r.lContentLength > 0) task->fileSize = r.lContentLength;
    logger::debug("[RADO]PrePushTask Construct:%p", static_cast<void*>(task.get()));
    // Channel 1 also clears the P2P timeout; channels 2 to 5 are copied; any other value keeps the
    // task's default.
    if (r.eChannel == 1) {
      task->channel = 1;
      task->p2pTimeout = 0;
    } else if (r.eChannel >= 2 && r.eChannel <= 5) {
      task->channel = r.eChannel;
    }
    // ePriority 0 maps to priority 1 in low_, 1 to 0 in normal_, 2 to 2 in high_. Any other value
    // leaves the task in the table but in no queue, so it never starts and the next timer tick
    // drops it.
    switch (r.ePriority) {
      case 0:
        task->priority = 1;
        low_.push_back(task);
        break;
      case 1:
        task->priority = 0;
        normal_.push_back(task);
        break;
      case 2:
        task->priority = 2;
        high_.push_back(task);
        break;
      default:
        break;
    }
    tasks_[r.strResID] = task;
  }
  // Ascending expiry, so tasks with expireTime 0 come first; equal times keep their arrival order.
  auto byExpiry = [](const TaskPtr& a, const TaskPtr& b) { return a->expireTime < b->expireTime; };
  // std::list::sort is stable.
  if (low_.size() > lowBefore) low_.sort(byExpiry);
  if (normal_.size() > normalBefore) normal_.sort(byExpiry);
  if (high_.size() > highBefore) high_.sort(byExpiry);
  for (const std::string& id : deletes) {
    auto it = tasks_.find(id);
    if (it != tasks_.end()) {
      TaskPtr task = it->second;
      task->Stop();
      removeFromQueues(task);
      removeFromRunning(task);
      tasks_.erase(id);
    }
    // The cache is cleared for every deleted id, even one with no task.
    ZO2D_clearCache(id.c_str());
  }
  // The timer is created only when absent; event_active makes its first tick run at once rather
  // than after one period.
  if (!checkTimer_ && kApp) {
    unsigned int period = configOr<unsigned int>("fs/prepush_check_timer", 20);
    // A zero period would spin the engine's loop.
    if (period == 0) period = 20;
    checkTimer_ = kApp->onInterval(
        timeval{static_cast<time_t>(period), 0}, [this](Object*) { OnTimer(); }, kApp);
    if (checkTimer_ && checkTimer_->ev) event_active(checkTimer_->ev, EV_TIMEOUT, 0);
  }
  setPrePushStorageCap();
  DoSchedule();
}

// Example: other tags summing to 4,000,000,000 bytes with percent 10 give a product of
// 40,000,000,000 and a cap of 400,000,000. With no tags and a global cap of 0 the product is 0, so
// the cap becomes 1024 MiB, 1,073,741,824.
void PrePushManager::setPrePushStorageCap() {
  GlobalInfo* info = GlobalInfo::GetInstance();
  int64_t total = 0;
  for (const std::string& tag : info->cacheTags())
    if (tag != PrePushTask::kCacheTag) total += info->storageLimit(tag);
  const int64_t global = info->defaultStorageLimit();
  if (global > total) total = global;
  const int64_t product = static_cast<int64_t>(cfgInt64("fs/max_prepush_size_percent", 10)) * total;
  const int64_t cap =
      product > -100 && product < 100
          ? static_cast<int64_t>(cfgInt64("fs/default_prepush_size_mb", 1024)) * 1048576
          : product / 100;
  // Written only when the cap changed or the tag is not there yet, so a repeated update neither
  // rewrites nor logs.
  if (info->storageLimit(PrePushTask::kCacheTag) != cap ||
      !info->cacheTags().count(PrePushTask::kCacheTag)) {
    info->setStorageLimitBytes(PrePushTask::kCacheTag, cap);
    logger::warn("[RADO]prepush max storage size maxPrepushSize:%lld", static_cast<long long>(cap));
  }
}

void PrePushManager::OnTimer() {
  // Iterates a copy so that entries can be erased from tasks_ inside the loop while Stop runs.
  const std::map<std::string, TaskPtr> table = tasks_;
  for (const auto& [id, task] : table) {
    // A running task is kept unless its download timed out; a timed-out one is stopped and, still
    // timed out, falls through to removal.
    bool running = inRunning(task) || task->state == PrePushTask::kRunning;
    if (running) {
      logger::debug("[RADO]prepush timer task is running. resID:%s, pushTaskID:%s",
                    task->resID.c_str(), task->pushTaskID.c_str());
      if (!task->IsDownloadTimeout()) continue;
      logger::warn(
          "[RADO]prepush timer task is running but download timeout. resID:%s, pushTaskID:%s",
          task->resID.c_str(), task->pushTaskID.c_str());
      task->Stop();
    }
    const uint64_t nowS = PrePushTask::nowWholeSecondsMs();
    const bool expired = task->expireTime != 0 && nowS > task->expireTime;
    const bool timeout = task->IsDownloadTimeout();
    // A queued task that is neither expired nor timed out stays; one in no queue (ended, or never
    // queued) is removed.
    if (!expired && !timeout && inQueues(task)) continue;
    logger::info(
        "[RADO]prepush timer task is expired or finished. expired:%d, timeout:%d, status:%d, "
        "resID:%s, pushTaskID:%s",
        expired ? 1 : 0, timeout ? 1 : 0, task->state, task->resID.c_str(),
        task->pushTaskID.c_str());
    removeFromQueues(task);
    tasks_.erase(id);
  }
  DoSchedule();
  // With the table empty the timer goes; the next update creates it again.
  if (tasks_.empty()) {
    delete checkTimer_;
    checkTimer_ = nullptr;
  }
}

void PrePushManager::DoSchedule() {
  // The count is published before any early return, so it also follows removals.
  GlobalInfo::GetInstance()->prePushTaskCount = static_cast<int32_t>(tasks_.size());
  if (tasks_.empty()) return;
  if (high_.empty() && normal_.empty() && low_.empty()) {
    logger::debug("[RADO]DoSchedule waiting size is 0.");
    return;
  }
  // Refuses a nested call while the loop below runs, such as one from a task event handler that
  // calls DoSchedule.
  if (scheduling_) {
    logger::debug("[RADO]DoSchedule scheduling");
    return;
  }
  const uint64_t now = static_cast<uint64_t>(PrePushTask::clock());
  const uint64_t rest =
      static_cast<uint64_t>(configOr<unsigned int>("fs/prepush_task_interval_sec", 0)) * 1000;
  // rest is in milliseconds and defaults to 0 (no pause); with 30 s configured, a call 10000 after
  // the last schedule returns here.
  if (now - lastScheduleTime_ < rest) {
    logger::info("[RADO]DoSchedule need rest. lastScheduleTime:%llu, curTime:%llu",
                 static_cast<unsigned long long>(lastScheduleTime_),
                 static_cast<unsigned long long>(now));
    return;
  }
  // A configured 0 is taken as 1.
  size_t most = configOr<unsigned int>("fs/max_prepush_down_tasks", 1);
  if (most == 0) most = 1;
  if (running_.size() >= most) {
    logger::debug("[RADO]DoSchedule running task is enough.");
    return;
  }
  scheduling_ = true;
  lastScheduleTime_ = now;
  logger::debug(
      "[RADO]%p DoSchedule pushTasks:%zu, maxDownloadingTasks:%zu, runningTasks:%zu, "
      "highTasks:%zu, normalTasks:%zu, lowTasks:%zu",
      static_cast<void*>(this), tasks_.size(), most, running_.size(), high_.size(), normal_.size(),
      low_.size());
  // Example: a limit of 2 with 1 running leaves one slot.
  size_t slots = most - running_.size();
  while (slots > 0) {
    TaskList* from = !high_.empty()     ? &high_
                     : !normal_.empty() ? &normal_
                     : !low_.empty()    ? &low_
                                        : nullptr;
    if (!from) {
      logger::debug("[RADO]DoSchedule waiting size is 0. scheduleSize:%zu", slots);
      scheduling_ = false;
      return;
    }
    TaskPtr task = from->front();
    from->pop_front();
    // A task already running is dropped from its queue without using a slot.
    if (inRunning(task) || task->state == PrePushTask::kRunning) {
      logger::warn("[RADO]DoSchedule waiting task is running. resID:%s, pushTaskID:%s",
                   task->resID.c_str(), task->pushTaskID.c_str());
      continue;
    }
    logger::debug(
        "[RADO]DoSchedule task resid is = %s, pushTaskID=%s, hight size = %zu, normal size = %zu, "
        "low size = %zu, scheduleSize = %zu.",
        task->resID.c_str(), task->pushTaskID.c_str(), high_.size(), normal_.size(), low_.size(),
        slots);
    // A task whose Start fails still uses the slot and leaves its queue; it stays in the table
    // until the timer drops it.
    if (task->Start() == 0) running_.push_back(task);
    --slots;
  }
  scheduling_ = false;
}

void PrePushManager::OnClearPushTasks() {
  logger::debug("[RADO]OnClearPushTasks");
  const std::map<std::string, TaskPtr> table = tasks_;
  for (const auto& [id, task] : table) {
    // As in OnTimer, a copy is walked while tasks are stopped and taken out of the lists.
    task->Stop();
    removeFromQueues(task);
    removeFromRunning(task);
  }
  tasks_.clear();
  delete checkTimer_;
  checkTimer_ = nullptr;
  // Only publishes the count of zero, as the table is empty.
  DoSchedule();
}

void PrePushManager::OnTaskStopped(const std::shared_ptr<PrePushTask>& task) {
  // Each end event frees the task's running slot and schedules the queues again.
  removeFromRunning(task);
  DoSchedule();
}

void PrePushManager::OnTaskProgress(const std::shared_ptr<PrePushTask>&, double) {}

void PrePushManager::OnTaskSuccessed(const std::shared_ptr<PrePushTask>& task) {
  removeFromRunning(task);
  DoSchedule();
}

void PrePushManager::OnTaskFailed(const std::shared_ptr<PrePushTask>& task, int) {
  removeFromRunning(task);
  DoSchedule();
}

// A task is in at most one queue, but all three are searched since its priority is not consulted.
void PrePushManager::removeFromQueues(const TaskPtr& task) {
  low_.remove(task);
  normal_.remove(task);
  high_.remove(task);
}

void PrePushManager::removeFromRunning(const TaskPtr& task) {
  running_.remove(task);
}

bool PrePushManager::inQueues(const TaskPtr& task) const {
  for (const TaskList* l : {&low_, &normal_, &high_})
    if (std::find(l->begin(), l->end(), task) != l->end()) return true;
  return false;
}

bool PrePushManager::inRunning(const TaskPtr& task) const {
  return std::find(running_.begin(), running_.end(), task) != running_.end();
}

}  // namespace p2p
