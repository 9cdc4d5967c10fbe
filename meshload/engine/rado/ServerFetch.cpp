// The local fetch of the media file service: a GET on the "/" prefix route
// names a file at the origin (the loopback URL's path) and the engine's own
// query keys. The fetch finds or creates the resource, copies the request's
// parameters into it, asks for the metadata and then runs one delivery
// traffic after another on the player's response until one ends, or the
// retry budget and the backup URLs ("xbackupurl") are used up and the
// response is cancelled.
//
// Retry rule: a traffic that fails with a budget of 1 to 9 is followed by one
// on the same URL with one less; a budget of 0 (or of 10 and more) moves to
// the next backup URL with a fresh "fs/error_retry_times" (1). With the
// default budget and one backup URL a fetch makes at most four attempts.
//
// Ownership: every traffic belongs to traffics_ from its start until its
// end, its failure or the player's failure takes it out; it is then
// destroyed at once and deleted from the loop (its own callback may still
// be on the stack). Resource callbacks are registered with the request as
// their owner and removed before the request can go.

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Concurrent.h"
#include "rado/delivery/Traffic.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vhosts.h"
#include "vod/zo2d_engine.h"

namespace p2p::rado {

namespace {

std::string queryOf(const http::Request* req, const std::string& key) {
  auto it = req->query.find(key);
  return it == req->query.end() ? std::string() : it->second;
}

// URLs of the origin carry signatures in their query: log lines show the
// part before it.
std::string redacted(const std::string& url) {
  const size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q) + "?...";
}

bool knownMode(const std::string& mode) {
  return mode == "ordered" || mode == "multipart" || mode == "autosave" || mode == "block" ||
         mode == "haystack";
}

}  // namespace

void Server::handleFetch(http::Request* req, http::Response* res) {
  if (!req->query.count("xmode")) {
    RADO_WARN("[RADO]%p, fetch refused: no xmode", static_cast<void*>(this));
    res->status = 400;
    return;
  }
  const std::string mode = queryOf(req, "xmode");
  if (!knownMode(mode)) {
    // Refused before any resource is made or asked for.
    RADO_WARN("[RADO]%p, fetch refused: unknown xmode \"%s\"", static_cast<void*>(this),
              mode.c_str());
    res->status = 400;
    return;
  }
  if (mode == "haystack") {
    handleFetchHaystack(req, res);
    return;
  }
  doFetch(req, res);
}

