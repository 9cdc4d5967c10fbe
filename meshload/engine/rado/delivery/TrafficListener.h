#pragma once

// p2p::rado::delivery::TrafficListener: answers a second local request for
// a resource by riding on a running host (a traffic or the media proxy's
// CDN session) instead of downloading again: it first reads from the cache
// what the host has already delivered (at most fs/tl_retrieve_length bytes
// per read, one read at a time, re-tried by a 200 ms timer), then takes the
// host's bytes as the host writes them (onRecv).
//
// The owner sets request, response, resource and hostTraffic_, subscribes
// "end" and "error" with `on`, calls prepare() and, when it returned 0,
// retrieve(). "end": the response is complete, or the user's own request
// failed (nothing more is sent); the owner deletes the listener. "error":
// the listener cannot serve the request (no host, a failed cache read, the
// host ended before everything was sent); every callback of the response
// was removed and the owner serves the request anew.
//
// The listener subscribes the response's "writable", "unwritable",
// "complete" and "error". A host that goes clears hostTraffic_ and calls
// triggerEnd(). Engine thread only.

#include <cstdint>

#include "Looper.h"
#include "framework/Buffer.h"
#include "framework/Observable.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http
namespace p2p::rado::cache {
class Resource;
}

namespace p2p::rado::delivery {

class IHostTracffic;

class TrafficListener : public p2p::Observable {
 public:
  TrafficListener() = default;
  ~TrafficListener() override;

  TrafficListener* on(const char* name, p2p::function<void(TrafficListener*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;

  // 0 success, 1 failure ("error" fired).
  int prepare();
  // 1 while a read is in flight, when caught up with the host, at the end
  // or on failure; 0 otherwise.
  int retrieve();
  // The host's bytes at file offset `offset`. 0.
  int onRecv(int64_t offset, p2p::Buffer& data);
  // 0 to go on, non-zero once the end was reached.
  int write(p2p::Buffer& data);
  void writeHeaders();
  void triggerEnd();

  // The body length the response must carry: the range clamped to the file.
  int64_t expectedLength() const;

  http::Request* request = nullptr;
  http::Response* response = nullptr;
  cache::Resource* resource = nullptr;
  IHostTracffic* hostTraffic_ = nullptr;
  p2p::Buffer pending;
  int64_t pendingOffset = 0;
  int64_t writedOffset_ = 0;
  int64_t endOffset = 0;
  uint8_t headersWritten = 0;
  uint64_t readId = 0;
  uint8_t writable = 1;

 private:
  void fail();
  void stopTimer();
  void onRead(int result, p2p::Buffer& data);
  int64_t written() const;

  Routine* retryTimer_ = nullptr;
  bool destroyed_ = false;
};

}  // namespace p2p::rado::delivery
