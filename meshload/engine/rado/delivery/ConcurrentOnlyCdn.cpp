// The multipart engine's only-CDN path: the resource has no metadata, so the
// range is fetched in file order, one piece at a time, each from the cache
// when it holds it, else with one CDN range request:
//
//   GET <url>               (the player's headers, without hop and range ones)
//   Range: bytes=<first>-<last>
//
// A piece is the default-size block of the file that holds its first byte
// (fs/first_request_size KiB while the size is unknown), never past the
// request's last byte. The first 2xx answer gives the file size, its MD5
// and Content-Type, and the player's head (200, or 206 with Content-Range,
// with the CDN's headers); its body is written into the cache as it comes
// and to the player when the piece is whole. Only a body that starts at the
// piece's first byte is taken, or a whole file (200) cut to the piece. An answer whose body is not
// the piece's length fails the piece (and the traffic, which the file service retries from
// requestOffset).

#include <strings.h>

#include <algorithm>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/auth/oauth_mac_token.h"
#include "http/buffer_ops.h"
#include "http/entity.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Concurrent.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

timeval cdnTimeval(double seconds) {
  if (seconds < 0) seconds = 0;
  const auto usec = static_cast<int64_t>(seconds * 1e6);
  return timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

Stat::Resource::Delivery::Multipart* cdnStat(cache::Resource* r) {
  return r && r->stat ? &r->stat->delivery.multipart : nullptr;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307;
}

// The CDN's headers that may go on to the player: not the ones of the
// CDN's own connection and framing.
http::Headers playerHeaders(const http::Headers& in) {
  static const char* const drop[] = {
      "Connection", "Host", "Content-Range", "Content-Length", "Transfer-Encoding",
      "Keep-Alive", "TE",   "Trailer",       "Upgrade",        "Proxy-Connection"};
  http::Headers out;
  for (const auto& [name, value] : in) {
    bool keep = true;
    for (const char* d : drop) {
      if (strcasecmp(name.c_str(), d) == 0) keep = false;
    }
    if (keep) out[name] = value;
  }
  return out;
}

}  // namespace

void Concurrent::_retrieveOnlyCDN() {
  const char* resid = resource ? resource->resid.c_str() : "";
  waitingPlayer_ = false;
  if (ended_) {
    RADO_DEBUG("[RADO]retrieveOnlyCDN success, filePath:%s, resid:%s", filePath.c_str(), resid);
    return;
  }
  const uint32_t cdnNum = configOr<uint32_t>("fs/cdn_concurrent_num", 1);
  if (cdnBlocks.size() >= cdnNum) {
    RADO_DEBUG(
        "[RADO]retrieveOnlyCDN concurrent size:%zu large than max:%zu, filePath:%s, resid:%s",
        cdnBlocks.size(), static_cast<size_t>(cdnNum), filePath.c_str(), resid);
    return;
  }
  const int64_t L = request ? request->rangeValue.last : 0;
  const int64_t S = resource->fileSize;
  if ((L >= 1 && requestOffset > L) || (S >= 1 && requestOffset >= S)) {
    RADO_INFO(
        "[RADO]%p, all chunks complete, range:%s, nwrote:%lld, nextOffset:%lld, filesize:%lld",
        static_cast<void*>(this), request ? request->rangeValue.toString().c_str() : "",
        static_cast<long long>(nwrote), static_cast<long long>(requestOffset),
        static_cast<long long>(S));
    taskstat::completed(resource->resid);
    return;
  }
  // The next piece waits while the player has not taken the last ones: a
  // player that does not read holds about the output watermark and one
  // piece, never the file ("writable" or the retry timer come back here).
  const uint64_t mark = configOr<unsigned long long>("fs/http_output_watermark", 256 * 1024);
  if (mark > 0 && response && response->stream && response->stream->queuedOutput() > mark) {
    RADO_DEBUG("[RADO]%p, retrieveOnlyCDN waits for the player, queued:%zu, resid:%s",
               static_cast<void*>(this), response->stream->queuedOutput(), resid);
    waitingPlayer_ = true;
    return;
  }
  const int64_t first = requestOffset;
  const int64_t last =
      onlyCdnPieceLast(first, S, L, configOr<uint32_t>("fs/first_request_size", 256));
  InsureBlock* piece = InsureBlock::create();
  piece->blkid_ = 0;
  piece->range_ = http::Range{first, last};
  piece->dataType_ = kCdnData;
  piece->trafficKind_ = 2;
  piece->url_ = url;
  piece->rcvBufSize_ = rcvBufSize;
  piece->traffic_ = this;
  piece->resource_ = resource;
  cdnBlocks.insert(piece);
  if (last < 1 || last <= first) {
    _requestCDN(piece->range_, piece);
    return;
  }
  const int rc = resource->reqRead(
      first, static_cast<size_t>(last - first + 1),
      [this, piece](int result, p2p::Buffer& data, void*) { onReadCached(result, data, piece); },
      this, &readOpId_);
  if (rc != 0) {
    readOpId_ = 0;
    _requestCDN(piece->range_, piece);
  }
}

