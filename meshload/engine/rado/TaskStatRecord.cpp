#include "rado/TaskStatRecord.h"

#include "http/url.h"
#include "rado/TaskStatModule.h"

namespace p2p::rado::taskstat {

void cdnChunk(const std::string& resid, int64_t bytes) {
  TaskStatModule* stats = TaskStatModule::GetInstance();
  stats->AddTaskStatInfo(resid, "cdnSize", bytes, true);
  stats->AddTaskStatInfo(resid, "firstByteTimeOffset");
}

void cdnDelivered(const std::string& resid, int64_t speed, const std::string& url,
                  const std::string& ip) {
  TaskStatModule* stats = TaskStatModule::GetInstance();
  stats->AddTaskStatInfo(resid, "cdnSpeedCnt", speed, true);
  stats->AddTaskStatInfo(resid, "cdnBlks", 1, true);
  if (!url.empty()) stats->AddTaskStatInfo(resid, "cdnUrl", url);
  stats->AddTaskStatInfo(resid, "cdnIP", ip);
}

void cdnFailed(const std::string& resid, const std::string& url, const std::string& ip,
               int errorCode, int status) {
  cdnFailed(resid, url, ip, std::to_string(errorCode > 0 ? errorCode : status));
}

void cdnFailed(const std::string& resid, const std::string& url, const std::string& ip,
               const std::string& code) {
  std::unique_ptr<http::Url> parsed = url.empty() ? nullptr : http::Url::parse(url);
  const std::string host = parsed ? parsed->host() : std::string();
  TaskStatModule* stats = TaskStatModule::GetInstance();
  stats->AddTaskStatInfo(resid, "cdn_error_info", TaskStatTuple{host, ip, code});
  stats->AddTaskStatInfo(resid, "isSuccess", static_cast<int8_t>(2));
}

void completed(const std::string& resid) {
  TaskStatModule* stats = TaskStatModule::GetInstance();
  stats->AddTaskStatInfo(resid, "isSuccess", static_cast<int8_t>(1));
  stats->AddTaskStatInfo(resid, "successTimeOffset");
}

void ended(const std::string& resid, int64_t size) {
  TaskStatModule* stats = TaskStatModule::GetInstance();
  stats->AddTaskStatInfo(resid, "size", size, false);
  stats->StopTaskStat(resid);
}

}  // namespace p2p::rado::taskstat
