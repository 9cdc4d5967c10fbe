// The VOD proxy's delivery runners: an ordered traffic or a CDN range
// session for one player request, replaced on failure (the same URL while
// the retry budget lasts, then the resource's fallback URLs), handed over
// from session to traffic on "change", and dropped when the player leaves.
//
// Deliveries are destroyed at once and deleted from the loop (deferred):
// an event handler of theirs may still be on the stack.

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vod/Server.h"
#include "vod/Session.h"

namespace p2p::vod {

// Runs one delivery per player request and replaces it on failure. A Serial traffic is kept in
// traffics() and a Session in sessions_ keyed by the request. On error, retryRule chooses between
// the same URL with one less retry, the resource's next backup URL with a fresh budget, and giving
// up. A session's "change" hands its request, resource, URL, budget and listeners to a new
// traffic, and onDisconnect drops whatever serves a request whose player has left. Each handler
// removes its delivery from the bookkeeping before destroying it and re-runs with listeners
// swapped out, so the new delivery holds them alone.
void Server::endTraffic(rado::delivery::Traffic* t) {
  rado::delivery::Traffic::beforeTrafficDestroy(t);
  if (traffics()) traffics()->erase(t);
  t->destroy();
  p2p::defer::del(t);
}

// This does not touch sessions_, so each caller erases the entry itself.
void Server::deleteSession(Session* s) {
  s->destroy();
  p2p::defer::del(s);
}

void Server::retryRule(rado::cache::Resource* resource, std::string& url, uint32_t& budget,
                       bool& retry, const char* what) {
  // The subtraction is unsigned, so a budget of 0 wraps and fails the test. With the default
  // budget of 1, the first error retries the same URL with 0, and the next error moves on to a
  // backup URL with the budget reset. A budget of 10 or more also moves on at once.
  const uint32_t remaining = budget - 1;
  if (remaining < 9) {
    budget = remaining;
    retry = true;
    return;
  }
  const std::string next = resource ? resource->getNextBackupURL(url) : std::string();
  // With no resource or no further backup URL, the delivery gives up.
  if (next.empty()) {
    retry = false;
    return;
  }
  url = next;
  budget = configOr<uint32_t>("fs/error_retry_times", 1);
  retry = true;
  logger::error("%s backup url. xresid:%s, retryUrl:%s", what, resource->resid.c_str(),
                rado::redactQuery(url).c_str());
}

void Server::runTrafficImpl(http::Request* req, http::Response* res,
                            rado::cache::Resource* resource, const std::string& url, bool writable,
                            Listeners listeners, uint32_t retryTime) {
  // The ordered engine subscribes the player's "writable", "unwritable"
  // and "error" itself and ends with "end" when the player leaves.
  res->offAll();
  bool vodFile = false;
  if (auto it = req->query.find("xvodfile");
      it != req->query.end() && std::atoi(it->second.c_str()) > 0) {
    vodFile = true;
    resource->vodFile = true;
    resource->playReportTime = time::currentMilliSecond();
  }
  auto* t = Object::create<rado::delivery::Serial>("Serial");
  RADO_DEBUG("runTrafficImpl %p, xresid:%s, retryTime:%u", static_cast<void*>(t),
             resource->resid.c_str(), retryTime);
  t->vodFileMode = vodFile;
  t->request = req;
  t->response = res;
  t->setResource(resource);
  t->taskID = static_cast<uint64_t>(rado::taskIDOf(req));
  t->rcvBufSize = static_cast<uint64_t>(rado::rcvBufSizeOf(req));
  t->retryTime = retryTime;
  t->url = url;
  if (traffics()) traffics()->insert(t);
  countNotification();
  // Listeners carried over from a failed or handed-over delivery are re-pointed at the new
  // traffic.
  for (rado::delivery::TrafficListener* l : listeners) {
    l->hostTraffic_ = t;
    t->attachListener(l);
  }
  // This records when the traffic started on the resource.
  resource->runningTraffics[t] = time::currentMilliSecond();
  t->on("end", [this](rado::delivery::Traffic* x) {
    endTraffic(x);
    countNotification();
  });
  t->on("error", [this](rado::delivery::Traffic* x) {
    // The traffic is taken out of traffics() before a retry inserts its replacement.
    rado::delivery::Traffic::beforeTrafficDestroy(x);
    if (traffics()) traffics()->erase(x);
    std::string next = x->url;
    uint32_t budget = x->retryTime;
    bool retry = false;
    retryRule(x->resource, next, budget, retry, "runTrafficImpl");
    logger::error("runTrafficImpl error. resource:%s, retry:%u, canRetry:%d, listeners:%zu",
                  x->resource ? x->resource->resid.c_str() : "", budget, retry ? 1 : 0,
                  x->listeners.size());
    http::Request* q = x->request;
    http::Response* r = x->response;
    rado::cache::Resource* resource = x->resource;
    Listeners moved;
    moved.swap(x->listeners);
    x->destroy();
    p2p::defer::del(x);
    if (retry && q && r) {
      // The replacement reuses the same player request and response and the moved listeners, and
      // it starts writable.
      runTrafficImpl(q, r, resource, next, true, moved, budget);
    } else {
      // Giving up ends every listener with no host and cancels the player's response.
      for (rado::delivery::TrafficListener* l : moved) {
        l->hostTraffic_ = nullptr;
        l->triggerEnd();
      }
      if (r) r->cancel();
    }
    countNotification();
  });
  if (t->prepare() == 0) {
    // A session handed over while not hungry passes writable as false, so the traffic starts as if
    // the player could not take data.
    if (!writable) res->trigger("unwritable");
    t->retrieve();
  }
}

void Server::runSessionImpl(http::Request* req, rado::cache::Resource* resource,
                            const std::string& url, Listeners listeners, uint32_t retryTime) {
  http::Response* res = req->response;
  res->offAll();
  // Until a handover, a player error ends this request's session and any traffic serving it.
  res->on("error", [this, req](http::Response*) { onDisconnect(req); });
  RADO_DEBUG("runSessionImpl %p, xresid:%s, retryTime:%u", static_cast<void*>(req),
             resource->resid.c_str(), retryTime);
  auto* s = Object::create<Session>("Session");
  // A session already serving this request is deleted before it is replaced in sessions_.
  if (auto it = sessions_.find(req); it != sessions_.end()) deleteSession(it->second);
  sessions_[req] = s;
  countNotification();
  s->request_ = req;
  s->setResource(resource);
  s->rcvBufSize_ = rado::rcvBufSizeOf(req);
  s->url_ = url;
  s->taskId_ = static_cast<uint64_t>(rado::taskIDOf(req));
  s->retryTime_ = retryTime;
  s->on("change", [this, req](Session* x) {
    Listeners moved;
    moved.swap(x->listeners_);
    const bool hungry = x->hungry_;
    // The entry is erased before the traffic starts, so the request is served only by the traffic.
    sessions_.erase(req);
    rado::cache::Resource* resource = x->resource_;
    const std::string url = x->url_;
    const uint32_t budget = x->retryTime_;
    deleteSession(x);
    runTrafficImpl(req, req->response, resource, url, hungry, moved, budget);
    countNotification();
  });
  s->on("end", [this, req](Session* x) {
    sessions_.erase(req);
    deleteSession(x);
    countNotification();
  });
  s->on("error", [this, req](Session* x) {
    sessions_.erase(req);
    std::string next = x->url_;
    uint32_t budget = x->retryTime_;
    bool retry = false;
    rado::cache::Resource* resource = x->resource_;
    retryRule(resource, next, budget, retry, "runSessionImpl");
    // With no retry left, the player's response is cancelled and the session is dropped.
    if (!retry) {
      if (req->response) req->response->cancel();
      deleteSession(x);
      countNotification();
      return;
    }
    logger::error("runSessionImpl error. resource:%s, retry:%u, canRetry:%d, listeners:%zu",
                  resource ? resource->resid.c_str() : "", budget, 1, x->listeners_.size());
    Listeners moved;
    moved.swap(x->listeners_);
    deleteSession(x);
    // The retry is a new session on the chosen URL with the remaining budget, and it keeps the
    // listeners.
    runSessionImpl(req, resource, next, moved, budget);
    countNotification();
  });
  // The origin request leaves first; a metadata request to the service
  // is set up once the player has the origin's first bytes (or after a
  // few milliseconds), so that neither waits for that set-up.
  resource->holdMetaRequests();
  s->prepare();
  // Listeners are attached after prepare and before retrieve.
  for (rado::delivery::TrafficListener* l : listeners) {
    l->hostTraffic_ = s;
    s->attachListener(l);
  }
  s->retrieve();
  s->holdMetaForFirstBytes();
}

void Server::onDisconnect(http::Request* req) {
  logger::warn("%p, vod fetch2 user request error:%p, %d, xresid:%s, range:%s",
               static_cast<void*>(this), static_cast<void*>(req), req->errorCode(),
               rado::xresidOf(req, name).c_str(), req->rangeValue.toString().c_str());
  // The session entry is erased before the session is deleted.
  if (auto it = sessions_.find(req); it != sessions_.end()) {
    Session* s = it->second;
    sessions_.erase(it);
    deleteSession(s);
  }
  if (traffics()) {
    for (rado::delivery::Traffic* t : *traffics()) {
      if (t->request != req) continue;
      endTraffic(t);
      // endTraffic erases the traffic from the set being iterated, so the loop stops at the first
      // match.
      break;
    }
  }
  countNotification();
}

}  // namespace p2p::vod