void Concurrent::onReadCached(int result, p2p::Buffer& data, Block* piece) {
  readOpId_ = 0;
  if (destroyed_) return;
  if (result != 0) {
    RADO_DEBUG("[RADO]%p, reqRead request result:%d, resid:%s, range:%s", static_cast<void*>(this),
               result, resource->resid.c_str(), piece->range_.toString().c_str());
    _requestCDN(piece->range_, piece);
    return;
  }
  _writeHeaders();
  requestOffset = piece->range_.last + 1;
  if (auto* st = cdnStat(resource)) {
    st->cacheReadBytes1 += data.length();
    st->cacheReadBytes2 += data.length();
    st->cacheReadBytes3 += data.length();
  }
  RADO_DEBUG("[RADO]%p, load cache success, resid:%s, range:%s, resp:%p", static_cast<void*>(this),
             resource->resid.c_str(), piece->range_.toString().c_str(),
             static_cast<void*>(response));
  http::buf::moveAll(piece->output_, data);
  const size_t before = piece->output_.length();
  if (onChunk(piece) != 0) {
    // The destination file refused the bytes: the piece failed.
    ended_ = true;
    onError(piece);
    return;
  }
  piece->passed_ += static_cast<int64_t>(before - std::min(before, piece->output_.length()));
  onDone(piece);
}

