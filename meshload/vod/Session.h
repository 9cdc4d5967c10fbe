#pragma once

// p2p::vod::Session: the CDN range session. It answers one player request
// for a byte range of one resource whose metadata or size is not known yet:
// it walks the resource from the player's offset to the end of the range,
// takes each piece from the cache when the cache holds it and otherwise
// from the origin, stores every origin byte in the cache as it passes, and
// writes everything to the player under flow control. Listeners (other
// player requests for the same resource) ride along and get every written
// buffer first.
//
// Whatever the pacing, the session never queues much more than
// fs/http_output_watermark bytes in the player's output: while the player
// has not taken them, the origin's answer is not read (TCP holds the origin
// back) and no cache read starts; both go on once the output has drained.
//
// Origin reads stream: while the player's writes are not paced (no play
// reports, flow control off) and no hand-over can come (no metadata asked,
// or it failed) one range request covers the rest of the player's range
// and its bytes go out as they arrive. While the metadata is awaited or
// known, each origin request keeps to its piece (the first request size,
// then one block), so that the session reaches the block boundary where
// it hands the player over to an ordered traffic. Once writes are
// paced, each origin request covers one block (several in an emergency with
// fs/session_emer_range), so that a paced player never makes the session
// hold much more than one block. Cache reads are one block while paced,
// else up to kStreamReadBytes, always ending on a block boundary.
//
// What a creator does (the VOD proxy's runner, the HLS server):
//   1. Object::create<Session>("Session"); set request_, setResource(res)
//      (never null), rcvBufSize_, url_, retryTime_, taskId_ (or
//      metaEnabled_ = false).
//   2. on("change"/"end"/"error", ...); prepare(); attach listeners
//      (listener->hostTraffic_ = session, attachListener); retrieve().
//   3. "end": the player's response is closed (or cancelled); delete the
//      session. "error": an origin request failed; every callback of the
//      player's response was removed; retry with a new session or give up.
//      "change": the metadata arrived and the session stands on a block
//      boundary with nothing buffered; the player's response no longer
//      calls the session; serve the request with an ordered traffic,
//      passing hungry_ as its writable state and listeners_.
// Nothing touches the session after it fired one of the three events, so
// the callback may delete it. The player going away (its response's
// "error") is the creator's to handle: it removes the session's callbacks
// from the response (unbindResponse) and deletes the session.
//
// The session owns its two timers and its buffer; the player's request,
// the resource and the listeners are not its own. An origin request is
// cancelled and handed to deferred deletion when the session is destroyed.
// Engine thread only.
//
// The files of the class: Session.cpp (object, metadata, listeners,
// teardown), SessionRequest.cpp (ranges and origin requests),
// SessionWrite.cpp (the retrieve loop and the write-out).

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "Looper.h"
#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "framework/function.h"
#include "http/http_types.h"
#include "rado/delivery/Traffic.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http
namespace p2p::rado::cache {
class Resource;
}
namespace p2p::rado::delivery {
class TrafficListener;
}

namespace p2p::vod {

class Session : public p2p::Observable, public rado::delivery::IHostTracffic {
 public:
  using Clock = p2p::function<int64_t()>;
  // Largest cache read while the player is not paced.
  static constexpr int64_t kStreamReadBytes = 1 << 20;

  Session();
  ~Session() override;

  // The bytes all sessions of the process hold in their buffers (taken
  // from the origin or the cache, not yet written to the player).
  static int64_t bufferedBytes();
  // The bytes all sessions of the process sent straight from the cache's
  // data files (as file segments, without a read).
  static int64_t fileBytesSent();

