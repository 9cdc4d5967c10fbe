#include "rado/TaskStatModule.h"

#include "framework/utilities.h"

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

}  // namespace p2p::rado