int Concurrent::_requestCDN(const http::Range& range, Block* piece) {
  const char* resid = resource ? resource->resid.c_str() : "";
  if (cdnRequest_) {
    RADO_DEBUG("[RADO]requestCDN requesting:%p, filePath:%s, resid:%s",
               static_cast<void*>(cdnRequest_), filePath.c_str(), resid);
    cdnBlocks.erase(piece);
    delete piece;
    return 1;
  }
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("[RADO]%p, no tcp stream for the only-CDN piece %s", static_cast<void*>(this),
               range.toString().c_str());
    if (auto* st = cdnStat(resource)) ++st->cdnFailures;
    ended_ = true;
    onError(piece);
    return 1;
  }
  cdnRequest_ = req;
  http::Request* player = request;
  if (player) req->setHeaders(eraseHttp2Headers(player->headers));
  // The maker's signature goes only to the hosts the settings name.
  if (player && player->query.count("xhost") && kApp) {
    const auto parsed = http::Url::parse(url);
    const std::string host = parsed ? parsed->host() : std::string();
    if (signableHost(host)) {
      req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
      req->setHeader("X-Package", kApp->appName);
    } else {
      RADO_DEBUG("[RADO]%p, origin host %s is not in fs/sign_hosts: request not signed",
                 static_cast<void*>(this), host.c_str());
    }
  }
  GlobalInfo* g = GlobalInfo::GetInstance();
  const std::string proxyHost = g->proxyHost();
  if (g->useHttpProxy && !proxyHost.empty() && g->proxyPort != 0 && req->stream) {
    req->stream->setHttpProxy(proxyHost, g->proxyPort);
    RADO_DEBUG("[RADO]%p, %s concurrent request http proxy host:%s, port:%u",
               static_cast<void*>(this), "tcp", proxyHost.c_str(),
               static_cast<unsigned>(g->proxyPort.load()));
  }
  cdnRequestOk_ = false;
  cdnReqOffset_ = 0;
  reqAccSize = 0;
  cdnRangeRefused_ = false;
  redirected_ = false;
  acceptBody_ = false;
  cdnWholeFile_ = false;
  cdnSkip_ = 0;
  pieceFailed_ = false;
  if (auto* st = cdnStat(resource)) ++st->cdnRequests;
  const double t0 = nowSeconds();
  const std::string target = url;
  req->setUrl(target);
  req->range(range, false);
  req->response->ttfbTimeout = cdnTimeval(5.0);
  req->response->timeout = cdnTimeval(configOr<double>("fs/cdn_timeout", 30.0));
  if (req->stream) req->stream->setRcvBufSize(rcvBufSize);
  req->options = http::kFollowRedirect | http::kResumeContinue | http::kPublicOrigin;
  req->maxResumeTime = 5;
  req->resumeTimes = 5;
  req->method = http::kGet;

  req->on("timeout", [this](http::Request*) {
    RADO_WARN("[RADO]%p, concurrent cdn request timeout, range:%s, nwrote:%lld",
              static_cast<void*>(this), request ? request->rangeValue.toString().c_str() : "",
              static_cast<long long>(nwrote));
    if (auto* st = cdnStat(resource)) ++st->cdnTimeouts;
  });
  req->response->on("parsed", [this, piece](http::Response* r) { onCdnParsed(r, piece); });
  req->response->on("chunk", [this, piece](http::Response* r) { onCdnChunk(r, piece); });
  req->response->on("error", [this](http::Response* r) {
    if (auto* st = cdnStat(resource)) {
      ++st->cdnFailures;
      st->cdnErrors.push_back(r->errorCode());
    }
  });
  req->response->on("failure", [this](http::Response* r) {
    if (auto* st = cdnStat(resource)) {
      ++st->cdnFailures;
      st->cdnErrors.push_back(r->status);
    }
  });
  req->response->on("success", [this, piece, t0, target](http::Response* r) {
    onCdnSuccess(r, piece, t0, target);
  });
  req->response->on(
      "complete", [this, req, piece, t0](http::Response* r) { onCdnComplete(req, r, piece, t0); });
  RADO_DEBUG("[RADO]%p, concurrent cdn request, range:%s, url:%s", static_cast<void*>(this),
             range.toString().c_str(), req->urlText());
  req->execute();
  return 0;
}

