// The ordered engine's flow control: the write check, the play policies
// and the response's watermark events.

#include "rado/delivery/SerialFlow.h"

#include <algorithm>

#include "Application.h"
#include "Config.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

// Keeps only the low 32 bits, so a negative or wider value wraps instead of saturating.
uint32_t u32(int64_t v) {
  return static_cast<uint32_t>(v);
}

}  // namespace

namespace flow {

// Copies the resource's play and download reports into a plain value, so the flow functions below
// work on the resource's values as they stood when the copy was taken.
Play Play::of(const cache::Resource& r) {
  Play p;
  p.playState = r.playState;
  p.playPos = r.playPos;
  p.bufferPos = r.bufferPos;
  p.duration = r.duration;
  p.bitrate = r.bitrate;
  p.headSize = r.headSize;
  p.playReportTime = r.playReportTime;
  p.playPosSize = r.playPosSize;
  p.needBufferSize = r.needBufferSize;
  p.play2ReportTime = r.play2ReportTime;
  p.enableBufferSizeLimit = r.enableBufferSizeLimit;
  p.sendDataLimitState = r.sendDataLimitState;
  p.outsideEmergencyTime = r.outsideEmergencyTime;
  p.preCDNSize = r.preCDNSize;
  p.preP2PSize = r.preP2PSize;
  p.fileSize = r.fileSize;
  p.readPos = r.readPos;
  p.vodHead = r.vodHead;
  p.vodRate = r.vodRate;
  return p;
}

// Dividing the bitrate by 8000, rounded up, turns bits per second into bytes per millisecond; for
// example, 1,000,000 gives 125. Without a bitrate, the body is spread over the duration: a
// 10,000,000-byte body over 100,000 gives 100. A zero result becomes 100.
uint32_t bytesPerMs(const Play& p) {
  uint32_t v = 0;
  if (p.bitrate != 0) {
    v = (p.bitrate + 7999) / 8000;
  } else if (p.duration != 0 && p.fileSize > 0) {
    const int64_t body = p.fileSize - p.headSize;
    v = body > 0 ? u32((body + p.duration - 1) / p.duration) : 0;
  } else {
    v = configOr<unsigned int>("fs/flow_control_ms_size", 100);
  }
  return v == 0 ? 100 : v;
}

// The allowance rule shared by both modes: a player ahead of its mark gets
// what it consumed since the last write, at most fs/flow_ctrl_minsize when
// it is further ahead than that.
static uint32_t trickle(uint32_t over, uint32_t allowance) {
  // Example with fs/flow_ctrl_minsize 1024 and an allowance of 5000: when the player is 3000 past
  // its mark it gets 5000, and when it is 20000 past it gets 1024.
  return over <= allowance
             ? allowance
             : std::min(allowance, configOr<unsigned int>("fs/flow_ctrl_minsize", 1024));
}

// Returns how many bytes the next write may take and whether the player is short. Without any play
// report, emergency just mirrors hungry.
Need needSize(const Play& p, const Position& at, bool hungry) {
  Need n;
  if (!p.hasPlay() && !p.hasPlay2()) {
    n.emergency = hungry;
    return n;
  }
  const uint32_t bpm = bytesPerMs(p);
  // A zero needBufferSize falls back to 2097152 bytes.
  const uint32_t need = p.needBufferSize != 0 ? p.needBufferSize : 2097152u;
  const uint32_t since = u32(at.now - at.lastWriteTime);
  if (p.enableBufferSizeLimit) {
    // Byte mode: the player's position is playPosSize. Example with bpm 125 and need 2,097,152: at
    // 1,000,000 ahead, needSize is 125,000 + 1,097,152 = 1,222,152 (one second plus the
    // shortfall), with emergency set. At 3,000,000 ahead, with 200 ms since the last write, it
    // gets trickle(902,848, 25,000), which is 1024.
    if (at.bufferedEnd >= static_cast<int64_t>(p.playPosSize) && p.hasPlay2()) {
      const uint32_t ahead = u32(at.bufferedEnd - p.playPosSize);
      if (ahead < need) {
        n.needSize = bpm * 1000u + need - ahead;
        n.emergency = true;
      } else {
        n.needSize = trickle(ahead - need, bpm * since);
        n.emergency = false;
      }
      RADO_DEBUG(
          "[RADO]checkWriteData. playPosSize:%u, needBufferSize:%u, bufferedEnd:%lld, headSize:%u, "
          "needSize:%u, enableBufferSizeLimit:%d.",
          p.playPosSize, p.needBufferSize, static_cast<long long>(at.bufferedEnd), p.headSize,
          n.needSize, 1);
    } else {
      // When the output is still behind playPosSize, or there is no play2 report, nothing is paced
      // and emergency follows hungry.
      n.emergency = hungry;
    }
    return n;
  }
  if (!p.hasPlay()) {
    n.emergency = hungry;
    return n;
  }
  // Time mode: buffered is in the same units as playPos and duration.
  uint32_t buffered = p.bufferPos;
  const int64_t body = at.bufferedEnd - p.headSize;
  const int64_t whole = p.fileSize - p.headSize;
  // When the player reports no buffer, it is estimated from bytes. For example, a duration of
  // 600,000 with 6,000,000 of a 60,000,000-byte body written gives 60,000.
  if (buffered == 0) buffered = body > 0 && whole > 0 ? u32(p.duration * body / whole) : 0;
  // Once the player's own buffer report is fs/flow_ctrl_bitbuf_time past its play position, the
  // written body divided by bytes per millisecond replaces the estimate.
  if (at.bufferedEnd > static_cast<int64_t>(p.headSize) &&
      static_cast<uint64_t>(p.bufferPos) >=
          static_cast<uint64_t>(p.playPos) +
              configOr<unsigned int>("fs/flow_ctrl_bitbuf_time", 5000)) {
    buffered = u32(body / bpm);
  }
  uint32_t emer = configOr<unsigned int>("fs/flow_ctrl_emer_time", 10000);
  if (p.outsideEmergencyTime != 0 &&
      configOr<unsigned int>("fs/flow_ctrl_emer_time_outside", 0) == 1)
    emer = p.outsideEmergencyTime;
  // While playing, the time since the play report is added to the mark, because the player has
  // moved on since reporting.
  uint32_t delta = 0;
  if (p.playing() && configOr<unsigned int>("fs/flow_ctrl_delta", 1) == 1)
    delta = u32(at.now - p.playReportTime);
  RADO_DEBUG("[RADO]checkWriteData. bufferedPos:%u, resource bufferpos:%u, playPos:%u.", buffered,
             p.bufferPos, p.playPos);
  // Example: an emergency time of 10000, a delta of 300 and playPos 20000 give a mark of 30300. At
  // buffered 25000 and bpm 100, needSize is (5300 + 1000) × 100 = 630,000 with emergency set. At
  // buffered 40000, it gets trickle(970,000, since × 100).
  const uint32_t mark = emer + delta + p.playPos;
  if (buffered < mark) {
    n.needSize = (mark - buffered + 1000u) * bpm;
    n.emergency = true;
  } else {
    n.needSize = trickle((buffered - mark) * bpm, since * bpm);
    n.emergency = false;
  }
  return n;
}

// Decides whether peers and the peer CDN may join. It uses time when there is a play report and
// bytes when there is a play2 report. Both stay false under send-data limit state 2, when
// fs/check_play_info is off, or without any report.
void playInfo(const Play& p, const Position& at, bool& enableP2p, bool& enablePcdn) {
  enableP2p = false;
  enablePcdn = false;
  const bool checkDataLimit =
      p.sendDataLimitState == 2 && configOr<unsigned int>("fs/check_data_limit", 1) == 1;
  const bool check = configOr<unsigned int>("fs/check_play_info", 1) == 1;
  if (check && p.hasPlay() && !checkDataLimit) {
    uint64_t buffered = p.bufferPos;
    const int64_t head = p.headSize;
    // Same byte-to-time estimate as needSize, computed in unsigned 64-bit.
    if (buffered == 0 && at.bufferedEnd > head && p.fileSize > head)
      buffered = static_cast<uint64_t>(p.duration) * static_cast<uint64_t>(at.bufferedEnd - head) /
                 static_cast<uint64_t>(p.fileSize - head);
    // Unlike needSize, this rescales by the whole file, head included, and not by bytes per
    // millisecond.
    if (p.fileSize > 0 && at.bufferedEnd > head &&
        static_cast<uint64_t>(p.bufferPos) >=
            static_cast<uint64_t>(p.playPos) +
                configOr<unsigned int>("fs/flow_ctrl_bitbuf_time", 5000))
      buffered = static_cast<uint64_t>(p.duration) * static_cast<uint64_t>(at.bufferedEnd) /
                 static_cast<uint64_t>(p.fileSize);
    RADO_DEBUG(
        "[RADO]retrive check play info. playstate:%d, playpos:%d, bufferedPos:%d, duration:%d, "
        "bufferedEnd:%lld, fileSize:%.lld",
        static_cast<int>(p.playState), static_cast<int>(p.playPos), static_cast<int>(buffered),
        static_cast<int>(p.duration), static_cast<long long>(at.bufferedEnd),
        static_cast<long long>(p.fileSize));
    // A player that is not playing gets both sources once its buffer reaches playPos plus
    // fs/play_preview_time.
    if (!p.playing()) {
      if (buffered >= static_cast<uint64_t>(
                          u32(p.playPos + configOr<unsigned int>("fs/play_preview_time", 3000)))) {
        RADO_DEBUG("[RADO]retrive check play info. preview enable p2p. next:%d", 1);
        enableP2p = true;
        enablePcdn = true;
      }
      return;
    }
    // Example with the defaults: playPos 20000, delta 500 and buffered 24000. The peers need
    // 25500, so they stay off. The peer CDN needs 22500, so it is enabled.
    const int64_t delta =
        configOr<unsigned int>("fs/traffic_calc_delta", 1) != 0 ? at.now - p.playReportTime : 0;
    enableP2p = static_cast<int64_t>(configOr<unsigned int>("fs/playing_emer_time", 5000)) + delta +
                    static_cast<int64_t>(p.playPos) <=
                static_cast<int64_t>(buffered);
    RADO_DEBUG("[RADO]retrive check play info. playing enable p2p. next:%d", enableP2p ? 1 : 0);
    enablePcdn = static_cast<int64_t>(configOr<unsigned int>("fs/playing_pcdn_time", 2000)) +
                     delta + static_cast<int64_t>(p.playPos) <=
                 static_cast<int64_t>(buffered);
    RADO_DEBUG("[RADO]retrive check play info. playing enable pcdn. next:%d", enablePcdn ? 1 : 0);
    return;
  }
  if (check && p.hasPlay2() && !checkDataLimit) {
    // The share of a size target that admits the peer CDN, clamped to 100 percent.
    const uint32_t pct =
        std::min<uint32_t>(configOr<unsigned int>("fs/pcdn_size_percent", 50), 100);
    RADO_DEBUG(
        "[RADO]retrive check play info. playstate:%d, preCDNSize:%u, playPosSize:%u, "
        "needBufSize:%u, pcdnSizePercent:%u bufferedEnd:%lld, fileSize:%.lld",
        static_cast<int>(p.playState), p.preCDNSize, p.playPosSize, p.needBufferSize, pct,
        static_cast<long long>(at.bufferedEnd), static_cast<long long>(p.fileSize));
    // Example: with preCDNSize 1,000,000 and 50 percent, the peer CDN joins from 500,000 written
    // bytes and the peers from 1,000,000. When the peers are enabled, the peer CDN is not.
    if (p.preplaying()) {
      if (at.written >= static_cast<int64_t>(p.preCDNSize)) {
        enableP2p = true;
      } else if (at.written >= static_cast<int64_t>(u32(uint64_t(p.preCDNSize) * pct / 100))) {
        enablePcdn = true;
      }
    } else if ((p.playState & 8u) != 0) {
      if (at.bufferedEnd >= static_cast<int64_t>(u32(p.playPosSize + p.needBufferSize))) {
        enableP2p = true;
      } else if (at.bufferedEnd >= static_cast<int64_t>(u32(uint64_t(p.needBufferSize) * pct / 100 +
                                                            p.playPosSize))) {
        enablePcdn = true;
      }
    }
    return;
  }
  RADO_DEBUG("[RADO]retrive check hungry size. curSecond:%lf", static_cast<double>(at.now) / 1000);
}

// Judges by how far the next block starts beyond the reader's readPos. With vodRate and
// fs/down_excess_time set, lead / vodRate must exceed 5; otherwise lead must exceed 131072. For
// example, a lead of 1,000,000 at rate 100,000 gives 10: peers are enabled, but p2pIdle (over 10)
// is not.
void downloadInfo(const Play& p, int64_t nextStart, bool& enableP2p, bool& p2pIdle,
                  bool& enablePcdn) {
  enableP2p = false;
  p2pIdle = false;
  enablePcdn = false;
  if (!p.hasPlay()) return;
  const int64_t lead = nextStart - p.readPos;
  // Strict mode allows nothing before vodHead, and nothing when vodHead is zero.
  if (configOr<unsigned int>("fs/down_strict", 0) != 0 && (p.vodHead == 0 || nextStart < p.vodHead))
    return;
  const int64_t excessTime = configOr<unsigned int>("fs/down_excess_time", 5);
  if (p.vodRate == 0 || excessTime == 0)
    enableP2p =
        lead > static_cast<int64_t>(configOr<unsigned int>("fs/down_excess_size", 131072)) &&
        nextStart > p.readPos;
  else
    enableP2p = nextStart > p.readPos && lead / p.vodRate > excessTime;
  if (!enableP2p) return;
  // The peer CDN is only allowed for blocks at or past a nonzero vodHead.
  enablePcdn = p.vodHead != 0 && nextStart >= p.vodHead;
  const int64_t idleTime = configOr<unsigned int>("fs/down_p2pidle_time", 10);
  if (p.vodRate != 0 && idleTime != 0)
    p2pIdle = nextStart > p.readPos && lead / p.vodRate > idleTime;
  else
    p2pIdle = lead > static_cast<int64_t>(configOr<unsigned int>("fs/down_p2pidle_size", 524288)) &&
              nextStart > p.readPos;
}

}  // namespace flow

