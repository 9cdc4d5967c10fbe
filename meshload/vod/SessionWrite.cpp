// The session's retrieve loop and its write-out to the player.
//
// retrieve decides: ended (everything up to the player's last byte or the
// file end written), waiting (paused, limited, an error pending, a read in
// flight, pre-play satisfied), handing over ("change"), or the next range,
// from the cache when it can read it, else from the origin. checkWriteData
// moves buffered bytes to the listeners and then to the player, paced by
// the resource's play reports (SessionFlow.h), and calls retrieve again
// once the buffer is empty. A write into the player's response may report
// "unwritable", "writable" or "error" before it returns: writing_ keeps the
// "writable" handler out, and a session destroyed by the player's "error"
// stops right after the write.

#include <algorithm>
#include <atomic>

#include "Application.h"
#include "Config.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/rado_log.h"
#include "vod/Session.h"
#include "vod/SessionFlow.h"

namespace p2p::vod {

namespace {

bool sessionDebug() {
  return configOr<uint32_t>("fs/session_debug", 0) == 1;
}

}  // namespace

bool Session::isPlayingResource() const {
  const std::string playing = GlobalInfo::GetInstance()->playingResid();
  return resource_ && resource_->resid == playing;
}

// Finished when the read position has passed the player's last requested byte (a last of 0 counts
// as no limit) or has reached a known file size. For example, a range of 0-999 is finished at
// nextOffset_ 1000, and an open range on a 5000-byte file is finished at 5000.
bool Session::fetchedEverything() const {
  const int64_t s = size();
  const int64_t playerLast = request_ ? request_->rangeValue.last : 0;
  return (playerLast > 0 && nextOffset_ > playerLast) || (s > 0 && nextOffset_ >= s);
}

// The order of the checks decides the result. With no seed and fs/flow_ctrl_no_seed at 0, the
// session is never paced. Otherwise the pre-play bit forces pacing before the limit state is
// looked at. A limit state of 2 turns pacing off. With fs/flow_control off, only limit state 1
// keeps it on. Without any play report there is nothing to pace by. A vodFile resource is paced
// only when fs/flow_ctrl_obb is set.
bool Session::paced() const {
  if (!resource_) return false;
  const rado::cache::Resource& r = *resource_;
  if (metaFailed_ && configOr<uint32_t>("fs/flow_ctrl_no_seed", 1) == 0) return false;
  if (r.playState & 1u) return true;
  if (r.sendDataLimitState == 2) return false;
  if (configOr<uint32_t>("fs/flow_control", 1) != 1 && r.sendDataLimitState != 1) return false;
  if (r.playReportTime == 0 && r.play2ReportTime == 0) return false;
  if (r.vodFile && configOr<uint32_t>("fs/flow_ctrl_obb", 0) == 0) return false;
  return true;
}

bool Session::handOverAhead() const {
  return metaEnabled_ && !metaFailed_ && configOr<int>("fs/enable_vod_p2p", 1) != 0;
}

// Shared by every session and updated atomically; it counts only the bytes that serveFromFile
// hands to the player straight from the cache file.
std::atomic<int64_t> Session::fileBytes_{0};

int64_t Session::fileBytesSent() {
  return fileBytes_.load();
}

// Returns 1 while it waits, and 0 once it has ended the answer, handed over, or started a cache
// read. Otherwise it returns what _request gives for an origin fetch. The order of the checks
// below sets which waiting reason wins.
int Session::retrieve() {
  if (destroyed_ || !resource_ || !request_) return 1;
  const char* resid = resource_->resid.c_str();
  if (fetchedEverything()) {
    // Bytes still buffered must reach the player first; checkWriteData calls retrieve again once
    // the buffer is empty.
    if (dataBuffer_.length() > 0) {
      RADO_INFO("[RADO]%p, Session complete but buffer not empty. buffer length:%zu",
                static_cast<void*>(this), dataBuffer_.length());
      return 1;
    }
    RADO_INFO(
        "[RADO]%p, all chunks complete, range:%s, nwrote:%lld, nextOffset:%lld, "
        "filesize:%lld",
        static_cast<void*>(this), request_->rangeValue.toString().c_str(),
        static_cast<long long>(nwrote_), static_cast<long long>(nextOffset_),
        static_cast<long long>(size()));
    rado::taskstat::completed(resource_->resid);
    http::Response* player = request_->response;
    if (player && !headersReady_ && !player->headSent && player->status == 0 && size() > 0 &&
        request_->rangeValue.first >= size()) {
      // A range that starts at or past the end: nothing to send but the
      // size, as RFC 9110 (15.5.17) has it.
      logger::warn("[RADO]%p, range %s beyond the file end %lld, resid:%s",
                   static_cast<void*>(this), request_->rangeValue.toString().c_str(),
                   static_cast<long long>(size()), resid);
      headersReady_ = true;
      player->status = 416;
      player->setHeader("Content-Range", "bytes */" + std::to_string(size()));
      player->setHeader("Content-Length", "0");
    }
    // The response pointer is kept in a local before the session lets go of it, so it can still be
    // closed. "end" comes last and the method returns right away.
    unbindResponse();
    if (player) player->close();
    trigger("end");
    return 0;
  }
  if (laterErrorTimer_ && configOr<uint32_t>("fs/traffic_check_later_error", 1) == 1) {
    RADO_DEBUG("[RADO]%p, Session need later end.", static_cast<void*>(this));
    return 1;
  }
  if (pausing_) {
    RADO_DEBUG("[RADO]%p, Session it is pausing", static_cast<void*>(this));
    return 1;
  }
  // While the playing resource holds the priority mark and the mark is no older than
  // fs/traffic_pri_limit_timeout (5000 ms by default), another resource with priority 1 stops
  // fetching. A priority-0 resource only logs, and priority 2 is never limited. For example, a
  // mark set at 10000 ms and checked at 13000 ms has an age of 3000, so the limit holds. A
  // negative age is ignored.
  if (configOr<uint32_t>("fs/traffic_pri_limit", 1) != 0 && resource_->priority != 2) {
    GlobalInfo* g = GlobalInfo::GetInstance();
    const std::string playing = g->playingResid();
    int64_t since = 0;
    const std::string mark = g->priorityResid(&since);
    const int64_t age = nowMs() - since;
    if (resource_->resid != playing && !playing.empty() && mark == playing && age >= 0 &&
        static_cast<uint64_t>(age) <= configOr<uint32_t>("fs/traffic_pri_limit_timeout", 5000)) {
      if (resource_->priority == 1) {
        RADO_INFO("[RADO]%p session resource %s limit cdn download.", static_cast<void*>(this),
                  resid);
        RADO_INFO("[RADO]%p, Session it is limiting %s", static_cast<void*>(this), resid);
        return 1;
      }
      if (resource_->priority == 0)
        RADO_INFO("[RADO]%p session resource %s limit p2p download.", static_cast<void*>(this),
                  resid);
    }
  }
  // Only one read is outstanding at a time; onCacheRead clears this flag for cache reads.
  if (requesting_) {
    RADO_DEBUG("[RADO]%p, retrieve requesting, resid:%s", static_cast<void*>(this), resid);
    if (sessionDebug())
      RADO_INFO("[RADO]%p, retrieve requesting, resid:%s", static_cast<void*>(this), resid);
    return 1;
  }
  if (metaReady_) {
    // The size counts as confirmed when the session has no size of its own, headers are out, and
    // the resource's two sizes agree and are non-zero, or when the config skips that check.
    if (fileSize_ == 0 && headersReady_ &&
        ((resource_->fileSize2 != 0 && resource_->fileSize2 == resource_->fileSize) ||
         configOr<uint32_t>("fs/session_not_check_zero_size", 0) == 1))
      resource_->sizeConfirmed = true;
    // A hand-over happens only on a block boundary, and only with an empty buffer, so no byte is
    // lost or repeated between the two sessions. For example, with blockSize_ 65536, an offset of
    // 131072 qualifies.
    if (resource_->sizeConfirmed && nextOffset_ > 0 && blockSize_ != 0 &&
        nextOffset_ % blockSize_ == 0) {
      RADO_INFO("[RADO]%p, meta ready, range:%s, nwrote:%lld, nextOffset:%lld, filesize:%lld",
                static_cast<void*>(this), request_->rangeValue.toString().c_str(),
                static_cast<long long>(nwrote_), static_cast<long long>(nextOffset_),
                static_cast<long long>(size()));
      if (dataBuffer_.length() > 0) {
        RADO_WARN("[RADO]%p, dataBuffer not empty, wait for empty, resid:%s, length:%zu",
                  static_cast<void*>(this), resid, dataBuffer_.length());
        return 1;
      }
      unbindResponse();
      trigger("change");
      return 0;
    }
  }
  // In pre-play, a session waits until checkWriteData marks it hungry again.
  if (!hungry_ && (resource_->playState & 1u)) {
    RADO_DEBUG("[RADO]%p, retrieve not hungry with preplay, resid:%s", static_cast<void*>(this),
               resid);
    return 1;
  }
  http::Range range = getNextRange();
  // Unpaced cache reads take several blocks at a time (after the first,
  // which answers the player's first byte quickly), ending on a block
  // boundary so that a hand-over can follow.
  if (!paced() && blockSize_ != 0 && nwrote_ > 0) {
    const int64_t blocks = std::max<int64_t>(1, kStreamReadBytes / blockSize_);
    int64_t last = (nextOffset_ / blockSize_ + blocks) * blockSize_ - 1;
    const int64_t s = size();
    if (s > 0) last = std::min(last, s - 1);
    const int64_t playerLast = request_->rangeValue.last;
    if (playerLast > 0) last = std::min(last, playerLast);
    if (last > range.last) range.last = last;
  }
  const int64_t length = range.last - range.first + 1;
  // When the bytes can go straight from the cache file, no read is queued at all.
  if (length > 0 && size() > 0 && serveFromFile(range)) return 0;
  // It stays 1 when the length or the size is unknown, which sends the range to the origin.
  int accepted = 1;
  if (length > 0 && size() > 0) {
    // Zero means the cache took the read. Its result arrives in onCacheRead with the same range,
    // and readOpId_ identifies the pending operation meanwhile.
    accepted = resource_->reqRead(
        range.first, static_cast<size_t>(length),
        [this, range](int err, p2p::Buffer& data, void*) { onCacheRead(err, data, range); }, this,
        &readOpId_);
  }
  if (accepted == 0) {
    RADO_DEBUG("[RADO]%p, retrieve reqRead success, resid:%s, range:%s", static_cast<void*>(this),
               resid, range.toString().c_str());
    if (sessionDebug())
      RADO_INFO("[RADO]%p, retrieve reqRead success, resid:%s, range:%s", static_cast<void*>(this),
                resid, range.toString().c_str());
    requesting_ = true;
    return 0;
  }
  RADO_DEBUG("[RADO]%p, retrieve request, resid:%s, range:%s", static_cast<void*>(this), resid,
             range.toString().c_str());
  if (sessionDebug())
    RADO_INFO("[RADO]%p, retrieve request, resid:%s, range:%s", static_cast<void*>(this), resid,
              range.toString().c_str());
  // If the cache refused the read or could not take it, the range is fetched from the origin with
  // fs/cdn_request_retry retries (0 by default).
  return _request(range, configOr<int>("fs/cdn_request_retry", 0));
}

// A range whose first and last are both 0 is treated as no range and gets a 200 for the whole
// file. Any other range gets a 206. For example, size 1000 with first 200 and last 0 gives bytes
// 200-999/1000 and Content-Length 800.
void Session::writeHeadersFromCache() {
  http::Response* player = request_ ? request_->response : nullptr;
  if (!player) return;
  const int64_t s = size();
  const http::Range pr = request_->rangeValue;
  if (pr.first != 0 || pr.last != 0) {
    player->status = 206;
    const int64_t last = pr.last != 0 ? std::min(pr.last, s - 1) : s - 1;
    player->range(http::ContentRange{pr.first, last, s});
    player->setHeader("Content-Length", std::to_string(last - pr.first + 1));
  } else {
    player->status = 200;
    player->setHeader("Content-Length", std::to_string(s));
  }
  player->setHeader("Accept-Ranges", "bytes");
  player->setHeader("Content-Type", resource_ && !resource_->mime.empty()
                                        ? resource_->mime
                                        : std::string("application/octet-stream"));
  player->setHeader("cdnsip", "127.0.0.1");
  RADO_DEBUG("[RADO]session writeHeaders:%p, is ranged: %d, fileSize: %lld",
             static_cast<void*>(this), (pr.first != 0 || pr.last != 0) ? 1 : 0,
             static_cast<long long>(s));
}

// Returns true only when it has written the range itself. On false nothing has changed, and
// retrieve goes on to a normal read.
bool Session::serveFromFile(const http::Range& range) {
  http::Response* player = request_ ? request_->response : nullptr;
  if (!player || !player->stream || !resource_ || !resource_->downloadFile) return false;
  if (configOr<uint32_t>("fs/session_sendfile", 1) != 1) return false;
  // Only where the whole read would go out in one write, untouched: no
  // pacing, no pre-play trickle, no listener that takes a copy, a plain
  // socket, a body framed by its length that the range fits in.
  if (paced() || (resource_->playState & 1u) || !listeners_.empty() || !writable_ ||
      dataBuffer_.length() != 0 || request_->method == http::kHead || !player->stream->sendsFiles())
    return false;
  if (player->transfer != http::kContentLength || player->finished) return false;
  const int64_t s = size();
  const http::Range pr = request_->rangeValue;
  // This is the same last byte that writeHeadersFromCache announces, so the direct write never
  // exceeds the Content-Length already sent.
  const int64_t bodyLast = pr.last != 0 ? std::min(pr.last, s - 1) : s - 1;
  // The range must start exactly at the read position, with no gap or overlap, and must lie within
  // the body.
  if (range.first != nextOffset_ || range.last > bodyLast || range.first > range.last) return false;
  const auto len = static_cast<size_t>(range.last - range.first + 1);
  p2p::Buffer out;
  // A failed segment lookup happens before any state or header changes, so falling back stays
  // possible.
  if (resource_->downloadFile->FileSegment(range.first, len, out) != 0) return false;
  if (!headersReady_) {
    headersReady_ = true;
    writeHeadersFromCache();
  }
  RADO_DEBUG("[RADO]%p, session sends the cache's file bytes directly, resid:%s, range:%s",
             static_cast<void*>(this), resource_->resid.c_str(), range.toString().c_str());
  // The counters and offsets are updated before the write, because handlers that run during the
  // write can call back into retrieve or checkWriteData and must see the new position.
  fileBytes_ += static_cast<int64_t>(len);
  if (resource_->stat) {
    resource_->stat->counters.fromCacheBytes += len;
    const int kind = (resource_->playState & 1u) ? 1 : 0;
    resource_->stat->delivery.fromCacheBytesByKind[kind] += len;
  }
  nextOffset_ = range.last + 1;
  nwrote_ += static_cast<int64_t>(len);
  lastWriteMs_ = nowMs();
  // While this is set, onWritable only records the flag and does not start another write from
  // inside this one.
  writing_ = true;
  player->write(out);
  writing_ = false;
  // A session destroyed by the player's "error" during the write must not be touched further.
  if (destroyed_) return true;
  // The last piece ends the answer now, as after a read: the player's
  // request may go once its answer is complete. Nothing of the session is
  // touched after that ("end" may delete it).
  if (fetchedEverything()) {
    retrieve();
    return true;
  }
  // The next piece comes from the check, on a later turn of the loop: once
  // the output has drained below the watermark, or at once when it already
  // is.
  ensureCheckTimer();
  if (!playerBacklogged() && checkTimer_ && checkTimer_->ev)
    event_active(checkTimer_->ev, EV_TIMEOUT, 1);
  return true;
}

// One 200 ms interval per session runs checkWriteData. It is created on first use, does nothing
// without kApp, and is fired once at once so the first check does not wait a full interval.
void Session::ensureCheckTimer() {
  if (checkTimer_ || !kApp) return;
  RADO_INFO("[RADO]%p, session checkWriteData new check timer, blkid:%u", static_cast<void*>(this),
            0u);
  checkTimer_ = kApp->onInterval(
      timeval{0, 200000}, [this](Object*) { checkWriteData(); }, kApp);
  // event_active runs the timer's callback on the next turn of the event loop instead of after 200
  // ms.
  if (checkTimer_ && checkTimer_->ev) event_active(checkTimer_->ev, EV_TIMEOUT, 1);
}

void Session::onCacheRead(int err, p2p::Buffer& data, const http::Range& range) {
  // The operation is cleared first, even for a destroyed session, because the read it names has
  // completed.
  readOpId_ = 0;
  if (destroyed_) return;
  const char* resid = resource_ ? resource_->resid.c_str() : "";
  // A failed cache read falls back to the origin for the very same range, and requesting_ is
  // cleared first so that fetch can start.
  if (err != 0) {
    RADO_DEBUG("[RADO]%p, reqRead request result:%d, resid:%s, range:%s", static_cast<void*>(this),
               err, resid, range.toString().c_str());
    requesting_ = false;
    _request(range, configOr<int>("fs/cdn_request_retry", 0));
    return;
  }
  requesting_ = false;
  if (!headersReady_) {
    headersReady_ = true;
    writeHeadersFromCache();
  }
  RADO_DEBUG("[RADO]%p, load cache success, resid:%s, range:%s, length:%zu, resp:%p",
             static_cast<void*>(this), resid, range.toString().c_str(), data.length(),
             static_cast<void*>(request_ ? request_->response : nullptr));
  // The read position moves to the end of the range read, while the bytes wait in dataBuffer_
  // until checkWriteData releases them.
  nextOffset_ = range.last + 1;
  const size_t len = data.length();
  if (resource_ && resource_->stat) {
    resource_->stat->counters.fromCacheBytes += len;
    const int kind = (resource_->playState & 1u) ? 1 : 0;
    resource_->stat->delivery.fromCacheBytesByKind[kind] += len;
  }
  dataBuffer_.addBuffer(data);
  countBuffered();
  checkWriteData();
}

// It reacts only to a change from unwritable. If checkWriteData leaves bytes buffered or returns
// early, retrieve is asked for more. When the buffer empties, checkWriteData has already called
// retrieve itself unless the player is backlogged.
void Session::onWritable() {
  if (writable_) return;
  writable_ = true;
  if (writing_) return;
  if (!checkWriteData()) retrieve();
}

void Session::onUnwritable() {
  writable_ = false;
}

// Queued socket output plus the session's own buffer is compared with fs/http_output_watermark
// (256 KiB by default; 0 turns the check off). For example, 200 KiB queued plus 100 KiB buffered
// is 300 KiB, which is over the mark.
bool Session::playerBacklogged() const {
  const uint64_t mark = configOr<unsigned long long>("fs/http_output_watermark", 256 * 1024);
  const http::Response* player = request_ ? request_->response : nullptr;
  if (mark == 0 || !player || !player->stream) return false;
  return player->stream->queuedOutput() + dataBuffer_.length() > mark;
}

// It acts only when the backlog state changes. Without an origin stream the flag is reset, so a
// later origin starts out unpaused.
void Session::paceOrigin() {
  const bool backlogged = playerBacklogged();
  if (backlogged == originPaused_) return;
  http::Response* origin = chunkResponse_;
  if (!origin || !origin->stream) {
    originPaused_ = false;
    return;
  }
  originPaused_ = backlogged;
  RADO_DEBUG("[RADO]%p, origin reading %s, player output queued:%zu, buffered:%zu",
             static_cast<void*>(this), backlogged ? "paused" : "resumed",
             request_->response->stream ? request_->response->stream->queuedOutput() : 0,
             dataBuffer_.length());
  origin->pauseReading(backlogged);
}

// Picks how many buffered bytes, W, go to the player now, writes them, and refills once the buffer
// is empty. Returns true only when the buffer ended up empty.
bool Session::checkWriteData() {
  if (destroyed_ || !resource_ || !request_) return false;
  paceOrigin();
  hungry_ = writable_;
  const size_t L = dataBuffer_.length();
  const int64_t pos = currentOffset();
  const int64_t now = nowMs();
  ensureCheckTimer();
  const flow::Play play = flow::Play::of(*resource_);
  const flow::Estimate est =
      flow::estimate(play, pos, now, lastWriteMs_, hungry_, flow::Settings::current());
  GlobalInfo* g = GlobalInfo::GetInstance();
  // An emergency on the playing resource stamps the priority mark with the current time, which
  // limits other sessions in retrieve. The resource holding the mark clears it once the emergency
  // is over.
  if (est.emergency && isPlayingResource()) {
    g->setPriorityResid(resource_->resid, now);
  } else if (!est.emergency && !g->priorityResid().empty() &&
             g->priorityResid() == resource_->resid) {
    g->setPriorityResid(std::string(), 0);
  }
  fetchedAll_ = fetchedEverything();
  size_t W = 0;
  const rado::cache::Resource& r = *resource_;
  const int64_t bodyWritten = request_->response ? request_->response->nwrote : 0;
  // With no seed and fs/flow_ctrl_no_seed at 0, flow control is skipped and the whole buffer is
  // written.
  if (metaFailed_ && configOr<uint32_t>("fs/flow_ctrl_no_seed", 1) == 0) {
    RADO_DEBUG("[RADO]%p, session checkWriteData no seed.", static_cast<void*>(this));
    W = L;
  } else if ((r.playState & 1u) &&
             (r.preCDNSize == 0 || bodyWritten >= static_cast<int64_t>(r.preCDNSize))) {
    // Once the pre-play head (preCDNSize bytes) has been sent, pre-play trickles at most
    // fs/preplay_limit_size bytes (10 by default) per 200 ms. For example, a 64 KiB buffer then
    // releases 10 bytes a round.
    hungry_ = false;
    if (now - lastWriteMs_ < 200) {
      RADO_DEBUG("[RADO]%p, session checkWriteData preplay size, blkid:%u too busy.",
                 static_cast<void*>(this), 0u);
      return false;
    }
    W = std::min<size_t>(L, configOr<uint32_t>("fs/preplay_limit_size", 10));
    RADO_DEBUG(
        "[RADO]%p, session checkWriteData preplay downloaded, blkid:%u, preCDNSize:%lld, "
        "writedAllLength:%lld, length:%zu",
        static_cast<void*>(this), 0u, static_cast<long long>(r.preCDNSize),
        static_cast<long long>(bodyWritten), W);
  } else if (!paced()) {
    W = L;
  } else {
    // A paced session is hungry only in an emergency. Outside one, a need of 0 becomes 10 bytes
    // when fs/flow_ctrl_min_needsize is set, and writes are spaced at least 200 ms apart unless
    // everything has been fetched.
    hungry_ = est.emergency;
    // The need is stored clamped to 32 bits, and only while the emergency lasts.
    emerNeedSize_ =
        est.emergency ? static_cast<uint32_t>(std::min<uint64_t>(est.need, UINT32_MAX)) : 0;
    uint64_t N = est.need;
    if (configOr<uint32_t>("fs/flow_ctrl_min_needsize", 1) == 1 && !hungry_ && N == 0) N = 10;
    if (!hungry_ && !fetchedAll_ && now - lastWriteMs_ < 200) {
      RADO_DEBUG("[RADO]%p, session checkWriteData idle size, blkid:%u too busy.",
                 static_cast<void*>(this), 0u);
      return false;
    }
    // A need of 0 means no limit, so the whole buffer is written.
    W = N == 0 ? L : static_cast<size_t>(std::min<uint64_t>(N, L));
    if (N != 0) {
      // The info line is printed at most once per fs/flow_ctrl_log_time ms (3000 by default),
      // while the debug line is printed every round.
      const bool info = now - lastFlowLogMs_ > configOr<uint32_t>("fs/flow_ctrl_log_time", 3000);
      if (info) lastFlowLogMs_ = now;
      const char* fmt =
          "[RADO]%p, session checkWriteData resid:%s, blkid:%u, emer:%d. length:%zu, "
          "playPosSize:%u, needBufferSize:%u, playpos:%u, delta:%u, bufferedPos:%u, "
          "duration:%u, bufferedEnd:%lld, bitrate:%u, headSize:%u, fileSize:%lld.";
      const auto delta = static_cast<unsigned>(std::min<uint64_t>(est.delta, UINT32_MAX));
      if (info && logger::canLog("rado", 2))
        logger::info(fmt, static_cast<void*>(this), r.resid.c_str(), 0u, est.emergency ? 1 : 0, W,
                     r.playPosSize, r.needBufferSize, r.playPos, delta, r.bufferPos, r.duration,
                     static_cast<long long>(pos), r.bitrate, r.headSize,
                     static_cast<long long>(size()));
      RADO_DEBUG(fmt, static_cast<void*>(this), r.resid.c_str(), 0u, est.emergency ? 1 : 0, W,
                 r.playPosSize, r.needBufferSize, r.playPos, delta, r.bufferPos, r.duration,
                 static_cast<long long>(pos), r.bitrate, r.headSize,
                 static_cast<long long>(size()));
    }
  }
  // Once everything is fetched, pacing no longer holds bytes back, so the answer can finish.
  if (fetchedAll_) {
    W = L;
    RADO_DEBUG("[RADO]checkWriteData, write all data. length:%zu", W);
  }
  // A hungry session writes even while the socket has reported unwritable.
  if (W > 0 && (writable_ || hungry_) && request_->response) {
    RADO_DEBUG("[RADO]session checkWriteData, write length:%zu, writable:%d, hungry:%d", W,
               writable_ ? 1 : 0, hungry_ ? 1 : 0);
    p2p::Buffer out;
    dataBuffer_.removeBuffer(out, W);
    countBuffered();
    const int64_t at = currentOffset();
    // Listeners are iterated over a copy, so one that removes itself in onRecv does not break the
    // loop. The offset passed to them is read after the bytes have left the buffer.
    auto ls = listeners_;
    for (rado::delivery::TrafficListener* l : ls) l->onRecv(at, out);
    nwrote_ += static_cast<int64_t>(W);
    lastWriteMs_ = now;
    fetchedAll_ = false;
    writing_ = true;
    request_->response->write(out);
    writing_ = false;
    // A destroyed session returns at once, before anything else of it is used.
    if (destroyed_) return false;
    // The write changed the queued output, so the origin's pause state is checked again.
    paceOrigin();
  }
  if (dataBuffer_.length() == 0) {
    RADO_DEBUG("[RADO]session checkWriteData, block cache writed.");
    // A backlogged player gets its next bytes once its output has drained
    // ("writable" or the check timer run this again).
    if (!playerBacklogged()) retrieve();
    return true;
  }
  return false;
}

}  // namespace p2p::vod
