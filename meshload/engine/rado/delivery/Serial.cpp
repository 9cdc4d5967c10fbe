/*
 * Serves one player range request from a resource's blocks and writes the bytes into its HTTP
 * response. prepare writes the head, subscribes to the response's watermark and error events, and
 * splits the range into block-relative chunks keyed by block id; it also starts a 200 ms write
 * timer. retrieve builds a fetch chain for the block at next: an InsureBlock head, an optional
 * PCDNBlock, an optional peer Block and a closing LocalBlock, started at that LocalBlock.
 * fillPeerWindow builds similar chains for later blocks. onDone files finished chains in caches
 * for checkWriteData, and onError requeues or ends. retrievingCnt and needLaterEnd hold back an
 * end that comes up inside retrieve until the outermost call finishes.
 */
#include "rado/delivery/Serial.h"

#include <algorithm>
#include <memory>

#include "Application.h"
#include "Config.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/LocalBlock.h"
#include "rado/delivery/PCDNBlock.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/pcdn/PcdnModule.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

// Inclusive last byte offset; an end of 0 means it is derived from start and size.
int64_t serialLastOf(const cache::Block* b) {
  return b->end != 0 ? b->end : b->start + b->size - 1;
}

}  // namespace

Serial::Serial() {
  RADO_INFO("[RADO]%p, Serial init", static_cast<void*>(this));
}

Serial::~Serial() {
  Serial::destroy();
}

int Serial::init() {
  RADO_INFO("[RADO]%p, Serial init", static_cast<void*>(this));
  return Traffic::init();
}

// Reads 0 once the response has been let go.
int64_t Serial::written() const {
  return response ? response->nwrote : 0;
}

// A last of 0 means open-ended, and a last past the file is clamped. Example: size 1000 with range
// 100..0 or 100..5000 gives 999-100+1 = 900. A size below 1 is returned unchanged.
int64_t Serial::expectedLength() const {
  const int64_t size = resource ? resource->fileSize : 0;
  if (size < 1) return size;
  const int64_t first = request ? request->rangeValue.first : 0;
  int64_t last = request ? request->rangeValue.last : 0;
  if (last == 0 || last > size - 1) last = size - 1;
  return last - first + 1;
}

// Example with size 1000: range {0,0} gives 200 and length 1000; {100,0} gives 206, 100-999/1000
// and length 900; {100,199} gives 206 and length 100. A first at or past the size, which includes
// every range on an empty file, sets 416 and writes no headers.
void Serial::writeHead() {
  const int64_t size = resource ? resource->fileSize : 0;
  const http::Range r = request->rangeValue;
  if (r.first >= size) {
    response->status = 416;
    return;
  }
  const int64_t last = (r.last != 0 && r.last < size) ? r.last : size - 1;
  if (r.first == 0 && r.last == 0) {
    response->status = 200;
  } else {
    response->status = 206;
    response->range(http::ContentRange{r.first, last, size});
  }
  response->setHeader("Accept-Ranges", "bytes");
  response->setHeader("Content-Length", std::to_string(last - r.first + 1));
  response->setHeader("Content-Type", resource && !resource->mime.empty()
                                          ? resource->mime
                                          : std::string("application/octet-stream"));
  response->serveContent(http::kContentLength);
}