void Serial::_calcPlayInfo(bool& enableP2p, bool& enablePcdn) {
  enableP2p = enablePcdn = false;
  if (!resource || !request) return;
  const flow::Play p = flow::Play::of(*resource);
  // The output position is the range start plus the bytes written, so a restart continues from
  // there.
  flow::Position at{request->rangeValue.first + written(), written(), nowMs(), lastWriteTime};
  flow::playInfo(p, at, enableP2p, enablePcdn);
}

void Serial::_calcDownloadInfo(bool& enableP2p, bool& p2pIdle, bool& enablePcdn) {
  enableP2p = p2pIdle = enablePcdn = false;
  if (!resource) return;
  int64_t nextStart = 0;
  // When block next is unknown, nextStart stays 0, which normally leaves every flag false.
  auto it = resource->blocks.find(next);
  if (it != resource->blocks.end() && it->second) nextStart = it->second->start;
  flow::downloadInfo(flow::Play::of(*resource), nextStart, enableP2p, p2pIdle, enablePcdn);
}

// Sums the player's queued output and every cached and running block's output. Example: 200 KiB
// queued plus 100 KiB in blocks exceeds the default 256 KiB. A watermark of 0 turns this off.
bool Serial::playerBacklogged() const {
  const uint64_t mark = configOr<unsigned long long>("fs/http_output_watermark", 256 * 1024);
  if (mark == 0 || !response || !response->stream) return false;
  uint64_t held = response->stream->queuedOutput();
  for (const auto& [id, b] : caches)
    if (b) held += b->output_.length();
  for (const auto& [id, h] : runnings)
    if (h) held += h->output_.length();
  return held > mark;
}

