#pragma once

// p2p::ZORVTask: one download task of the download-task interface.
//
// A task owns the loopback URL of one resource (GetUrl: the URL builder's
// answer marked "&xzorvtask=1&xtaskid=<id>") and runs its own GET of that URL
// inside the library ("&xwrapper=1" appended), so that the engine fetches and
// caches the resource while the player streams it. The task counts the bytes,
// writes them to its target file when it has one, and reports progress,
// completion and failure as records 300001..300003 posted to DI2D_ORAD_AZ.
//
//   type 0 playback   vod URL (HLS vod for a ".m3u8"/".ts" path); 5 s limit
//                     for the first byte
//   type 1 pre-play   as type 0, with request header "xpreplay: 1"
//   type 2 download   rado download URL; headers "xdown: 1" and, with a
//                     path, "xzopath" (the engine writes the file); the body
//                     is progress lines ("filesize", "download", "complete")
//   other             vod URL, plain GET
//
// A task of a type other than 2 without a path whose resource is complete in
// the cache makes no request: Start reports 100 % and completion at once.
//
// An unsuccessful end of the response is retried after 3 s while no more
// than TaskTimeOut ms have passed since the start and the origin answered
// below 400; a retry continues after the bytes already received.
//
// States: Created 0 -> Running 1 (Start, Resume) -> Finished 2 / Failed 3;
// Stopped 4 just before destruction; Paused 5 (Pause, from any state).
//
// Threads: everything runs on DI2Z_UZAD except commandCb, which delivers a
// record on DI2D_ORAD_AZ. The table of the interface owns the task.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "http/http_types.h"
#include "zorv_wrapper/ZORVCommand.h"

namespace p2p {

namespace test {
struct Access;
}

class Routine;
class AsyncApplication;

namespace http {
class Request;
class Response;
}  // namespace http

// A URL as log lines show it: without its query and fragment, which may
// carry signatures.
std::string urlForLog(const std::string& url);

class ZORVTask {
 public:
  enum State : uint32_t {
    kCreated = 0,
    kRunning = 1,
    kFinished = 2,
    kFailed = 3,
    kStopped = 4,
    kPaused = 5,
  };

  // Error codes of the task's own failures (the error record's code).
  static constexpr int32_t kErrRequestTimeout = 209207;
  static constexpr int32_t kErrFileWrite = 201627;

  ZORVTask(DU2RUviraduda* owner, const std::string& url);
  ~ZORVTask();
  ZORVTask(const ZORVTask&) = delete;
  ZORVTask& operator=(const ZORVTask&) = delete;

  void AddBackupUrl(const std::string& url);
  // Builds and stores localUrl; empty on failure.
  const std::string& GetUrl();
  // 0 started (or complete already), 1 did not start.
  int Start();
  int Pause();
  int Resume();
  void UpdatePlayerPlayMsg(int32_t positionMs, int32_t remainMs);
  void UpdateTaskInfo(const std::string& key, const std::string& value);
  // Cancels the request, closes the file and deletes the timers; posts
  // nothing (Stop, UnInit and the destructor).
  void Shutdown();

  // Delivers one result record on DI2D_ORAD_AZ.
  static int commandCb(int32_t id, const std::shared_ptr<ZORVCallbackParam>& record);

  // Wall-clock milliseconds of every task; tests replace it.
  static int64_t (*clock)();
  // The delay of a retry, ms (3000); tests shorten it.
  static int64_t retryDelayMs;

  DU2RUviraduda* owner;
  std::string localUrl;
  std::string url;
  std::string resID;
  std::string header;
  std::string md5;
  std::string filePath;
  std::string cacheTag, customReportTag, extInfo;
  int32_t fileDuration = 0, bitrate = 0;
  uint32_t taskType = 0, taskPriority = 0;
  std::vector<std::string> backupUrls;
  zorv::IHPCallback* callback = nullptr;
  http::Request* request = nullptr;
  FILE* file = nullptr;
  // A write, flush or close of the target file failed: the file misses
  // bytes, and the task ends in error, never in a finish.
  bool writeFailed = false;
  // A failed write ended the answer ("complete"), which took the task over.
  bool writeHandedOver = false;
  AsyncApplication* callbackThread = nullptr;
  int64_t fileSize = 0;
  int64_t nwrote = 0;
  int64_t reportedBytes = 0;
  int32_t errorCode = -1;
  http::Range range{0, 0};
  uint32_t state = kCreated;
  int32_t bufferSize = 0;
  bool enableBufferSizeLimit = false;
  bool enableSendDataLimit = true;
  bool onlyP2PDownload = false;
  int32_t emergencyTimeMs = 0, safePlayTimeMs = 0;
  int64_t prepareHttpDownloadSize = 0, prepareP2PDownloadSize = 0;
  int32_t prepareP2PTimeout = 0;
  int64_t firstHttpBufferSize = 0;
  int32_t downloadP2PTimeout = 0, expectDownloadedTime = 0;
  ProgressFn progressFn;
  FinishFn finishFn;
  ErrorFn errorFn;
  uint64_t taskID = 0;
  int64_t lastProgressMs = 0;
  uint64_t taskTimeoutMs = 0;
  int64_t startMs = 0;
  Routine* retryTimer = nullptr;
  Routine* progressTimer = nullptr;
  bool succeeded = false;
  bool feedback = false;
  bool checkLocalServer = false;

 private:
  friend struct test::Access;
  int RequestTask(const std::string& requestUrl);
  void ProgressUpdate(int64_t downloaded, int64_t total);
  void DownloadFinish();
  void DownloadError(int32_t code);
  void post(int32_t id, int32_t speed, int64_t downloaded, int64_t total, int32_t code);
  void closeFile();
  void deleteTimers();
  void forgetRequest();

  void onParsed(http::Response* r);
  void onChunk(http::Response* r);
  void onProgressLines(http::Response* r);
  void onSuccess(http::Response* r);
  void onComplete(http::Response* r);
  void onRetry();
  void onTick();

  // A progress line not yet ended by CR LF, kept for the next chunk.
  std::string partialLine_;
  bool haveZoPath_ = false;
};

}  // namespace p2p