int Serial::prepare() {
  if (!request || !response || !resource) {
    RADO_ERROR("[RADO]%p, serial prepare without request, response or resource",
               static_cast<void*>(this));
    return 1;
  }
  RADO_DEBUG("[RADO]%p, serial prepare, req:%p, range:%s, hungry:%d, nwrote:%lld",
             static_cast<void*>(this), static_cast<void*>(request),
             request->rangeValue.toString().c_str(), hungry ? 1 : 0,
             static_cast<long long>(written()));
  const int64_t size = resource->fileSize;
  if (size < 1) RADO_WARN("resource size must great than 0!");
  // The head is written only once, so a later prepare after sending leaves it alone.
  if (!response->headSent) {
    writeHead();
    if (response->status == 416) {
      triggerEnd();
      return 1;
    }
  }
  resource->cdnIpText.clear();
  resource->cdnUrlText = url;
  const uint32_t low = configOr<uint32_t>("fs/low_water", 10);
  const uint32_t high = configOr<uint32_t>("fs/high_water", 100);
  if (low == 0 || high == 0 || high <= low) RADO_WARN("water config error");
  // Watermarks are given in KiB: the defaults 10 and 100 become 10240 and 102400 bytes.
  response->setWatermark(static_cast<size_t>(low) * 1024, static_cast<size_t>(high) * 1024);
  // This flag tells letGoOfResponse and destroy that the handlers below need detaching.
  subscribed_ = true;
  response->on("writable", [this](http::Response*) { onWritable(); });
  response->on("unwritable", [this](http::Response*) { onUnwritable(); });
  response->on("error", [this](http::Response* r) {
    RADO_WARN("[RADO]%p, serial user request error:%p, err:%d, xresid:%s, written:%lld",
              static_cast<void*>(this), static_cast<void*>(r), r->errorCode(),
              resource ? resource->resid.c_str() : "", static_cast<long long>(r->nwrote));
    // The request and its response go with their connection; the end is
    // told from the loop, outside whatever runs now.
    subscribed_ = false;
    r->off("writable");
    r->off("unwritable");
    request = nullptr;
    response = nullptr;
    endRequest();
  });

  // Chunking resumes after bytes already written. Example with 100-byte blocks and range 150..249:
  // block 0 ends at 99 and is skipped; block 1 gives {1, 50..99} and pos becomes 200; block 2
  // gives {2, 0..49} and the loop stops.
  int64_t pos = request->rangeValue.first + written();
  const int64_t last = request->rangeValue.last != 0 ? request->rangeValue.last : size - 1;
  for (auto& [id, b] : resource->blocks) {
    if (!b || serialLastOf(b) < pos) continue;
    // A block counts as cached when the master holds it or a pre-download stored it.
    const bool cached = (resource->master && resource->master->holds(id)) || b->preDownloaded;
    const int64_t end = serialLastOf(b);
    if (last <= end) {
      chunks[id] = Chunk{id, cached, http::Range{pos - b->start, last - b->start}};
      break;
    }
    chunks[id] = Chunk{id, cached, http::Range{pos - b->start, end - b->start}};
    pos = end + 1;
  }
  if (chunks.empty()) {
    triggerEnd();
    return 1;
  }
  if (!writeTimer && kApp) {
    writeTimer = kApp->onInterval(
        timeval{0, 200000}, [this](Object*) { checkWriteData(true); }, kApp);
    // The timer is fired once at once, so the first write check does not wait 200 ms.
    if (writeTimer && writeTimer->ev) event_active(writeTimer->ev, EV_TIMEOUT, 1);
  }
  next = chunks.begin()->first;
  pcdn::PcdnModule* module = pcdn::kPcdn.load();
  RADO_DEBUG("[RADO]%p, chunks:[%u,%u], water:[%u,%u], pcdnmodule:%p", static_cast<void*>(this),
             chunks.begin()->first, chunks.rbegin()->first, low, high, static_cast<void*>(module));
  // Play-state bit 8 chooses which config key decides opening the peer-CDN task.
  const unsigned open = (resource->playState & 8u) != 0
                            ? configOr<unsigned>("fs/serial_play_pcdn_open", 1)
                            : configOr<unsigned>("fs/serial_pre_pcdn_open", 0);
  if (module && open == 1) pcdnTaskType = module->prepareTask(url, resource, pcdnTaskId, true);
  return 0;
}

// "end" is deferred to a later loop turn, and endRoutine_ keeps it to one pending routine. The
// routine clears the member before triggering so destroy does not delete it. Without kApp the end
// is triggered at once.
void Serial::endRequest() {
  if (endRoutine_ || !kApp) {
    if (!kApp) trigger("end");
    return;
  }
  endRoutine_ = kApp->immediate(
      [this](Object*) {
        endRoutine_ = nullptr;
        trigger("end");
      },
      kApp);
}

// A throwaway picker holding only this chunk is asked for one pick; the result is its node, or
// null when none is found or there is no master.
kad::Node* Serial::findPeer(const Chunk& c) {
  if (!resource || !resource->master) return nullptr;
  std::unique_ptr<ChunkPicker> k(ChunkPicker::create());
  k->resource = resource;
  k->add(c);
  const auto results = k->pickP2P(1, {});
  return results.empty() ? nullptr : results.front().node;
}

