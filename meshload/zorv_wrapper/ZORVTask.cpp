/*
 * Drives one download through the engine's loopback server. GetUrl builds the task's local URL
 * from its settings, Start skips the request when the engine already holds the whole resource, and
 * RequestTask opens the target file and issues an HTTP GET whose response events call back into
 * the task. onChunk appends body bytes to the file, or parses CRLF-ended progress lines when the
 * engine writes the data itself. onSuccess ends in a finish or a file error; onComplete either
 * schedules onRetry or reports the failure. Each result becomes a callback command that post sends
 * to the callback thread, where commandCb calls the host.
 */
#include "zorv_wrapper/ZORVTask.h"

#include <event2/event.h>
#include <event2/http.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "defer.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "meshload/zo2d.h"
#include "vod/zo2d_commands.h"
#include "vod/zo2d_token.h"
#include "vod/zo2d_url.h"
#include "zorv_wrapper/DU2RUviraduda.h"

namespace p2p {

namespace {

using Json = nlohmann::json;

// Default of ZORVTask::clock; starts, progress spacing, speed and the retry cost all read time
// through that pointer in milliseconds.
int64_t taskWallClock() {
  return time::currentMilliSecond();
}

// Drops a leading UTF-8 byte order mark so Json::parse accepts header and progress lines that
// start with one; any other text comes back unchanged.
std::string taskTextWithoutBom(std::string text) {
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

// "bytes=<begin>-[<end>]", as the request's Range header says it.
std::string rangeText(const http::Range& r) {
  return r.toString();
}

// The path's suffix from its last "." ("" without one).
std::string pathSuffix(const std::string& url) {
  evhttp_uri* uri = evhttp_uri_parse_with_flags(url.c_str(), EVHTTP_URI_NONCONFORMANT);
  if (!uri) return std::string("\x01");  // does not parse: keeps its kind
  const char* p = evhttp_uri_get_path(uri);
  // An empty path counts as "/", which has no dot, so its suffix is empty.
  std::string path = p && *p ? p : "/";
  evhttp_uri_free(uri);
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

// Truncates toward zero; NaN, infinities and values beyond about ±9.2e18, just inside the int64
// range, give 0 rather than an out-of-range cast. For example, 1234.9 gives 1234 and -0.5 gives 0.
int64_t taskInt64(const Json& v) {
  const double d = std::trunc(v.get<double>());
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string urlForLog(const std::string& u) {
  const size_t q = u.find_first_of("?#");
  return q == std::string::npos ? u : u.substr(0, q);
}

// Static and shared by every task, so replacing it changes the time base of them all.
int64_t (*ZORVTask::clock)() = &taskWallClock;
// onComplete splits this into seconds and microseconds: 3000 gives 3 s and 0 µs.
int64_t ZORVTask::retryDelayMs = 3000;

ZORVTask::ZORVTask(DU2RUviraduda* o, const std::string& u) : owner(o), url(u) {}

// Shutdown cancels the request and deletes both timers, whose handlers capture this, before the
// task's memory goes.
ZORVTask::~ZORVTask() {
  Shutdown();
}

// Each step checks its pointer and clears it, so a second call does nothing.
void ZORVTask::Shutdown() {
  if (request) {
    request->cancel();
    defer::del(request);
    request = nullptr;
  }
  closeFile();
  deleteTimers();
}

// A failed flush or close sets writeFailed; for a task that writes its own file, onSuccess then
// reports kErrFileWrite instead of the finish.
void ZORVTask::closeFile() {
  if (file) {
    // Buffered bytes that do not reach the file are a failed write.
    const bool flushed = fflush(file) == 0;
    if (fclose(file) != 0 || !flushed) {
      logger::warn("zorv request write file error, path:%s: %s", filePath.c_str(),
                   std::strerror(errno));
      writeFailed = true;
    }
    file = nullptr;
  }
}

// Deleting a null timer does nothing, so this also runs correctly after onRetry has cleared
// retryTimer.
void ZORVTask::deleteTimers() {
  delete retryTimer;
  retryTimer = nullptr;
  delete progressTimer;
  progressTimer = nullptr;
}

// Unlike Shutdown it does not cancel the request. It first removes every handler of the request
// and its response, so no later event of that request reaches the task, then releases it through
// defer::del.
void ZORVTask::forgetRequest() {
  if (!request) return;
  request->offAll();
  if (request->response) request->response->offAll();
  defer::del(request);
  request = nullptr;
}

// Keeps backup URLs unique and in the order they were added, ignoring empty ones; RequestTask
// sends the list as a JSON array in the xbackupurl header.
void ZORVTask::AddBackupUrl(const std::string& u) {
  if (u.empty()) return;
  for (const std::string& have : backupUrls)
    if (have == u) return;
  backupUrls.push_back(u);
}

// Rebuilds localUrl through ZO2D_getLocalUrl and returns a reference to that member, so the next
// call overwrites it. A taskType or taskPriority other than 1 or 2 is passed as 0.
const std::string& ZORVTask::GetUrl() {
  int32_t kind = taskType == 2 ? 2 : taskType == 1 ? 1 : 0;
  const int32_t priority = taskPriority == 2 ? 2 : taskPriority == 1 ? 1 : 0;
  if ((taskType == 0 || taskType == 1) &&
      (url.find(".m3u8") != std::string::npos || url.find(".ts") != std::string::npos)) {
    const std::string suffix = pathSuffix(url);
    if (suffix == ".m3u8" || suffix == ".ts") kind = 5;
  }
  ZO2DLocalUrlParam p;
  p.url = url;
  p.resid = resID;
  p.md5 = md5;
  p.taskType = kind;
  p.taskPriority = priority;
  // Each setting goes through int64 before the unsigned field, so a negative value wraps modulo
  // 2^64.
  p.bitrate = static_cast<uint64_t>(static_cast<int64_t>(bitrate));
  p.duration = static_cast<uint64_t>(static_cast<int64_t>(fileDuration));
  // The engine gets 1 when the send limit is on and 2 when it is off.
  p.sendDataLimitState = enableSendDataLimit ? 1 : 2;
  p.maxBufferMS = static_cast<uint64_t>(static_cast<int64_t>(emergencyTimeMs));
  p.minBufferMS = static_cast<uint64_t>(static_cast<int64_t>(safePlayTimeMs));
  p.preCDNSize = static_cast<uint64_t>(prepareHttpDownloadSize);
  p.preP2PSize = static_cast<uint64_t>(prepareP2PDownloadSize);
  p.preP2PTimeout = static_cast<uint64_t>(static_cast<int64_t>(prepareP2PTimeout));
  p.maxPlayBufferSize = static_cast<uint64_t>(static_cast<int64_t>(bufferSize));
  p.firstHttpBufferSize = static_cast<uint64_t>(firstHttpBufferSize);
  p.enableVodBufferSizeLimit = enableBufferSizeLimit;
  p.onlyP2PDownload = onlyP2PDownload;
  p.checkLocalServer = checkLocalServer;
  p.fileDownloadP2PTimeout = static_cast<uint64_t>(static_cast<int64_t>(downloadP2PTimeout));
  p.fileExpectDownloadedTime = static_cast<uint64_t>(static_cast<int64_t>(expectDownloadedTime));
  p.cacheTag = cacheTag;
  p.customReportTag = customReportTag;
  std::string buf(4096, '\0');
  ZO2D_getLocalUrl(&p, buf.data(), static_cast<int32_t>(buf.size()));
  localUrl = std::string(buf.c_str()) + "&xzorvtask=1&xtaskid=" + std::to_string(taskID);
  if (localUrl.find("http://") == std::string::npos) {
    logger::error("zorv GetUrl error %s", localUrl.c_str());
    localUrl.clear();
  }
  return localUrl;
}

// Returns 0 when the request runs or the resource was already complete, and 1 on failure. A
// failure posts no result, and GetUrl has refilled localUrl even then.
int ZORVTask::Start() {
  if (GetUrl().empty() || resID.empty()) {
    logger::error("zorv start error. url or resid or filepath empty!");
    return 1;
  }
  // The engine already reporting the resource complete (status 1) finishes the task with no
  // request. The single full progress result passes ProgressUpdate's spacing because downloaded
  // equals total.
  if (taskType != 2 && filePath.empty()) {
    ZO2DResInfo info;
    const int ret = ZO2D_getResInfo(resID.c_str(), &info);
    logger::debug("zorv Start getResInfo success. ret:%d, status:%d, downsize:%lld, filesize:%lld.",
                  ret, info.status, static_cast<long long>(info.downloadSize),
                  static_cast<long long>(info.fileSize));
    if (ret == 0 && info.status == 1) {
      fileSize = nwrote = info.fileSize;
      startMs = clock();
      ProgressUpdate(fileSize, fileSize);
      DownloadFinish();
      return 0;
    }
  }
  logger::info("%p zorv Start url:%s, resID:%s, filePath:%s, range:%s", static_cast<void*>(this),
               urlForLog(url).c_str(), resID.c_str(), filePath.c_str(), rangeText(range).c_str());
  logger::info("%p zorv Start header:%s, taskType:%d, duration:%d", static_cast<void*>(this),
               header.c_str(), taskType, fileDuration);
  // Speed and the retry cost count from this moment. The state is kRunning even if RequestTask
  // then fails.
  startMs = clock();
  state = kRunning;
  return RequestTask(localUrl + "&xwrapper=1");
}

// Returns 1 when a request is still in flight, nothing of the range remains, the target file
// cannot be opened or no request can be made. It returns 0 once the GET is executing.
int ZORVTask::RequestTask(const std::string& requestUrl) {
  if (request) {
    logger::warn("zorv Start request not null. url:%s, resID:%s, filePath:%s, range:%s",
                 urlForLog(url).c_str(), resID.c_str(), filePath.c_str(), rangeText(range).c_str());
    return 1;
  }
  http::Range r = range;
  // A retry continues where the last attempt stopped: with range.first 0 and nwrote 5000 it asks
  // from byte 5000. Type 2 tasks always ask for the original range.
  if (taskType != 2) r.first += nwrote;
  // With fileSize 8000 and a start of 8000 nothing is left, so no request is made; an unknown size
  // of 0 never blocks.
  if (fileSize != 0 && r.first >= fileSize) {
    logger::warn("%p, zorv fail to request range form:%lld, fileSize:%lld",
                 static_cast<void*>(this), static_cast<long long>(r.first),
                 static_cast<long long>(fileSize));
    return 1;
  }
  // The file stays open across attempts. An existing file is truncated only while nothing was
  // written; otherwise it is opened for update and positioned at nwrote.
  if (taskType != 2 && !filePath.empty() && !file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_regular_file(filePath, ec)) {
      logger::info("zorv open existed file:%s", filePath.c_str());
      file = fopen(filePath.c_str(), nwrote == 0 ? "w+b" : "r+b");
      // A failed seek closes the file, so the check below fails the request instead of writing at
      // the wrong offset.
      if (file && nwrote > 0 && fseeko(file, nwrote, SEEK_SET) != 0) closeFile();
    } else {
      // Anything at the path that is not a regular file is removed first. A missing parent
      // directory is created, and a failure there is only logged, leaving fopen to fail.
      fs::remove_all(filePath, ec);
      logger::info("zorv create file:%s", filePath.c_str());
      const fs::path parent = fs::path(filePath).parent_path();
      if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) logger::warn("zorv create files dir failed:%s", parent.c_str());
      }
      file = fopen(filePath.c_str(), "w+b");
    }
    if (!file) {
      logger::warn("%p, zorv fail to open file:%s", static_cast<void*>(this), filePath.c_str());
      return 1;
    }
  }
  logger::info("%p zorv request url:%s, resID:%s, filePath:%s, range:%s", static_cast<void*>(this),
               urlForLog(requestUrl).c_str(), resID.c_str(), filePath.c_str(),
               rangeText(r).c_str());
  logger::info("%p zorv request header:%s, taskType:%d, duration:%d", static_cast<void*>(this),
               header.c_str(), taskType, fileDuration);
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    logger::error("%p, zorv request could not be made", static_cast<void*>(this));
    return 1;
  }
  // Stored before any handler is attached, so forgetRequest and Shutdown can reach the request
  // from every event.
  request = req;
  if (!header.empty()) {
    // Header text is a JSON object of names and values; non-string values and text that is not an
    // object are skipped silently.
    const Json h = Json::parse(taskTextWithoutBom(header), nullptr, false);
    if (h.is_object())
      for (auto it = h.begin(); it != h.end(); ++it)
        if (it->is_string()) req->setHeader(it.key(), it->get<std::string>());
  }
  // Type 2 hands the path to the engine in xzopath instead of writing it here. haveZoPath_ makes
  // onChunk read progress lines, and filePath is cleared after the header is set.
  if (taskType == 2) {
    if (!filePath.empty()) {
      req->setHeader("xzopath", filePath);
      // The engine writes a path of a request only with this process's token.
      req->setHeader(zo2d::kTaskTokenHeader, zo2d::ownTaskToken());
      haveZoPath_ = true;
      filePath.clear();
    } else {
      haveZoPath_ = false;
    }
    req->setHeader("xdown", "1");
  } else if (taskType == 0) {
    // Type 0 puts a 5-second time-to-first-byte limit on the response.
    req->response->ttfbTimeout = timeval{5, 0};
  } else if (taskType == 1) {
    req->setHeader("xpreplay", "1");
  }
  if (!backupUrls.empty()) req->setHeader("xbackupurl", Json(backupUrls).dump());
  if (!extInfo.empty()) req->setHeader("xextinfo", extInfo);
  // A 500 ms progress timer is made when none exists, which includes after onComplete deleted it
  // before a retry. event_active fires it at once instead of after the first half second.
  if (!progressTimer && kApp) {
    progressTimer = kApp->onInterval(
        timeval{0, 500000}, [this](Object*) { onTick(); }, kApp);
    if (progressTimer && progressTimer->ev) event_active(progressTimer->ev, EV_TIMEOUT, 0);
  }
  req->setUrl(requestUrl);
  req->range(r);
  req->setHeader("xzorvtask", "1");
  req->options = http::kFollowRedirect | http::kResumeContinue;
  // Only records kErrRequestTimeout. onComplete keeps it only when the engine reports no resource;
  // otherwise it takes the CDN status or code.
  req->on("timeout", [this](http::Request*) {
    logger::warn("%p, zorv request timeout, range:%s, nwrote:%lld", static_cast<void*>(this),
                 rangeText(range).c_str(), static_cast<long long>(nwrote));
    errorCode = kErrRequestTimeout;
  });
  req->response->on("parsed", [this](http::Response* resp) { onParsed(resp); });
  req->response->on("chunk", [this](http::Response* resp) { onChunk(resp); });
  // Error and failure get empty handlers; the task reacts only through success and complete.
  req->response->on("error", [](http::Response*) {});
  req->response->on("failure", [](http::Response*) {});
  req->response->on("success", [this](http::Response* resp) { onSuccess(resp); });
  req->response->on("complete", [this](http::Response* resp) { onComplete(resp); });
  logger::info("%p, zorv request, range:%s, url:%s", static_cast<void*>(this), rangeText(r).c_str(),
               urlForLog(requestUrl).c_str());
  req->method = http::kGet;
  req->execute();
  return 0;
}

// A followed redirect is ignored so its headers set no size. A 200 or 206 takes Content-Range's
// total, or the body length when that total is 0; "bytes 0-99/5000" gives 5000.
void ZORVTask::onParsed(http::Response* r) {
  const int s = r->status;
  if ((s == 301 || s == 302 || s == 303 || s == 307) && r->request &&
      (r->request->options & http::kFollowRedirect))
    return;
  if (s == 200 || s == 206) {
    fileSize = r->contentRange.total != 0 ? r->contentRange.total : r->length;
    logger::debug("zorv request parsed fileSize:%lld", static_cast<long long>(fileSize));
  }
  // xfeedback marks a body of progress lines rather than file data, which onChunk then parses the
  // way it does for an engine path.
  if (r->hasHeader("xfeedback")) {
    feedback = true;
    logger::debug("%p zorv request feedback, resID:%s, taskID:%llu", static_cast<void*>(this),
                  resID.c_str(), static_cast<unsigned long long>(taskID));
  }
}

// nwrote counts body bytes even when no file is open, so a task without a target path still
// reports progress.
void ZORVTask::onChunk(http::Response* r) {
  if (r->status != 200 && r->status != 206) {
    logger::warn("zorv request not body response, status:%d", r->status);
    return;
  }
  if (r->body.length() == 0) {
    logger::debug("zorv body length 0.");
    return;
  }
  if (haveZoPath_ || feedback) {
    onProgressLines(r);
    return;
  }
  // An unknown size (0) limits nothing.
  if (fileSize > 0 && nwrote >= fileSize) {
    logger::warn("zorv request file write finished. status:%d", r->status);
    return;
  }
  const size_t n = r->body.length();
  if (file) {
    const std::string bytes = r->body.toString();
    const size_t ret = fwrite(bytes.data(), 1, bytes.size(), file);
    logger::debug("zorv request write file length:%zu, fp:%p, ret:%zu", n, static_cast<void*>(file),
                  ret);
    // A short write ends the task with kErrFileWrite. writeHandedOver makes onSuccess stand aside,
    // and it makes onComplete keep this code instead of asking the engine for one.
    if (ret != bytes.size()) {
      logger::warn("zorv request write file error, path:%s", filePath.c_str());
      errorCode = kErrFileWrite;
      writeFailed = true;
      writeHandedOver = true;
      closeFile();
      r->trigger("complete");
      return;
    }
  }
  nwrote += static_cast<int64_t>(n);
  logger::debug("%p, zorv request chunk respLength:%zu, fileWroted:%lld, fileSize:%lld",
                static_cast<void*>(this), n, static_cast<long long>(nwrote),
                static_cast<long long>(fileSize));
  // Draining the consumed bytes keeps them from being counted again on the next chunk.
  r->body.drain(n);
  // The file is closed as soon as the last byte lands. With an unknown size this never matches,
  // and onSuccess or onComplete closes the file later.
  if (nwrote == fileSize && file) {
    closeFile();
    logger::debug("zorv request write file success:%d, nwrote:%lld, path:%s", writeFailed ? 0 : 1,
                  static_cast<long long>(nwrote), filePath.c_str());
  }
  if (clock() > startMs) ProgressUpdate(nwrote, fileSize);
}

// The body is a stream of CRLF-ended JSON lines such as
// {"filesize":1000,"download":400,"complete":0}. Each object line sets the size, raises nwrote but
// never lowers it, and notes the complete flag.
void ZORVTask::onProgressLines(http::Response* r) {
  partialLine_ += r->body.toString();
  r->body.drain(r->body.length());
  int64_t complete = 0;
  size_t from = 0;
  for (size_t end; (end = partialLine_.find("\r\n", from)) != std::string::npos; from = end + 2) {
    const std::string line = partialLine_.substr(from, end - from);
    logger::debug("progress info:%s", line.c_str());
    const Json j = Json::parse(taskTextWithoutBom(line), nullptr, false);
    // A line that is not an object says nothing: the size stays as it was.
    if (!j.is_object()) continue;
    auto num = [&j](const char* key) -> const Json* {
      auto it = j.find(key);
      return it != j.end() && it->is_number() ? &*it : nullptr;
    };
    // Every object line rewrites the size, so a line without filesize resets it to 0 and reports
    // no progress for that line.
    fileSize = num("filesize") ? taskInt64(*num("filesize")) : 0;
    const int64_t d = num("download") ? taskInt64(*num("download")) : 0;
    if (num("complete")) complete = taskInt64(*num("complete"));
    if (d > nwrote) nwrote = d;
    if (fileSize > 0) {
      logger::debug("zorv request chunk progress fileWroted:%lld, fileSize:%lld",
                    static_cast<long long>(nwrote), static_cast<long long>(fileSize));
      ProgressUpdate(nwrote, fileSize);
    }
  }
  // A line cut by the chunk's end waits for the rest.
  partialLine_.erase(0, from);
  // filesize 1000 with download 1000 fires success; complete 1 without reaching the size ends the
  // request as incomplete. Once succeeded is set, neither fires again.
  if (fileSize >= 1 && nwrote == fileSize && !succeeded) {
    r->trigger("success");
  } else if (complete == 1 && !succeeded) {
    logger::warn("%p zorv request complete not succ, resID:%s, taskID:%llu",
                 static_cast<void*>(this), resID.c_str(), static_cast<unsigned long long>(taskID));
    r->trigger("complete");
  }
}

// Re-triggering chunk processes body bytes that are still buffered. succeeded is already set, so a
// success that this re-run triggers returns at once.
void ZORVTask::onSuccess(http::Response* r) {
  if (succeeded) return;
  succeeded = true;
  r->trigger("chunk");
  // The last chunk's write failed: its "complete" took the task over.
  if (writeHandedOver) return;
  // A redirect's follow-up carries copies of the handlers: none may run now.
  r->offAll();
  logger::info(
      "%p, req:%p, resp:%p, zorv request download success. taskID:%llu, cost:%llu, filesize:%lld "
      "nwrote:%lld, path:%s",
      static_cast<void*>(this), static_cast<void*>(request), static_cast<void*>(r),
      static_cast<unsigned long long>(taskID), static_cast<unsigned long long>(clock() - startMs),
      static_cast<long long>(fileSize), static_cast<long long>(nwrote), filePath.c_str());
  forgetRequest();
  // Computed before closeFile. Only a task writing its own file can end incomplete here: fileSize
  // 8000 with nwrote 6000 posts kErrFileWrite instead of the finish.
  const bool toFile = taskType != 2 && !filePath.empty() && !haveZoPath_ && !feedback;
  closeFile();
  deleteTimers();
  if (toFile && (writeFailed || (fileSize > 0 && nwrote < fileSize))) {
    // The target file does not hold the whole body: a failure, not a finish.
    logger::error("%p, zorv target file incomplete: wrote %lld of %lld, write failed:%d, path:%s",
                  static_cast<void*>(this), static_cast<long long>(nwrote),
                  static_cast<long long>(fileSize), writeFailed ? 1 : 0, filePath.c_str());
    errorCode = kErrFileWrite;
    DownloadError(errorCode);
    return;
  }
  DownloadFinish();
}

// Picks the reported code in this order: the local write failure; otherwise the engine's CDN HTTP
// status when it is 400 or more, else its CDN error code. A 0 or -1 from those falls back to the
// response's own error code.
void ZORVTask::onComplete(http::Response* r) {
  r->offAll();
  int32_t cdnStatus = 0;
  ZO2DResInfo info;
  if (errorCode == kErrFileWrite && writeHandedOver) {
    // The target file's write failed: that is the error, whatever the CDN did.
  } else if (ZO2D_getResInfo(resID.c_str(), &info) == 0) {
    cdnStatus = info.cdnHttpStatus;
    errorCode = info.cdnHttpStatus >= 400 ? info.cdnHttpStatus : info.cdnErrorCode;
    if (errorCode == 0 || errorCode == -1) errorCode = r->errorCode();
  } else if (errorCode == 0 || errorCode == -1) {
    errorCode = r->errorCode();
  }
  const int64_t cost = clock() - startMs;
  logger::info(
      "%p, zorv request complete, range:%s, status:%d, err:%d, cost:%lld, timeout:%llu, "
      "nwrote:%lld, filesize:%lld",
      static_cast<void*>(this), rangeText(range).c_str(), r->status, errorCode,
      static_cast<long long>(cost), static_cast<unsigned long long>(taskTimeoutMs),
      static_cast<long long>(nwrote), static_cast<long long>(fileSize));
  forgetRequest();
  closeFile();
  deleteTimers();
  partialLine_.clear();
  // Retries only while the time since Start stays within taskTimeoutMs and the CDN answered below
  // 400. A 404, an attempt past the limit, or a retry timer that cannot be made all post the error
  // at once.
  if (cost >= 0 && static_cast<uint64_t>(cost) <= taskTimeoutMs && cdnStatus < 400 && kApp) {
    const timeval tv{static_cast<time_t>(retryDelayMs / 1000),
                     static_cast<suseconds_t>((retryDelayMs % 1000) * 1000)};
    retryTimer = kApp->onTimeout(
        tv, [this](Object*) { onRetry(); }, kApp);
    if (retryTimer) return;
  }
  DownloadError(errorCode);
}

// Builds the local URL again and requests from nwrote. An empty URL or a refused request ends the
// task with the last error code.
void ZORVTask::onRetry() {
  // The routine deletes itself after this handler.
  retryTimer = nullptr;
  logger::info("%p, retry timeout. taskID:%llu", static_cast<void*>(this),
               static_cast<unsigned long long>(taskID));
  const std::string& u = GetUrl();
  if (!u.empty() && RequestTask(u + "&xwrapper=1") == 0) return;
  logger::info("%p, retry request error. taskID:%llu", static_cast<void*>(this),
               static_cast<unsigned long long>(taskID));
  DownloadError(errorCode);
}

// Reports progress every 500 ms once some bytes and a size are known.
void ZORVTask::onTick() {
  if (clock() > startMs && nwrote >= 1 && fileSize >= 1) ProgressUpdate(nwrote, fileSize);
}

// Posts at most one progress result per 100 ms, but one with downloaded equal to total always
// passes. Speed is the average KiB/s since the start: 2,048,000 bytes after 1000 ms gives 2000.
// The posted total never falls below downloaded.
void ZORVTask::ProgressUpdate(int64_t downloaded, int64_t total) {
  const int64_t now = clock();
  if (now - lastProgressMs <= 99 && downloaded != total) return;
  lastProgressMs = now;
  reportedBytes = downloaded;
  // No time passed since the start: no speed to tell.
  const int64_t elapsed = now - startMs;
  int32_t speed = 0;
  if (elapsed > 0) {
    const double s =
        static_cast<double>(downloaded) * 1000.0 / (static_cast<double>(elapsed) * 1024.0);
    speed = s >= 2147483647.0 ? INT32_MAX : s <= 0 ? 0 : static_cast<int32_t>(s);
  }
  post(kCbProgress, speed, downloaded, downloaded > total ? downloaded : total, 0);
  logger::debug("%p ProgressUpdate end speed:%d, downBytes:%lld, totalBytes:%lld, taskID:%llu",
                static_cast<void*>(this), speed, static_cast<long long>(downloaded),
                static_cast<long long>(total), static_cast<unsigned long long>(taskID));
}

void ZORVTask::DownloadFinish() {
  state = kFinished;
  post(kCbFinish, 0, 0, 0, 0);
  logger::info("%p DownloadFinish end. taskID:%llu", static_cast<void*>(this),
               static_cast<unsigned long long>(taskID));
}

// The host always sees module 0, because commandCb passes 0.
void ZORVTask::DownloadError(int32_t code) {
  state = kFailed;
  post(kCbError, 0, 0, 0, code);
  logger::error("%p DownloadError end errorCode:%d. taskID:%llu", static_cast<void*>(this), code,
                static_cast<unsigned long long>(taskID));
}

// Copies the callbacks, counts and id into a new record that holds no pointer to the task. Without
// a callback thread nothing is posted, and a refused post is only logged.
void ZORVTask::post(int32_t id, int32_t speed, int64_t downloaded, int64_t total, int32_t code) {
  if (!callbackThread) return;
  auto record = std::make_shared<ZORVCallbackParam>();
  record->callback = callback;
  record->progress = progressFn;
  record->finish = finishFn;
  record->error = errorFn;
  record->speed = speed;
  record->downloaded = downloaded;
  record->total = total;
  record->errorCode = code;
  record->taskId = taskID;
  record->owner = owner;
  RCPtr<Command> cmd(new ZORVCallbackCommand(&ZORVTask::commandCb, id, record));
  if (!callbackThread->postCommand(cmd))
    logger::warn("zorv task %llu: result %d dropped, the callback thread is stopping",
                 static_cast<unsigned long long>(taskID), id);
}

// Plain functions are called directly. A callback object is called only when the owner's
// CheckTaskExist answers true for the task id.
int ZORVTask::commandCb(int32_t id, const std::shared_ptr<ZORVCallbackParam>& rec) {
  if (!rec) return 0;
  const auto task = static_cast<int32_t>(rec->taskId);
  auto exists = [&rec, task] { return rec->owner && rec->owner->CheckTaskExist(task); };
  switch (id) {
    case kCbProgress:
      if (rec->progress)
        rec->progress(task, rec->speed, rec->downloaded, rec->total);
      else if (rec->callback && exists())
        rec->callback->OnProgress(rec->speed, rec->downloaded, rec->total);
      break;
    case kCbFinish:
      if (rec->finish)
        rec->finish(task);
      else if (rec->callback && exists())
        rec->callback->OnFinish();
      break;
    case kCbError:
      if (rec->error)
        rec->error(task, 0, rec->errorCode);
      else if (rec->callback && exists())
        rec->callback->OnError(0, rec->errorCode);
      break;
    default:
      break;
  }
  return 0;
}

// Only marks the state and returns the engine's answer; the HTTP request stays as it is.
int ZORVTask::Pause() {
  logger::debug("%p, zorv task, pause resID:%s, taskID:%llu", static_cast<void*>(this),
                resID.c_str(), static_cast<unsigned long long>(taskID));
  state = kPaused;
  return ZO2D_pauseTask(taskID);
}

// Marks the task running and returns the engine's answer unchanged.
int ZORVTask::Resume() {
  logger::debug("%p, zorv task, resume resID:%s, taskID:%llu", static_cast<void*>(this),
                resID.c_str(), static_cast<unsigned long long>(taskID));
  state = kRunning;
  return ZO2D_resumeTask(taskID);
}

void ZORVTask::UpdatePlayerPlayMsg(int32_t positionMs, int32_t remainMs) {
  // The buffered end is position plus remaining, added as unsigned so it wraps instead of
  // overflowing: 60000 and 15000 give 75000.
  const auto buffered =
      static_cast<int32_t>(static_cast<uint32_t>(positionMs) + static_cast<uint32_t>(remainMs));
  ZO2D_updateVodInfo(url.c_str(), resID.c_str(), 8, positionMs, buffered, fileDuration, 0, 0);
  ZO2D_updateVodControl(url.c_str(), resID.c_str(), enableBufferSizeLimit, enableSendDataLimit);
}

void ZORVTask::UpdateTaskInfo(const std::string& key, const std::string& value) {
  // Only this key acts. The value is read as a decimal number, and text that is not a number gives
  // 0.
  if (key != "taskinfo_play_offset") return;
  const auto offset = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
  ZO2D_updateVodInfo2(url.c_str(), resID.c_str(), 8, offset, bufferSize);
  ZO2D_updateVodControl(url.c_str(), resID.c_str(), enableBufferSizeLimit, enableSendDataLimit);
}

}  // namespace p2p