void Server::doFetch(http::Request* req, http::Response* res) {
  const std::string mode = queryOf(req, "xmode");
  const bool hasPath = req->query.count("xfilepath") != 0;
  if (hasPath && fromPeer(req)) {
    RADO_WARN("[RADO]%p, fetch refused: xfilepath from a peer", static_cast<void*>(this));
    res->status = 403;
    return;
  }
  if (mode == "autosave" && !hasPath) {
    RADO_WARN("[RADO]%p, fetch refused: autosave without xfilepath", static_cast<void*>(this));
    res->status = 400;
    return;
  }
  const std::string filePath = queryOf(req, "xfilepath");
  auto legal = [](const std::string& p) {
    return !p.empty() && p.back() != '/' && p.back() != '\\';
  };
  const bool usePath = mode == "autosave" && legal(filePath);
  // The multipart engine writes to the path of "xfilepath", or else of the
  // header "xzopath": either must pass the data path rule. (An illegal one
  // is the engine's 400.)
  const bool multipart = mode == "multipart" || mode == "autosave";
  const std::string* zopath = req->header("xzopath");
  const std::string enginePath = hasPath ? filePath : (zopath ? *zopath : std::string());
  if (multipart && legal(enginePath)) {
    std::string why;
    if (checkDataPath(enginePath, &why) != 0) {
      RADO_WARN("[RADO]%p, fetch refused: %s", static_cast<void*>(this), why.c_str());
      res->status = 403;
      return;
    }
  }
  // A range whose end (not 0) lies below its start names no byte, in any
  // mode.
  const http::Range range = req->rangeValue;
  if (range.last != 0 && range.last < range.first) {
    RADO_WARN("[RADO]%p, fetch refused: range %s ends before it starts", static_cast<void*>(this),
              range.toString().c_str());
    res->status = 400;
    return;
  }
  const std::string resid = xresidOf(req, vhost::kRado);
  if (resid.empty()) {
    RADO_WARN("[RADO]%p, fetch refused: no xresid", static_cast<void*>(this));
    res->status = 400;
    return;
  }
  const std::string url = cdnUrl(req, vhost::kRado);
  if (url.empty()) {
    RADO_WARN("[RADO]%p, fetch refused: no usable origin URL, xresid:%s", static_cast<void*>(this),
              resid.c_str());
    res->status = 400;
    return;
  }
  if (!context_) {
    RADO_ERROR("[RADO]%p, fetch without a cache store, xresid:%s", static_cast<void*>(this),
               resid.c_str());
    res->status = 503;
    return;
  }
  cache::Resource* resource = context_->resourceWith(resid, cacheTagOf(req));
  if (!resource) {
    RADO_WARN("[RADO]%p, fetch refused: no resource for xresid %s", static_cast<void*>(this),
              resid.c_str());
    res->status = 400;
    return;
  }

  const std::string custom = customReportTagOf(req);
  if (!custom.empty()) {
    resource->reportTag = custom;
  } else {
    const std::string key =
        kConfig ? kConfig->asString("fs/default_report_tag", "fromtag") : std::string("fromtag");
    auto it = req->query.find(key);
    if (it != req->query.end()) resource->reportTag = key + "=" + it->second;
  }
  resource->priority = taskPriorityOf(req);
  resource->onlyP2PDownload = onlyP2PDownloadOf(req);
  resource->fileDownloadP2PTimeout = static_cast<uint32_t>(fileDownloadP2PTimeoutOf(req));
  resource->fileExpectDownloadedTime = static_cast<uint32_t>(fileExpectDownloadedTimeOf(req));
  resource->ordered = mode == "ordered";

  RADO_DEBUG("[RADO]%p, user request:%p, xresid:%s, range:%s, url:%s", static_cast<void*>(this),
             static_cast<void*>(req), resid.c_str(), range.toString().c_str(), req->urlText());

  TaskStatModule* stats = TaskStatModule::GetInstance();
  if (stats->StartTaskStat(resid) == 0) {
    stats->AddTaskStatInfo(resid, "resID", resid);
    stats->AddTaskStatInfo(resid, "type", static_cast<int8_t>(mode == "ordered" ? 0 : 2));
    stats->AddTaskStatInfo(resid, "startTime", static_cast<int64_t>(time::currentSecond()), false);
  }

  if (const std::string* backup = req->header("xbackupurl")) {
    std::vector<std::string> list = backupUrlList(url, *backup);
    if (!list.empty()) resource->backupUrls = std::move(list);
  }
  req->headers.erase("xbackupurl");
  if (const std::string* ext = req->header("xextinfo")) {
    if (ext->empty()) {
      RADO_INFO("[RADO]%p, setExtInfo empty extInfo.", static_cast<void*>(resource));
    } else if (resource->downloadFile) {
      resource->downloadFile->SetExtInfo(*ext);
    }
  }
  req->headers.erase("xextinfo");

  resource->on(
      "metadata", [this, req, res, url](cache::Resource* r) { onMetadata(req, res, r, url, true); },
      req);
  resource->on(
      "error", [this, req, res, url](cache::Resource* r) { onMetadata(req, res, r, url, false); },
      req);
  if (usePath) resource->fullDataPath = filePath;
  res->on("error",
          [this, req, res, resid](http::Response*) { onUserError(req, res, resid, false); });
  // Last: the answer may come before this returns.
  resource->getMeta(url, req, HeaderMap{});
}

void Server::onMetadata(http::Request* req, http::Response* res, cache::Resource* resource,
                        const std::string& url, bool ok) {
  if (ok) {
    if (resource->stat) ++resource->stat->metaSuccesses;
  } else {
    RADO_INFO("[RADO]%p, fetch meta error, CDN only. xresid:%s, code:%d", static_cast<void*>(this),
              resource->resid.c_str(), resource->lastErrorCode());
  }
  resource->offAll(req);
  runTrafficImpl(req, res, resource, url, !ok, {},
                 configOr<unsigned int>("fs/error_retry_times", 1), nullptr);
}

void Server::onUserError(http::Request* req, http::Response* res, const std::string& resid,
                         bool late) {
  RADO_WARN("[RADO]%p, fetch user request error:%p, %d, xresid:%s, range:%s",
            static_cast<void*>(this), static_cast<void*>(req), res->errorCode(), resid.c_str(),
            req->rangeValue.toString().c_str());
  if (context_) {
    if (cache::Resource* r = context_->resourceOf(resid, false, false)) r->offAll(req);
  }
  const std::set<delivery::Traffic*> copy = traffics_;
  for (delivery::Traffic* t : copy) {
    if (t->request != req) continue;
    delivery::Traffic::beforeTrafficDestroy(t);
    dropTraffic(t);
  }
  if (late) applyNetStateRule();
}

