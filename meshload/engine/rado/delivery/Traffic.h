#pragma once

// p2p::rado::delivery::Traffic: the object that answers one HTTP request for
// one cached resource (the local player's request, a peer's block request,
// an internal pre-download). It is the base of every delivery engine; the
// base itself fetches nothing.
//
// What a starter (the file service, the media proxy) does with a traffic:
//   1. Traffic::with(mode) (or build an engine directly); set request,
//      response, url, rcvBufSize, taskID, retryTime, starterFlag; then
//      setResource(res), which counts the traffic once as a user of res.
//   2. attach waiting TrafficListeners (listener->hostTraffic = t, then
//      t->attachListener(listener)).
//   3. enter it in res->runningTraffics with its start (ms); subscribe
//      "end" and "error" with `on`; call prepare() and, only when it
//      returned 0, retrieve().
//   4. on "end" (or when giving up after "error"): beforeTrafficDestroy(t),
//      drop it from the own tables, delete it.
// "end": the request is finished (also when it was answered with an error
// status). "error": the request failed and may be restarted with a new
// traffic on the same response. "timeout": only the media proxy's segment
// traffic fires it.
//
// Blocks call onChunk, onDone and onError with themselves; a non-zero
// onChunk stops the block ("onChunk error").
//
// Teardown (destroy, run again by the destructor): every attached listener
// loses its host and ends; the user count of the resource drops (the mesh's
// speed samples are cleared when it reaches 0); a pending delayed-error
// timer is cancelled. Engines free their own members first.
//
// Engine thread only; resources, blocks and listeners are plain pointers.

#include <cstdint>
#include <set>
#include <string>

#include "Looper.h"
#include "framework/Observable.h"
#include "framework/function.h"
#include "http/http_types.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http

namespace p2p::rado::cache {
class Resource;
}

namespace p2p::rado::delivery {

class Block;
class TrafficListener;

// What a TrafficListener holds of its host: a traffic, or the media proxy's
// CDN range session.
class IHostTracffic {
 public:
  virtual ~IHostTracffic() = default;
  // File offset of the next byte the host will send.
  virtual int64_t currentOffset() = 0;
  virtual int attachListener(TrafficListener* listener) = 0;
  virtual int detachListener(TrafficListener* listener) = 0;
};

class Traffic : public p2p::Observable, public IHostTracffic {
 public:
  // One block of work: the wanted bytes of block `blkid` as offsets inside
  // the block (first byte 0, end inclusive).
  struct Chunk {
    uint16_t blkid = 0;
    bool cached = false;
    http::Range range;
  };
  // Wall-clock milliseconds; tests give their own.
  using Clock = p2p::function<int64_t()>;

  Traffic();
  ~Traffic() override;

  // The mode factory: "ordered" gives the ordered engine ("Serial"),
  // "multipart" and "autosave" the multipart engine ("Concurrent"),
  // "block" the single-block engine ("Single"); any other text gives null
  // (logged), and the starter answers the request itself.
  static Traffic* with(const std::string& mode);
  // Bookkeeping the owner runs before it deletes a traffic: the running
  // time of the resource's statistics.
  static void beforeTrafficDestroy(Traffic* t);
  // Ends a player's answer that failed, with a log line naming `what` and
  // the resid: before its head went out it is a 502 of its own (whatever
  // head a failed attempt had prepared is dropped), so that the player hears
  // the failure instead of a connection closed without a byte; after that
  // the answer can only be cut.
  static void failAnswer(http::Response* res, const void* owner, const char* what,
                         const std::string& resid);

  Traffic* on(const char* name, p2p::function<void(Traffic*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;

  virtual int prepare() { return 0; }
  virtual int retrieve() = 0;
  virtual int onChunk(Block* block) = 0;
  virtual int onDone(Block* block) = 0;
  virtual int onError(Block* block) = 0;
  int64_t currentOffset() override;
  int attachListener(TrafficListener* listener) override;
  int detachListener(TrafficListener* listener) override;
  virtual int pause() { return 0; }
  virtual int resume() { return 0; }

  // Binds the resource; the first binding to a resource counts this traffic
  // as one of its users and boots the resource (fs/traffic_boot_res).
  Traffic* setResource(cache::Resource* res);
  // 0 no limit, 1 limit peer downloading, 2 limit CDN downloading: the
  // playing resource has the priority of another one for a while.
  int32_t limitLevel();

  int64_t nowMs() const;
  double nowSeconds() const { return static_cast<double>(nowMs()) / 1000.0; }
  // Runs fn once after `seconds` (replacing an earlier pending one); the
  // engine's way to fire "error" later.
  void startDelayedError(double seconds, p2p::function<void()> fn);
  bool hasDelayedError() const { return delayedError_ != nullptr; }

  // Fields, in order.
  http::Request* request = nullptr;
  http::Response* response = nullptr;
  cache::Resource* resource = nullptr;
  uint8_t fastResponse = 0;
  std::string currentCdnUrl;
  std::string url;
  uint64_t rcvBufSize = 0;
  uint8_t done = 0;
  double startTime = 0;
  int32_t starterFlag = 0;
  p2p::function<void()> completion;
  std::set<TrafficListener*> listeners;
  uint64_t taskID = 0;
  uint8_t pausing_ = 0;
  uint32_t retryTime = 0;
  uint8_t counted = 0;
  int32_t pcdnTaskType = 0;
  int32_t pcdnTaskId = -1;
  // Set by the starter when the resource has no metadata: the CDN only.
  bool onlyCdn = false;

  Clock now;

 protected:
  Routine* delayedError_ = nullptr;
};

}  // namespace p2p::rado::delivery
