/*
 * Carries the session's object lifecycle, its metadata request, its listener set and its teardown.
 * setResource counts the session as a user of the resource at most once, and destroy gives that
 * count back through resourceCounted_. prepare binds the player's response (watermarks and
 * writable events) and may call requestMeta, whose callbacks are registered with this session as
 * owner, so each callback's offAll(this) and destroy's offAll(this) remove them. destroy runs
 * once, guarded by destroyed_, also from the destructor. It drops the buffer, cancels the origin
 * request and the pending cache read, deletes the timers and ends every listener.
 */
#include "vod/Session.h"

#include <atomic>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::vod {

namespace {
// The process-wide sum of every live session's counted_; each session adds only the change in its
// own share.
std::atomic<int64_t> gBufferedBytes{0};
}  // namespace

int64_t Session::bufferedBytes() {
  return gBufferedBytes.load();
}

void Session::countBuffered() {
  // For example, counted_ 4096 and a buffer now 1024 long add -3072. It must run after each change
  // to dataBuffer_, or the global sum drifts.
  const auto now = static_cast<int64_t>(dataBuffer_.length());
  gBufferedBytes += now - counted_;
  counted_ = now;
}

Session::Session() {
  // In seconds; failLater measures the elapsed time against this to delay "error".
  beginTime_ = time::currentSecond();
  RADO_INFO("[RADO]session init:%p", static_cast<void*>(this));
}

Session::~Session() {
  Session::destroy();
}

int Session::init() {
  RADO_INFO("[RADO]session init:%p", static_cast<void*>(this));
  // Taken again through nowMs so that a test clock set after construction applies.
  beginTime_ = static_cast<double>(nowMs()) / 1000.0;
  return 0;
}

int64_t Session::nowMs() const {
  return now ? now() : time::currentMilliSecond();
}

int64_t Session::size() const {
  // The origin's size from onParsed wins over the resource's; 0 means not known.
  if (fileSize_ > 0) return fileSize_;
  return resource_ && resource_->fileSize > 0 ? resource_->fileSize : 0;
}

void Session::setResource(rado::cache::Resource* res) {
  resource_ = res;
  // The user count is taken once per session, however often this is called.
  if (!res || resourceCounted_) return;
  resourceCounted_ = true;
  ++res->userCount;
  if (configOr<int>("fs/traffic_boot_res", 1) == 1 && res->owner) res->owner->_boot(res, true);
}

int Session::prepare() {
  RADO_DEBUG("[RADO]request url:%s", url_.c_str());
  if (!request_ || !request_->response || !resource_) {
    RADO_ERROR("[RADO]%p, session prepare without request or resource", static_cast<void*>(this));
    return 1;
  }
  http::Response* res = request_->response;
  resource_->cdnIpText.clear();
  resource_->cdnUrlText = url_;
  // Starts at the player's range start plus what its response already wrote.
  nextOffset_ = currentOffset();
  const int64_t s = size();
  // 0 while the size is unknown; getNextRange then sizes pieces by the first request size.
  blockSize_ = s > 0 ? static_cast<uint32_t>(rado::calcHPDefaultBlockSize(s)) : 0;
  headersReady_ = res->headSent;
  if (!headersReady_) res->serveContent(http::kContentLength);
  const uint32_t low = configOr<uint32_t>("fs/low_water", 10);
  const uint32_t high = configOr<uint32_t>("fs/high_water", 100);
  // A bad pair is only logged and still applied.
  if (low == 0 || high == 0 || high <= low) RADO_WARN("water config error");
  // The values are KiB: the defaults 10 and 100 give 10240 and 102400 bytes.
  res->setWatermark(static_cast<size_t>(low) * 1024, static_cast<size_t>(high) * 1024);
  // Lets unbindResponse remove the callbacks only once.
  bound_ = true;
  res->on("writable", [this](http::Response*) { onWritable(); });
  res->on("unwritable", [this](http::Response*) { onUnwritable(); });
  if (configOr<int>("fs/enable_vod_p2p", 1) != 0 && metaEnabled_) requestMeta();
  return 0;
}

void Session::unbindResponse() {
  // A second call, or one before prepare, does nothing.
  if (!bound_) return;
  bound_ = false;
  if (request_ && request_->response) {
    request_->response->off("writable");
    request_->response->off("unwritable");
  }
}