InsureBlock* Serial::newHead(uint16_t blkid, const http::Range& range, bool preplay) {
  InsureBlock* h = InsureBlock::create();
  h->url_ = url;
  h->rcvBufSize_ = rcvBufSize;
  h->delayAck_ = configOr<uint32_t>("fs/vod_delay_ack", 0) == 1;
  h->resource_ = resource;
  h->traffic_ = this;
  h->blkid_ = blkid;
  h->range_ = range;
  h->trafficKind_ = preplay ? 1 : 0;
  return h;
}

// nxTaskId_ is set only for a positive task id.
PCDNBlock* Serial::createPcdnBlock() {
  PCDNBlock* p = PCDNBlock::create();
  p->url_ = url;
  p->rcvBufSize_ = rcvBufSize;
  if (pcdnTaskId > 0) p->nxTaskId_ = pcdnTaskId;
  p->pcdnType_ = static_cast<uint8_t>(pcdnTaskType);
  p->prepare();
  return p;
}

void Serial::buildNextChain(const Chunk& c, kad::Node* peer, bool enableP2p, bool enablePcdn,
                            bool preplay) {
  // Time spent idling for peers is added to p2pIdleWaited when a chain finally starts, so
  // _delayDownloadNextChunk sees the total.
  if (p2pIdleStart != 0) {
    p2pIdleWaited += nowMs() - p2pIdleStart;
    p2pIdleStart = 0;
  }
  RADO_DEBUG("[RADO]chunk range: %s", c.range.toString().c_str());
  if (c.blkid != next) RADO_WARN("[RADO]blkid:%u != next:%u", c.blkid, next);
  InsureBlock* h = newHead(c.blkid, c.range, preplay);
  Block* tail = h;
  LocalBlock* l = LocalBlock::create();
  l->trafficKind_ = preplay ? 1 : 0;
  pcdn::PcdnModule* module = pcdn::kPcdn.load();
  if (module && enablePcdn && pcdnTaskId == -1 &&
      configOr<unsigned>("fs/serial_check_pcdn_open", 1) == 1) {
    pcdnTaskType = module->prepareTask(url, resource, pcdnTaskId, true);
    // A failed open is stored as 0, so the -1 test above does not retry it for every chain.
    if (pcdnTaskId < 0) pcdnTaskId = 0;
  }
  // A peer-CDN link is added only for task types 1 to 4.
  if ((enablePcdn || enableP2p) && pcdnTaskType >= 1 && pcdnTaskType <= 4) {
    PCDNBlock* p = createPcdnBlock();
    p->vodFile_ = vodFileMode;
    p->trafficKind_ = preplay ? 1 : 0;
    const uint16_t id = c.blkid;
    p->exitOnError_ = [this, id] { return _checkExitOnError(id, kPcdnData); };
    tail->nextTo(p);
    tail = p;
    RADO_DEBUG("[RADO]new pcdn, blkid:%u, %p", c.blkid, static_cast<void*>(p));
  }
  if (enableP2p && peer) {
    auto* q = Object::create<Block>("Block");
    q->node_ = peer;
    q->trafficKind_ = preplay ? 1 : 0;
    const uint16_t id = c.blkid;
    q->exitOnError_ = [this, id] { return _checkExitOnError(id, kP2pData); };
    tail->nextTo(q);
    tail = q;
    RADO_INFO("[RADO]new p2p, blkid:%u, %p", c.blkid, static_cast<void*>(q));
  }
  // The local link gets the exit check only when no peer-CDN or peer link sits between it and the
  // head.
  if (tail == h) {
    const uint16_t id = c.blkid;
    l->exitOnError_ = [this, id] { return _checkExitOnError(id, kLocalData); };
  }
  tail->nextTo(l);
  // A different head already filed under this id is deleted before the new one replaces it.
  if (auto old = runnings.find(c.blkid); old != runnings.end() && old->second != h) {
    delete old->second;
  }
  runnings[c.blkid] = h;
  RADO_DEBUG("[RADO]new cdn, blkid:%u, enableP2p:%d, insure:%p, local:%p", c.blkid,
             enableP2p ? 1 : 0, static_cast<void*>(h), static_cast<void*>(l));
  l->_retrieve();
}