void Concurrent::onCdnParsed(http::Response* r, Block* piece) {
  if (isRedirect(r->status) && r->request && (r->request->options & http::kFollowRedirect)) return;
  // Only the piece's own bytes may reach the cache and the player: a 206
  // must start at the piece's next byte (an answer resumed after a time-out
  // starts past the bytes already in); a 200 is the whole file (a CDN that
  // ignores the Range, RFC 9110 14.2), cut to the piece as it comes.
  const http::Range want = piece->range_;
  const int64_t next = want.first + cdnReqOffset_;
  cdnWholeFile_ = r->status == 200;
  cdnSkip_ = cdnWholeFile_ ? next : 0;
  acceptBody_ = (r->status == 206 && r->contentRange.first == next) || cdnWholeFile_;
  if (cdnWholeFile_ && next > 0) {
    RADO_INFO("[RADO]%p, concurrent cdn answered the whole file for %s: served from byte %lld",
              static_cast<void*>(this), want.toString().c_str(), static_cast<long long>(next));
  }
  if ((r->status == 200 || r->status == 206) && !acceptBody_) {
    RADO_WARN("[RADO]%p, concurrent cdn answer %d does not start at %lld (Content-Range %s)",
              static_cast<void*>(this), r->status, static_cast<long long>(want.first),
              r->header("Content-Range") ? r->header("Content-Range")->c_str() : "none");
  }
  if (hasWroteHeaders || !response) return;
  const http::Headers headers = playerHeaders(r->headers);
  if (r->status == 416) {
    // The range lies beyond the file: the player hears so, once.
    RADO_WARN("[RADO]%p, concurrent cdn refused range:%s, xresid:%s", static_cast<void*>(this),
              want.toString().c_str(), resource->resid.c_str());
    cdnRangeRefused_ = true;
    hasWroteHeaders = true;
    response->status = 416;
    if (const std::string* cr = r->header("Content-Range"))
      response->setHeader("Content-Range", *cr);
    return;
  }
  if (r->status != 200 && r->status != 206) return;
  int64_t total = r->status == 206 ? r->contentRange.total : r->length;
  if (r->status == 200 && r->length == http::kUnboundedLength) {
    // A whole file framed by chunks or by the end of the connection names
    // no size: the player's head needs one.
    if (resource->fileSize < 1) {
      RADO_WARN(
          "[RADO]%p, concurrent cdn answered the whole file without its size for %s, xresid:%s",
          static_cast<void*>(this), want.toString().c_str(), resource->resid.c_str());
      acceptBody_ = false;
      pieceFailed_ = true;
      return;
    }
    total = resource->fileSize;
  }
  if (total == 0) {
    RADO_WARN("[RADO]concurrent filesize is zero. redirect. xresid:%s, url:%s",
              resource->resid.c_str(), url.c_str());
    redirected_ = true;
    hasWroteHeaders = true;
    response->setBody("code:" + std::to_string(r->errorCode()) + ", msg:" + r->errorText());
    response->status = 302;
    response->setHeaders(headers);
    response->redirect(url);
    return;
  }
  std::string contentType;
  if (const std::string* ct = r->header("Content-Type")) contentType = *ct;
  const std::string keys = kConfig
                               ? kConfig->asString("fs/header_md5_key", "X-OBX-META-MD5;Server-md5")
                               : std::string("X-OBX-META-MD5;Server-md5");
  for (const std::string& name : util::split(keys, ";")) {
    if (const std::string* v = r->header(name)) {
      resource->setFileMD5(*v);
      break;
    }
  }
  resource->fileSize = total;
  // A piece cut before the size was known may reach past the file.
  if (piece->range_.last > total - 1) piece->range_.last = total - 1;
  if (!contentType.empty() && resource->downloadFile) {
    resource->mime = contentType;
    resource->downloadFile->m_mime = contentType;
  } else {
    RADO_WARN("[RADO]%p, setContentType invalid downloadFile.", static_cast<void*>(this));
  }
  if (auto* st = cdnStat(resource)) st->contentType = contentType;
  const bool ranged = request && (request->rangeValue.first != 0 || request->rangeValue.last != 0);
  // The player gets the range it asked for, also from a whole-file answer.
  const int status = ranged ? 206 : 200;
  _writeHeaders();
  response->status = status;
  for (const auto& [name, value] : headers) response->setHeader(name, value);
}

