// The session's origin requests: which range comes next, the range request
// and what its answer does to the cache, the buffer and the player's head.
//
// One origin request at a time (cdnRequest_). Its events, in order:
// "parsed" once after redirects (sizes, MIME, the player's head), "chunk"
// for body bytes (stored in the cache at cdnOffset_, then buffered),
// "success" with the tail, "complete" always last. A request that failed
// before any body byte is repeated while the retry count lasts; otherwise
// the failure ends in a (delayed) "error" of the session.

#include <algorithm>
#include <cinttypes>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/auth/oauth_mac_token.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Resource.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vod/Server.h"
#include "vod/Session.h"

namespace p2p::vod {

namespace {

timeval toTimeval(double seconds) {
  if (seconds < 0) seconds = 0;
  const auto usec = static_cast<int64_t>(seconds * 1e6);
  return timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

std::string sessionHostOf(const std::string& url) {
  auto u = http::Url::parse(url);
  return u ? u->host() : std::string();
}

}  // namespace

http::Range Session::getNextRange() {
  const int64_t s = size();
  const http::Range player = request_ ? request_->rangeValue : http::kEmptyRange;
  int64_t last = 0;
  if (blockSize_ != 0) {
    if (nextOffset_ >= s)
      RADO_WARN("nextOffset:%lld, filesize:%lld", static_cast<long long>(nextOffset_),
                static_cast<long long>(s));
    int64_t n = 1;
    if (configOr<uint32_t>("fs/session_emer_range", 0) == 1) {
      n = static_cast<int64_t>(emerNeedSize_ / blockSize_);
      if (n < 1) n = 1;
    }
    last = (nextOffset_ / blockSize_ + n) * blockSize_ - 1;
    if (s > 0 && last > s - 1) last = s - 1;
  } else {
    int64_t length = static_cast<int64_t>(configOr<uint32_t>("fs/first_request_size", 256)) * 1024;
    const bool preplay = resource_ && (resource_->playState & 1u) != 0;
    if (preplay && resource_->preCDNSize != 0 &&
        configOr<uint32_t>("fs/first_request_precdn", 1) == 1)
      length = resource_->preCDNSize;
    if (!preplay && resource_ && resource_->firstHttpBufferSize != 0 &&
        configOr<uint32_t>("fs/first_request_playing", 1) == 1) {
      length = std::min<int64_t>(
          resource_->firstHttpBufferSize,
          static_cast<int64_t>(configOr<uint32_t>("fs/max_first_request_size", 10240)) * 1024);
      if (resource_->needBufferSize != 0)
        length = std::min<int64_t>(length, resource_->needBufferSize);
    }
    if (length < 1) length = 1;
    last = nextOffset_ + length - 1;
  }
  if (player.last > 0 && player.last < last) last = player.last;
  return http::Range{nextOffset_, last};
}

int Session::_request(const http::Range& asked, int retry) {
  const char* resid = resource_ ? resource_->resid.c_str() : "";
  if (cdnRequest_) {
    RADO_WARN("cdn request existed");
    RADO_WARN("[RADO]%p, cdn request existed, resid:%s", static_cast<void*>(this), resid);
    return 1;
  }
  if (!hungry_ && dataBuffer_.length() > 0 && configOr<uint32_t>("fs/session_req_hungry", 1) == 1) {
    RADO_INFO("[RADO]%p, request not hungry, resid:%s", static_cast<void*>(this), resid);
    requesting_ = false;
    return 1;
  }
  // Unpaced, the request streams the rest of the player's range (to the
  // file end, or open when the size is not known yet) instead of one block;
  // but while the metadata is asked for and has not failed, it ends on a
  // boundary where the session can hand the player over to an ordered
  // traffic (which may take the rest from peers): the end of the block
  // once the metadata is known, else the next multiple of the first
  // request size (also when a longer cache read was refused).
  http::Range range = asked;
  if (!paced() && handOverAhead()) {
    const http::Range piece = getNextRange();
    int64_t last = piece.last;
    if (!metaReady_) {
      const int64_t first = std::max<int64_t>(
          1, static_cast<int64_t>(configOr<uint32_t>("fs/first_request_size", 256)) * 1024);
      last = std::max(last, (range.first / first + 1) * first - 1);
      const int64_t s = size();
      if (s > 0) last = std::min(last, s - 1);
      const int64_t playerLast = request_ ? request_->rangeValue.last : 0;
      if (playerLast > 0) last = std::min(last, playerLast);
    }
    if (piece.first == range.first && last >= range.first && (range.last == 0 || last < range.last))
      range.last = last;
  } else if (!paced()) {
    const int64_t s = size();
    const int64_t playerLast = request_ ? request_->rangeValue.last : 0;
    if (playerLast > 0)
      range.last = s > 0 ? std::min(playerLast, s - 1) : playerLast;
    else
      range.last = s > 0 ? s - 1 : 0;
    if (range.last != 0 && range.last < range.first) range.last = asked.last;
  }
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("[RADO]%p, no tcp stream for the origin request, resid:%s", static_cast<void*>(this),
               resid);
    failLater();
    return 1;
  }
  cdnRequest_ = req;
  if (request_) req->setHeaders(rado::eraseHttp2Headers(request_->headers));
  const std::string target = redirectUrl_.empty() ? url_ : redirectUrl_;
  if (request_ && request_->query.count("xhost") && kApp) {
    if (rado::signableHost(sessionHostOf(target))) {
      req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
      req->setHeader("X-Package", kApp->appName);
    } else {
      RADO_DEBUG("[RADO]%p, origin host %s is not in fs/sign_hosts: request not signed",
                 static_cast<void*>(this), sessionHostOf(target).c_str());
    }
  }
  GlobalInfo* g = GlobalInfo::GetInstance();
  const std::string proxyHost = g->proxyHost();
  if (g->useHttpProxy && !proxyHost.empty() && g->proxyPort != 0 && req->stream) {
    req->stream->setHttpProxy(proxyHost, g->proxyPort);
    RADO_DEBUG("[RADO]%p, %s session request http proxy host:%s, port:%u", static_cast<void*>(this),
               "tcp", proxyHost.c_str(), static_cast<unsigned>(g->proxyPort.load()));
  }
  if (resource_ && resource_->stat) ++resource_->stat->delivery.cdnRequests;
  requesting_ = true;
  cdnSucceeded_ = false;
  gotData_ = false;
  reqAccSize_ = 0;
  skipBytes_ = 0;
  takeBytes_ = -1;
  cdnOffset_ = range.first;
  const double start = static_cast<double>(nowMs()) / 1000.0;
  const double timeout = configOr<double>("fs/cdn_timeout", 30.0);
  const double ttfb = configOr<double>("fs/cdn_ttfbout", 5.0);
  const auto resumes =
      static_cast<uint8_t>(static_cast<int>(configOr<double>("fs/cdn_resume_times", 1.0)));
  req->setUrl(target);
  req->range(range, false);
  req->response->ttfbTimeout = toTimeval(ttfb);
  if (req->stream) req->stream->setRcvBufSize(static_cast<uint64_t>(rcvBufSize_));
  req->response->timeout = toTimeval(timeout);
  req->options = http::kFollowRedirect | http::kResumeContinue | http::kPublicOrigin;
  req->maxResumeTime = resumes;
  req->resumeTimes = resumes;
  req->on("timeout", [this](http::Request*) {
    RADO_WARN("[RADO]%p, cdn request timeout, range:%s, nwrote:%lld", static_cast<void*>(this),
              cdnRequest_ ? cdnRequest_->rangeValue.toString().c_str() : "",
              static_cast<long long>(nwrote_));
    if (resource_ && resource_->stat) ++resource_->stat->delivery.cdnTimeouts;
  });
  req->response->on("parsed", [this, start](http::Response* r) { onParsed(r, start); });
  req->response->on("chunk", [this](http::Response* r) { onChunk(r); });
  req->response->on("error", [this](http::Response* r) {
    if (resource_ && resource_->stat) {
      ++resource_->stat->delivery.cdnErrors;
      resource_->stat->delivery.cdnErrorCodes.push_back(r->errorCode());
    }
  });
  req->response->on("failure", [this](http::Response* r) {
    if (resource_ && resource_->stat) {
      ++resource_->stat->delivery.cdnErrors;
      resource_->stat->delivery.cdnErrorCodes.push_back(r->status);
    }
  });
  req->response->on("success",
                    [this, range, start](http::Response* r) { onSuccess(r, range, start); });
  req->response->on("complete", [this, req, range, start, retry](http::Response* r) {
    onComplete(req, r, range, start, retry);
  });
  if (configOr<uint32_t>("fs/session_debug", 0) == 1)
    RADO_INFO("[RADO]%p, cdn request, range:%s, url:%s", static_cast<void*>(this),
              range.toString().c_str(), rado::redactQuery(target).c_str());
  RADO_DEBUG("[RADO]%p, cdn request, range:%s, url:%s", static_cast<void*>(this),
             range.toString().c_str(), target.c_str());
  req->method = http::kGet;
  req->execute();
  return 0;
}

// The file size an origin answer of 200 or 206 tells, or 0 when it is
// refused. The bytes are stored where the answer says they lie, and that
// must be where we asked: a 206 of another range, or one that names no valid
// range, is refused; a 200 is the whole file (RFC 9110 14.2) and is cut to
// the range asked.
int64_t Session::originTotal(http::Response* r) {
  const http::ContentRange& cr = r->contentRange;
  const int64_t asked = cdnOffset_;
  if (r->status == 206) {
    if (cr.first != asked || cr.last < cr.first || cr.total <= cr.last ||
        (r->length != http::kUnboundedLength && r->length != cr.last - cr.first + 1)) {
      RADO_WARN("[RADO]session answer of another range refused: asked from %lld, got %s%s",
                static_cast<long long>(asked), r->header("Content-Range") ? "" : "no range",
                r->header("Content-Range") ? r->header("Content-Range")->c_str() : "");
      return 0;
    }
    return cr.total;
  }
  int64_t total = r->length != http::kUnboundedLength && r->length > 0 ? r->length : 0;
  if (total == 0 && fileSize_ > 0) total = fileSize_;
  if (total == 0 && resource_ && resource_->fileSize2 > 0) total = resource_->fileSize2;
  if (total <= 0 || asked >= total) return 0;
  skipBytes_ = asked;
  const int64_t askedLast = r->request ? r->request->rangeValue.last : 0;
  takeBytes_ = (askedLast != 0 ? std::min(askedLast, total - 1) : total - 1) - asked + 1;
  return total;
}

void Session::onParsed(http::Response* r, double start) {
  const int status = r->status;
  if ((status == 301 || status == 302 || status == 303 || status == 307) && r->request &&
      (r->request->options & http::kFollowRedirect))
    return;
  if (headersReady_) {
    // A follow-up answer (the next piece or block of the same player
    // answer): its bytes must lie where we asked as well, and a whole file
    // is cut to the range asked.
    if ((status == 200 || status == 206) && originTotal(r) <= 0) {
      RADO_WARN("[RADO]%p, session follow-up answer refused, status:%d, asked from %lld",
                static_cast<void*>(this), status, static_cast<long long>(cdnOffset_));
      r->trigger("complete");
    }
    return;
  }
  headersReady_ = true;
  http::Headers headers = r->headers;
  for (const char* name : {"Connection", "Host", "Content-Range", "Content-Length",
                           "Transfer-Encoding", "Content-Encoding", "Keep-Alive"})
    headers.erase(name);
  http::Response* player = request_ ? request_->response : nullptr;
  const double firstByteCost = static_cast<double>(nowMs()) / 1000.0 - start;
  int playerStatus = status;
  if (status == 200 || status == 206) {
    const int64_t total = originTotal(r);
    if (total <= 0) {
      RADO_WARN("[RADO]session filesize is zero, complete. xresid:%s, firstByteCost:%.3f",
                resource_ ? resource_->resid.c_str() : "", firstByteCost);
      // The completion handler takes the request as failed; the rest of
      // the answer goes nowhere.
      headersReady_ = false;
      r->trigger("complete");
      return;
    }
    const std::string* ct = r->header("Content-Type");
    const std::string mime = ct ? *ct : std::string();
    if (kStat) kStat->firstByteMs.push_back(firstByteCost * 1000.0);
    fileSize_ = total;
    RADO_DEBUG("[RADO]session parsed:%p", static_cast<void*>(this));
    blockSize_ = static_cast<uint32_t>(rado::calcHPDefaultBlockSize(fileSize_));
    if (resource_) {
      if (resource_->fileSize2 != 0 && resource_->fileSize2 != fileSize_) {
        RADO_INFO("[RADO]xresid:%s, filesize not match filesize:%lld, resource metaSize:%lld",
                  resource_->resid.c_str(), static_cast<long long>(fileSize_),
                  static_cast<long long>(resource_->fileSize2));
      } else if (resource_->fileSize2 == fileSize_) {
        resource_->sizeConfirmed = true;
      }
      const std::string keys =
          kConfig ? kConfig->asString("fs/header_md5_key", "X-OBX-META-MD5;Server-md5")
                  : std::string("X-OBX-META-MD5;Server-md5");
      for (const std::string& name : util::split(keys, ";")) {
        if (const std::string* v = r->header(name)) {
          resource_->setFileMD5(*v);
          break;
        }
      }
      resource_->fileSize = fileSize_;
      if (!mime.empty() && resource_->downloadFile) {
        resource_->mime = mime;
      } else {
        RADO_WARN("[RADO]%p, setContentType invalid downloadFile.", static_cast<void*>(this));
      }
      if (resource_->stat) resource_->stat->mime = mime;
      RADO_INFO("[RADO]xresid:%s, filesize:%lld, blocksize:%u, firstByteCost:%.3f, resmime:%s",
                resource_->resid.c_str(), static_cast<long long>(fileSize_), blockSize_,
                firstByteCost, mime.c_str());
    }
    const http::Range pr = request_ ? request_->rangeValue : http::kEmptyRange;
    if (player) {
      if (pr.first != 0 || pr.last != 0) {
        int64_t last = pr.last != 0 ? pr.last : fileSize_ - 1;
        if (last > fileSize_ - 1) last = fileSize_ - 1;
        // Never a negative length: the player's range starts inside.
        if (last < pr.first) last = pr.first;
        player->range(http::ContentRange{pr.first, last, fileSize_});
        player->setHeader("Content-Length", std::to_string(last - pr.first + 1));
        playerStatus = 206;
      } else {
        player->setHeader("Content-Length", std::to_string(fileSize_));
        playerStatus = 200;
      }
    }
  }
  if (!player) return;
  player->status = playerStatus;
  for (const auto& [name, value] : headers) player->setHeader(name, value);
  player->setHeader("Accept-Ranges", "bytes");
  if (!player->hasHeader("Content-Type"))
    player->setHeader("Content-Type", "application/octet-stream");
  player->setHeader("cdnsip", "NV_" + (r->stream ? r->stream->getRemote() : std::string()));
  if (status != 200 && status != 206) player->setHeader("Content-Length", "0");
}

void Session::store(p2p::Buffer& body) {
  if (body.length() == 0) return;
  cache(body, cdnOffset_);
  queueForPlayer(body);
}

void Session::queueForPlayer(p2p::Buffer& body) {
  const auto len = static_cast<int64_t>(body.length());
  cdnOffset_ += len;
  reqAccSize_ += len;
  dataBuffer_.addBuffer(body);
  countBuffered();
}

void Session::cache(p2p::Buffer& body, int64_t offset) {
  const size_t len = body.length();
  if (len == 0 || !resource_) return;
  uint64_t opid = 0;
  resource_->reqWrite(body, offset, &opid, false);
  if (resource_->stat) {
    resource_->stat->counters.cdnBytes += len;
    const int kind = (resource_->playState & 1u) ? 1 : 0;
    resource_->stat->delivery.cdnBytesByKind[kind] += len;
  }
  rado::taskstat::cdnChunk(resource_->resid, static_cast<int64_t>(len));
}

// The origin's bytes go to the player before the disk thread is woken to
// store them: on a busy machine that wake-up can take the engine thread's
// CPU for some hundred microseconds, and the player would wait for it.
// The cache gets the same bytes (referenced, not copied) right after, also
// when the player's write ended the session (the resource outlives it in
// this turn), as it did when they were stored first.
void Session::relay(p2p::Buffer& body) {
  if (body.length() == 0) {
    checkWriteData();
    return;
  }
  const int64_t at = cdnOffset_;
  p2p::Buffer stored;
  stored.addBufferReference(body);
  queueForPlayer(body);
  checkWriteData();
  cache(stored, at);
  releaseMeta();
}

void Session::onChunk(http::Response* r) {
  const char* resid = resource_ ? resource_->resid.c_str() : "";
  if (chunkResponse_ != r) {
    // A new answer (a resume or a follow-up) reads unpaused.
    chunkResponse_ = r;
    originPaused_ = false;
  }
  if (r->status != 200 && r->status != 206) {
    RADO_WARN("[RADO]session not body response, xresid:%s, status:%d", resid, r->status);
    r->body.drain(r->body.length());
    return;
  }
  if (!request_ || !request_->response || request_->response->finished) {
    RADO_WARN("[RADO]session response writer null. xresid:%s, status:%d", resid, r->status);
    r->body.drain(r->body.length());
    return;
  }
  if (resource_ && r->stream) resource_->cdnIpText = r->stream->getRemote();
  const size_t skip =
      std::min(r->body.length(), static_cast<size_t>(std::max<int64_t>(0, skipBytes_)));
  r->body.drain(skip);
  skipBytes_ -= static_cast<int64_t>(skip);
  if (takeBytes_ >= 0) {
    p2p::Buffer part;
    const size_t take = std::min(r->body.length(), static_cast<size_t>(takeBytes_));
    http::buf::moveN(part, r->body, take);
    r->body.drain(r->body.length());
    takeBytes_ -= static_cast<int64_t>(take);
    if (take > 0) gotData_ = true;
    relay(part);
    return;
  }
  const size_t len = r->body.length();
  if (len > 0) gotData_ = true;
  relay(r->body);
}

void Session::onSuccess(http::Response* r, const http::Range& range, double start) {
  const char* resid = resource_ ? resource_->resid.c_str() : "";
  int64_t end = range.last != 0 ? range.last : fileSize_ - 1;
  // A piece asked before the size was known may run past the song's end:
  // the answer then rightly ends at the song's last byte.
  if (fileSize_ > 0 && end > fileSize_ - 1) end = fileSize_ - 1;
  const int64_t requested = end - range.first + 1;
  // A whole file for a range: what is still buffered is cut to the range.
  if ((skipBytes_ > 0 || takeBytes_ >= 0) && r->body.length() > 0) onChunk(r);
  const int64_t got = reqAccSize_ + static_cast<int64_t>(r->body.length());
  const double cost = static_cast<double>(nowMs()) / 1000.0 - start;
  if (configOr<uint32_t>("fs/request_check_size", 1) == 1 && got != requested) {
    RADO_WARN(
        "[RADO]%p, cdn request success but acc size not equal, xresid:%s, range:%s, status:%d, "
        "err:%d, cost:%.3f, reqAccSize:%lld, filesize:%lld",
        static_cast<void*>(this), resid, range.toString().c_str(), r->status, r->errorCode(), cost,
        static_cast<long long>(got), static_cast<long long>(fileSize_));
    if (resource_)
      rado::taskstat::cdnFailed(resource_->resid, url_, resource_->cdnIpText, "209229");
    r->body.drain(r->body.length());
    return;
  }
  RADO_INFO(
      "[RADO]%p, cdn request success, xresid:%s, range:%s, status:%d, err:%d, cost:%.3f, "
      "nwrote:%lld, filesize:%lld",
      static_cast<void*>(this), resid, range.toString().c_str(), r->status, r->errorCode(), cost,
      static_cast<long long>(nwrote_), static_cast<long long>(fileSize_));
  requesting_ = false;
  if (resource_)
    rado::taskstat::cdnDelivered(resource_->resid,
                                 cost > 0 ? static_cast<int64_t>(requested / cost) : 0,
                                 r->request ? r->request->urlText() : "", resource_->cdnIpText);
  if (resource_ && resource_->stat) {
    resource_->stat->delivery.cdnCosts.push_back(static_cast<uint32_t>(cost * 1000));
    ++resource_->stat->delivery.cdnSuccesses;
  }
  if (r->request && r->request != cdnRequest_) {
    const std::string final = r->request->urlText();
    if (!final.empty() && final != redirectUrl_) {
      RADO_INFO("[RADO]url change, %s to %s", rado::redactQuery(url_).c_str(),
                rado::redactQuery(final).c_str());
      redirectUrl_ = final;
    }
  }
  if (!paced() && nwrote_ == 0) {
    // An answer that came whole in one turn: as in onChunk, the player's
    // first bytes leave before the disk thread is woken for them. The next
    // request waits for "complete" as before (requesting_ holds it off).
    requesting_ = true;
    relay(r->body);
    requesting_ = false;
  } else {
    store(r->body);
  }
  nextOffset_ = end + 1;
  cdnSucceeded_ = true;
  if (r->stream) r->stream->detach();
}

void Session::onComplete(http::Request* req, http::Response* r, const http::Range& range,
                         double start, int retry) {
  const double cost = static_cast<double>(nowMs()) / 1000.0 - start;
  RADO_INFO(
      "[RADO]%p, cdn request complete, range:%s, status:%d, err:%d, cost:%.3f, nwrote:%lld, "
      "filesize:%lld, dnsCost:%llu, connCost:%llu",
      static_cast<void*>(this), range.toString().c_str(), r->status, r->errorCode(), cost,
      static_cast<long long>(nwrote_), static_cast<long long>(fileSize_), 0ULL, 0ULL);
  if (resource_) {
    resource_->lastCdnStatus = r->status;
    resource_->lastCdnError = r->errorCode();
  }
  const int err = r->errorCode();
  chunkResponse_ = nullptr;
  originPaused_ = false;
  req->offAll();
  if (req->response) req->response->offAll();
  if (r != req->response) r->offAll();
  if (cdnRequest_ == req) cdnRequest_ = nullptr;
  p2p::defer::del(req);
  requesting_ = false;
  if (cdnSucceeded_) {
    checkWriteData();
    releaseMeta();
    return;
  }
  releaseMeta();
  if (!gotData_ && retry > 0) {
    RADO_WARN("[RADO]%p, cdn request retry request, range:%s, retry:%d", static_cast<void*>(this),
              range.toString().c_str(), retry);
    _request(http::Range{nextOffset_, range.last}, retry - 1);
    return;
  }
  if (resource_)
    rado::taskstat::cdnFailed(resource_->resid, url_, resource_->cdnIpText, err,
                              resource_->lastCdnStatus);
  if (configOr<uint32_t>("fs/traffic_error_not_end", 1) == 1) {
    failLater();
    return;
  }
  http::Response* player = request_ ? request_->response : nullptr;
  unbindResponse();
  if (player) {
    if (err > 0)
      player->cancel();
    else
      player->close();
  }
  trigger("end");
}

void Session::failLater() {
  const double interval = configOr<double>("fs/traffic_error_interval", 2.0);
  const double elapsed = static_cast<double>(nowMs()) / 1000.0 - beginTime_;
  const double delay = elapsed < interval ? interval - elapsed : 0.01;
  auto fire = [this] {
    unbindResponse();
    if (request_ && request_->response) request_->response->offAll();
    trigger("error");
  };
  if (configOr<uint32_t>("fs/traffic_later_error", 1) != 1 || !kApp) {
    fire();
    return;
  }
  delete laterErrorTimer_;
  const auto usec = static_cast<int64_t>(delay * 1e6);
  laterErrorTimer_ = kApp->onTimeout(
      timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)},
      [this, delay, fire](Object*) {
        laterErrorTimer_ = nullptr;
        RADO_INFO("[RADO]%p, later error timer. interval : %f", static_cast<void*>(this), delay);
        auto f = fire;
        f();
      },
      kApp);
}

}  // namespace p2p::vod
