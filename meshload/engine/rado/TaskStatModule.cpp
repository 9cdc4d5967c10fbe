#include "rado/TaskStatModule.h"

#include <algorithm>
#include <cstdlib>

#include "Config.h"
#include "framework/utilities.h"
#include "rado/rado_log.h"

namespace p2p::rado {

TaskStatModule* TaskStatModule::GetInstance() {
  static TaskStatModule* instance = new TaskStatModule;
  return instance;
}

TaskStatModule::TaskStatModule()
    : clock_([] { return time::currentMilliSecond(); }), random_([] { return ::rand(); }) {}

bool TaskStatModule::enabled() const {
  return configOr<unsigned int>("fs/enable_task_stat", 0) == 1;
}

int64_t TaskStatModule::now() const {
  return clock_();
}

TaskStatInfoStruct* TaskStatModule::recordOf(const std::string& resid) {
  auto it = records_.find(resid);
  return it == records_.end() ? nullptr : &it->second;
}

int TaskStatModule::StartTaskStat(const std::string& resid) {
  if (!enabled()) return 1;
  if (TaskStatInfoStruct* rec = recordOf(resid)) {
    RADO_DEBUG("[RADO]StartTaskStat task exist.resID:%s", resid.c_str());
    rec->endTime = 0;
    return 1;
  }
  TaskStatInfoStruct& rec = records_[resid];
  rec.startTime = now();
  rec.endTime = 0;
  RADO_DEBUG("[RADO]StartTaskStat resID:%s", resid.c_str());
  return 0;
}

int TaskStatModule::StopTaskStat(const std::string& resid) {
  if (!enabled()) return 1;
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]StopTaskStat task not exist.resID:%s", resid.c_str());
    return 1;
  }
  rec->endTime = now();
  RADO_DEBUG("[RADO]StopTaskStat resID:%s", resid.c_str());
  return 0;
}

int TaskStatModule::AddTaskStatInfo(const std::string& resid, const std::string& key) {
  if (!enabled()) return 1;
  RADO_DEBUG("[RADO]resID:%s, first key:%s.", resid.c_str(), key.c_str());
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]AddStatInfo string error. resID:%s, key:%s", resid.c_str(), key.c_str());
    return 1;
  }
  if (rec->longValues.count(key)) {
    RADO_DEBUG("[RADO]AddStatInfo first key exist. resID:%s, key:%s", resid.c_str(), key.c_str());
    return 1;
  }
  rec->longValues[key] = now() - rec->startTime;
  return 0;
}

int TaskStatModule::AddTaskStatInfo(const std::string& resid, const std::string& key,
                                    const std::string& value) {
  if (!enabled()) return 1;
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]AddStatInfo string error resID:%s, key:%s, value:%s", resid.c_str(),
               key.c_str(), value.c_str());
    return 1;
  }
  // A configured limit below 1024 does not lower it.
  const size_t limit =
      std::max<uint32_t>(configOr<unsigned int>("fs/task_stat_maxstr_length", 1024), 1024);
  std::string& stored = rec->stringValues[key];
  stored = value.size() > limit ? value.substr(0, limit) : value;
  RADO_DEBUG("[RADO]resID:%s, key:%s, value:%s string.", resid.c_str(), key.c_str(),
             stored.c_str());
  return 0;
}

int TaskStatModule::AddTaskStatInfo(const std::string& resid, const std::string& key,
                                    int8_t value) {
  if (!enabled()) return 1;
  // Printed as unsigned after sign extension, as the service's tools expect.
  const unsigned shown = static_cast<unsigned>(static_cast<int>(value));
  RADO_DEBUG("[RADO]resID:%s, key:%s, value:%u int8.", resid.c_str(), key.c_str(), shown);
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]AddStatInfo int8 error resID:%s, key:%s, value:%u", resid.c_str(),
               key.c_str(), shown);
    return 1;
  }
  rec->byteValues[key] = value;
  return 0;
}

int TaskStatModule::AddTaskStatInfo(const std::string& resid, const std::string& key, int32_t value,
                                    bool accumulate) {
  if (!enabled()) return 1;
  RADO_DEBUG("[RADO]resID:%s, key:%s, value:%d, isAccumulate=%d int32.", resid.c_str(), key.c_str(),
             value, accumulate ? 1 : 0);
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]AddTaskStatInfo int32 error resID:%s, key:%s, value:%d", resid.c_str(),
               key.c_str(), value);
    return 1;
  }
  int32_t& stored = rec->intValues[key];
  // Wrapping like the 32-bit counter it is, without signed overflow.
  stored = accumulate
               ? static_cast<int32_t>(static_cast<uint32_t>(stored) + static_cast<uint32_t>(value))
               : value;
  return 0;
}

int TaskStatModule::AddTaskStatInfo(const std::string& resid, const std::string& key, int64_t value,
                                    bool accumulate) {
  if (!enabled()) return 1;
  RADO_DEBUG("[RADO]resID:%s, key:%s, value:%lld, isAccumulate=%d int64.", resid.c_str(),
             key.c_str(), static_cast<long long>(value), accumulate ? 1 : 0);
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]AddTaskStatInfo int64 error resID:%s, key:%s, value:%lld", resid.c_str(),
               key.c_str(), static_cast<long long>(value));
    return 1;
  }
  int64_t& stored = rec->longValues[key];
  stored = accumulate
               ? static_cast<int64_t>(static_cast<uint64_t>(stored) + static_cast<uint64_t>(value))
               : value;
  return 0;
}

int TaskStatModule::AddTaskStatInfo(const std::string& resid, const std::string& key,
                                    const TaskStatTuple& value) {
  if (!enabled()) return 1;
  const auto& [a, b, c] = value;
  RADO_DEBUG("[RADO]resID:%s, key:%s, value:%s:%s:%s tuple.", resid.c_str(), key.c_str(), a.c_str(),
             b.c_str(), c.c_str());
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]AddStatInfo tuple error resID:%s, key:%s, value:%s:%s:%s.", resid.c_str(),
               key.c_str(), a.c_str(), b.c_str(), c.c_str());
    return 1;
  }
  std::set<TaskStatTuple>& set = rec->tupleSets[key];
  if (set.count(value)) {
    RADO_INFO("[RADO]AddTaskStatInfo tuple exists. resID:%s, key:%s, value:%s:%s:%s.",
              resid.c_str(), key.c_str(), a.c_str(), b.c_str(), c.c_str());
    return 1;
  }
  if (set.size() >= configOr<unsigned int>("fs/task_stat_tuple_size", 10)) {
    RADO_INFO("[RADO]AddTaskStatInfo tuple exists. resID:%s, key:%s, size over.", resid.c_str(),
              key.c_str());
    return 1;
  }
  set.insert(value);
  return 0;
}

int TaskStatModule::GetTaskStatInfo(const std::string& resid, const std::string& key,
                                    int64_t& value) {
  if (!enabled()) return 1;
  TaskStatInfoStruct* rec = recordOf(resid);
  if (!rec) {
    RADO_DEBUG("[RADO]GetTaskStatInfo int64 error resID:%s, key:%s", resid.c_str(), key.c_str());
    return 1;
  }
  auto it = rec->longValues.find(key);
  if (it == rec->longValues.end()) {
    RADO_DEBUG("[RADO]GetTaskStatInfo int64 key error resID:%s, key:%s", resid.c_str(),
               key.c_str());
    return 1;
  }
  value = it->second;
  return 0;
}

}  // namespace p2p::rado
