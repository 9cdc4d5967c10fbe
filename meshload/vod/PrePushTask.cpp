/*
 * Runs one pre-push download for the pre-push manager and reports its outcome to the listener.
 * Start checks expiry, running state, cache completion and the byte quota. For channel 5 it first
 * runs the task-detail exchange. Otherwise GetUrl asks the library for a loopback URL, and
 * RequestTask sends a GET through it with handlers bound by weak pointer. Progress arrives either
 * as raw body bytes or as CR LF progress lines; both paths feed ProgressUpdate. onSuccess or
 * onComplete then drops the request, sets the final state, counts the pre-pushed bytes and calls
 * the listener, and onComplete may refresh the details before reporting failure.
 */
#include "vod/PrePushTask.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/LocalPropertyManager.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "vod/zo2d_commands.h"
#include "vod/zo2d_url.h"

namespace p2p {

namespace {

using Json = nlohmann::json;

int64_t wallClock() {
  return time::currentMilliSecond();
}

// Removes the three-byte prefix only when the text starts with it. Shorter text compares unequal
// and comes back unchanged.
std::string withoutBom(std::string text) {
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

// Truncates toward zero, so 3.9 gives 3 and -2.7 gives -2. NaN and infinities fail both
// comparisons and give 0, as does any value beyond about ±9.2e18, which would not fit int64_t.
int64_t toInt64(const Json& v) {
  const double d = std::trunc(v.get<double>());
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

// ull and ll make arguments match the printf conversions %llu and %lld, whatever the fixed-width
// types map to.
unsigned long long ull(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

long long ll(int64_t v) {
  return static_cast<long long>(v);
}

bool plainIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Accepts 1 to 256 characters, each from plainIdChar. For example "res_1.2~a" passes, while "a/b",
// "" and a 257-character id are refused.
bool plainId(const std::string& id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id)
    if (!plainIdChar(c)) return false;
  return true;
}

// Query keys of the loopback URL that the file service and the download
// interface read as their own: an origin carrying one would change what the
// library does with the pre-push download.
const char* const kLoopbackKeys[] = {
    "xresid",       "xmode",       "xhttps",       "xhost",       "xfilepath",      "rcvbufsize",
    "blkid",        "xhaysmode",   "xformat",      "xbitrate",    "xheadsize",      "xmaxbufferms",
    "xminbufferms", "xvodfile",    "xprecdnsize",  "xprep2psize", "xprep2ptimeout", "xplaystate",
    "xzorvtask",    "xtasktype",   "xtaskpri",     "xmd5",        "xduration",      "xvsdls",
    "xmaxbufsize",  "xenablevbsl", "xonlyp2pdown", "xfdpt",       "xfedt",          "xtaskid",
    "xwrapper",     "xcachetag",   "xfhbs",        "xcustag",     "xprepush",       "xdown",
};

// Returns an empty string when the URL is usable, otherwise the reason. An empty URL counts as
// usable here; GetUrl refuses an empty source later for the channels that need one.
std::string urlProblem(const std::string& url) {
  if (url.empty()) return std::string();
  const bool http = url.compare(0, 7, "http://") == 0;
  const bool https = url.compare(0, 8, "https://") == 0;
  if (!http && !https) return "source URL is no http(s) URL";
  const size_t hostAt = http ? 7 : 8;
  if (url.size() <= hostAt || url[hostAt] == '/' || url[hostAt] == '?') return "no host";
  // Scans the whole URL as unsigned bytes, so bytes of 0x80 and above pass and only space, control
  // characters and DEL are refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return "blank or control character in the source URL";
    if (c == '#') return "fragment in the source URL";
  }
  const size_t q = url.find('?');
  if (q == std::string::npos) return std::string();
  // Only text after the first '?' is checked. A key is the text before the first '=' of each
  // '&'-separated pair, or the whole pair when it has no '='. For example "?a=1&xmode=2" is
  // refused on "xmode", with an exact, case-sensitive comparison.
  for (const std::string& pair : util::split(url.substr(q + 1), "&")) {
    const std::string key = pair.substr(0, pair.find('='));
    for (const char* own : kLoopbackKeys)
      if (key == own) return "source URL carries the loopback key " + key;
  }
  return std::string();
}

}  // namespace

// Shared by every task. The defaults are the wall clock and the library's resource query.
int64_t (*PrePushTask::clock)() = &wallClock;
int32_t (*PrePushTask::resInfo)(const char*, ZO2DResInfo*) = &ZO2D_getResInfo;

// Drops the sub-second part: a clock of 12,345,678 ms gives 12,345,000, and a non-positive clock
// gives 0.
uint64_t PrePushTask::nowWholeSecondsMs() {
  const int64_t ms = clock();
  return ms <= 0 ? 0 : static_cast<uint64_t>(ms / 1000) * 1000;
}

// Checks the ids before the URL, so the first problem found is the one reported. Leading spaces of
// the URI are skipped before urlProblem sees it.
std::string PrePushTask::usableRecord(const proto_pcdn::Task& r) {
  if (!plainId(r.strResID)) return "resource id is not plain text";
  if (!plainId(r.strTaskID)) return "push task id is not plain text";
  const size_t first = r.strUri.find_first_not_of(' ');
  return urlProblem(first == std::string::npos ? r.strUri : r.strUri.substr(first));
}

// Uses new instead of make_shared because the constructor is protected. Shared ownership is
// required, since the handlers use weak_from_this and the listener calls use shared_from_this.
std::shared_ptr<PrePushTask> PrePushTask::create(ITaskEvents* l) {
  return std::shared_ptr<PrePushTask>(new PrePushTask(l));
}

// Cancels both exchanges and defers their deletion. Any handler that still fires holds only a weak
// pointer, which no longer locks.
PrePushTask::~PrePushTask() {
  if (request) {
    request->cancel();
    defer::del(request);
    request = nullptr;
  }
  if (detailRequest) {
    detailRequest->cancel();
    defer::del(detailRequest);
    detailRequest = nullptr;
  }
  logger::debug("[RADO]PrePushTask Deconstruct:%p", static_cast<void*>(this));
}

// Unlike Stop and the destructor, this does not cancel. It detaches every handler from the request
// and its response and defers the deletion, because it runs from inside that response's own
// callbacks.
void PrePushTask::forgetRequest() {
  if (!request) return;
  request->offAll();
  if (request->response) request->response->offAll();
  defer::del(request);
  request = nullptr;
}

void PrePushTask::forgetDetailRequest() {
  if (!detailRequest) return;
  detailRequest->offAll();
  if (detailRequest->response) detailRequest->response->offAll();
  defer::del(detailRequest);
  detailRequest = nullptr;
}

int PrePushTask::Start() {
  const uint64_t nowS = nowWholeSecondsMs();
  // An expireTime of 0 means none is set yet. The comparison uses whole-second time, so a task
  // expiring within the current second still starts.
  if (expireTime != 0 && nowS > expireTime) {
    logger::warn(
        "[RADO]prepush start error. resID:%s, pushTaskID:%s, task time expired. curTime:%llu, "
        "taskExpireTime:%llu, taskID:%llu",
        resID.c_str(), pushTaskID.c_str(), ull(nowS), ull(expireTime), ull(taskID));
    return 1;
  }
  // A running task is never started twice; the existing request or exchange stays the only one.
  if (state == kRunning) {
    logger::debug("[RADO]prepush Start task:%p is running, resID:%s, pushTaskID:%s, taskID:%llu",
                  static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return 1;
  }
  ZO2DResInfo info;
  const bool known = resInfo(resID.c_str(), &info) == 0;
  // A resource the cache reports with status 1 is treated as already finished and is not fetched
  // again.
  if (known && info.status == 1) {
    logger::debug(
        "[RADO]prepush start error. task is finished. resID:%s, pushTaskID:%s, taskID:%llu",
        resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return 1;
  }
  if (LocalPropertyManager* lpm = kLocalProManager) {
    // A negative fileSize is passed as 0 to the quota check.
    if (!lpm->CanPrepush(static_cast<uint64_t>(fileSize < 0 ? 0 : fileSize))) {
      logger::warn(
          "[RADO]prepush start error. prepush limit. resID:%s, pushTaskID:%s, taskID:%llu, "
          "fileSize:%lld",
          resID.c_str(), pushTaskID.c_str(), ull(taskID), ll(fileSize));
      return 1;
    }
  }
  // The default expiry is set only on the first start that gets this far: with nowS 1,000,000 it
  // becomes 19,000,000.
  if (expireTime == 0) expireTime = nowS + 18000000;
  // The task is marked running before the exchange is sent. Stop can then cancel the exchange, and
  // a second Start returns 1.
  if (channel == 5) {
    startTime = static_cast<uint64_t>(clock());
    state = kRunning;
    const int sent = GetTaskDetail();
    // A detail request that was not sent leaves nothing running.
    if (sent != 0) state = kFailed;
    return sent;
  }
  GetUrl();
  if (localUrl.empty() || resID.empty()) {
    logger::error(
        "[RADO]prepush start error. url or resid empty!resID:%s, pushTaskID:%s, taskID:%llu",
        resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return 1;
  }
  // Bytes already cached are remembered so that countPrepushBytes adds only the growth caused by
  // this download.
  if (known)
    cachedBytesAtStart = static_cast<uint64_t>(info.downloadSize < 0 ? 0 : info.downloadSize);
  logger::debug("[RADO]%p prepush Start url:%s, resID:%s, pushTaskID:%s, taskID:%llu",
                static_cast<void*>(this), localUrl.c_str(), resID.c_str(), pushTaskID.c_str(),
                ull(taskID));
  // Returns RequestTask's result: 0 when the GET was sent.
  return RequestTask(localUrl + "&xprepush=1");
}

// Clears localUrl first, so every early return leaves it empty, which Start treats as failure.
void PrePushTask::GetUrl() {
  localUrl.clear();
  if (resID.empty()) {
    logger::error("[RADO]prepush GetUrl resID empty. taskID:%llu", ull(taskID));
    return;
  }
  if (pushTaskID.empty()) {
    logger::error("[RADO]prepush GetUrl pushTaskID empty. resID:%s, taskID:%llu", resID.c_str(),
                  ull(taskID));
    return;
  }
  if (channel == 5) {
    logger::error("[RADO]prepush GetUrl need redirect. resID:%s, pushTaskID:%s, taskID:%llu",
                  resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return;
  }
  const bool peersOnly = channel == 2 || channel == 4;
  if (peersOnly) {
    sourceUrl = std::string("http://") + kPlaceholderHost + "/" + pushTaskID;
  } else if (sourceUrl.empty()) {
    logger::error("[RADO]prepush GetUrl cdn url empty. esID:%s, pushTaskID:%s, taskID:%llu",
                  resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return;
  }
  ZO2DLocalUrlParam p;
  p.url = sourceUrl;
  p.resid = resID;
  p.taskType = 2;
  p.taskPriority = priority;
  p.onlyP2PDownload = peersOnly;
  // Converts seconds to milliseconds in 64 bits: 600 becomes 600,000, and channel 1's 0 stays 0.
  p.fileDownloadP2PTimeout = static_cast<uint64_t>(static_cast<int64_t>(p2pTimeout) * 1000);
  p.cacheTag = cacheTag;
  p.customReportTag = customReportTag;
  // The zeroed 4096-byte buffer takes the library's answer. c_str stops at the first NUL, so if
  // nothing is written the result is empty.
  std::string buf(4096, '\0');
  ZO2D_getLocalUrl(&p, buf.data(), static_cast<int32_t>(buf.size()));
  localUrl = std::string(buf.c_str()) + "&xzorvtask=1&xtaskid=" + std::to_string(taskID);
  if (localUrl.find("http://") == std::string::npos) {
    logger::error("[RADO]prepush GetUrl error %s, resID:%s, pushTaskID:%s, taskID:%llu",
                  localUrl.c_str(), resID.c_str(), pushTaskID.c_str(), ull(taskID));
    localUrl.clear();
  }
}

int PrePushTask::RequestTask(const std::string& url) {
  // Only one download request may exist per task, so a leftover request makes this call fail with
  // 1.
  if (request) {
    logger::warn(
        "[RADO]prepush Start request not null. url:%s, resID:%s, pushTaskID:%s, taskID:%llu",
        url.c_str(), resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return 1;
  }
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    logger::error("[RADO]prepush request could not be made. resID:%s, pushTaskID:%s", resID.c_str(),
                  pushTaskID.c_str());
    return 1;
  }
  // feedback and done belong to a single request and are reset before it runs. The start time here
  // is the one IsDownloadTimeout measures from.
  startTime = static_cast<uint64_t>(clock());
  state = kRunning;
  feedback = false;
  done = false;
  request = req;
  req->setHeader("xdown", "1");
  req->setUrl(url);
  req->setHeader("xzorvtask", "1");
  req->options = http::kFollowRedirect | http::kResumeContinue;
  // Handlers capture only a weak pointer, so a pending request does not keep the task alive, and
  // callbacks after its destruction do nothing.
  const std::weak_ptr<PrePushTask> weak = weak_from_this();
  req->on("timeout", [weak](http::Request*) {
    if (auto t = weak.lock()) t->onTimeout();
  });
  req->response->on("parsed", [weak](http::Response* r) {
    if (auto t = weak.lock()) t->onParsed(r);
  });
  req->response->on("chunk", [weak](http::Response* r) {
    if (auto t = weak.lock()) t->onChunk(r);
  });
  // The error and failure events are ignored here; the outcome is decided in onComplete.
  req->response->on("error", [](http::Response*) {});
  req->response->on("failure", [](http::Response*) {});
  req->response->on("success", [weak](http::Response* r) {
    if (auto t = weak.lock()) t->onSuccess(r);
  });
  req->response->on("complete", [weak](http::Response* r) {
    if (auto t = weak.lock()) t->onComplete(r);
  });
  logger::info("[RADO]%p, prepush request, range:%s, url:%s, resID:%s, pushTaskID:%s, taskID:%llu",
               static_cast<void*>(this), req->rangeValue.toString().c_str(), url.c_str(),
               resID.c_str(), pushTaskID.c_str(), ull(taskID));
  req->execute();
  return 0;
}

void PrePushTask::onTimeout() {
  logger::warn(
      "[RADO]%p, prepush request timeout, resID:%s, pushTaskID:%s, range:%s, nwrote:%lld, "
      "taskID:%llu",
      static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(),
      request ? request->rangeValue.toString().c_str() : "", ll(nwrote), ull(taskID));
  // Only records the code. onComplete keeps it instead of replacing it with the cache's status.
  errorCode = kErrRequestTimeout;
}

void PrePushTask::onParsed(http::Response* r) {
  const int s = r->status;
  // Redirect headers are skipped while redirects are followed, so they set neither fileSize nor
  // feedback mode.
  if ((s == 301 || s == 302 || s == 303 || s == 307) && r->request &&
      (r->request->options & http::kFollowRedirect))
    return;
  if (s == 200 || s == 206) {
    // Prefers the Content-Range total when it is nonzero, falling back to the response length.
    fileSize = r->contentRange.total != 0 ? r->contentRange.total : r->length;
    logger::debug(
        "[RADO]prepush request parsed resID:%s, pushTaskID:%s, taskID:%llu, fileSize:%lld",
        resID.c_str(), pushTaskID.c_str(), ull(taskID), ll(fileSize));
  }
  // This header switches the request into progress-line mode for the rest of its chunks.
  if (r->hasHeader("xfeedback")) {
    feedback = true;
    logger::debug("[RADO]%p prepush request feedback, resID:%s, pushTaskID:%s, taskID:%llu",
                  static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(), ull(taskID));
  }
}

void PrePushTask::onChunk(http::Response* r) {
  // Bodies of any status other than 200 or 206 are not counted.
  if (r->status != 200 && r->status != 206) {
    logger::warn(
        "[RADO]prepush request not body response, status:%d, resID:%s, pushTaskID:%s, taskID:%llu",
        r->status, resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return;
  }
  if (r->body.length() == 0) {
    logger::debug("[RADO]prepush body length 0. resID:%s, pushTaskID:%s, taskID:%llu",
                  resID.c_str(), pushTaskID.c_str(), ull(taskID));
    return;
  }
  if (feedback) {
    onProgressLines(r);
    return;
  }
  const size_t n = r->body.length();
  // Once nwrote reaches fileSize, further bytes are drained without counting. With fileSize 0 and
  // nwrote 0 this holds from the first chunk.
  if (nwrote >= fileSize) {
    logger::warn("[RADO]prepush request file write finished. status:%d", r->status);
    r->body.drain(n);
    return;
  }
  // For example, 1000 new bytes after 3000 of 10,000 give nwrote 4000 and a ratio of 0.4.
  nwrote += static_cast<int64_t>(n);
  logger::debug("[RADO]%p, prepush request chunk respLength:%zu, fileWroted:%lld, fileSize:%lld",
                static_cast<void*>(this), n, ll(nwrote), ll(fileSize));
  r->body.drain(n);
  ProgressUpdate(nwrote, fileSize);
}

void PrePushTask::onProgressLines(http::Response* r) {
  const std::string text = r->body.toString();
  int64_t complete = 0;
  size_t from = 0;
  // Walks every complete CR LF line. from ends just past the last one.
  for (size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
    const std::string line = text.substr(from, end - from);
    logger::debug("[RADO]progress info:%s", line.c_str());
    // Parses without exceptions. A malformed line yields a non-object, which sets fileSize to 0 so
    // that this line reports no progress.
    const Json j = Json::parse(withoutBom(line), nullptr, false);
    if (!j.is_object()) {
      fileSize = 0;
    } else {
      // Returns only members that are numbers; a string "filesize" counts as missing.
      auto num = [&j](const char* key) -> const Json* {
        auto it = j.find(key);
        return it != j.end() && it->is_number() ? &*it : nullptr;
      };
      fileSize = num("filesize") ? toInt64(*num("filesize")) : 0;
      const int64_t d = num("download") ? toInt64(*num("download")) : 0;
      // download only raises nwrote and never lowers it. complete keeps the last value seen in
      // this chunk.
      if (d > nwrote) nwrote = d;
      if (num("complete")) complete = toInt64(*num("complete"));
    }
    if (fileSize >= 1) {
      logger::debug("[RADO]prepush request chunk progress fileWroted:%lld, fileSize:%lld",
                    ll(nwrote), ll(fileSize));
      ProgressUpdate(nwrote, fileSize);
    }
  }
  // A line that the chunk's end cut stays buffered for the next chunk.
  r->body.drain(from);
  // fileSize here is the last line's value. For example, a line with filesize 500 and download 500
  // fires success. A line with complete 1 and download 300 of 500 fires complete, which ends in
  // the failure path. done keeps either from repeating.
  if (fileSize >= 1 && nwrote == fileSize && !done) {
    r->trigger("success");
  } else if (complete == 1 && !done) {
    logger::warn("[RADO]%p prepush request complete not succ, resID:%s, taskID:%llu",
                 static_cast<void*>(this), resID.c_str(), ull(taskID));
    r->trigger("complete");
  }
}

void PrePushTask::onSuccess(http::Response* r) {
  // done is set before the extra chunk event, so the progress lines it processes cannot fire
  // success a second time.
  if (done) return;
  done = true;
  // Processes anything still buffered in the body before the handlers are removed.
  r->trigger("chunk");
  logger::info(
      "[RADO]%p, prepush request download success. resID:%s, pushTaskID:%s, taskID:%llu, "
      "cost:%llu, filesize:%lld nwrote:%lld",
      static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(), ull(taskID),
      ull(static_cast<uint64_t>(clock()) - startTime), ll(fileSize), ll(nwrote));
  // A redirect's follow-up carries copies of the handlers: none may run now.
  r->offAll();
  if (r->stream) r->stream->detach();
  forgetRequest();
  logger::info("[RADO]%p DownloadFinish end. resID:%s, pushTaskID:%s, taskID:%llu",
               static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(), ull(taskID));
  // The state and byte count are final before the listener hears of the success.
  state = kSucceeded;
  countPrepushBytes();
  if (listener) listener->OnTaskSuccessed(shared_from_this());
}

void PrePushTask::onComplete(http::Response* r) {
  // Handlers go first so that nothing fires during the clean-up.
  r->offAll();
  int32_t lastStatus = 0;
  ZO2DResInfo info;
  // A time-out keeps its own code: it tells what ended the download.
  if (resInfo(resID.c_str(), &info) == 0) {
    lastStatus = info.cdnHttpStatus;
    if (errorCode != kErrRequestTimeout) {
      const int32_t code = info.cdnHttpStatus >= 400 ? info.cdnHttpStatus : info.cdnErrorCode;
      errorCode = code;
      if (code == 0 || code == -1) errorCode = r->errorCode();
    }
  } else if (errorCode == 0 || errorCode == -1) {
    errorCode = r->errorCode();
  }
  logger::info(
      "[RADO]%p, prepush request download complete. resID:%s, pushTaskID:%s, taskID:%llu, "
      "range:%s, status:%d, err:%d, cost:%lld, expireTime:%llu, nwrote:%lld, filesize:%lld",
      static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(), ull(taskID),
      request ? request->rangeValue.toString().c_str() : "", r->status, errorCode,
      ll(clock() - static_cast<int64_t>(startTime)), ull(expireTime), ll(nwrote), ll(fileSize));
  forgetRequest();
  state = kFailed;
  // Channel 4 always refreshes, and any channel refreshes after a CDN status of 400 or more once
  // the URI's expiry has passed. When the detail request is sent, its completion reports the
  // outcome instead of this call.
  const bool refresh =
      channel == 4 || (lastStatus >= 400 && static_cast<uint64_t>(clock()) > uriExpireTime);
  if (refresh && GetTaskDetail() == 0) return;
  DownloadError(errorCode);
}

void PrePushTask::ProgressUpdate(int64_t downloaded, int64_t total) {
  logger::debug(
      "[RADO]%p ProgressUpdate resID:%s, pushTaskID:%s, downBytes:%lld, totalBytes:%lld, "
      "taskID:%llu",
      static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(), ll(downloaded), ll(total),
      ull(taskID));
  if (!listener) return;
  // The ratio is kept within 0 to 1: a total of 0 gives 0, and 1500 of 1000 gives 1.0.
  double ratio = total >= 1 ? static_cast<double>(downloaded) / static_cast<double>(total) : 0.0;
  if (ratio > 1.0) ratio = 1.0;
  listener->OnTaskProgress(shared_from_this(), ratio);
}

void PrePushTask::DownloadError(int32_t code) {
  logger::error("[RADO]%p DownloadError end errorCode:%d. resID:%s, pushTaskID:%s, taskID:%llu",
                static_cast<void*>(this), code, resID.c_str(), pushTaskID.c_str(), ull(taskID));
  // Sets the state and code, and counts bytes, before the listener call, which may drop the task.
  state = kFailed;
  errorCode = code;
  countPrepushBytes();
  if (listener) listener->OnTaskFailed(shared_from_this(), code);
}

void PrePushTask::Stop() {
  logger::debug("[RADO]%p, prepush task, stop resID:%s, pushTaskID:%s, taskID:%llu",
                static_cast<void*>(this), resID.c_str(), pushTaskID.c_str(), ull(taskID));
  // A task that is not running returns without any callback.
  if (state != kRunning) return;
  state = kStopped;
  // Both exchanges end here: a detail answer arriving later must not start
  // a stopped task again.
  if (request) {
    request->cancel();
    defer::del(request);
    request = nullptr;
  }
  if (detailRequest) {
    detailRequest->cancel();
    defer::del(detailRequest);
    detailRequest = nullptr;
  }
  countPrepushBytes();
  if (listener) listener->OnTaskStopped(shared_from_this());
}

bool PrePushTask::IsDownloadTimeout() const {
  // The limit is the CDN plus P2P seconds: the defaults 600 + 600 give 1,200,000 ms. If the sum is
  // 0, the configured minutes apply (default 30, giving 1,800,000 ms).
  uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(cdnTimeout) + p2pTimeout) * 1000;
  if (limit == 0) {
    const unsigned int minutes =
        kConfig ? kConfig->as<unsigned int>("fs/default_prepush_down_task_timeout", 30) : 30;
    limit = static_cast<uint64_t>(minutes) * 60000;
  }
  // A task that never started, or a configured limit of 0, never times out.
  if (startTime == 0 || limit == 0) return false;
  return static_cast<uint64_t>(clock()) - startTime > limit;
}

void PrePushTask::countPrepushBytes() {
  LocalPropertyManager* lpm = kLocalProManager;
  if (!lpm) return;
  ZO2DResInfo info;
  if (resInfo(resID.c_str(), &info) != 0) return;
  const uint64_t now = static_cast<uint64_t>(info.downloadSize < 0 ? 0 : info.downloadSize);
  // Counts growth since the start: 4000 cached then and 10,000 now adds 6000. If the size is now
  // below the starting value, say 3000, all 3000 are counted. A resource the cache does not know
  // adds nothing.
  lpm->AddPrepushBytes(now >= cachedBytesAtStart ? now - cachedBytesAtStart : now);
}

}  // namespace p2p
