// The VOD proxy's host commands: pre-download, pause and resume of a host
// task's deliveries, and the play parameters of a resource being played.

#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url_access.h"
#include "rado/Server.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/PreSerial.h"
#include "rado/delivery/Traffic.h"
#include "rado/rado_log.h"
#include "vod/Server.h"
#include "vod/Session.h"

namespace p2p::vod {

// The first four refusals return 1 before anything changes. They are checked in this order:
// pre-play disabled, empty resid, a pre-download already filed under resid, and no cache resource.
int Server::preloadPlay(const std::string& url, const std::string& resid,
                        p2p::function<void()> done) {
  if (kConfig && kConfig->as<uint32_t>("fs/disable_preplay", 0) == 1) {
    RADO_DEBUG("disable preloadPlay.");
    return 1;
  }
  if (resid.empty()) {
    RADO_DEBUG("%p, preloadPlay error. url:%s, resid:%s", static_cast<void*>(this),
               rado::redactQuery(url).c_str(), resid.c_str());
    return 1;
  }
  if (preloads_.count(resid)) {
    RADO_DEBUG("%p, preloadPlay exist. url:%s, resid:%s", static_cast<void*>(this),
               rado::redactQuery(url).c_str(), resid.c_str());
    return 1;
  }
  rado::cache::Context* ctx = rado::kServer ? rado::kServer->context_ : nullptr;
  rado::cache::Resource* resource = ctx ? ctx->resourceWith(resid, "") : nullptr;
  if (!resource) {
    logger::error("%p, preloadPlay has no cache for xresid:%s", static_cast<void*>(this),
                  resid.c_str());
    return 1;
  }
  resource->ordered = true;
  rado::TaskStatModule* stats = rado::TaskStatModule::GetInstance();
  // The stat fields are added only when StartTaskStat returns 0.
  if (stats->StartTaskStat(resid) == 0) {
    stats->AddTaskStatInfo(resid, "resID", resid);
    stats->AddTaskStatInfo(resid, "type", static_cast<int8_t>(1));
    stats->AddTaskStatInfo(resid, "startTime", static_cast<int64_t>(time::currentSecond()), false);
  }
  // The pre-download's own request: the request accessors read the URL's
  // query keys from it. It is never sent; the traffic deletes it.
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    logger::error("%p, preloadPlay could not make its request, xresid:%s", static_cast<void*>(this),
                  resid.c_str());
    return 1;
  }
  req->setUrl(url);
  // Without a parsed URL, the query stays empty.
  if (req->url) req->query = http::urlpart::params(req->url);
  auto* t = Object::create<rado::delivery::PreSerial>("PreSerial");
  t->setResource(resource);
  t->request = req;
  t->response = req->response;
  t->url = url;
  t->completion = std::move(done);
  t->inited();
  // The traffic joins the hub's set before countNotification, so the count includes it. The
  // preloads_ entry then refuses a second preloadPlay for this resid until the end handler removes
  // it.
  if (traffics()) traffics()->insert(t);
  countNotification();
  preloads_[resid] = t;
  resource->runningTraffics[t] = time::currentMilliSecond();
  t->on("end", [this, req, resource, resid](rado::delivery::Traffic* x) {
    RADO_DEBUG("preloadPlay end. %p", static_cast<void*>(x));
    // The completion is copied first because x is destroyed below. finished runs last, after no
    // table holds x any more.
    const p2p::function<void()> finished = x->completion;
    // Drops the metadata and error handlers that were registered with req as their owner.
    resource->offAll(req);
    rado::delivery::Traffic::beforeTrafficDestroy(x);
    if (traffics()) traffics()->erase(x);
    // The entry is erased only if it still points at this traffic.
    if (auto it = preloads_.find(resid); it != preloads_.end() && it->second == x)
      preloads_.erase(it);
    // Deleted from the loop: "end" may come from inside the traffic.
    x->destroy();
    p2p::defer::del(x);
    countNotification();
    if (finished) finished();
  });
  resource->on(
      "metadata",
      [this, req, resid, t](rado::cache::Resource* r) {
        if (r->stat) ++r->stat->metaSuccesses;
        r->offAll(req);
        auto it = preloads_.find(resid);
        if (it == preloads_.end() || it->second != t) {
          logger::warn("preloadPlay run not found.");
          return;
        }
        // prepare may end the traffic, and the end handler then erases the entry. The entry is
        // therefore looked up again before retrieve.
        if (t->prepare() != 0) return;
        it = preloads_.find(resid);
        if (it != preloads_.end() && it->second == t)
          t->retrieve();
        else
          logger::warn("preloadPlay retrieve not found.");
      },
      req);
  resource->on(
      "error",
      [this, req, resid, t](rado::cache::Resource* r) {
        RADO_INFO("[RADO]get res:%s metadata failure.", resid.c_str());
        if (r->stat) ++r->stat->metaFailures;
        r->offAll(req);
        auto it = preloads_.find(resid);
        if (it != preloads_.end() && it->second == t) {
          logger::warn("%p, metadata failure cancel preloadPlay.", static_cast<void*>(t));
          // Ending through the traffic's own event runs the end handler above, which removes the
          // entry and calls done.
          t->trigger("end");
        }
      },
      req);
  RADO_DEBUG("%p, preloadPlay xresid:%s, url:%s", static_cast<void*>(this), resid.c_str(),
             rado::redactQuery(url).c_str());
  // Last: the metadata may be known already, and the pre-download may then
  // end before this returns.
  resource->getMeta(url, nullptr, rado::HeaderMap());
  return 0;
}