void Server::runTrafficImpl(http::Request* req, http::Response* res, cache::Resource* resource,
                            const std::string& url, bool onlyCdn,
                            const std::set<delivery::TrafficListener*>& listeners,
                            uint32_t retryTimes, delivery::Traffic* previous) {
  const std::string resid = resource->resid;
  res->offAll();
  res->on("error",
          [this, req, res, resid](http::Response*) { onUserError(req, res, resid, true); });

  const std::string mode = queryOf(req, "xmode");
  delivery::Traffic* t = nullptr;
  if (onlyCdn && mode == "ordered") {
    // The ordered engine needs the block list; without metadata the
    // multipart engine's CDN-only path serves the player (the CDN's bytes
    // in file order, under the file's 200 or 206 head).
    RADO_INFO("[RADO]%p, fetch without metadata: ordered request served CDN only, xresid:%s",
              static_cast<void*>(this), resid.c_str());
    auto* c = Object::create<delivery::Concurrent>("Concurrent");
    c->streamOnly = true;
    t = c;
  } else {
    t = delivery::Traffic::with(mode);
  }
  if (previous) {
    auto* from = dynamic_cast<delivery::Concurrent*>(previous);
    auto* to = dynamic_cast<delivery::Concurrent*>(t);
    if (from && to) {
      to->requestOffset = from->requestOffset;
      if (from->picker_ && to->picker_) {
        for (const auto& [id, chunk] : from->picker_->chunks) {
          if (to->picker_->add(chunk) != 0) continue;
          RADO_DEBUG("[RADO]fetch runTrafficImpl retry. %p resource:%s, chunkid:%u, range:%s",
                     static_cast<void*>(to), resid.c_str(), id, chunk.range.toString().c_str());
        }
      }
    }
    RADO_DEBUG("[RADO]fetch runTrafficImpl retry. preTraffic:%p", static_cast<void*>(previous));
    previous->offAll();
    previous->destroy();
    defer::del(previous);
  }
  if (!t) {
    // A mode without an engine in this build: the player hears it at once.
    RADO_ERROR("[RADO]%p, fetch has no delivery for xmode %s, xresid:%s; answered 501",
               static_cast<void*>(this), queryOf(req, "xmode").c_str(), resid.c_str());
    for (delivery::TrafficListener* l : listeners) {
      l->hostTraffic_ = nullptr;
      l->triggerEnd();
    }
    res->offAll();
    if (res->headSent) {
      res->cancel();
    } else {
      res->status = 501;
      res->close();
    }
    return;
  }
  t->request = req;
  t->response = res;
  t->setResource(resource);
  t->url = url;
  t->rcvBufSize = static_cast<uint64_t>(rcvBufSizeOf(req));
  t->taskID = static_cast<uint64_t>(taskIDOf(req));
  t->retryTime = retryTimes;
  t->onlyCdn = onlyCdn;
  t->starterFlag = onlyCdn ? 1 : 0;
  for (delivery::TrafficListener* l : listeners) {
    l->hostTraffic_ = t;
    t->attachListener(l);
  }
  traffics_.insert(t);
  applyNetStateRule();
  resource->runningTraffics[t] = t->nowMs();
  t->on("end", [this](delivery::Traffic* x) { onTrafficEnd(x); });
  t->on("error", [this](delivery::Traffic* x) { onTrafficError(x); });
  // Either call may end the traffic (and delete it from the loop).
  if (t->prepare() == 0) t->retrieve();
}

void Server::onTrafficEnd(delivery::Traffic* t) {
  delivery::Traffic::beforeTrafficDestroy(t);
  dropTraffic(t);
  // Also after a normal end: the host is told when no delivery runs any
  // more, not only after failures.
  applyNetStateRule();
}

void Server::onTrafficError(delivery::Traffic* t) {
  delivery::Traffic::beforeTrafficDestroy(t);
  traffics_.erase(t);
  applyNetStateRule();

  http::Request* req = t->request;
  http::Response* res = t->response;
  cache::Resource* resource = t->resource;
  const std::string url = t->url;
  const bool onlyCdn = t->onlyCdn;
  const std::string resid = resource ? resource->resid : std::string();

  uint32_t count = t->retryTime;
  std::string next = url;
  bool retry = false;
  if (count >= 1 && count <= 9) {
    retry = true;
    --count;
  } else {
    const std::string backup = resource ? resource->getNextBackupURL(url) : std::string();
    if (!backup.empty()) {
      next = backup;
      count = configOr<unsigned int>("fs/error_retry_times", 1);
      retry = true;
      RADO_ERROR("fetch runTrafficImpl backup url. xresid:%s, retryUrl:%s", resid.c_str(),
                 redacted(next).c_str());
    } else {
      count = 0;
    }
  }
  if (!req || !res || !resource) retry = false;
  RADO_ERROR("fetch runTrafficImpl error. resource:%s, retry:%u, canRetry:%d", resid.c_str(), count,
             retry ? 1 : 0);
  if (!retry) {
    delivery::Traffic::failAnswer(res, this, "fetch gave up", resid);
    t->offAll();
    t->destroy();
    defer::del(t);
    return;
  }
  std::set<delivery::TrafficListener*> moving;
  moving.swap(t->listeners);
  runTrafficImpl(req, res, resource, next, onlyCdn, moving, count, t);
}

void Server::dropTraffic(delivery::Traffic* t) {
  traffics_.erase(t);
  t->offAll();
  t->destroy();
  defer::del(t);
}

void Server::applyNetStateRule() {
  ZO2DNetStateCallback cb = zo2d::kNetStateCallback.load();
  if (!cb) return;
  const size_t n = traffics_.size() + (vodSessionCount ? vodSessionCount() : 0);
  if (n == 1) {
    cb(1, 1);
  } else if (n == 0) {
    cb(1, 0);
  }
}

}  // namespace p2p::rado
