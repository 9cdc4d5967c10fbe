#pragma once

// p2p::rado::TaskStatModule: the statistics of download and play tasks, by
// resource id, and the job report that sends the records of ended tasks to
// the maker's report service.
//
// While a task runs, the components that serve or fill its resource record
// named values into the resource's record: flags (8-bit), counters (32-bit),
// byte totals, speed sums, costs and first-time offsets (64-bit), texts and
// error tuples, each kind in a map of its own. StartTaskStat opens the
// record (or reopens an ended one), StopTaskStat stamps its end; a resource
// shared by several tasks shares one record.
//
// The cache context's I/O check timer calls CheckAndReportTaskStatInfo on
// every tick: records ended for longer than "fs/task_stat_end_wait" seconds
// move to the pending list, and at most once every
// "fs/task_stat_report_interval" seconds the pending records (all that are
// failures, a sample of the others) become one gzip-compressed Vek JobReq,
// posted signed to https://<report host>/report/api/v2/jobReport. A report
// that is not delivered waits in a small cache for the next report.
//
// Everything is switched by "fs/enable_task_stat" (read at every call,
// default 0): with any value but 1 every operation does nothing and
// answers 1. All operations run on the main engine thread; nothing is
// locked. Records and cached reports live in memory only.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "framework/test_access.h"

struct event_base;

namespace p2p::http {
class Request;
}

namespace proto_report {
struct Job;
}

namespace p2p::rado {

using TaskStatTuple = std::tuple<std::string, std::string, std::string>;

// The statistics of one resource's tasks.
struct TaskStatInfoStruct {
  std::map<std::string, int8_t> byteValues;
  std::map<std::string, int32_t> intValues;
  std::map<std::string, int64_t> longValues;
  std::map<std::string, std::string> stringValues;
  std::map<std::string, std::set<TaskStatTuple>> tupleSets;
  // Wall clock, ms since the epoch; end 0 while the task is open.
  int64_t startTime = 0;
  int64_t endTime = 0;
};

class TaskStatModule {
 public:
  // The process's module, created on first use and never destroyed.
  static TaskStatModule* GetInstance();

  // 0 when a record was created; 1 when one existed (it is open again, its
  // start and values kept) or statistics are off.
  int StartTaskStat(const std::string& resid);
  // Stamps the record's end time: 0, or 1 without a record.
  int StopTaskStat(const std::string& resid);

  // Each form answers 0 when recorded, 1 when statistics are off, the
  // resource has no record or the value was refused.
  //
  // The milliseconds since the record's start, once per key (a repeated key
  // keeps the first value and answers 1).
  int AddTaskStatInfo(const std::string& resid, const std::string& key);
  // A text, cut to max(1024, "fs/task_stat_maxstr_length") characters.
  int AddTaskStatInfo(const std::string& resid, const std::string& key, const std::string& value);
  int AddTaskStatInfo(const std::string& resid, const std::string& key, const char* value) {
    return AddTaskStatInfo(resid, key, std::string(value ? value : ""));
  }
  int AddTaskStatInfo(const std::string& resid, const std::string& key, int8_t value);
  // Adds to the stored value when accumulate is set (an absent key counts
  // as 0), overwrites otherwise.
  int AddTaskStatInfo(const std::string& resid, const std::string& key, int32_t value,
                      bool accumulate);
  int AddTaskStatInfo(const std::string& resid, const std::string& key, int64_t value,
                      bool accumulate);
  // Adds the tuple to the key's set; a tuple already there, or a set that
  // holds "fs/task_stat_tuple_size" (10) tuples already, is refused.
  int AddTaskStatInfo(const std::string& resid, const std::string& key, const TaskStatTuple& value);

  // The 64-bit value of the key into value (0); 1 leaves value as it was.
  int GetTaskStatInfo(const std::string& resid, const std::string& key, int64_t& value);

  // One tick of the job report: collects ended records and, when the
  // interval has passed, builds, packs and sends a report. 1 when off or
  // packing failed, 0 otherwise.
  int CheckAndReportTaskStatInfo();
  // Puts an encoded report (when not empty) at the tail of the cache and,
  // with send, posts every cached report.
  void PushAndReport(const std::string& content, bool send);

  // Abandons the job report requests of the calling engine; the cache
  // context calls it when it goes, before the engine's HTTP stack.
  void CancelReports();

 private:
  friend struct p2p::test::Access;

  TaskStatModule();

  bool enabled() const;
  int64_t now() const;
  TaskStatInfoStruct* recordOf(const std::string& resid);
  void send(const std::string& report);
  void finish(p2p::http::Request* req);

  std::map<std::string, TaskStatInfoStruct> records_;
  std::list<TaskStatInfoStruct> pending_;
  std::list<std::string> reportCache_;
  int64_t lastReportTime_ = 0;
  // Job report requests in flight and the engine loop each runs on.
  std::map<p2p::http::Request*, event_base*> inFlight_;
  // Wall clock in ms and the sampling generator; tests replace them.
  std::function<int64_t()> clock_;
  std::function<int()> random_;
  // Takes the reports in place of the requests when set (tests).
  std::function<void(const std::string&)> sender_;
};

// The job of one record, as the job report sends it; maxErr bounds the CDN
// error text ("fs/task_stat_max_err").
proto_report::Job jobOf(const TaskStatInfoStruct& record, uint32_t maxErr);

// The CDN error text of a record's "cdn_error_info" set: a JSON array of
// {"host", "ip", "error_code"} objects in the set's order, stopping once it
// holds maxErr of them (at least one); "" for an empty set.
std::string cdnErrorText(const std::set<TaskStatTuple>& tuples, uint32_t maxErr);

}  // namespace p2p::rado