int Server::pauseTask(uint64_t taskId) {
  RADO_DEBUG("%p, pauseTask taskID:%llu", static_cast<void*>(this),
             static_cast<unsigned long long>(taskId));
  Session* last = nullptr;
  for (auto& [req, s] : sessions_) {
    RADO_DEBUG("%p, pauseTask session resid:%s, taskID:%llu", static_cast<void*>(this),
               s->resource_ ? s->resource_->resid.c_str() : "",
               static_cast<unsigned long long>(s->taskId_));
    // Later matches replace earlier ones, so only one session is marked: the last match in the
    // map's order, which is keyed by request pointer.
    if (s->taskId_ == taskId) last = s;
  }
  if (last) {
    RADO_DEBUG("[RADO]%p, Session pause taskID:%lld", static_cast<void*>(last),
               static_cast<long long>(taskId));
    // Only the flag is set; no method of the session is called here.
    last->pausing_ = true;
  }
  rado::delivery::Traffic* lastTraffic = nullptr;
  if (rado::kServer) {
    for (rado::delivery::Traffic* t : rado::kServer->traffics_) {
      RADO_DEBUG("%p, pauseTask traffic resid:%s, taskID:%llu", static_cast<void*>(this),
                 t->resource ? t->resource->resid.c_str() : "",
                 static_cast<unsigned long long>(t->taskID));
      if (t->taskID == taskId) lastTraffic = t;
    }
  }
  // In the same way, only one traffic is paused: the last match in the hub's set.
  if (lastTraffic) lastTraffic->pause();
  return 0;
}

int Server::resumeTask(uint64_t taskId) {
  RADO_DEBUG("%p, resumeTask taskID:%llu", static_cast<void*>(this),
             static_cast<unsigned long long>(taskId));
  Session* last = nullptr;
  for (auto& [req, s] : sessions_) {
    RADO_DEBUG("%p, resumeTask session resid:%s, taskID:%llu", static_cast<void*>(this),
               s->resource_ ? s->resource_->resid.c_str() : "",
               static_cast<unsigned long long>(s->taskId_));
    if (s->taskId_ == taskId) last = s;
  }
  rado::delivery::Traffic* lastTraffic = nullptr;
  if (rado::kServer) {
    for (rado::delivery::Traffic* t : rado::kServer->traffics_) {
      RADO_DEBUG("%p, resumeTask traffic resid:%s, taskID:%llu", static_cast<void*>(this),
                 t->resource ? t->resource->resid.c_str() : "",
                 static_cast<unsigned long long>(t->taskID));
      if (t->taskID == taskId) lastTraffic = t;
    }
  }
  // The traffic resumes first. The session retrieves again only if pauseTask had flagged it.
  if (lastTraffic) lastTraffic->resume();
  if (last) {
    RADO_DEBUG("[RADO]%p, Session resume taskID:%lld, pausing_:%d", static_cast<void*>(last),
               static_cast<long long>(taskId), last->pausing_ ? 1 : 0);
    if (last->pausing_) {
      last->pausing_ = false;
      last->retrieve();
    }
  }
  return 0;
}

void Server::updateResParam(const std::string& resid, const std::string& text) {
  if (!rado::kServer || !rado::kServer->context_) return;
  rado::cache::Resource* r = rado::kServer->context_->resourceOf(resid, false, false);
  if (!r) {
    logger::error("%p, updateResParam res not found. resid:%s", static_cast<void*>(this),
                  resid.c_str());
    return;
  }
  std::string body = text;
  // Strips a UTF-8 byte-order mark (EF BB BF) before parsing.
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
      static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF)
    body = body.substr(3);
  // Parses without exceptions, so bad JSON yields a discarded value, which is logged and ignored.
  // A value that is not an object, or an empty object, changes nothing.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    logger::error("updateResParam param error. param:%s", text.c_str());
    return;
  }
  if (!j.is_object() || j.empty()) return;
  // Keys of the wrong type are skipped without a message: num accepts only numbers and flag
  // accepts only booleans.
  auto num = [&](const char* key, auto&& apply) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number()) apply(it->template get<double>());
  };
  auto flag = [&](const char* key, auto&& apply) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) apply(it->template get<bool>());
  };
  // Clamps to the range 0..UINT32_MAX and truncates. For example, -3 gives 0, 2.9 gives 2 and 5e9
  // gives 4294967295.
  auto u32 = [](double v) {
    if (v <= 0) return uint32_t{0};
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
  };
  num("dl_param_buffer_size", [&](double v) { r->needBufferSize = u32(v); });
  flag("EnableBufferSizeLimit", [&](bool v) { r->enableBufferSizeLimit = v; });
  // true stores 1 and false stores 2.
  flag("EnableSendDataLimit", [&](bool v) { r->sendDataLimitState = v ? 1 : 2; });
  flag("OnlyP2PDownload", [&](bool v) { r->onlyP2PDownload = v; });
  num("FileVodEmergencyTimeMax",
      [&](double v) { r->outsideEmergencyTime = u32(static_cast<double>(u32(v)) * 1000.0); });
  num("PrepareHttpDownloadSize", [&](double v) { r->preCDNSize = u32(v); });
  num("PrepareP2PDownloadSize", [&](double v) { r->preP2PSize = u32(v); });
  num("PrepareP2PTimeout", [&](double v) {
    r->preP2PTimeout = u32(v);
    // The deadline is measured from the moment the key arrives, so each repeated update restarts
    // the window.
    r->preP2PDeadline = time::currentMilliSecond() + r->preP2PTimeout;
  });
  num("DownloadP2PTimeOut", [&](double v) { r->fileDownloadP2PTimeout = u32(v); });
  num("ExpectDownloadedTime", [&](double v) { r->fileExpectDownloadedTime = u32(v); });
  num("taskPriority", [&](double v) { r->priority = static_cast<int32_t>(u32(v)); });
}

}  // namespace p2p::vod
