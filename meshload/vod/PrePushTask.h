#pragma once

// p2p::PrePushTask: fetches one resource into the cache for the pre-push
// manager. The task does not fetch the file itself: it GETs the resource's
// loopback download URL from the library's own file service (which fills the
// resource from the CDN and from peers under the cache tag "DAZPrePush"),
// throws the bytes away and keeps the progress, the outcome, the time limits
// and the number of pre-pushed bytes.
//
// The request carries "xdown: 1", so the file service mostly answers with
// progress lines ("filesize", "download", "complete", each line ended by
// CR LF, header "xfeedback") instead of the bytes; both answers are handled.
//
//   channel 1  from the source URL, no P2P phase limit (P2P timeout 0)
//   channel 2  peers only: the placeholder URL, "&xonlyp2pdown=1"
//   channel 3  from the source URL with the P2P phase limit
//   channel 4  as 2; every failed download asks for the details again
//   channel 5  details missing: the task-detail exchange first, then a start
//              with the answer's channel
//
// States: new 0 -> running 1 (a download or detail request sent) ->
// succeeded 2 / failed 3 / stopped 4 (Stop of a running task). Start may run
// again from new, failed and stopped.
//
// Error codes reported: 209207 the download request timed out, 209233 no
// usable details (or the restart after them failed); otherwise the
// resource's last CDN status when it is 400 or more, else its last CDN error,
// else the response's error code.
//
// Values that the service gives (resource id, task id, source URL) go into
// loopback URLs: usableRecord refuses a record whose ids hold more than
// plain characters or whose URL could add or change the file service's own
// query keys.
//
// Threads: everything runs on the pre-push engine thread "ZU2V_UVOVIVE";
// ZO2D_getResInfo waits for the main engine. Tasks are always owned through
// shared pointers (make them with create).

#include <cstdint>
#include <memory>
#include <string>

#include "vod/proto_pcdn.h"

struct ZO2DResInfo;

namespace p2p {

namespace http {
class Request;
class Response;
}  // namespace http

namespace test {
struct PrePushAccess;
}

class PrePushTask;

// The listener of a pre-push task (the manager). The task hands itself over
// as a shared pointer for the duration of each call.
class ITaskEvents {
 public:
  virtual void OnTaskStopped(const std::shared_ptr<PrePushTask>& task) = 0;
  virtual void OnTaskProgress(const std::shared_ptr<PrePushTask>& task, double ratio) = 0;
  virtual void OnTaskSuccessed(const std::shared_ptr<PrePushTask>& task) = 0;
  virtual void OnTaskFailed(const std::shared_ptr<PrePushTask>& task, int code) = 0;

 protected:
  ~ITaskEvents() = default;
};

class PrePushTask : public std::enable_shared_from_this<PrePushTask> {
 public:
  enum State : int32_t { kNew = 0, kRunning = 1, kSucceeded = 2, kFailed = 3, kStopped = 4 };

  static constexpr int32_t kErrRequestTimeout = 209207;
  static constexpr int32_t kErrNoDetail = 209233;
  static constexpr const char* kCacheTag = "DAZPrePush";
  // The host of the placeholder URL of channels 2 and 4: no real server.
  static constexpr const char* kPlaceholderHost = "prepush.placeholder.invalid";

  static std::shared_ptr<PrePushTask> create(ITaskEvents* listener);
  virtual ~PrePushTask();
  PrePushTask(const PrePushTask&) = delete;
  PrePushTask& operator=(const PrePushTask&) = delete;

  // 0 when a download request (channel 5: a detail request) was sent, 1 when
  // the task did not start.
  virtual int Start();
  // Ends a running task and reports OnTaskStopped; other states stay.
  virtual void Stop();
  // The current request has run longer than the task's download limit.
  virtual bool IsDownloadTimeout() const;
  // 0 when the task-detail request was sent, 1 when not.
  int GetTaskDetail();

  // Why a record of the service cannot be used as it stands (empty: usable).
  // Resource and task ids: 1 to 256 of [A-Za-z0-9._~-]; the source URL:
  // empty or an absolute http(s) URL without blanks, controls, fragment or a
  // query key that the loopback URL's readers take for their own.
  static std::string usableRecord(const proto_pcdn::Task& record);

  // Wall-clock milliseconds of every task and of the manager; tests replace it.
  static int64_t (*clock)();
  // The cache's answer about a resource (ZO2D_getResInfo); tests replace it.
  static int32_t (*resInfo)(const char* resId, ZO2DResInfo* info);
  // now in whole seconds, as milliseconds.
  static uint64_t nowWholeSecondsMs();

  std::string localUrl;
  std::string sourceUrl;
  std::string resID;
  std::string fileHash;
  std::string cacheTag = kCacheTag;
  std::string customReportTag = kCacheTag;
  std::string pushTaskID;
  ITaskEvents* listener = nullptr;
  int32_t priority = 1;
  int32_t channel = 3;
  int32_t p2pTimeout = 600;
  int32_t cdnTimeout = 600;
  uint64_t taskID = 0;
  uint64_t expireTime = 0;
  uint64_t uriExpireTime = 0;
  uint64_t startTime = 0;
  int32_t state = kNew;
  http::Request* request = nullptr;
  http::Request* detailRequest = nullptr;
  int64_t fileSize = 0;
  int64_t nwrote = 0;
  int32_t errorCode = 0;
  bool feedback = false;
  bool done = false;
  bool detailReady = false;
  uint64_t cachedBytesAtStart = 0;

 protected:
  explicit PrePushTask(ITaskEvents* l) : listener(l) {}

 private:
  friend struct test::PrePushAccess;

  // Builds localUrl (empty on failure).
  void GetUrl();
  int RequestTask(const std::string& url);
  void ProgressUpdate(int64_t downloaded, int64_t total);
  void DownloadError(int32_t code);
  void countPrepushBytes();
  void forgetRequest();
  void forgetDetailRequest();

  void onTimeout();
  void onParsed(http::Response* r);
  void onChunk(http::Response* r);
  void onProgressLines(http::Response* r);
  void onSuccess(http::Response* r);
  void onComplete(http::Response* r);
  void onDetailSuccess(http::Response* r);
  void onDetailComplete(http::Response* r);
};

}  // namespace p2p
