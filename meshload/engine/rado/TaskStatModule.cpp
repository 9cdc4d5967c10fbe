#include "rado/TaskStatModule.h"

#include "Config.h"
#include "framework/utilities.h"
#include "rado/rado_log.h"

namespace p2p::rado {

TaskStatModule* TaskStatModule::GetInstance() {
  static TaskStatModule* instance = new TaskStatModule;
  return instance;
}

int TaskStatModule::CheckAndReportTaskStatInfo() {
  std::lock_guard lock(mutex_);
  double now = time::currentSecond();
  if (lastReport_ != 0 && now - lastReport_ < static_cast<double>(intervalSeconds_)) return 0;
  lastReport_ = now;
  ++rounds_;
  // No ended task records are kept yet: nothing to report.
  return 0;
}

int TaskStatModule::AddTaskStatInfo(const std::string& resid, const std::string& key) {
  if (!kConfig || kConfig->as<int>("fs/enable_task_stat", 0) != 1) return 1;
  RADO_WARN("[RADO]AddStatInfo no task record. resID:%s, key:%s", resid.c_str(), key.c_str());
  return 1;
}

}  // namespace p2p::rado
