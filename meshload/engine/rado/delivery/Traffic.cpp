/*
 * Provides what every delivery engine shares: the mode factory, the binding that counts a traffic
 * as a user of its resource, the running-time bookkeeping, the priority limit, and the listener
 * set. It also holds the one delayed-error timer and the player's 502 fallback. The engines
 * override prepare, retrieve and the block callbacks. destroy undoes the resource count, ends the
 * listeners and cancels the timer, and it is safe to run twice.
 */
#include "rado/delivery/Traffic.h"

#include "Application.h"
#include "Config.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/TaskStatModule.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Concurrent.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/Single.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

// Removes every handler first, so none fires on the way out. After the head has gone out, only a
// cancel is possible; before that, the prepared head and body are dropped and replaced by an empty
// 502 with Content-Length.
void Traffic::failAnswer(http::Response* res, const void* owner, const char* what,
                         const std::string& resid) {
  if (!res) return;
  res->offAll();
  if (res->headSent) {
    RADO_ERROR("[RADO]%p, %s, xresid:%s: answer cut after %lld bytes", owner, what, resid.c_str(),
               static_cast<long long>(res->nwrote));
    res->cancel();
    return;
  }
  RADO_ERROR("[RADO]%p, %s, xresid:%s: answered 502", owner, what, resid.c_str());
  res->headers.clear();
  res->body.drain(res->body.length());
  res->transfer = http::kContentLength;
  res->status = 502;
  res->close();
}

// Start times come from the clock that nowMs reads (milliseconds).
Traffic::Traffic() : startTime(static_cast<double>(time::currentMilliSecond()) / 1000.0) {}

// A second run of destroy after an engine's own finds the listeners emptied, counted cleared and
// the timer nulled, so it has no effect.
Traffic::~Traffic() {
  Traffic::destroy();
}

Traffic* Traffic::with(const std::string& mode) {
  if (mode == "ordered") return Object::create<Serial>("Serial");
  if (mode == "multipart" || mode == "autosave") return Object::create<Concurrent>("Concurrent");
  if (mode == "block") return Object::create<Single>("Single");
  RADO_WARN("[RADO]unknown traffic mode:%s", mode.c_str());
  return nullptr;
}

// Reads from nowSeconds, so an injected Clock replaces the wall-clock start set by the
// constructor.
int Traffic::init() {
  // The clock that every elapsed time of the traffic is read from.
  startTime = nowSeconds();
  return 0;
}

int64_t Traffic::nowMs() const {
  return now ? now() : time::currentMilliSecond();
}

// runningTraffics maps a traffic to its start in ms. Example: started at 10000 and destroyed at
// 13500, it adds 3500 to runningTime. A traffic never entered there changes nothing.
void Traffic::beforeTrafficDestroy(Traffic* t) {
  RADO_DEBUG("[RADO]Traffic beforeTrafficDestroy %p.", static_cast<void*>(t));
  if (!t || !t->resource) return;
  auto& table = t->resource->runningTraffics;
  auto it = table.find(t);
  if (it == table.end()) return;
  t->resource->runningTime += t->nowMs() - it->second;
  table.erase(it);
}

// counted ensures that a traffic adds at most one user, however often it is bound.
Traffic* Traffic::setResource(cache::Resource* res) {
  resource = res;
  if (res && !counted) {
    counted = 1;
    ++res->userCount;
    TaskStatModule::GetInstance()->StartTaskStat(res->resid);
    TaskStatModule::GetInstance()->AddTaskStatInfo(res->resid, "resID", res->resid);
    if (configOr<int>("fs/traffic_boot_res", 1) == 1 && res->owner) res->owner->_boot(res, true);
  }
  return this;
}

// Example: another resource is playing and matches the priority resid set 4000 ms ago; this
// resource with priority 1 gets 2 and with priority 0 gets 1. After 10000 ms (the default
// timeout), or while this resource is the one playing, the result is 0.
int32_t Traffic::limitLevel() {
  if (configOr<uint32_t>("fs/traffic_pri_limit", 1) != 1 || !resource || resource->priority == 2)
    return 0;
  GlobalInfo* g = GlobalInfo::GetInstance();
  const std::string playing = g->playingResid();
  if (resource->resid == playing) return 0;
  int64_t since = 0;
  const std::string prio = g->priorityResid(&since);
  if (prio.empty() || playing.empty() || prio != playing) return 0;
  if (nowMs() - since >
      static_cast<int64_t>(configOr<uint32_t>("fs/traffic_pri_limit_timeout", 10000)))
    return 0;
  if (resource->priority == 1) {
    RADO_INFO("[RADO]%p resource %s limit cdn download. priority:%d", static_cast<void*>(this),
              resource->resid.c_str(), resource->priority);
    return 2;
  }
  if (resource->priority == 0) {
    RADO_INFO("[RADO]%p resource %s limit p2p download. priority:%d", static_cast<void*>(this),
              resource->resid.c_str(), resource->priority);
    return 1;
  }
  return 0;
}

// Example: a request range starting at 1000 with 300 bytes written gives 1300.
int64_t Traffic::currentOffset() {
  if (!request || !response) return 0;
  return request->rangeValue.first + response->nwrote;
}

int Traffic::attachListener(TrafficListener* listener) {
  if (!listener || listeners.count(listener)) return 0;
  RADO_INFO("[RADO]%p Traffic attachListener %p.", static_cast<void*>(this),
            static_cast<void*>(listener));
  listeners.insert(listener);
  return 0;
}

int Traffic::detachListener(TrafficListener* listener) {
  RADO_INFO("[RADO]%p Traffic detachListener %p.", static_cast<void*>(this),
            static_cast<void*>(listener));
  listeners.erase(listener);
  return 0;
}

// Example: 1.5 seconds gives a timeval of 1 s and 500000 µs. Without an application loop, fn runs
// at once.
void Traffic::startDelayedError(double seconds, p2p::function<void()> fn) {
  if (delayedError_) {
    delete delayedError_;
    delayedError_ = nullptr;
  }
  if (!kApp) {
    RADO_ERROR("[RADO]%p delayed error without an engine: fired at once", static_cast<void*>(this));
    if (fn) fn();
    return;
  }
  if (seconds < 0) seconds = 0;
  const auto usec = static_cast<int64_t>(seconds * 1e6);
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  // The routine is deleted by its manager after the handler: the member is
  // cleared before the handler may delete this traffic.
  delayedError_ = kApp->onTimeout(
      tv,
      [this, fn](Object*) {
        delayedError_ = nullptr;
        auto call = fn;
        if (call) call();
      },
      kApp);
}

// The listener set is swapped out before the listeners end, so calls back into attach or detach do
// not change the set being walked. The resource runs lastUserEnded only when its count falls from
// 1 to 0.
int Traffic::destroy() {
  std::set<TrafficListener*> ls;
  ls.swap(listeners);
  for (TrafficListener* l : ls) {
    RADO_INFO("[RADO]Traffic destroy %p, listener:%p.", static_cast<void*>(this),
              static_cast<void*>(l));
    RADO_INFO("[RADO]%p TrafficListener onHostEnd hostTraffic:%p.", static_cast<void*>(l),
              static_cast<void*>(this));
    l->hostTraffic_ = nullptr;
    l->triggerEnd();
  }
  if (resource && counted) {
    counted = 0;
    if (resource->userCount > 0 && --resource->userCount == 0) resource->lastUserEnded();
    taskstat::ended(resource->resid, resource->fileSize);
  }
  if (delayedError_) {
    delete delayedError_;
    delayedError_ = nullptr;
  }
  return 0;
}

}  // namespace p2p::rado::delivery
