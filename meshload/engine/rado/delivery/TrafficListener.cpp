#include "rado/delivery/TrafficListener.h"

#include <algorithm>

#include "Application.h"
#include "Config.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Traffic.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

std::string rangeOf(http::Request* req) {
  return req ? req->rangeValue.toString() : std::string();
}

}  // namespace

TrafficListener::~TrafficListener() {
  TrafficListener::destroy();
}

int TrafficListener::init() {
  RADO_INFO("[RADO]TrafficListener init :%p", static_cast<void*>(this));
  return 0;
}

int TrafficListener::destroy() {
  if (destroyed_) return 0;
  destroyed_ = true;
  RADO_INFO("[RADO]TrafficListener destory :%p, hostTraffic:%p", static_cast<void*>(this),
            static_cast<void*>(hostTraffic_));
  if (hostTraffic_) {
    hostTraffic_->detachListener(this);
    hostTraffic_ = nullptr;
  }
  if (readId != 0 && resource) resource->cancelOperation(readId);
  readId = 0;
  stopTimer();
  if (response) response->offAll();
  return 0;
}

void TrafficListener::stopTimer() {
  if (retryTimer_) {
    delete retryTimer_;
    retryTimer_ = nullptr;
  }
}

int64_t TrafficListener::written() const {
  return response ? response->nwrote : 0;
}

void TrafficListener::fail() {
  RADO_WARN("[RADO]%p TrafficListener onError hostTraffic:%p.", static_cast<void*>(this),
            static_cast<void*>(hostTraffic_));
  stopTimer();
  if (response) response->offAll();
  trigger("error");
}

int TrafficListener::prepare() {
  if (!hostTraffic_) {
    RADO_WARN("[RADO]%p TrafficListener prepare error hostTraffic is null.",
              static_cast<void*>(this));
    fail();
    return 1;
  }
  if (request) {
    writedOffset_ = request->rangeValue.first;
    endOffset = request->rangeValue.last;
  }
  if (configOr<uint32_t>("fs/tl_check_range", 1) != 1) endOffset = 0;
  const uint32_t low = configOr<uint32_t>("fs/low_water", 10);
  const uint32_t high = configOr<uint32_t>("fs/high_water", 100);
  if (low == 0 || high == 0 || high <= low) RADO_WARN("water config error");
  if (response) {
    response->setWatermark(static_cast<size_t>(low) * 1024, static_cast<size_t>(high) * 1024);
    response->on("writable", [this](http::Response*) {
      if (!writable) {
        writable = 1;
        retrieve();
      }
    });
    response->on("unwritable", [this](http::Response*) { writable = 0; });
    response->on("complete", [this](http::Response* r) {
      RADO_DEBUG("[RADO]%p, user request complete:%p, %d, xresid:%s, range:%s",
                 static_cast<void*>(this), static_cast<void*>(r), r->status,
                 resource ? resource->resid.c_str() : "", rangeOf(request).c_str());
    });
    response->on("error", [this](http::Response* r) {
      RADO_WARN(
          "[RADO]%p, traffic listener user request error:%p, %d, xresid:%s, range:%s, "
          "writedOffset:%lld",
          static_cast<void*>(this), static_cast<void*>(r), r->status,
          resource ? resource->resid.c_str() : "", rangeOf(request).c_str(),
          static_cast<long long>(writedOffset_));
      // The request and its response go with their connection.
      request = nullptr;
      response = nullptr;
      stopTimer();
      trigger("end");
    });
  }
  hostTraffic_->attachListener(this);
  return 0;
}