int Serial::retrieve() {
  if (destroyed_) return 1;
  RADO_DEBUG("[RADO]%p, next:%u, chunks:%zu, runnings:%zu, caches:%zu, hungry:%d",
             static_cast<void*>(this), next, chunks.size(), runnings.size(), caches.size(),
             hungry ? 1 : 0);
  // When everything is done inside a nested retrieve or onChunk, the end waits for retrievingCnt
  // to return to 0.
  if (chunks.empty() && runnings.empty() && caches.empty()) {
    RADO_INFO("[RADO]%p, all chunks complete", static_cast<void*>(this));
    if (resource) {
      taskstat::completed(resource->resid);
    }
    if (retrievingCnt == 0) {
      triggerEnd();
    } else {
      needLaterEnd = true;
      RADO_INFO("[RADO]retrieve need later end.");
    }
    return 0;
  }
  if (hasDelayedError() && configOr<uint32_t>("fs/traffic_check_later_error", 1) == 1) {
    RADO_DEBUG("[RADO]%p, Serial need later end.", static_cast<void*>(this));
    return 1;
  }
  if (pausing_) {
    RADO_DEBUG("[RADO]%p, Serial it is pausing", static_cast<void*>(this));
    return 1;
  }
  const int32_t level = limitLevel();
  if (level == 2) {
    RADO_INFO("[RADO]%p, Serial it is limiting CDN %s", static_cast<void*>(this),
              resource ? resource->resid.c_str() : "");
    return 1;
  }
  const int64_t now = nowMs();
  // Refused only when both hold. Example: a call 50 ms after the last while 10 calls are already
  // counted; a call 150 ms later or with 9 counted goes on.
  if (now - lastRetrieveTime <
          static_cast<int64_t>(configOr<uint32_t>("fs/serial_retrieve_time", 100)) &&
      configOr<int>("fs/serial_retrieve_cnt", 10) <= static_cast<int>(retrievingCnt)) {
    RADO_WARN("[RADO]%p, serial retieve too busy. lastRetrieveTime:%llu, retrievingCnt:%u",
              static_cast<void*>(this), static_cast<unsigned long long>(lastRetrieveTime),
              retrievingCnt);
    return 1;
  }
  lastRetrieveTime = now;
  ++retrievingCnt;
  const bool preplay = resource && (resource->playState & 1u) != 0;
  bool skipWindow = false;
  auto run = runnings.find(next);
  // A backlogged player starts no next block: it gets one once its output
  // has drained ("writable" or the write timer come back here).
  const bool backlogged = run == runnings.end() && !caches.count(next) && playerBacklogged();
  // The next block is served only for a hungry, non-backlogged player that has no chain for it, or
  // whose chain's CDN part is not running.
  if (hungry && !backlogged && (run == runnings.end() || !run->second->cdnRunning_)) {
    bool enableP2p = false, p2pIdle = false, enablePcdn = false;
    if (vodFileMode)
      _calcDownloadInfo(enableP2p, p2pIdle, enablePcdn);
    else
      _calcPlayInfo(enableP2p, enablePcdn);
    if (caches.count(next)) {
      RADO_DEBUG("[RADO]from cache, blkid:%u", next);
      checkWriteData(false);
      skipWindow = true;
    } else if (run == runnings.end() && !chunks.empty()) {
      const Chunk c = chunks.begin()->second;
      kad::Node* peer = enableP2p ? findPeer(c) : nullptr;
      // In file-download mode a found peer keeps the peer-CDN link out of this chain.
      if (vodFileMode && peer) enablePcdn = false;
      // With peers idle and none holding the block, the start is postponed and the master may be
      // evolved; the chunk stays queued.
      if (vodFileMode && p2pIdle && !peer && _delayDownloadNextChunk()) {
        RADO_DEBUG("[RADO]%p, p2p idle, blkid:%u not p2p peer", static_cast<void*>(this), c.blkid);
        _tryEvolveMaster();
      } else {
        chunks.erase(chunks.begin());
        buildNextChain(c, peer, enableP2p, enablePcdn, preplay);
      }
    } else if (run != runnings.end() && !(vodFileMode && p2pIdle)) {
      const BlockDataType t = run->second->dataType_;
      // A running chain for next is enhanced when its source is a peer or peer-CDN that may not be
      // used now.
      if (!enableP2p && (t == kP2pData || t == kP2pV6Data) && _isUrgentCdn()) {
        RADO_DEBUG("[RADO]enhance blkid:%u, p2p", next);
        run->second->enhance();
      } else if (!enableP2p && !enablePcdn && t == kPcdnData &&
                 configOr<int>("fs/urgent_cdn_pcdn", 1) != 0) {
        RADO_DEBUG("[RADO]enhance blkid:%u, pcdn", next);
        run->second->enhance();
      }
    }
  }
  // Data served from the cache skips the window fill for this round.
  if (!skipWindow && !destroyed_) {
    const int precacheWhenCdn = configOr<int>("fs/p2p_when_cdn", 1);
    if (chunks.empty() || (precacheWhenCdn != 1 && hungry)) {
      RADO_DEBUG("[RADO]%p,  retrieve no need p2p when cdn. precacheWhenCdn:%d, hungry:%d",
                 static_cast<void*>(this), precacheWhenCdn, hungry ? 1 : 0);
    } else if (level == 1) {
      RADO_INFO("[RADO]%p, Serial it is limiting P2P %s", static_cast<void*>(this),
                resource ? resource->resid.c_str() : "");
    } else {
      fillPeerWindow(preplay);
    }
  }
  --retrievingCnt;
  // The outermost call fires an end that a nested call deferred.
  if (retrievingCnt == 0 && needLaterEnd) {
    needLaterEnd = false;
    RADO_INFO("[RADO]retrieve now trigger later end.");
    triggerEnd();
  }
  return 0;
}

