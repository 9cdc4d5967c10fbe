#pragma once

// p2p::rado::TaskStatModule: the task statistics of the reporting
// subsystem. The cache context calls CheckAndReportTaskStatInfo on every
// tick of its resource I/O check; the module reports the records of ended
// tasks once its report interval has passed.
//
// This is the module's frame: the interval check. Task records are added
// and reported by the reporting subsystem.

#include <cstdint>
#include <mutex>
#include <string>

namespace p2p::rado {

class TaskStatModule {
 public:
  // The process's module, created on first use.
  static TaskStatModule* GetInstance();

  // Reports the ended task records when the report interval has passed
  // since the last report; returns the number of records reported.
  int CheckAndReportTaskStatInfo();

  // Records the milliseconds since the resource's task started under key,
  // once per key. 1 without effect while task statistics are off
  // (fs/enable_task_stat not 1) and, until the reporting subsystem opens
  // task records, for a task without a record (logged).
  int AddTaskStatInfo(const std::string& resid, const std::string& key);

  // Seconds between two reports.
  int64_t reportIntervalSeconds() const { return intervalSeconds_; }
  // Number of interval checks that found the interval passed (diagnostics).
  uint64_t reportRounds() const { return rounds_; }

 private:
  TaskStatModule() = default;

  std::mutex mutex_;
  int64_t intervalSeconds_ = 60;
  double lastReport_ = 0;
  uint64_t rounds_ = 0;
};

}  // namespace p2p::rado