void Concurrent::onCdnChunk(http::Response* r, Block* piece) {
  if (r->status != 200 && r->status != 206) {
    RADO_WARN("[RADO]concurrent not body response, xresid:%s, status:%d", resource->resid.c_str(),
              r->status);
    r->body.drain(r->body.length());
    return;
  }
  if (!acceptBody_ || redirected_ || pieceFailed_) {
    r->body.drain(r->body.length());
    return;
  }
  if (!response || response->finished) {
    RADO_WARN("[RADO]concurrent response writer null. xresid:%s, status:%d",
              resource->resid.c_str(), r->status);
    r->body.drain(r->body.length());
    return;
  }
  // Nothing past the piece's last byte is taken.
  const int64_t room = piece->range_.last - piece->range_.first + 1 - cdnReqOffset_;
  if (cdnWholeFile_) {
    // The whole file: the bytes before the piece are skipped, those after
    // it dropped.
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(
        r->body.length(), static_cast<uint64_t>(std::max<int64_t>(cdnSkip_, 0))));
    r->body.drain(skip);
    cdnSkip_ -= static_cast<int64_t>(skip);
    const size_t keep = static_cast<size_t>(
        std::min<uint64_t>(r->body.length(), static_cast<uint64_t>(std::max<int64_t>(room, 0))));
    p2p::Buffer part;
    http::buf::moveN(part, r->body, keep);
    r->body.drain(r->body.length());
    http::buf::moveAll(r->body, part);
    if (r->body.length() == 0) return;
  }
  size_t n = r->body.length();
  if (room < 0 || static_cast<uint64_t>(room) < n) {
    RADO_WARN("[RADO]%p, concurrent cdn body longer than the piece %s", static_cast<void*>(this),
              piece->range_.toString().c_str());
    pieceFailed_ = true;
    r->body.drain(n);
    return;
  }
  resource->cdnIpText = r->address;
  if (auto* st = cdnStat(resource)) {
    st->cdnBytes1 += n;
    st->cdnBytes2 += n;
  }
  taskstat::cdnChunk(resource->resid, static_cast<int64_t>(n));
  RADO_DEBUG("[RADO]%p, concurrent cdn request chunk, range:%s, chunklength:%zu",
             static_cast<void*>(this), piece->range_.toString().c_str(), n);
  p2p::Buffer copy;
  http::buf::appendCopy(copy, r->body);
  resource->reqWrite(copy, piece->range_.first + cdnReqOffset_, nullptr, false);
  cdnReqOffset_ += static_cast<int64_t>(n);
  reqAccSize += static_cast<int64_t>(n);
  const size_t old = piece->output_.length();
  http::buf::moveAll(piece->output_, r->body);
  const size_t before = piece->output_.length();
  if (onChunk(piece) != 0) {
    pieceFailed_ = true;
    return;
  }
  piece->passed_ += static_cast<int64_t>(before - std::min(before, piece->output_.length()));
  RADO_DEBUG("[RADO]%p, concurrent cdn request chunk, oldsize:%zu, length:%zu",
             static_cast<void*>(this), old, n);
}