int TrafficListener::retrieve() {
  if (readId != 0) {
    RADO_DEBUG("[RADO]%p TrafficListener retrieving.", static_cast<void*>(this));
    return 1;
  }
  if (!hostTraffic_) {
    triggerEnd();
    return 1;
  }
  const int64_t hostOffset = hostTraffic_->currentOffset();
  if (writedOffset_ >= hostOffset) {
    RADO_DEBUG("[RADO]%p TrafficListener retrieve no need retrieve.", static_cast<void*>(this));
    stopTimer();
    return 1;
  }
  const int64_t size = resource ? resource->fileSize : 0;
  if ((endOffset >= 1 && writedOffset_ > endOffset) || (size >= 1 && writedOffset_ >= size)) {
    RADO_INFO(
        "[RADO]%p TrafficListener retrieve end. writedOffset_=%lld, endOffset=%lld, "
        "resourceSize=%lld",
        static_cast<void*>(this), static_cast<long long>(writedOffset_),
        static_cast<long long>(endOffset), static_cast<long long>(size));
    triggerEnd();
    return 1;
  }
  if (!retryTimer_ && kApp) {
    retryTimer_ = kApp->onInterval(
        timeval{0, 200000}, [this](Object*) { retrieve(); }, kApp);
  }
  if (!writable) {
    RADO_DEBUG("[RADO]%p TrafficListener retrieve unwritable:%d", static_cast<void*>(this),
               writable);
    return 0;
  }
  const int64_t length = std::min<int64_t>(
      hostOffset - writedOffset_,
      static_cast<int64_t>(configOr<unsigned long long>("fs/tl_retrieve_length", 1048576)));
  RADO_DEBUG("[RADO]%p TrafficListener retrieve range:%s, from:%lld, hostOffset:%lld, length:%lld",
             static_cast<void*>(this), rangeOf(request).c_str(),
             static_cast<long long>(writedOffset_), static_cast<long long>(hostOffset),
             static_cast<long long>(length));
  if (length < 1 || size < 1) return 0;
  const int rc = resource->reqRead(
      writedOffset_, static_cast<size_t>(length),
      [](int result, p2p::Buffer& data, void* user) {
        static_cast<TrafficListener*>(user)->onRead(result, data);
      },
      this, &readId);
  if (rc != 0) {
    readId = 0;
    RADO_WARN("[RADO]%p, retrieve reqRead failed, resid:%s, range:%s", static_cast<void*>(this),
              resource->resid.c_str(), rangeOf(request).c_str());
    fail();
    return 1;
  }
  return 0;
}

void TrafficListener::onRead(int result, p2p::Buffer& data) {
  readId = 0;
  if (result != 0) {
    RADO_WARN("[RADO]%p, reqRead request result:%d, resid:%s, range:%s", static_cast<void*>(this),
              result, resource ? resource->resid.c_str() : "", rangeOf(request).c_str());
    fail();
    return;
  }
  writeHeaders();
  RADO_DEBUG("[RADO]%p, load cache success, resid:%s, range:%s, length:%zu, resp:%p",
             static_cast<void*>(this), resource ? resource->resid.c_str() : "",
             rangeOf(request).c_str(), data.length(), static_cast<void*>(response));
  const int r = write(data);
  data.drain(data.length());
  if (r == 0) retrieve();
}

int TrafficListener::onRecv(int64_t offset, p2p::Buffer& data) {
  RADO_DEBUG(
      "[RADO]%p TrafficListener onRecv writedOffset:%lld , offset:%lld, data length:%zu, "
      "hostTraffic_:%p",
      static_cast<void*>(this), static_cast<long long>(writedOffset_),
      static_cast<long long>(offset), data.length(), static_cast<void*>(hostTraffic_));
  if (offset == writedOffset_) {
    write(data);
  } else if (offset > writedOffset_) {
    http::buf::clear(pending);
    http::buf::appendCopy(pending, data);
    pendingOffset = offset;
    retrieve();
  }
  return 0;
}

