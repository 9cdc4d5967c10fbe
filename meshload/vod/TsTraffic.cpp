/*
 * Serves one segment: prepare checks blkid and the player's range against the block record, and
 * retrieve builds a chain of delivery blocks (CDN block in front, an optional peer block, the
 * local-cache block at the tail) and starts it at the tail. The blocks report back through
 * onChunk, onDone and onError; take moves their output, through an optional range filter, into
 * dataBuffer. checkWriteData then passes the bytes to the response, paced or at once, and writes
 * the headers before the first bytes. close waits until dataBuffer is empty, then lets go of the
 * reply and fires "end" once per answer. A precache fills the chain without writing, and a later
 * prepare/retrieve for a player can reuse its finished chain.
 */
#include "vod/TsTraffic.h"

#include <event2/event.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/logger.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Stat.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/Filter.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/LocalBlock.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"
#include "vod/HlsServer.h"

namespace p2p::vod {

namespace {

// Reads a config value when a config object exists; without one every flow-control knob below
// takes its fallback.
template <class T>
T setting(const char* key, T fallback) {
  return kConfig ? kConfig->as<T>(key, fallback) : fallback;
}

// A record whose start and end are both 0 counts as having no position in the resource file.
bool hasPosition(const rado::cache::Block* b) {
  return b->start != 0 || b->end != 0;
}

}  // namespace

TsTraffic::TsTraffic() {
  // A failed init is only logged; the object is still built.
  if (init() != 0) logger::error("Failed to create object %s!", "TsTraffic");
}

TsTraffic::~TsTraffic() {
  TsTraffic::destroy();
}

int TsTraffic::init() {
  // Default headers, used when the answer is this traffic's own rather than a copy of the CDN's,
  // and for error answers.
  replyHeaders = {{"cdncip", "127.0.0.1"}, {"cdnsip", "127.0.0.1"}};
  RADO_DEBUG("%p TsTraffic init", static_cast<void*>(this));
  return Traffic::init();
}

int TsTraffic::destroy() {
  RADO_DEBUG("%p TsTraffic destroy", static_cast<void*>(this));
  if (timeoutTimer) {
    delete timeoutTimer;
    timeoutTimer = nullptr;
  }
  // Immediate deletion, since destroy is not run from a block's callback.
  deleteChain(false);
  // Only a precache still holding its reply releases it here, which also deletes its placeholder
  // request.
  if (isPrecache() && response) letGoReply(false);
  if (rangeFilter) {
    delete rangeFilter;
    rangeFilter = nullptr;
  }
  if (writeTimer) {
    delete writeTimer;
    writeTimer = nullptr;
  }
  if (resource) {
    GlobalInfo* g = GlobalInfo::GetInstance();
    // The process-wide priority mark is cleared only when it names this resource, so another
    // resource's mark survives.
    if (!g->priorityResid().empty() && g->priorityResid() == resource->resid)
      g->setPriorityResid(std::string(), 0);
  }
  return Traffic::destroy();
}

const rado::cache::Block* TsTraffic::record() const {
  if (!resource) return nullptr;
  // A blkid missing from the resource's block map yields null rather than a default record.
  auto it = resource->blocks.find(blkid);
  return it != resource->blocks.end() ? it->second : nullptr;
}

void TsTraffic::deleteChain(bool later) {
  if (!chainHead) return;
  rado::delivery::Block* h = chainHead;
  // chainHead is cleared before any deletion, so nothing reached from a block's teardown sees the
  // old chain.
  chainHead = nullptr;
  if (!later) {
    delete h;
    return;
  }
  // When called from inside a block's callback, every block along next_ is cancelled now, and the
  // head's deletion waits for the deferred queue so the running block is not freed under itself.
  for (rado::delivery::Block* b = h; b; b = b->next_) b->cancel();
  p2p::defer::del(h);
}

void TsTraffic::letGoReply(bool cancelReply) {
  http::Response* r = response;
  // The pointer is dropped first, so no later step writes to a reply that is closed or cancelled.
  response = nullptr;
  if (isPrecache()) {
    // The placeholder request was never sent: it goes with its reply.
    if (request) p2p::defer::del(request);
    request = nullptr;
    return;
  }
  if (!r) return;
  // Cancelling aborts a reply whose headers already went out; closing finishes it normally.
  if (cancelReply)
    r->cancel();
  else
    r->close();
}

void TsTraffic::fireEnd() {
  // The timeout timer goes on every call, so no "timeout" follows an end.
  if (timeoutTimer) {
    delete timeoutTimer;
    timeoutTimer = nullptr;
  }
  // ended_ is reset only in prepare, so "end" fires at most once per answer.
  if (ended_) return;
  ended_ = true;
  // The owner deletes this traffic in its handler.
  trigger("end");
}

void TsTraffic::answerError(int status, int32_t code, const char* message) {
  if (response) {
    response->status = status;
    response->setHeaders(replyHeaders);
    const std::string body =
        ErrInfo{code, message, request ? request->urlText() : std::string(), ""}.toString();
    response->setHeader("Content-Length", std::to_string(body.size()));
    response->setBody(body);
  }
  // dataBuffer is normally empty here, so close finishes the reply and fires "end" at once.
  close();
}

int TsTraffic::prepare() {
  // A new answer (also a precache's for the player that takes it over).
  ended_ = false;
  closing = false;
  headersWritten = false;
  if (!resource || !request) {
    RADO_ERROR("%p, TsTraffic without resource or request", static_cast<void*>(this));
    answerError(500, kHlsParams, "ts request params error");
    return 1;
  }
  auto q = request->query.find("blkid");
  if (q == request->query.end()) {
    answerError(400, kHlsParams, "ts request params error");
    return 1;
  }
  // strtoull reads a non-numeric blkid as 0, which must then exist like any other id. The size
  // test rejects ids past the block count and the count test rejects missing keys, both before the
  // cut to 16 bits; with 10 blocks, blkid=12 gives 404.
  const unsigned long long id = std::strtoull(q->second.c_str(), nullptr, 10);
  if (id >= resource->blocks.size() || resource->blocks.count(static_cast<uint16_t>(id)) == 0) {
    answerError(404, kHlsNoSegment, "ts not found");
    return 1;
  }
  resource->cdnIpText.clear();
  // Cleared here and filled again by onChunk when CDN data arrives.
  resource->cdnUrlText = url;
  blkid = static_cast<uint16_t>(id);
  const rado::cache::Block* blk = record();
  if (!blk || !hasPosition(blk) || blk->end < blk->start) {
    // The cache store keeps a resource in one data file: a segment without
    // its position in it cannot be cached nor asked of a peer.
    logger::error("%p, segment blkid:%u of %s has no position in the resource",
                  static_cast<void*>(this), blkid, resource->resid.c_str());
    answerError(500, kHlsNoSegment, "ts not found");
    return 1;
  }
  // A precache always fetches the whole block, whatever the placeholder request holds.
  const http::Range asked = isPrecache() ? http::kEmptyRange : request->rangeValue;
  const bool ranged = asked.first != 0 || asked.last != 0;
  // The block's bytes only, also when the player leaves the end open.
  const int64_t from = ranged ? asked.first : blk->start;
  // Example: block 1000..1999 and player range 1500- (open end) give from 1500, to 1999, range
  // {500, 999}; no range gives {0, 999}; 500-999 starts before the block and gets 416. A fileSize
  // of 1800 clips the end to 1799.
  int64_t to = ranged && asked.last != 0 ? asked.last : blk->end;
  if (resource->fileSize > 0) to = std::min(to, resource->fileSize - 1);
  if (from >= blk->start && to >= from && to <= blk->end) {
    range = http::Range{from - blk->start, to - blk->start};
    // range is stored relative to the block's first byte, which the delivery blocks and
    // writeHeaders expect.
    if (response) response->serveContent(http::kContentLength);
    return 0;
  }
  RADO_WARN("range error, %s, %s", http::Range{from, to}.toString().c_str(),
            http::Range{blk->start, blk->end}.toString().c_str());
  answerError(416, kHlsBadRange, "ts range error");
  return 1;
}

int TsTraffic::retrieve() {
  if (!isPrecache() && segDuration > 0 && kApp && !timeoutTimer) {
    const double whole = std::floor(segDuration);
    // Splits the duration into seconds and microseconds; 2.5 gives {2, 500000}.
    timeval tv{static_cast<time_t>(whole), static_cast<suseconds_t>((segDuration - whole) * 1e6)};
    timeoutTimer = kApp->onTimeout(
        tv,
        [this](Object*) {
          // The fired one-shot routine is released by the loop.
          timeoutTimer = nullptr;
          trigger("timeout");
        },
        kApp);
  }
  if (isPrecache()) {
    const char* why = nullptr;
    if (pausing_) {
      RADO_DEBUG("%p TsTraffic pre cache is pausing %s.", static_cast<void*>(this),
                 resource->resid.c_str());
      why = "paused";
    } else if (limitLevel() > 0) {
      RADO_INFO("[RADO]%p, TsTraffic pre cache is limiting P2P %s", static_cast<void*>(this),
                resource->resid.c_str());
      why = "limited";
    }
    // A paused or limited precache lets go of its placeholder and ends, and retrieve returns 1.
    if (why) {
      letGoReply(false);
      fireEnd();
      return 1;
    }
  }
  if (chainHead) {
    // A precache taken over by a player request (re-prepared for it).
    if (isPrecache()) RADO_WARN("can not be precache");
    const http::Range asked = request ? request->rangeValue : http::kEmptyRange;
    // A finished chain's output covers the whole block, so a player range needs a filter cut to
    // the range prepare computed.
    if (done && (asked.first != 0 || asked.last != 0) && !rangeFilter) {
      rangeFilter = Object::create<rado::delivery::RangeFilter>("RangeFilter");
      rangeFilter->setRange(range);
    }
    if (done) {
      if (!isPrecache()) {
        // The bytes a finished precache left in the head's output go to the player, and close ends
        // once they are written.
        take(chainHead);
        checkWriteData();
      }
      close();
      return 0;
    }
    // A precache still running has no CDN behind it: its chain goes and
    // the player's own chain (with the CDN) starts afresh.
    RADO_DEBUG("%p, precache of blkid:%u still running, new chain", static_cast<void*>(this),
               blkid);
    deleteChain(false);
    if (rangeFilter) {
      delete rangeFilter;
      rangeFilter = nullptr;
    }
  }
  // Checked when an error happens, so blocks abort on error only while this traffic is still a
  // precache.
  auto exitTest = [this] { return strategy == kPrecache; };
  // The local-cache block is always the tail, and so the first source tried.
  rado::delivery::LocalBlock* local = rado::delivery::LocalBlock::create();
  local->resource_ = resource;
  local->traffic_ = this;
  local->blkid_ = blkid;
  local->range_ = range;
  chainHead = local;
  // Strategies 1 and 2 ask the picker for at most one peer holding this chunk.
  if (strategy != kCacheAndCdn) {
    std::unique_ptr<rado::delivery::ChunkPicker> picker(rado::delivery::ChunkPicker::create());
    picker->resource = resource;
    picker->add(Chunk{blkid, false, range});
    const auto picks = picker->pickP2P(1, {});
    if (picks.empty()) {
      RADO_DEBUG("no peer for precache blkid:%u", blkid);
      // With no peer, a precache ends here with nothing fetched; a player request goes on to the
      // CDN.
      if (resource->stat) ++resource->stat->counters.p2pOriginNoPeer;
      if (isPrecache()) {
        close();
        return 0;
      }
    } else if (!picks.front().node) {
      if (!resource->master || !resource->master->holds(blkid))
        RADO_WARN("must have next hop, blkid:%u", blkid);
      // A pick without a node adds no peer block; the local tail just gets the abort rule.
      local->exitOnError_ = exitTest;
    } else {
      auto* peer = Object::create<rado::delivery::Block>("Block");
      peer->node_ = picks.front().node;
      // The peer block takes ownership of the picked node.
      peer->ownNode();
      peer->resource_ = resource;
      peer->traffic_ = this;
      peer->blkid_ = blkid;
      peer->range_ = range;
      // Each new block goes in front, so for strategy 1 the chain reads CDN, peer, local from the
      // head.
      peer->nextTo(chainHead);
      peer->exitOnError_ = exitTest;
      chainHead = peer;
    }
  }
  if (strategy != kPrecache) {
    // Strategies 0 and 1 put the CDN block at the head; a precache never has one.
    rado::delivery::InsureBlock* cdn = rado::delivery::InsureBlock::create();
    cdn->url_ = url;
    cdn->rcvBufSize_ = rcvBufSize;
    cdn->resource_ = resource;
    cdn->traffic_ = this;
    cdn->blkid_ = blkid;
    cdn->range_ = range;
    cdn->nextTo(chainHead);
    chainHead = cdn;
  }
  rado::delivery::Block* tail = chainHead;
  while (tail->next_) tail = tail->next_;
  // Retrieval starts at the tail, the local-cache block.
  tail->_retrieve();
  return 0;
}

void TsTraffic::take(rado::delivery::Block* block) {
  // An empty or missing block adds nothing.
  if (!block || block->output_.length() == 0) return;
  if (!rangeFilter) {
    http::buf::moveAll(dataBuffer, block->output_);
    return;
  }
  rangeFilter->onRecv(&block->output_);
  // The filter has consumed the block's output, which is drained so the same bytes are not passed
  // on twice.
  block->output_.drain(block->output_.length());
  if (rangeFilter->output) http::buf::moveAll(dataBuffer, *rangeFilter->output);
}

int TsTraffic::onChunk(rado::delivery::Block* block) {
  // Records the CDN peer's address for the resource when CDN data arrives; non-CDN chunks leave it
  // as it was.
  if (block && block->dataType_ == rado::delivery::kCdnData) {
    auto* cdn = dynamic_cast<rado::delivery::InsureBlock*>(block);
    if (resource)
      resource->cdnIpText = cdn && cdn->response_ ? cdn->response_->address : std::string();
  }
  if (!isPrecache()) {
    take(block);
    checkWriteData();
  }
  return 0;
}

int TsTraffic::onDone(rado::delivery::Block* block) {
  // done lets a later retrieve on this traffic reuse the finished chain instead of fetching again.
  done = 1;
  RADO_DEBUG("%p, ts done, strategy:%d, blkid:%u", static_cast<void*>(this), strategy, blkid);
  if (!isPrecache()) {
    take(block);
    checkWriteData();
  }
  // A precache keeps its bytes in the head's output for the player.
  if (!ended_ && !closing) close();
  return 0;
}

int TsTraffic::onError(rado::delivery::Block*) {
  RADO_INFO("%p, ts interrupt, strategy:%d, blkid:%u", static_cast<void*>(this), strategy, blkid);
  // Before any header went out, the failure can still become the answer's status and body.
  if (!headersWritten && !isPrecache()) {
    writeHeaders();
    // The failure's body (when there is one) is the whole answer.
    dataBuffer.drain(dataBuffer.length());
    deleteChain(true);
    close();
    return 0;
  }
  // With headers sent, the status cannot change: the reply is cancelled and the traffic ends.
  deleteChain(true);
  letGoReply(true);
  fireEnd();
  return 0;
}

void TsTraffic::close() {
  // The flag lets checkWriteData call close again once its last bytes are out.
  closing = true;
  if (dataBuffer.length() > 0) {
    RADO_DEBUG("%p, close dataBuffer not empty, wait later. blkid:%u", static_cast<void*>(this),
               blkid);
    return;
  }
  letGoReply(false);
  closing = false;
  RADO_DEBUG("%p, close dataBuffer empty. blkid:%u", static_cast<void*>(this), blkid);
  fireEnd();
}

void TsTraffic::writeHeaders() {
  // Set first, so even the early-return paths count as having written headers.
  headersWritten = true;
  if (!response) return;
  // The head is an InsureBlock only when the chain has a CDN block; otherwise the answer is built
  // from replyHeaders.
  auto* cdn = dynamic_cast<rado::delivery::InsureBlock*>(chainHead);
  http::Response* answer = cdn ? cdn->response_ : nullptr;
  std::string u = "invalid url";
  if (answer) u = !currentCdnUrl.empty() ? currentCdnUrl : cdn->url_;
  Stat::Hls* st = kStat && resource ? &kStat->hls[resource->resid] : nullptr;
  const http::Range asked = request ? request->rangeValue : http::kEmptyRange;
  const bool ranged = asked.first != 0 || asked.last != 0;
  bool ownHeaders = true;
  if (answer && answer->errorCode() != 0) {
    // A failed CDN fetch becomes a 500 whose cdnsip is "0" for localhost, otherwise "NV_" and the
    // address, and is added to the resource's error stats.
    const std::string sip = answer->address == "localhost" ? "0" : "NV_" + answer->address;
    response->status = 500;
    response->setHeader("cdnsip", sip);
    const std::string body = ErrInfo{answer->errorCode(), "", u, ""}.toString();
    response->setHeader("Content-Length", std::to_string(body.size()));
    response->setBody(body);
    if (st)
      st->errors.push_back(
          ErrStat("ts", "cdn", sip, answer->status, answer->errorCode(), u).toString());
    return;
  }
  if (answer) {
    for (const auto& [k, v] : answer->headers) {
      // Connection and Host are not carried over from the CDN's answer.
      if (strcasecmp(k.c_str(), "Connection") == 0 || strcasecmp(k.c_str(), "Host") == 0) continue;
      response->setHeader(k, v);
    }
    const std::string* sip = response->header("cdnsip");
    if (!sip || sip->empty()) response->setHeader("cdnsip", "NV_" + answer->address);
    response->status = answer->status;
    // A non-2xx CDN status is passed on with the CDN's body as the whole answer.
    if (answer->status != 200 && answer->status != 206) {
      const std::string body = http::buf::toString(answer->body);
      response->setHeader("Content-Length", std::to_string(body.size()));
      response->setBody(body);
      if (st)
        st->errors.push_back(
            ErrStat("ts", "cdn", *response->header("cdnsip"), answer->status, 0, u).toString());
      return;
    }
    // These three are dropped because this traffic sets its own framing for the slice it serves.
    response->headers.erase("Content-Range");
    response->headers.erase("Content-Length");
    response->headers.erase("Transfer-Encoding");
    ownHeaders = false;
  }
  if (ownHeaders) response->setHeaders(replyHeaders);
  const rado::cache::Block* blk = record();
  if (!blk) return;
  // The bytes this traffic serves, in bytes of the resource file.
  const int64_t first = blk->start + range.first;
  const int64_t last = blk->start + range.last;
  // Without a known file size, the total is taken to end at this block's last byte.
  const int64_t total = resource->fileSize > 0 ? resource->fileSize : blk->end + 1;
  if (!ranged) {
    response->status = 200;
  } else {
    response->status = 206;
    response->range(http::ContentRange{first, last, total});
  }
  response->setHeader("Content-Length", std::to_string(last - first + 1));
  // A CDN answer keeps its own type.
  if (!ownHeaders && response->hasHeader("Content-Type")) return;
  response->setHeader("Accept-Ranges", "bytes");
  response->setHeader("Content-Type",
                      resource->mime.empty() ? "application/octet-stream" : resource->mime);
}

void TsTraffic::checkWriteData() {
  if (isPrecache()) {
    RADO_DEBUG("%p, checkWriteData precache, blkid:%u", static_cast<void*>(this), blkid);
    return;
  }
  if (dataBuffer.length() == 0) {
    RADO_DEBUG("%p, checkWriteData databuffer empty, blkid:%u", static_cast<void*>(this), blkid);
    return;
  }
  if (!resource || !response) return;
  const rado::cache::Resource& r = *resource;
  const size_t L = dataBuffer.length();
  size_t W = L;
  const int32_t source = chainHead ? chainHead->dataType_ : rado::delivery::kLocalData;
  // No pacing when the send limit state is 2, when the state is not 1 and the flow_control setting
  // is not 1, when neither play report has arrived, or when the chain head's data is neither CDN
  // nor PCDN.
  const bool paced =
      !(r.sendDataLimitState == 2 ||
        (r.sendDataLimitState != 1 && setting<uint32_t>("fs/flow_control", 1) != 1) ||
        (r.playReportTime == 0 && r.play2ReportTime == 0) ||
        (source != rado::delivery::kCdnData && source != rado::delivery::kPcdnData));
  if (paced) {
    const int64_t now = nowMs();
    const rado::cache::Block* blk = record();
    // pos is the file offset of the next byte to write.
    const int64_t pos = (blk ? blk->start : 0) + static_cast<int64_t>(bytesWritten);
    uint64_t rate = 0;
    if (r.bitrate != 0)
      rate = (r.bitrate + 7999) / 8000;
    else if (r.duration != 0 && r.fileSize > 0)
      rate = static_cast<uint64_t>(std::ceil(static_cast<double>(r.fileSize - r.headSize) /
                                             static_cast<double>(r.duration)));
    else
      rate = setting<uint32_t>("fs/flow_control_ms_size", 100);
    // A zero rate would stop all paced writes, so it falls back to 100.
    if (rate == 0) rate = 100;
    const uint64_t maxBuf = r.needBufferSize != 0 ? r.needBufferSize : 2097152;
    if (!writeTimer && kApp) {
      RADO_INFO("%p, checkWriteData new check timer, blkid:%u", static_cast<void*>(this), blkid);
      writeTimer = kApp->onInterval(
          timeval{0, 200000}, [this](Object*) { checkWriteData(); }, kApp);
      // The 200 ms timer re-runs this method and is activated once at once, so the first paced
      // check does not wait a full period.
      if (writeTimer && writeTimer->ev) event_active(writeTimer->ev, EV_TIMEOUT, 1);
    }
    const uint64_t minSize = setting<uint32_t>("fs/flow_ctrl_minsize", 1024);
    GlobalInfo* g = GlobalInfo::GetInstance();
    int emer = 0;
    bool byteMode = r.enableBufferSizeLimit;
    uint32_t delta = 0;
    if (byteMode) {
      // Byte mode: a position behind the play position, or no second play report, writes
      // everything.
      if (pos < static_cast<int64_t>(r.playPosSize) || r.play2ReportTime == 0) {
        W = L;
      } else {
        const uint64_t ahead = static_cast<uint64_t>(pos - r.playPosSize);
        if (ahead < maxBuf) {
          // Below the buffer bound the gap is filled at once. With maxBuf 2097152 and ahead
          // 1000000, up to 1097152 bytes go out, marked emergency.
          W = std::min<uint64_t>(L, maxBuf - ahead);
          emer = 1;
        } else if (now - lastWriteMs < 200) {
          RADO_DEBUG("%p, checkWriteData idle size, blkid:%u too busy.", static_cast<void*>(this),
                     blkid);
          return;
        } else {
          uint64_t allowed = rate * static_cast<uint64_t>(now - lastWriteMs);
          // Far past the bound the allowance shrinks to minSize. With rate 500 and 400 ms idle,
          // allowed is 200000; ahead-maxBuf of 300000 cuts it to 1024.
          if (ahead - maxBuf > allowed) allowed = std::min(allowed, minSize);
          W = std::min<uint64_t>(L, allowed);
        }
      }
    } else if (r.playReportTime == 0) {
      W = L;
    } else {
      uint64_t est = r.bufferPos;
      const int64_t head = r.headSize;
      // Without a reported buffer position, the buffered time is estimated from pos's share of the
      // media bytes after the header.
      if (r.bufferPos == 0) {
        est = 0;
        if (pos > head && r.fileSize > head)
          est = static_cast<uint64_t>(static_cast<double>(r.duration) *
                                      static_cast<double>(pos - head) /
                                      static_cast<double>(r.fileSize - head));
      }
      // A reported buffer far ahead of play (by flow_ctrl_bitbuf_time) is replaced by an estimate
      // from pos and rate.
      if (pos > head && r.bufferPos >= static_cast<uint64_t>(r.playPos) +
                                           setting<uint32_t>("fs/flow_ctrl_bitbuf_time", 5000))
        est = static_cast<uint64_t>(pos - head) / rate;
      uint64_t margin = setting<uint32_t>("fs/flow_ctrl_emer_time", 10000);
      if (r.outsideEmergencyTime != 0 &&
          setting<uint32_t>("fs/flow_ctrl_emer_time_outside", 0) == 1)
        margin = r.outsideEmergencyTime;
      if ((r.playState & 0x108u) != 0 && r.playReportTime != 0 &&
          setting<uint32_t>("fs/flow_ctrl_delta", 1) == 1 && now > r.playReportTime)
        delta = static_cast<uint32_t>(now - r.playReportTime);
      // Example: playPos 20000, margin 10000, delta 0 give threshold 30000; est 25000 then writes
      // up to rate*6000 bytes as an emergency.
      const uint64_t threshold = static_cast<uint64_t>(r.playPos) + margin + delta;
      if (est < threshold) {
        W = std::min<uint64_t>(L, rate * (threshold - est + 1000));
        emer = 1;
        // Only the resource currently playing takes the process-wide priority mark.
        if (g->playingResid() == r.resid) g->setPriorityResid(r.resid, now);
      } else if (now - lastWriteMs < 200) {
        RADO_DEBUG("%p, checkWriteData idle, blkid:%u too busy.", static_cast<void*>(this), blkid);
        return;
      } else {
        uint64_t allowed = rate * static_cast<uint64_t>(now - lastWriteMs);
        if ((est - threshold) * rate > allowed) allowed = std::min(allowed, minSize);
        W = std::min<uint64_t>(L, allowed);
        // Leaving the emergency clears the mark, but only if it names this resource.
        if (g->priorityResid() == r.resid) g->setPriorityResid(std::string(), 0);
      }
    }
    // Rate-limited logging, at most once per flow_ctrl_log_time.
    if (now - lastLogMs > static_cast<int64_t>(setting<uint32_t>("fs/flow_ctrl_log_time", 3000))) {
      lastLogMs = now;
      if (byteMode)
        RADO_INFO(
            "[RADO]%p, ts checkWriteData resid:%s, blkid:%u, emer:%d. length:%zu, playPosSize:%u, "
            "needBufferSize:%u, duration:%u, bufferedEnd:%lld, bitrate:%u, headSize:%u, "
            "fileSize:%lld.",
            static_cast<void*>(this), r.resid.c_str(), blkid, emer, W, r.playPosSize,
            r.needBufferSize, r.duration, static_cast<long long>(pos), r.bitrate, r.headSize,
            static_cast<long long>(r.fileSize));
      else
        RADO_INFO(
            "[RADO]%p, ts checkWriteData resid:%s, blkid:%u, emer:%d. length:%zu, playpos:%u, "
            "delta:%u, bufferedPos:%u, duration:%u, bufferedEnd:%lld, bitrate:%u, headSize:%u, "
            "fileSize:%lld.",
            static_cast<void*>(this), r.resid.c_str(), blkid, emer, W, r.playPos, delta,
            r.bufferPos, r.duration, static_cast<long long>(pos), r.bitrate, r.headSize,
            static_cast<long long>(r.fileSize));
    }
  }
  p2p::Buffer out;
  // At most W bytes leave dataBuffer; the rest waits for the next timer tick or chunk.
  http::buf::moveN(out, dataBuffer, W);
  const size_t n = out.length();
  if (n == 0) {
    RADO_DEBUG("%p, checkWriteData data empty, blkid:%u", static_cast<void*>(this), blkid);
    return;
  }
  RADO_DEBUG("%p, checkWriteData writed data, blkid:%u, length:%zu", static_cast<void*>(this),
             blkid, n);
  // Headers are written just before the first bytes, so a failure before any data can still set
  // the status.
  if (!headersWritten) writeHeaders();
  if (resource->stat) {
    // Served bytes are counted per source type, only for types 1 to 4.
    if (source >= 1 && source <= 4) resource->stat->delivery.servedBytes[source] += n;
  }
  // bytesWritten advances pos for the next pacing check, and lastWriteMs starts the next 200 ms
  // idle window.
  bytesWritten += n;
  lastWriteMs = nowMs();
  response->write(out);
  // A pending close is retried after each write, and finishes once dataBuffer is empty.
  if (closing) close();
}

}  // namespace p2p::vod