  Session* on(const char* name, p2p::function<void(Session*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;

  void setResource(rado::cache::Resource* res);
  int prepare();
  void requestMeta();

  // The retrieve loop (SessionWrite.cpp): 0 when it started a read or a
  // request or fired "end" or "change", 1 when it waits.
  int retrieve();
  // Takes over the resource's metadata hold, which the caller took before
  // the first retrieve: kept while the first origin request has sent the
  // player nothing yet, for at most kMetaHoldUs, else released now.
  void holdMetaForFirstBytes();
  // Ends that hold (the first bytes went out, the request ended, the time
  // ran out or the session ends).
  void releaseMeta();
  static constexpr suseconds_t kMetaHoldUs = 3000;
  // True when the buffer was emptied and retrieve ran.
  bool checkWriteData();
  // Ranges and origin requests (SessionRequest.cpp).
  http::Range getNextRange();
  int _request(const http::Range& range, int retry);

  int64_t currentOffset() override;
  int attachListener(rado::delivery::TrafficListener* listener) override;
  int detachListener(rado::delivery::TrafficListener* listener) override;

  // Removes the session's callbacks from the player's response.
  void unbindResponse();
  // Whether writes to the player are paced now (the flow control applies).
  bool paced() const;
  // Whether a hand-over to an ordered traffic may still come: the metadata
  // was asked for (fs/enable_vod_p2p, not an HLS session) and has not
  // failed. Unpaced origin requests then keep to their piece.
  bool handOverAhead() const;
  // The file size an origin answer of 200 or 206 tells (0: refused); a
  // 200 sets the bytes to skip and take for the range asked.
  int64_t originTotal(http::Response* r);
  int64_t nowMs() const;

  // Fields, in order.
  std::string url_;
  http::Request* request_ = nullptr;
  rado::cache::Resource* resource_ = nullptr;
  bool metaReady_ = false;
  http::Request* cdnRequest_ = nullptr;
  std::string redirectUrl_;
  int64_t nwrote_ = 0;
  int64_t fileSize_ = 0;
  uint32_t blockSize_ = 0;
  int64_t nextOffset_ = 0;
  bool headersReady_ = false;
  bool hungry_ = true;
  bool writable_ = true;
  bool writing_ = false;
  int64_t rcvBufSize_ = 0;
  bool requesting_ = false;
  bool metaEnabled_ = true;
  int64_t cdnOffset_ = 0;
  uint64_t readOpId_ = 0;
  p2p::Buffer dataBuffer_;
  Routine* checkTimer_ = nullptr;
  int64_t lastWriteMs_ = 0;
  int64_t lastFlowLogMs_ = 0;
  std::set<rado::delivery::TrafficListener*> listeners_;
  bool cdnSucceeded_ = false;
  uint64_t taskId_ = 0;
  bool pausing_ = false;
  bool fetchedAll_ = false;
  uint32_t retryTime_ = 0;
  bool gotData_ = false;
  bool resourceCounted_ = false;
  uint32_t emerNeedSize_ = 0;
  double beginTime_ = 0;
  Routine* laterErrorTimer_ = nullptr;
  bool metaHeld_ = false;
  Routine* metaHoldTimer_ = nullptr;
  bool metaFailed_ = false;
  int64_t reqAccSize_ = 0;
  // A 200 (the whole file) to a range request: the bytes before the range
  // are skipped and only the range's are taken (-1: no limit).
  int64_t skipBytes_ = 0;
  int64_t takeBytes_ = -1;

  // Wall-clock ms; tests give their own.
  Clock now;

 private:
  // The size the session works with: the origin's, else the resource's.
  int64_t size() const;
  bool fetchedEverything() const;
  void writeHeadersFromCache();
  void onCacheRead(int err, p2p::Buffer& data, const http::Range& range);
  // Sends the range straight from the cache's data file (a file segment
  // that the player's socket sends with sendfile) when the bytes are on
  // disk and the write would take them whole; false when the read must go
  // through the disk thread instead.
  bool serveFromFile(const http::Range& range);
  void ensureCheckTimer();
  void onWritable();
  void onUnwritable();
  // Origin handlers (SessionRequest.cpp).
  void onParsed(http::Response* r, double start);
  void onChunk(http::Response* r);
  void onSuccess(http::Response* r, const http::Range& range, double start);
  void onComplete(http::Request* req, http::Response* r, const http::Range& range, double start,
                  int retry);
  void store(p2p::Buffer& body);
  // The cache's part of store: the bytes at offset go to the resource.
  void cache(p2p::Buffer& body, int64_t offset);
  // The player's part of store: the bytes move to the session's buffer.
  void queueForPlayer(p2p::Buffer& body);
  // store, with the player's write first (see SessionRequest.cpp).
  void relay(p2p::Buffer& body);
  // Whether the player's output and the session's buffer together hold
  // more than fs/http_output_watermark bytes not yet taken by the player.
  bool playerBacklogged() const;
  // Origin reads follow the player: paused while the player's output is
  // backlogged, read on once it has drained.
  void paceOrigin();
  void failLater();
  bool isPlayingResource() const;

  bool destroyed_ = false;
  static std::atomic<int64_t> fileBytes_;
  bool bound_ = false;
  // The origin answer whose body is arriving (null between requests), and
  // whether its reading is paused for the player.
  http::Response* chunkResponse_ = nullptr;
  bool originPaused_ = false;
  // Brings bufferedBytes() up to date with dataBuffer_; `counted_` is this
  // session's share.
  void countBuffered();
  int64_t counted_ = 0;
};

}  // namespace p2p::vod