void Concurrent::onCdnSuccess(http::Response* r, Block* piece, double t0,
                              const std::string& requested) {
  // A whole file for a range: what is still buffered is cut to the piece
  // first.
  if (cdnWholeFile_ && r->body.length() > 0) onCdnChunk(r, piece);
  if (pieceFailed_) return;
  const size_t buffered = r->body.length();
  reqAccSize += static_cast<int64_t>(buffered);
  const http::Range range = piece->range_;
  const double cost = nowSeconds() - t0;
  if (configOr<uint32_t>("fs/request_check_size", 1) == 1 &&
      range.last - range.first + 1 != reqAccSize) {
    RADO_WARN(
        "%p, concurrent cdn request success but acc size not equal, xresid:%s, range:%s, "
        "status:%d, err:%d, cost:%.3f, reqAccSize:%lld",
        static_cast<void*>(this), resource->resid.c_str(), range.toString().c_str(), r->status,
        r->errorCode(), cost, static_cast<long long>(reqAccSize));
    taskstat::cdnFailed(resource->resid, requested, r->address, "209229");
    reqAccSize -= static_cast<int64_t>(buffered);
    return;
  }
  reqAccSize -= static_cast<int64_t>(buffered);
  RADO_INFO(
      "[RADO]%p, concurrent cdn request success, xresid:%s, range:%s, status:%d, err:%d, "
      "cost:%.3f, nwrote:%lld, filesize:%lld",
      static_cast<void*>(this), resource->resid.c_str(), range.toString().c_str(), r->status,
      r->errorCode(), cost, static_cast<long long>(nwrote),
      static_cast<long long>(resource->fileSize));
  const int64_t length = range.last - range.first + 1;
  taskstat::cdnDelivered(resource->resid,
                         cost > 0 ? static_cast<int64_t>(static_cast<double>(length) / cost) : 0,
                         r->request ? r->request->urlText() : requested, r->address);
  if (auto* st = cdnStat(resource)) {
    st->cdnDurations.push_back(static_cast<uint32_t>(cost * 1000));
    ++st->cdnSuccesses;
  }
  const std::string final = r->request ? std::string(r->request->urlText()) : requested;
  if (!final.empty() && final != requested &&
      (currentCdnUrl.empty() || currentCdnUrl == requested)) {
    RADO_INFO("[RADO]concurrent url change, %s to %s", requested.c_str(), final.c_str());
    currentCdnUrl = final;
  }
  // The bytes still buffered go through the chunk handler.
  if (buffered > 0) onCdnChunk(r, piece);
  if (pieceFailed_) return;
  cdnRequestOk_ = true;
  requestOffset = range.last >= 1 ? range.last + 1 : resource->fileSize;
}

void Concurrent::onCdnComplete(http::Request* req, http::Response* r, Block* piece, double t0) {
  RADO_INFO(
      "[RADO]%p, concurrent cdn request complete, range:%s, status:%d, err:%d, cost:%.3f, "
      "nwrote:%lld, filesize:%lld",
      static_cast<void*>(this), piece->range_.toString().c_str(), r->status, r->errorCode(),
      nowSeconds() - t0, static_cast<long long>(nwrote),
      static_cast<long long>(resource->fileSize));
  const int status = r->status;
  const int err = r->errorCode();
  const std::string url = req->urlText();
  const std::string address = r->address;
  req->offAll();
  r->offAll();
  if (cdnRequest_ == req) cdnRequest_ = nullptr;
  p2p::defer::del(req);
  if (cdnRangeRefused_ || redirected_) {
    // Answered for the player already (416, or 302 to the CDN).
    cdnBlocks.erase(piece);
    delete piece;
    ended_ = true;
    closeResponse();
    if (!destroyed_) trigger("end");
    return;
  }
  if (cdnRequestOk_) {
    onDone(piece);
    return;
  }
  RADO_WARN("[RADO]%p, concurrent cdn piece %s failed, status:%d, err:%d", static_cast<void*>(this),
            piece->range_.toString().c_str(), status, err);
  taskstat::cdnFailed(resource->resid, url, address, err, status);
  ended_ = true;
  onError(piece);
}

void Concurrent::_writeHeaders() {
  if (hasWroteHeaders || !response) return;
  hasWroteHeaders = true;
  const int64_t S = resource ? resource->fileSize : 0;
  const http::Range r = request ? request->rangeValue : http::Range{};
  const bool ranged = r.first != 0 || r.last != 0;
  if (ranged) {
    // A last byte beyond the file is the file's last byte.
    const int64_t last = (r.last == 0 || r.last >= S) ? S - 1 : r.last;
    response->status = 206;
    response->range(http::ContentRange{r.first, last, S});
    response->setHeader("Content-Length", std::to_string(last - r.first + 1));
  } else {
    response->status = 200;
    response->setHeader("Content-Length", std::to_string(S));
  }
  RADO_DEBUG("[RADO]concurrent writeHeaders:%p, is ranged: %d, fileSize: %lld",
             static_cast<void*>(response), ranged ? 1 : 0, static_cast<long long>(S));
}

}  // namespace p2p::rado::delivery