// Only heads whose origin state differs are switched, so repeated calls neither re-toggle nor log.
void Serial::paceOrigin() {
  const bool backlogged = playerBacklogged();
  for (auto& [id, h] : runnings) {
    http::Response* origin = h && h->request_ ? h->request_->response : nullptr;
    if (!origin || origin->readingPaused() == backlogged) continue;
    RADO_DEBUG("[RADO]%p, blkid:%u origin reading %s, player output queued:%zu",
               static_cast<void*>(this), id, backlogged ? "paused" : "resumed",
               response && response->stream ? response->stream->queuedOutput() : 0);
    h->pauseOrigin(backlogged);
  }
}

bool Serial::checkWriteData(bool fromTimer) {
  if (!resource || !response || !request) return false;
  paceOrigin();
  // Each pass starts from "hungry while writable"; the modes below may override it.
  hungry = writable;
  auto cit = caches.find(next);
  auto rit = runnings.find(next);
  // With nothing to write for next, chains are started instead.
  if (cit == caches.end() && rit == runnings.end()) {
    RADO_DEBUG("[RADO]%p, checkWriteData, blkid:%u, running and cache null.",
               static_cast<void*>(this), next);
    retrieve();
    return true;
  }
  const bool fromCaches = cit != caches.end();
  // A finished cache block is preferred over a running head with the same id.
  Block* blk = fromCaches ? cit->second : static_cast<Block*>(rit->second);
  if (!blk) {
    RADO_WARN("[RADO]%p, checkWriteData, blkid:%u, block null.", static_cast<void*>(this), next);
    return false;
  }
  const size_t avail = blk->output_.length();
  const int64_t now = nowMs();
  const flow::Play play = flow::Play::of(*resource);
  const int64_t bufferedEnd = request->rangeValue.first + written();
  const flow::Need need =
      flow::needSize(play, flow::Position{bufferedEnd, written(), now, lastWriteTime}, hungry);

  GlobalInfo* g = GlobalInfo::GetInstance();
  // An emergency on the playing resource makes it the priority resource, and a calm pass releases
  // it.
  if (need.emergency) {
    if (resource->resid == g->playingResid()) g->setPriorityResid(resource->resid, now);
  } else if (resource->resid == g->priorityResid()) {
    g->setPriorityResid(std::string(), 0);
  }

  bool nextReady = false;
  const auto nextId = static_cast<uint16_t>(next + 1);
  // next + 1 counts as ready when it is cached, when its chunk is marked cached, or when no chunks
  // or heads remain. A ready successor lets the whole block through at the end of the checks.
  if (caches.count(nextId) || (chunks.empty() && runnings.empty()))
    nextReady = true;
  else if (auto ch = chunks.find(nextId); ch != chunks.end())
    nextReady = ch->second.cached;

  size_t length = avail;
  // Writes closer together than 200 ms are skipped in the idle modes unless the successor is
  // ready.
  const bool tooSoon = now - lastWriteTime < 200;
  if (resource->locateLimited &&
      configOr<unsigned int>("fs/flow_ctrl_check_locate_limit", 1) == 1) {
    length = avail;
  } else if (play.preplaying() && written() >= static_cast<int64_t>(play.preCDNSize)) {
    hungry = false;
    if (!nextReady && tooSoon) {
      RADO_DEBUG("[RADO]%p, checkWriteData preplay size, blkid:%u too busy.",
                 static_cast<void*>(this), next);
      return false;
    }
    length = std::min<size_t>(avail, configOr<unsigned int>("fs/preplay_limit_size", 10));
    RADO_DEBUG(
        "[RADO]%p, checkWriteData preplay downloaded, blkid:%u, preCDNSize:%lld, "
        "writedAllLength:%lld, length:%zu",
        static_cast<void*>(this), next, static_cast<long long>(play.preCDNSize),
        static_cast<long long>(written()), length);
  } else if (play.sendDataLimitState == 2 ||
             (play.sendDataLimitState != 1 && configOr<unsigned int>("fs/flow_control", 1) != 1) ||
             (!play.hasPlay() && !play.hasPlay2()) ||
             (vodFileMode && configOr<unsigned int>("fs/flow_ctrl_obb", 0) == 0)) {
    length = avail;
  } else {
    hungry = need.emergency;
    uint32_t needSize = need.needSize;
    // A calm zero need becomes 10 bytes, so the trickle never stops entirely.
    if (configOr<unsigned int>("fs/flow_ctrl_min_needsize", 1) == 1 && !hungry && needSize == 0)
      needSize = 10;
    // With fs/flow_ctrl_only_cdn, only CDN blocks are paced (and peer-CDN blocks when
    // fs/flow_ctrl_pcdn is set); other blocks write all they hold.
    const bool onlyCdn =
        configOr<unsigned int>("fs/flow_ctrl_only_cdn", 0) == 1 && blk->dataType_ != kCdnData &&
        !(blk->dataType_ == kPcdnData && configOr<unsigned int>("fs/flow_ctrl_pcdn", 0) != 0);
    if (onlyCdn) {
      length = avail;
    } else {
      if (!nextReady && !hungry && tooSoon) {
        RADO_DEBUG("[RADO]%p, checkWriteData idle size, blkid:%u too busy.",
                   static_cast<void*>(this), next);
        return false;
      }
      // A need of zero leaves the length at everything the block holds.
      if (needSize != 0) {
        length = std::min<size_t>(avail, needSize);
        if (now - lastFlowLogTime >
            static_cast<int64_t>(configOr<unsigned int>("fs/flow_ctrl_log_time", 3000))) {
          RADO_INFO(
              "[RADO]%p, checkWriteData resid:%s, blkid:%u, emer:%d. length:%zu, playPosSize:%u, "
              "needBufferSize:%u, playpos:%u, bufferedEnd:%lld, bitrate:%u, headSize:%u, "
              "fileSize:%lld.",
              static_cast<void*>(this), resource->resid.c_str(), next, hungry ? 1 : 0, length,
              play.playPosSize, play.needBufferSize, play.playPos,
              static_cast<long long>(bufferedEnd), play.bitrate, play.headSize,
              static_cast<long long>(play.fileSize));
          lastFlowLogTime = now;
        }
      }
    }
  }
  if (nextReady) length = blk->output_.length();

  // An emergency writes even into an unwritable response.
  if (length != 0 && (writable || hungry)) {
    RADO_DEBUG("[RADO]%p, checkWriteData, blkid:%u, write length:%zu, writable:%d, hungry:%d",
               static_cast<void*>(this), next, length, writable ? 1 : 0, hungry ? 1 : 0);
    p2p::Buffer out;
    blk->output_.removeBuffer(out, length);
    // Listeners are iterated over a copy, and each one is rechecked, because onRecv may remove
    // listeners. bufferedEnd is the file offset of out's first byte.
    std::set<TrafficListener*> ls = listeners;
    for (TrafficListener* l : ls)
      if (listeners.count(l)) l->onRecv(bufferedEnd, out);
    if (Stat::Resource* st = resource->stat) {
      const auto t = static_cast<size_t>(blk->dataType_);
      // Only data types below 7 have their own counter; the total counts all types.
      if (t < 7) st->delivery.servedBytes[t] += out.length();
      st->delivery.servedTotal += out.length();
    }
    lastWriteTime = now;
    // inWrite stops a "writable" fired inside the write from starting a nested write check.
    inWrite = true;
    http::Response* r = response;
    r->write(out);
    inWrite = false;
    // The player's connection may have gone inside the write.
    if (!response) return true;
    paceOrigin();
  }
  // Only a drained cache block is freed here; next then advances and the following block is
  // started.
  if (blk->output_.length() == 0 && fromCaches) {
    RADO_DEBUG("[RADO]%p, checkWriteData, block cache writed. blkid:%u.", static_cast<void*>(this),
               next);
    caches.erase(next);
    next = nextId;
    delete blk;
    retrieve();
    return true;
  }
  // Enhance: a hungry player got nothing from a still-running head, so retrieve may switch that
  // chain to the CDN.
  if (fromTimer && length == 0 && hungry && runnings.count(next) &&
      configOr<unsigned int>("fs/flow_ctrl_enhance", 1) == 1) {
    retrieve();
    return true;
  }
  if (!fromTimer) return false;
  // The timer starts more work only when neither the successor's cache nor its head exists yet.
  if (caches.count(nextId) || runnings.count(nextId)) return false;
  retrieve();
  return true;
}

void Serial::onWritable() {
  if (resource && resource->stat) ++resource->stat->delivery.writableEvents;
  if (writable) return;
  if (unwritableTimer) {
    delete unwritableTimer;
    unwritableTimer = nullptr;
  }
  writable = true;
  // When the write check did not already retrieve, retrieve is called directly.
  if (!inWrite && !checkWriteData(false)) retrieve();
}

void Serial::onUnwritable() {
  if (!writable) return;
  writable = false;
  if (configOr<unsigned int>("fs/fast_p2p", 1) != 0 && kApp) {
    if (unwritableTimer) delete unwritableTimer;
    // While the player is unwritable, retrieve is called every second as long as fewer than
    // fs/p2p_window blocks are cached or running. onWritable deletes this timer.
    unwritableTimer = kApp->onInterval(
        timeval{1, 0},
        [this](Object*) {
          if (caches.size() + runnings.size() < configOr<unsigned int>("fs/p2p_window", 3))
            retrieve();
        },
        kApp);
  }
}

}  // namespace p2p::rado::delivery