// In pre-play the budget is preCDNSize + preP2PSize, cut to 32 bits, minus the bytes written and
// minus each running or cached range, never below 0. Example: 1000 - 300 written - 200 running =
// 500. Outside pre-play the budget stays 0 and is never checked.
void Serial::fillPeerWindow(bool preplay) {
  const uint32_t window = configOr<uint32_t>("fs/p2p_window", 3);
  int64_t budget = 0;
  if (preplay && resource) {
    budget =
        static_cast<int64_t>(static_cast<uint32_t>(resource->preCDNSize + resource->preP2PSize)) -
        written();
    if (budget < 0) budget = 0;
    for (auto& [id, h] : runnings)
      budget = std::max<int64_t>(0, budget - (h->range_.last - h->range_.first + 1));
    for (auto& [id, b] : caches)
      budget = std::max<int64_t>(0, budget - (b->range_.last - b->range_.first + 1));
  }
  std::unique_ptr<ChunkPicker> k(ChunkPicker::create());
  k->resource = resource;
  // The blocks that follow, in order.
  if (caches.size() + runnings.size() < window) {
    while (k->size() < window && !chunks.empty()) {
      if (preplay && budget < 1) {
        RADO_DEBUG("[RADO]serial retrieve pre down p2p block, preplaying predownloadsize enough1.");
        break;
      }
      const Chunk c = chunks.begin()->second;
      if (c.cached && c.blkid != next && configOr<uint32_t>("fs/serial_check_downloaded", 1) == 1) {
        RADO_DEBUG("[RADO]%p serial retrieve pre down p2p block downloaded. blkid = %u, next = %u",
                   static_cast<void*>(this), c.blkid, next);
        break;
      }
      chunks.erase(chunks.begin());
      k->add(c);
      budget -= c.range.last - c.range.first + 1;
    }
  }
  // Nothing in order: any later block that a partner holds.
  if (k->empty() && configOr<uint32_t>("fs/serial_p2p_down_all", 1) == 1) {
    const uint32_t allWin = configOr<uint32_t>("fs/serial_p2p_down_all_win", 2);
    for (auto it = chunks.begin(); it != chunks.end() && k->size() < allWin &&
                                   caches.size() + runnings.size() < window + allWin;) {
      if (preplay && budget < 1) {
        RADO_DEBUG("[RADO]serial retrieve pre down p2p block, preplaying predownloadsize enough2.");
        break;
      }
      const Chunk c = it->second;
      budget -= c.range.last - c.range.first + 1;
      if (!c.cached && findPeer(c)) {
        RADO_DEBUG("[RADO]serial retrieve pre down p2p block, blkid:%u", c.blkid);
        k->add(c);
        it = chunks.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!k->empty()) {
    bool usePcdn = true;
    if (vodFileMode) {
      bool enableP2p = false, p2pIdle = false;
      _calcDownloadInfo(enableP2p, p2pIdle, usePcdn);
    }
    const auto results = k->pickP2P(k->size(), {});
    // What no partner could take waits for a later round.
    for (auto& [id, c] : k->chunks) chunks[id] = c;
    k->chunks.clear();
    for (const ChunkPicker::PickBlockResult& r : results) {
      if (destroyed_) return;
      buildPreChain(r, usePcdn, preplay);
    }
  }
  if (destroyed_) return;
  // A window left short while chunks remain counts as a no-peer round in the resource's stats.
  if (caches.size() + runnings.size() < window && !chunks.empty() && resource && resource->stat) {
    ++resource->stat->counters.p2pOriginNoPeer;
    if (!resource->master || resource->master->role == nan::kIdle)
      ++resource->stat->delivery.meshlessNoPeer;
  }
}

// An id that already has a running chain or a cached result gets no second chain.
void Serial::buildPreChain(const ChunkPicker::PickBlockResult& r, bool usePcdn, bool preplay) {
  const uint16_t id = r.chunk.blkid;
  if (runnings.count(id) || caches.count(id)) return;
  InsureBlock* h = newHead(id, r.chunk.range, preplay);
  Block* tail = h;
  PCDNBlock* p = nullptr;
  if (pcdnTaskType >= 1 && pcdnTaskType <= 4 && usePcdn) {
    p = createPcdnBlock();
    p->vodFile_ = vodFileMode;
    p->trafficKind_ = preplay ? 1 : 0;
    p->exitOnError_ = [this, id] { return _checkExitOnError(id, kPcdnData); };
    tail->nextTo(p);
    tail = p;
    RADO_INFO("[RADO]new pcdn, blkid:%u, %p", id, static_cast<void*>(p));
  }
  bool peerAdded = false;
  if (r.node) {
    auto* q = Object::create<Block>("Block");
    q->node_ = r.node;
    q->nodeName_ = r.node->name;
    q->trafficKind_ = preplay ? 1 : 0;
    q->exitOnError_ = [this, id] { return _checkExitOnError(id, kP2pData); };
    tail->nextTo(q);
    tail = q;
    peerAdded = true;
    RADO_INFO("[RADO]new p2p, blkid:%u, %p", id, static_cast<void*>(q));
  }
  LocalBlock* l = LocalBlock::create();
  l->trafficKind_ = preplay ? 1 : 0;
  // Unlike the chain for next, the local link here has the exit check whenever no peer link was
  // added, even with a peer-CDN link present.
  if (!peerAdded) l->exitOnError_ = [this, id] { return _checkExitOnError(id, kLocalData); };
  tail->nextTo(l);
  runnings[id] = h;
  RADO_DEBUG("[RADO]new cdn, blkid:%u, insure:%p, local:%p, pcdn:%p", id, static_cast<void*>(h),
             static_cast<void*>(l), static_cast<void*>(p));
  l->_retrieve();
}

// Gives the value for a link's exitOnError_ callback. Pre-play with preCDNSize already written
// always gives true. Otherwise peer links depend on enableP2p and other links on hungry; in the
// default modes true is returned for any block other than next.
bool Serial::_checkExitOnError(uint16_t blkid, int32_t type) {
  if (configOr<int>("fs/check_exit_error", 1) != 1) return blkid != next;
  bool enableP2p = false, p2pIdle = false, enablePcdn = false;
  if (resource && resource->vodFile)
    _calcDownloadInfo(enableP2p, p2pIdle, enablePcdn);
  else
    _calcPlayInfo(enableP2p, enablePcdn);
  if (resource && (resource->playState & 1u) &&
      written() >= static_cast<int64_t>(resource->preCDNSize)) {
    RADO_DEBUG("[RADO]%p, _checkExitOnError preplaying enough. blkid:%u", static_cast<void*>(this),
               blkid);
    return true;
  }
  if (type == kP2pData || type == kP2pV6Data) {
    RADO_DEBUG("[RADO]%p, _checkExitOnError blkid:%u, enableP2p:%d", static_cast<void*>(this),
               blkid, enableP2p ? 1 : 0);
    if (configOr<int>("fs/check_exit_error_p2p", 0) == 1) return enableP2p;
    return enableP2p ? true : blkid != next;
  }
  RADO_DEBUG("[RADO]%p, _checkExitOnError next:%u, blkid:%u, hungry:%d", static_cast<void*>(this),
             next, blkid, hungry ? 1 : 0);
  if (configOr<int>("fs/check_exit_error_hungry", 0) == 1) return !hungry;
  return !hungry ? true : blkid != next;
}

bool Serial::_isUrgentCdn() {
  // With the default config this is always true.
  if (configOr<int>("fs/urgent_cdn", 1) != 0) return true;
  return vodFileMode && configOr<int>("fs/vf_urgent_cdn", 1) != 0;
}

// Example with the defaults 10000 and 3000: the first call starts the clock and gives true, and a
// call 2000 ms later also gives true. At 3500 ms it adds 3500 to p2pIdleWaited, resets and gives
// false. Once 10 s in total have been waited, it always gives false.
bool Serial::_delayDownloadNextChunk() {
  const int64_t max = configOr<uint32_t>("fs/p2pidle_max_time", 10000);
  if (p2pIdleWaited >= max) return false;
  const int64_t now = nowMs();
  if (p2pIdleStart == 0) {
    p2pIdleStart = now;
    return true;
  }
  const int64_t elapsed = now - p2pIdleStart;
  if (p2pIdleWaited + elapsed < max &&
      elapsed <= static_cast<int64_t>(configOr<uint32_t>("fs/p2pidle_time", 3000)))
    return true;
  p2pIdleWaited += elapsed;
  p2pIdleStart = 0;
  return false;
}

void Serial::_tryEvolveMaster() {
  if (!kad::kMyself) return;
  // Evolve runs at most once per interval; an interval of 0 turns it off.
  const uint32_t interval = configOr<uint32_t>("fs/serial_evole_interval", 2000);
  const int64_t now = nowMs();
  if (interval != 0 && now >= lastEvolveTime + static_cast<int64_t>(interval) && resource &&
      resource->master) {
    lastEvolveTime = now;
    resource->master->evolve();
  }
}

int Serial::onChunk(Block* b) {
  if (!b || destroyed_) return 0;
  if (b->dataType_ == kCdnData && resource) {
    InsureBlock* h = dynamic_cast<InsureBlock*>(b);
    // The CDN address comes from the head's response, or is cleared when it has none.
    resource->cdnIpText = h && h->response_ ? h->response_->address : std::string();
  }
  // The first peer data marks the open peer-CDN task once.
  if (!peerDataSeen && (b->dataType_ == kP2pData || b->dataType_ == kP2pV6Data)) {
    peerDataSeen = true;
    if (pcdnTaskId != -1)
      if (pcdn::PcdnModule* module = pcdn::kPcdn.load())
        if (auto t = module->tasks.find(pcdnTaskId); t != module->tasks.end())
          t->second.engineMark = 1;
  }
  // While counted, a retrieve reached through checkWriteData defers its end through needLaterEnd.
  ++retrievingCnt;
  checkWriteData(false);
  --retrievingCnt;
  return 0;
}

int Serial::onDone(Block* b) {
  if (!b || destroyed_) return 0;
  runnings.erase(b->blkid_);
  // A finished block that is not next, with the window full, is dropped and its chunk requeued as
  // cached. Example window 3: with next 5 and block 8 done while caches plus runnings is 3, block
  // 8 goes back to chunks.
  if (b->blkid_ != next &&
      caches.size() + runnings.size() >= configOr<uint32_t>("fs/p2p_window", 3)) {
    RADO_DEBUG("[RADO]%p, serial onDone pre down p2p block, blkid:%u, block:%p",
               static_cast<void*>(this), b->blkid_, static_cast<void*>(b));
    chunks[b->blkid_] = Chunk{b->blkid_, true, b->range_};
    delete b;
  } else {
    caches[b->blkid_] = b;
  }
  if (!checkWriteData(false)) retrieve();
  return 0;
}

int Serial::onError(Block* b) {
  if (!b || destroyed_) return 0;
  const uint16_t id = b->blkid_;
  // The chain is filed under its head.
  Block* h = b->head();
  // The runnings entry is removed before its head is deleted.
  runnings.erase(id);
  const cache::Block* cb = b->cacheBlock();
  const bool cdning = cb && cb->cdnDownloading;
  RADO_DEBUG("[RADO]%p serial error, block:%p, cdning:%d", static_cast<void*>(this),
             static_cast<void*>(b), cdning ? 1 : 0);
  // A head failure while the CDN is not downloading ends the whole traffic. Other failures requeue
  // the chunk and delete only the chain.
  if (dynamic_cast<InsureBlock*>(b) && !cdning) {
    RADO_INFO("[RADO]%p, serial interrupt, remain:%zu", static_cast<void*>(this), chunks.size());
    delete h;
    if (retrievingCnt == 0) {
      triggerEnd();
    } else {
      needLaterEnd = true;
      RADO_INFO("[RADO]onError need later end.");
    }
    return 0;
  }
  const bool cached = resource && resource->master && resource->master->holds(id);
  chunks[id] = Chunk{id, cached, b->range_};
  delete h;
  if (configOr<uint32_t>("fs/traffic_error_retrieve", 0) == 1) checkWriteData(false);
  return 0;
}

void Serial::triggerEnd() {
  if (destroyed_) return;
  // The expected length is taken before the response might be let go, because written() reads 0
  // after that.
  const int64_t expected = expectedLength();
  if (!response) {
    endRequest();
    return;
  }
  // A fully written response is closed and ended normally. A short one either fails the answer
  // (config 0) or raises "error".
  if (written() >= expected) {
    http::Response* r = response;
    letGoOfResponse();
    r->close();
    trigger("end");
    return;
  }
  RADO_WARN("[RADO]%p, Serial triggerError length:%lld, writed:%lld", static_cast<void*>(this),
            static_cast<long long>(expected), static_cast<long long>(written()));
  if (configOr<uint32_t>("fs/traffic_error_not_end", 1) != 1) {
    http::Response* r = response;
    letGoOfResponse();
    failAnswer(r, this, "Serial ends in error", resource ? resource->resid : std::string());
    trigger("end");
    return;
  }
  const double interval = configOr<double>("fs/traffic_error_interval", 2.0);
  const double elapsed = nowSeconds() - startTime;
  // The error comes at least fs/traffic_error_interval after startTime. Example with 2.0: elapsed
  // 0.5 gives a delay of 1.5; elapsed 3 gives 0.01.
  const double delay = elapsed < interval ? interval - elapsed : 0.01;
  if (configOr<uint32_t>("fs/traffic_later_error", 1) == 1) {
    startDelayedError(delay, [this, delay] {
      RADO_INFO("[RADO]%p, later error timer. interval : %f", static_cast<void*>(this), delay);
      if (response) response->offAll();
      subscribed_ = false;
      trigger("error");
    });
    return;
  }
  response->offAll();
  subscribed_ = false;
  trigger("error");
}

// Handlers are detached only if they were subscribed; afterwards written() reads 0 and
// expectedLength sees no request range.
void Serial::letGoOfResponse() {
  if (response && subscribed_) {
    response->off("writable");
    response->off("unwritable");
    response->off("error");
  }
  subscribed_ = false;
  response = nullptr;
  request = nullptr;
}

int Serial::pause() {
  RADO_DEBUG("[RADO]%p, Serial pause taskID:%lld", static_cast<void*>(this),
             static_cast<long long>(taskID));
  pausing_ = 1;
  return 0;
}

int Serial::resume() {
  RADO_DEBUG("[RADO]%p, Serial resume taskID:%lld, pausing_:%d", static_cast<void*>(this),
             static_cast<long long>(taskID), pausing_);
  // Only a real pause is followed by a retrieve.
  if (pausing_) {
    pausing_ = 0;
    retrieve();
  }
  return 0;
}

int Serial::destroy() {
  if (destroyed_) return 0;
  destroyed_ = true;
  RADO_INFO("[RADO]%p, Serial destroy", static_cast<void*>(this));
  // Both maps are emptied before deleting, so callbacks during deletion see no chains.
  std::map<uint16_t, InsureBlock*> run;
  run.swap(runnings);
  for (auto& [id, h] : run) delete h;
  std::map<uint16_t, Block*> done;
  done.swap(caches);
  for (auto& [id, b] : done) delete b;
  delete unwritableTimer;
  unwritableTimer = nullptr;
  delete writeTimer;
  writeTimer = nullptr;
  delete endRoutine_;
  endRoutine_ = nullptr;
  if (pcdnTaskId != -1 && pcdn::kPcdn) {
    pcdn::kPcdn.load()->closeNXTask(pcdnTaskId);
    pcdnTaskId = -1;
  }
  if (response && subscribed_) {
    response->off("writable");
    response->off("unwritable");
    response->off("error");
    subscribed_ = false;
  }
  if (resource) {
    GlobalInfo* g = GlobalInfo::GetInstance();
    // The priority resid is cleared only when it belongs to this resource.
    if (resource->resid == g->priorityResid()) g->setPriorityResid(std::string(), 0);
  }
  // The base teardown too: an owner that destroys a traffic and deletes it
  // later lets go of the resource now.
  return Traffic::destroy();
}

}  // namespace p2p::rado::delivery