int TrafficListener::write(p2p::Buffer& data) {
  RADO_DEBUG(
      "[RADO]%p TrafficListener write writedOffset:%lld data length:%zu, cacheOffset:%lld, cache "
      "length:%zu",
      static_cast<void*>(this), static_cast<long long>(writedOffset_), data.length(),
      static_cast<long long>(pendingOffset), pending.length());
  if (!writable) {
    RADO_DEBUG("[RADO]%p TrafficListener write unwritable:%d", static_cast<void*>(this), writable);
    return 0;
  }
  if (!response) return 1;
  const auto count = static_cast<int64_t>(data.length());
  int64_t n = count;
  if (endOffset > 0) n = endOffset < writedOffset_ ? 0 : std::min(n, endOffset - writedOffset_ + 1);
  writeHeaders();
  p2p::Buffer out;
  {
    // The input keeps its bytes: copy the first n.
    p2p::Buffer all;
    http::buf::appendCopy(all, data);
    all.removeBuffer(out, static_cast<size_t>(n));
  }
  if (n == count && writedOffset_ + n == pendingOffset && pending.length() > 0) {
    int64_t take = static_cast<int64_t>(pending.length());
    if (endOffset > 0)
      take = endOffset < pendingOffset ? 0 : std::min(take, endOffset - pendingOffset + 1);
    pending.removeBuffer(out, static_cast<size_t>(take));
    pendingOffset += take;
  }
  writedOffset_ += static_cast<int64_t>(out.length());
  if (out.length() > 0) response->write(out);
  const int64_t size = resource ? resource->fileSize : 0;
  if ((endOffset >= 1 && writedOffset_ > endOffset) || (size >= 1 && writedOffset_ >= size)) {
    RADO_INFO(
        "[RADO]%p TrafficListener write end. writedOffset=%lld, endOffset=%lld, resourceSize=%lld",
        static_cast<void*>(this), static_cast<long long>(writedOffset_),
        static_cast<long long>(endOffset), static_cast<long long>(size));
    triggerEnd();
    return 1;
  }
  return 0;
}

int64_t TrafficListener::expectedLength() const {
  const int64_t s = resource ? resource->fileSize : 0;
  const int64_t a = request ? request->rangeValue.first : 0;
  const int64_t b = request ? request->rangeValue.last : 0;
  if (s >= 1 && (a != 0 || b != 0)) return ((b >= 1 && b < s - 1) ? b : s - 1) - a + 1;
  return s;
}

void TrafficListener::writeHeaders() {
  if (headersWritten || !response) return;
  headersWritten = 1;
  const int64_t size = resource ? resource->fileSize : 0;
  const int64_t a = request ? request->rangeValue.first : 0;
  const int64_t b = request ? request->rangeValue.last : 0;
  const bool ranged = a != 0 || b != 0;
  if (ranged) {
    // A range end beyond the file ends at its last byte, as the length
    // check of triggerEnd counts it.
    const int64_t last = (b == 0 || b > size - 1) ? size - 1 : b;
    response->status = 206;
    response->range(http::ContentRange{a, last, size});
    response->setHeader("Content-Length", std::to_string(last - a + 1));
  } else {
    response->status = 200;
    response->setHeader("Content-Length", std::to_string(size));
  }
  response->setHeader("Accept-Ranges", "bytes");
  response->setHeader("Content-Type", resource && !resource->mime.empty()
                                          ? resource->mime
                                          : std::string("application/octet-stream"));
  RADO_DEBUG("[RADO]TrafficListener writeHeaders:%p, is ranged: %d, fileSize: %lld",
             static_cast<void*>(this), ranged ? 1 : 0, static_cast<long long>(size));
}

void TrafficListener::triggerEnd() {
  const int64_t length = expectedLength();
  RADO_DEBUG("[RADO]%p, TrafficListener triggerEnd length:%lld, writed:%lld",
             static_cast<void*>(this), static_cast<long long>(length),
             static_cast<long long>(written()));
  stopTimer();
  if (response && written() >= length) {
    http::Response* r = response;
    r->offAll();
    response = nullptr;
    request = nullptr;
    r->close();
    trigger("end");
    return;
  }
  fail();
}

}  // namespace p2p::rado::delivery
