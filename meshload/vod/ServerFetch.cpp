// The VOD proxy's fetch: every player request (and every request of a host
// download task) of the VOD host. It names the resource, relays a one-byte
// size probe to the origin, configures the resource from the request's
// query keys and private headers, and hands the request to a delivery:
// a listener on a running delivery for a host task, an ordered traffic
// when metadata and size are known, else a CDN range session. A pre-play
// request first waits for a pre-download of its resource; any other
// request ends a running pre-download of its resource.

#include <strings.h>

#include <cstdio>
#include <filesystem>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "rado/DataPath.h"
#include "rado/Server.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/PreSerial.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vhosts.h"
#include "vod/Server.h"
#include "vod/Session.h"

namespace p2p::vod {

namespace {

// Serves each player fetch of the VOD host and the one-byte size probe it may open with.
// handleFetch checks the request, applies its query keys and private headers to the cached
// resource, then either waits on a pre-download (pre-play), attaches to a running delivery of the
// same resource (host task), or starts an ordered traffic or a CDN session. proxyHttpRequest
// relays a size probe to the origin. proxyRecords_ is keyed by a sequence id and pairs the player
// request with its origin request. Whichever of the origin's "complete" handler and the player's
// "error" handler runs first erases that record, and the other one then finds nothing to do.
// isSizeProbe is true only for a Range of exactly "bytes=0-0": "bytes=0-" fills one field and
// fails, and "bytes=0-1" fails on its last value.
bool isSizeProbe(const std::string& value) {
  long long first = -1, last = -1;
  if (std::sscanf(value.c_str(), "bytes=%lld-%lld", &first, &last) < 2) return false;
  return first == 0 && last == 0;
}

// A data path the request may choose: inside the cache root only, after
// resolving "..", so that no loopback caller picks where bytes are written.
// What the one-byte size probe holds of an origin's body at most.
constexpr int64_t kProbeBodyLimit = 64 * 1024;

// Falls back to the origin: the player fetches it itself.
void redirectToOrigin(http::Response* res, const std::string& url) {
  res->status = 302;
  res->redirect(url);
  res->setHeader("cdnsip", "127.0.0.1");
  res->setHeader("Content-Length", "0");
}

}  // namespace

// Re-entered from the pre-play completion and from a failed traffic listener with the same req and
// res. By then xpreplay and xzorvtask have been erased from the request, so the second pass takes
// neither of those branches again.
void Server::handleFetch(http::Request* req, http::Response* res) {
  const std::string resid = rado::xresidOf(req, vhost::kVod);
  if (resid.empty()) {
    logger::warn("%p, vod fetch without a resource id:%p", static_cast<void*>(this),
                 static_cast<void*>(req));
    res->status = 400;
    return;
  }
  std::string url = rado::cdnUrl(req, vhost::kVod);
  if (url.empty()) {
    logger::warn("%p, vod fetch without an origin URL, xresid:%s", static_cast<void*>(this),
                 resid.c_str());
    res->status = 400;
    return;
  }
  // A last of 0 is taken as an open or absent end. Only a nonzero end below the start is refused:
  // first 100 and last 50 gets a 416, while first 100 and last 0 passes.
  if (req->rangeValue.last != 0 && req->rangeValue.last < req->rangeValue.first) {
    logger::warn("%p, vod fetch with a reversed range %s, xresid:%s", static_cast<void*>(this),
                 req->rangeValue.toString().c_str(), resid.c_str());
    res->status = 416;
    res->setHeader("Content-Length", "0");
    return;
  }
  // A data path of the caller's (loopback only; one ending in a separator
  // names no file and is ignored) is checked before anything changes.
  std::string callerPath;
  // An empty xfilepath is treated as absent.
  if (auto it = req->query.find("xfilepath"); it != req->query.end() && !it->second.empty()) {
    const std::string& p = it->second;
    // The path is honoured only when the response's kind is "tcp". A path ending in '/' or '\\' is
    // skipped without an error, and any failed check answers 403 before the resource is touched.
    const bool loopback = std::strcmp(res->kind, "tcp") == 0;
    if (loopback && p.back() != '/' && p.back() != '\\') {
      std::string why;
      if (rado::datapath::check(p, &why) != 0) {
        logger::warn("%p, xfilepath refused (%s), xresid:%s", static_cast<void*>(this), why.c_str(),
                     resid.c_str());
        res->status = 403;
        return;
      }
      callerPath = p;
    }
  }
  // A size probe is answered before any cache resource is looked up. With fs/proxy_empty_range set
  // to 0 the player is sent to the origin, otherwise the probe is relayed there.
  if (const std::string* range = req->header("range"); range && isSizeProbe(*range)) {
    if (configOr<uint32_t>("fs/proxy_empty_range", 1) == 0) {
      res->setBody("code:302, msg: range 0.");
      res->status = 302;
      res->redirect(url);
      res->close();
      return;
    }
    proxyHttpRequest(req, url);
    return;
  }
  rado::cache::Context* ctx = rado::kServer ? rado::kServer->context_ : nullptr;
  // Without a server context or a resource for this id and cache tag, the player fetches straight
  // from the origin.
  rado::cache::Resource* resource = ctx ? ctx->resourceWith(resid, rado::cacheTagOf(req)) : nullptr;
  if (!resource) {
    logger::error("%p, vod fetch has no cache for xresid:%s: redirected to the origin",
                  static_cast<void*>(this), resid.c_str());
    redirectToOrigin(res, url);
    return;
  }
  // Each value below is applied only when nonzero, so a key that is absent or 0 leaves the
  // resource's earlier setting in place.
  resource->ordered = true;
  if (auto v = rado::bitrateOf(req)) resource->bitrate = static_cast<uint32_t>(v);
  if (auto v = rado::headSizeOf(req)) resource->headSize = static_cast<uint32_t>(v);
  if (auto v = rado::durationOf(req)) resource->duration = static_cast<uint32_t>(v);
  if (auto v = rado::sendDataLimitStateOf(req)) resource->sendDataLimitState = v;
  if (auto v = rado::maxPlayBufferSizeOf(req)) resource->needBufferSize = static_cast<uint32_t>(v);
  if (auto v = rado::firstHttpBufferSizeOf(req))
    resource->firstHttpBufferSize = static_cast<uint32_t>(v);
  if (rado::enableVodBufferSizeLimitOf(req)) resource->enableBufferSizeLimit = true;
  if (auto v = rado::maxBufferMSOf(req)) resource->outsideEmergencyTime = static_cast<uint32_t>(v);
  if (auto v = rado::minBufferMSOf(req)) resource->minBufferMs = static_cast<uint32_t>(v);
  if (auto v = rado::preCDNSizeOf(req)) resource->preCDNSize = static_cast<uint32_t>(v);
  if (auto v = rado::preP2PSizeOf(req)) resource->preP2PSize = static_cast<uint32_t>(v);
  if (auto v = rado::preP2PTimeoutOf(req)) {
    resource->preP2PTimeout = static_cast<uint32_t>(v);
    // The deadline is absolute, for example the current millisecond plus a timeout of 3000.
    resource->preP2PDeadline = time::currentMilliSecond() + v;
  }
  if (auto v = rado::playStateOf(req)) {
    resource->playState = static_cast<uint32_t>(v);
  } else if (resource->playState == 1) {
    resource->playState = 0;
  }
  const std::string custom = rado::customReportTagOf(req);
  if (!custom.empty()) {
    resource->reportTag = custom;
  } else {
    // With no custom tag, the query key named by fs/default_report_tag ("fromtag" by default) is
    // recorded as "key=value", for example "fromtag=abc".
    const std::string key =
        kConfig ? kConfig->asString("fs/default_report_tag", "fromtag") : std::string("fromtag");
    if (auto it = req->query.find(key); it != req->query.end())
      resource->reportTag = key + "=" + it->second;
  }
  resource->priority = rado::taskPriorityOf(req);
  rado::TaskStatModule* stats = rado::TaskStatModule::GetInstance();
  // The stats are filled only when StartTaskStat returns 0 for this id. A type of 1 marks a
  // pre-play resource.
  if (stats->StartTaskStat(resid) == 0) {
    stats->AddTaskStatInfo(resid, "resID", resid);
    stats->AddTaskStatInfo(resid, "type", static_cast<int8_t>(resource->playState == 1 ? 1 : 0));
    stats->AddTaskStatInfo(resid, "startTime", static_cast<int64_t>(time::currentSecond()), false);
    stats->AddTaskStatInfo(resid, "play_buffer", static_cast<int32_t>(resource->needBufferSize),
                           false);
    stats->AddTaskStatInfo(resid, "pre_p2p_timeout", static_cast<int32_t>(resource->preP2PTimeout),
                           false);
    stats->AddTaskStatInfo(resid, "pre_http_size", static_cast<int32_t>(resource->preCDNSize),
                           false);
  }
  if (const std::string* backup = req->header("xbackupurl")) {
    // backupUrlList returns an empty list for a header it cannot parse. In that case the resource
    // keeps its earlier backup URLs.
    std::vector<std::string> list = rado::backupUrlList(url, *backup);
    if (!list.empty()) {
      resource->backupUrls = std::move(list);
    } else {
      logger::warn("%p, xbackupurl is no JSON array, xresid:%s", static_cast<void*>(this),
                   resid.c_str());
    }
    // The header is erased whether or not it was parsed, so later uses of the request's headers do
    // not carry it.
    req->headers.erase("xbackupurl");
  }
  if (const std::string* ext = req->header("xextinfo")) {
    if (ext->empty()) {
      logger::warn("[RADO]%p, setExtInfo empty extInfo.", static_cast<void*>(resource));
    } else if (resource->downloadFile) {
      resource->downloadFile->SetExtInfo(*ext);
    }
    req->headers.erase("xextinfo");
  }
  // The pre-play path needs both the header and a play state of 1. Erasing xpreplay first lets the
  // completion below call handleFetch again and reach an actual delivery instead of waiting once
  // more.
  if (req->header("xpreplay") && resource->playState == 1) {
    RADO_INFO("%p, preplay handle.", static_cast<void*>(this));
    req->headers.erase("xpreplay");
    res->on("error", [this, req, resid](http::Response*) {
      logger::warn("%p, vod fetch1 user request error:%p, %d, xresid:%s, range:%s",
                   static_cast<void*>(this), static_cast<void*>(req), req->errorCode(),
                   resid.c_str(), req->rangeValue.toString().c_str());
      if (auto it = preloads_.find(resid); it != preloads_.end()) {
        // The request goes with its connection: nothing is to handle it
        // again when the pre-download ends.
        it->second->completion = nullptr;
        logger::warn("%p, user request error cancel preserial.", static_cast<void*>(it->second));
        it->second->trigger("end");
      }
    });
    if (preloadPlay(url, resid, [this, req, res] {
          // The pre-play error handler is removed before the re-entry, so it cannot end a
          // pre-download on behalf of a request that is already being delivered.
          res->offAll();
          handleFetch(req, res);
        }) != 0) {
      logger::warn("%p, preload play error:%p, %d, xresid:%s, range:%s", static_cast<void*>(this),
                   static_cast<void*>(req), req->errorCode(), resid.c_str(),
                   req->rangeValue.toString().c_str());
      res->offAll();
      res->cancel();
    }
    return;
  }
  // Any request that is not pre-play ends a running pre-download of its resource.
  if (auto it = preloads_.find(resid); it != preloads_.end()) {
    RADO_INFO("%p, cancel preserial.", static_cast<void*>(it->second));
    it->second->trigger("end");
  }
  const bool taskInQuery = req->query.count("xzorvtask") != 0;
  const bool taskInHeader = req->header("xzorvtask") != nullptr;
  // xzorvtask is erased from both the query and the headers whichever branch follows. The
  // listener's error handler relies on this, because its re-entry must take a normal delivery.
  req->query.erase("xzorvtask");
  req->headers.erase("xzorvtask");
  // A host task is tried only when the key is in the query but not in the headers, and fs/tl_on is
  // 1. A false return falls through to a normal delivery.
  if (taskInQuery && !taskInHeader && configOr<uint32_t>("fs/tl_on", 1) == 1) {
    if (hostTask(req, res, resource, resid, url)) return;
  }
  // The caller's path is applied only after the host-task branch, so a listener on another
  // delivery never moves the resource's file.
  if (!callerPath.empty()) resource->setPath(resource->dir, callerPath);
  if (auto it = req->query.find("xvodfile");
      it != req->query.end() && std::atoi(it->second.c_str()) > 0) {
    resource->vodFile = true;
    resource->playReportTime = time::currentMilliSecond();
  }
  RADO_INFO("%p, user request:%p, xresid:%s, range:%s, url:%s", static_cast<void*>(this),
            static_cast<void*>(req), resid.c_str(), req->rangeValue.toString().c_str(),
            rado::redactQuery(req->urlText()).c_str());
  RADO_DEBUG("%p, user request:%p, url:%s", static_cast<void*>(this), static_cast<void*>(req),
             req->urlText());
  res->setHeader("cdnsip", "127.0.0.1");
  // This is the retry budget handed to the delivery and counted down by retryRule.
  const uint32_t budget = configOr<uint32_t>("fs/error_retry_times", 1);
  // An ordered traffic needs the metadata, a confirmed size and a positive file size. Lacking any
  // of them, a CDN session fetches the ranges instead.
  if (resource->metaReady && resource->sizeConfirmed && resource->fileSize > 0)
    runTrafficImpl(req, res, resource, url, true, Listeners(), budget);
  else
    runSessionImpl(req, resource, url, Listeners(), budget);
}

// Looks for a running delivery of the same resource, first among the CDN sessions and then among
// the ordered traffics. url is rewritten to that delivery's URL as soon as one is found, even when
// false is returned afterwards, so the caller's normal delivery then uses it.
bool Server::hostTask(http::Request* req, http::Response* res, rado::cache::Resource* resource,
                      const std::string& resid, std::string& url) {
  rado::delivery::IHostTracffic* host = nullptr;
  for (auto& [r, s] : sessions_) {
    if (s->resource_ && s->resource_->resid == resid) {
      RADO_DEBUG("fetch zorvtask read find xresid:%s. session url:%s, cdnurl:%s", resid.c_str(),
                 s->url_.c_str(), url.c_str());
      url = s->url_;
      host = s;
      break;
    }
  }
  if (!host && traffics()) {
    for (rado::delivery::Traffic* t : *traffics()) {
      auto* serial = dynamic_cast<rado::delivery::Serial*>(t);
      // Only ordered traffics of the same resource id are eligible.
      if (!serial || !t->resource || t->resource->resid != resid) continue;
      RADO_DEBUG("fetch zorvtask read find xresid:%s. traffic url:%s, cdnurl:%s", resid.c_str(),
                 t->url.c_str(), url.c_str());
      url = t->url;
      host = t;
      break;
    }
  }
  // The listener reads only what the host has already reached. A host at offset 1,000,000 cannot
  // serve a request starting at 2,000,000, so the caller delivers that one itself.
  if (!host || host->currentOffset() < req->rangeValue.first) return false;
  RADO_INFO("fetch zorvtask read, %p, xresid:%s, range:%s, hostOffset:%lld",
            static_cast<void*>(req), resid.c_str(), req->rangeValue.toString().c_str(),
            static_cast<long long>(host->currentOffset()));
  auto* l = Object::create<rado::delivery::TrafficListener>("TrafficListener");
  l->on("end", [](rado::delivery::TrafficListener* x) {
    RADO_DEBUG("TrafficListener end %p.", static_cast<void*>(x));
    x->destroy();
    p2p::defer::del(x);
  });
  // On error the listener is dropped and the request is handled again. With xzorvtask gone it goes
  // to a normal delivery.
  l->on("error", [this, req, res](rado::delivery::TrafficListener* x) {
    logger::warn("%p TrafficListener error. request:%p, response:%p", static_cast<void*>(x),
                 static_cast<void*>(req), static_cast<void*>(res));
    x->destroy();
    p2p::defer::del(x);
    handleFetch(req, res);
  });
  l->request = req;
  l->response = res;
  l->resource = resource;
  l->hostTraffic_ = host;
  // true is returned even when prepare fails, so the caller starts no second delivery.
  if (l->prepare() == 0) l->retrieve();
  return true;
}

void Server::proxyHttpRequest(http::Request* req, const std::string& url) {
  RADO_INFO("%p, proxy http request:%s", static_cast<void*>(req),
            rado::redactQuery(req->urlText()).c_str());
  // The id keys proxyRecords_, so the handlers below find the pair only while it is still live.
  const int64_t id = ++proxySeq_;
  std::string range, host;
  bool hasRange = false, hasHost = false;
  if (const std::string* v = req->header("range")) {
    range = *v;
    hasRange = true;
    RADO_DEBUG("%p, proxy http request, has range:%s", static_cast<void*>(req), v->c_str());
  }
  if (const std::string* v = req->header("host")) {
    host = *v;
    hasHost = true;
    RADO_DEBUG("%p, proxy http request, has host:%s", static_cast<void*>(req), v->c_str());
    if (host.size() > 8 && host.compare(0, 9, "127.0.0.1") == 0) hasHost = false;
    if (hasHost && (host.compare(0, 9, "localhost") == 0 || host.compare(0, 5, "[::1]") == 0))
      hasHost = false;
  }
  http::Request* origin = http::Request::with("tcp");
  http::Response* player = req->response;
  // Without a tcp stream the player is redirected to the origin, and its response is closed here
  // because no origin handler will do it.
  if (!origin) {
    logger::error("%p, no tcp stream for the size probe", static_cast<void*>(req));
    redirectToOrigin(player, url);
    player->close();
    return;
  }
  proxyRecords_[id] = {req, origin};
  // The player's headers go to the origin after eraseHttp2Headers. Range and Host are then set
  // explicitly.
  origin->setHeaders(rado::eraseHttp2Headers(req->headers));
  if (hasRange) origin->setHeader("Range", range);
  if (hasHost) origin->setHeader("Host", host);
  origin->setUrl(url);
  origin->options |= http::kPublicOrigin;
  // The origin has five seconds to answer.
  origin->response->timeout = timeval{5, 0};
  // A probe asks for one byte: an origin that sends the whole file (a 200,
  // its Range ignored) is never buffered whole, only its first bytes.
  origin->response->maxBufferedBody = kProbeBodyLimit;
  origin->response->on("parsed", [this, req, id](http::Response* r) {
    RADO_DEBUG("%p, proxy http request, parse header", static_cast<void*>(req));
    auto it = proxyRecords_.find(id);
    if (it == proxyRecords_.end()) {
      logger::warn("%p, proxy http request, not find record:%d", static_cast<void*>(req),
                   static_cast<int>(id));
      return;
    }
    // The status and headers are copied as soon as the origin's header is parsed. Connection,
    // Keep-Alive and Transfer-Encoding are per-hop and are not relayed.
    req->response->status = r->status;
    for (const auto& [n, v] : r->headers) {
      if (strcasecmp(n.c_str(), "Connection") == 0 || strcasecmp(n.c_str(), "Keep-Alive") == 0 ||
          strcasecmp(n.c_str(), "Transfer-Encoding") == 0)
        continue;
      req->response->setHeader(n, v);
    }
  });
  origin->response->on("complete", [this, req, origin, id, hasRange](http::Response* r) {
    RADO_INFO("%p, %p, proxy range(0, 0), error:%d, status:%d", static_cast<void*>(this),
              static_cast<void*>(req), r->errorCode(), r->status);
    auto it = proxyRecords_.find(id);
    // Every handler on both origin objects is removed first, so none of them fires after this
    // completion.
    origin->offAll();
    if (origin->response) origin->response->offAll();
    if (r != origin->response) r->offAll();
    // If the record is gone, the player's error handler has already cancelled this probe, and only
    // the origin object remains to delete.
    if (it == proxyRecords_.end()) {
      logger::warn("%p, %p, not found proxy record 1", static_cast<void*>(this),
                   static_cast<void*>(req));
      p2p::defer::del(origin);
      return;
    }
    proxyRecords_.erase(it);
    http::Response* player = req->response;
    player->offAll();
    if (r->status == 0) {
      // The origin gave no answer at all: the player learns it as a 502.
      player->status = 502;
      player->setHeader("Content-Length", "0");
    } else if (r->status == 200 && hasRange && r->body.length() > 0 &&
               r->length != http::kUnboundedLength && r->length > 0) {
      // The whole file for the probe: its first byte, as the range asked.
      p2p::Buffer first;
      http::buf::moveN(first, r->body, 1);
      player->status = 206;
      player->setHeader("Content-Range", "bytes 0-0/" + std::to_string(r->length));
      player->setHeader("Content-Length", "1");
      player->setBody(first);
    } else if (r->body.length() > 0) {
      RADO_DEBUG("%p, %p, proxy range(0, 0), body size:%d", static_cast<void*>(this),
                 static_cast<void*>(req), static_cast<int>(r->body.length()));
      player->setHeader("Content-Length", std::to_string(r->body.length()));
      player->setBody(r->body);
    } else {
      player->setHeader("Content-Length", "0");
    }
    player->close();
    p2p::defer::del(origin);
  });
  origin->method = http::kGet;
  origin->execute();
  // If execute already ran "complete" and erased the record, the player has been answered, and no
  // error handler is attached.
  if (proxyRecords_.count(id)) {
    player->on("error", [this, req, id](http::Response*) {
      logger::warn("%p, %p, proxy range(0, 0) orgin resp error", static_cast<void*>(this),
                   static_cast<void*>(req));
      auto it = proxyRecords_.find(id);
      if (it == proxyRecords_.end()) {
        logger::warn("%p, %p, not found proxy record 3", static_cast<void*>(this),
                     static_cast<void*>(req));
        return;
      }
      // When the player leaves first, the origin request is silenced, cancelled and deleted, and
      // the erased record tells a late "complete" that there is nothing left to answer.
      http::Request* o = it->second.second;
      proxyRecords_.erase(it);
      o->offAll();
      if (o->response) o->response->offAll();
      o->cancel();
      p2p::defer::del(o);
    });
  } else {
    logger::warn("%p, %p, not found proxy record 2", static_cast<void*>(this),
                 static_cast<void*>(req));
  }
}

}  // namespace p2p::vod