void Session::requestMeta() {
  resource_->on(
      "metadata",
      [this](rado::cache::Resource* r) {
        if (r->stat) ++r->stat->metaRequests;
        // Removes both this and the "error" subscription, so only the first of the two events
        // runs.
        r->offAll(this);
        metaReady_ = true;
        const int64_t metaSize = r->fileSize2;
        if (metaSize != 0 && fileSize_ != 0 && metaSize != fileSize_) {
          RADO_INFO(
              "[RADO]xresid:%s, meta redy. filesize not match. filesize:%lld, resource "
              "metaSize:%lld",
              r->resid.c_str(), static_cast<long long>(fileSize_),
              static_cast<long long>(metaSize));
          r->fileSize = fileSize_;
        }
        if (metaSize != 0 && fileSize_ != 0 && metaSize == fileSize_) r->sizeConfirmed = true;
        // With any blocks, the loop keeps block 0's size only if every block from 0 to n-2 has it;
        // the last may differ. Blocks of 512K, 512K and 100K keep 512K as the new blockSize_.
        const size_t n = r->blocks.size();
        if (n == 0) return;
        auto first = r->blocks.find(0);
        int64_t s = first != r->blocks.end() && first->second ? first->second->size : 0;
        for (size_t id = 0; s > 0 && id + 1 < n; ++id) {
          auto it = r->blocks.find(static_cast<uint16_t>(id));
          if (it == r->blocks.end() || !it->second || it->second->size != s) s = 0;
        }
        if (s > 0) {
          RADO_INFO("[RADO]%p, xresid:%s, meta redy. update new blkSize:%lld, pre blockSize:%u",
                    static_cast<void*>(this), r->resid.c_str(), static_cast<long long>(s),
                    blockSize_);
          blockSize_ = static_cast<uint32_t>(s);
        }
      },
      this);
  resource_->on(
      "error",
      [this](rado::cache::Resource* r) {
        RADO_WARN("[RADO]get res:%s metadata failure", r->resid.c_str());
        metaFailed_ = true;
        if (r->stat) ++r->stat->metaFailures;
        r->offAll(this);
      },
      this);
  resource_->getMeta(url_, nullptr, rado::HeaderMap());
}

int64_t Session::currentOffset() {
  if (!request_) return 0;
  const int64_t written = request_->response ? request_->response->nwrote : 0;
  // For example, range start 1000 and 500 bytes written give 1500.
  return request_->rangeValue.first + written;
}

int Session::attachListener(rado::delivery::TrafficListener* listener) {
  // A null or already attached listener is ignored; both cases return 0.
  if (!listener || listeners_.count(listener)) return 0;
  listeners_.insert(listener);
  RADO_INFO("[RADO]Session attachListener %p.", static_cast<void*>(listener));
  return 0;
}

int Session::detachListener(rado::delivery::TrafficListener* listener) {
  RADO_INFO("[RADO]Session detachListener %p.", static_cast<void*>(listener));
  listeners_.erase(listener);
  return 0;
}

void Session::holdMetaForFirstBytes() {
  if (!resource_) return;
  // Released at once when there is no origin request, bytes went out, the session ends, a hold is
  // already running, or no application is present.
  if (destroyed_ || metaHeld_ || !cdnRequest_ || nwrote_ > 0 || !kApp) {
    resource_->releaseMetaRequests();
    return;
  }
  metaHeld_ = true;
  // kMetaHoldUs is 3000 µs, so the hold lasts at most 3 ms.
  metaHoldTimer_ = kApp->onTimeout(
      timeval{0, kMetaHoldUs},
      [this](Object*) {
        // Cleared first so releaseMeta does not delete the timer that is running.
        metaHoldTimer_ = nullptr;
        releaseMeta();
      },
      kApp);
}

void Session::releaseMeta() {
  if (!metaHeld_) return;
  metaHeld_ = false;
  delete metaHoldTimer_;
  metaHoldTimer_ = nullptr;
  if (resource_) resource_->releaseMetaRequests();
}

int Session::destroy() {
  if (destroyed_) return 0;
  destroyed_ = true;
  RADO_INFO("[RADO]session destroy:%p, listeners:%zu", static_cast<void*>(this), listeners_.size());
  // Empties the buffer, then countBuffered brings this session's share to 0.
  dataBuffer_.drain(dataBuffer_.length());
  countBuffered();
  unbindResponse();
  if (cdnRequest_) {
    http::Request* r = cdnRequest_;
    cdnRequest_ = nullptr;
    // Callbacks go before cancel, so nothing the cancel fires reaches this session; deletion is
    // deferred.
    r->offAll();
    if (r->response) r->response->offAll();
    r->cancel();
    p2p::defer::del(r);
  }
  if (resource_) {
    if (resourceCounted_) {
      resourceCounted_ = false;
      // Guards against counting below 0; lastUserEnded runs only for the last user.
      if (resource_->userCount > 0 && --resource_->userCount == 0) resource_->lastUserEnded();
      rado::taskstat::ended(resource_->resid, resource_->fileSize);
    }
    // Drops the pending cache read so its result never calls back.
    if (readOpId_ != 0) resource_->cancelOperation(readOpId_);
    readOpId_ = 0;
    resource_->offAll(this);
  }
  // A held metadata request still leaves: what takes over the player (an
  // ordered traffic) or the next play of the resource needs it.
  releaseMeta();
  delete checkTimer_;
  checkTimer_ = nullptr;
  delete laterErrorTimer_;
  laterErrorTimer_ = nullptr;
  GlobalInfo* g = GlobalInfo::GetInstance();
  if (resource_ && !g->priorityResid().empty() && g->priorityResid() == resource_->resid)
    g->setPriorityResid(std::string(), 0);
  // The loop walks a local set, so a listener that detaches itself in triggerEnd leaves the walked
  // set untouched.
  std::set<rado::delivery::TrafficListener*> ls;
  ls.swap(listeners_);
  for (rado::delivery::TrafficListener* l : ls) {
    RADO_INFO("[RADO]session destroy:%p, listener:%p", static_cast<void*>(this),
              static_cast<void*>(l));
    RADO_INFO("[RADO]%p TrafficListener onHostEnd hostTraffic:%p.", static_cast<void*>(l),
              static_cast<void*>(this));
    l->hostTraffic_ = nullptr;
    l->triggerEnd();
  }
  return 0;
}

}  // namespace p2p::vod
