#include "http/response.h"

#include <strings.h>

#include <event2/event.h>

#include <algorithm>
#include <cctype>

#include "framework/utilities.h"
#include "http/buffer_ops.h"
#include "http/content_decoding.h"
#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/stream.h"
#include "http/url_access.h"
#include "http/v1_1/reader.h"
#include "http/v1_1/writer.h"

namespace p2p::http {

const char* const REQUEST_ERROR_MSG[21] = {
    "None",
    "Read or Write Timeout reached!",
    "EOF reached!",
    "Error while reading header, or invalid header!",
    "Error encountered while reading or writing!",
    "Request was canceled!",
    "Body is greater then max body size!",
    "Invalid URL!",
    "Alloc memory failed!",
    "No network!",
    "Alert: wrong wrong wrong when print this line!",
    "Unknow encoding",
    "Decoding fail",
    "Network connection closed",
    "Timeout reached",
    "Time to first byte out",
    "Dns Error",
    "Unused (the peer stream kind is built)",
    "Unused (the UDP stream kind is built)",
    "Unused (the peer connection pool is built)",
    "origin address refused",
};

const char* errorMessage(int code) {
  if (code < 0 || code > 20) return "Unknown error";
  return REQUEST_ERROR_MSG[code];
}

Response::Response() {
  init();
}

Response::~Response() {
  destroy();
  if (deathFlag_) *deathFlag_ = true;
}

int Response::init() {
  HTTP_DEBUG("[HTTP]%p Response init.", static_cast<void*>(this));
  base = currentLoop();
  type = 1;
  stamp("Response");
  setReader(new v1_1::ResponseLineReader(this));
  setWriter(new v1_1::ResponseLineWriter(this));
  parsedThreshold = 0;
  return 0;
}

Response* Response::on(const char* name, p2p::function<void(Response*)> fn) {
  if (fn)
    callbacks_[name] = fn;
  else
    callbacks_.erase(name);
  return onAs<Response>(this, name, fn);
}

void Response::copyCallbacksTo(Response* other) const {
  for (const auto& [name, fn] : callbacks_) other->on(name, fn);
}

p2p::Observable* Response::off(const char* name) {
  callbacks_.erase(name);
  return p2p::Observable::off(name);
}

p2p::Observable* Response::offAll() {
  callbacks_.clear();
  return p2p::Observable::offAll();
}

static bool positive(const timeval& t) {
  return t.tv_sec > 0 || t.tv_usec >= 1;
}

void Response::listen() {
  IEntity::listen();
  if (!base) {
    HTTP_WARN("base must no nullptr");
    return;
  }
  if (direction != 0) return;
  if (positive(timeout) && !timeoutTimer) {
    timeoutTimer = evtimer_new(base, &Response::onTimeoutTimer, this);
    evtimer_add(timeoutTimer, &timeout);
  }
  if (positive(ttfbTimeout) && !ttfbTimer) {
    ttfbTimer = evtimer_new(base, &Response::onTtfbTimer, this);
    evtimer_add(ttfbTimer, &ttfbTimeout);
  }
}

void Response::onTimeoutTimer(int, short, void* arg) {
  Response* self = static_cast<Response*>(arg);
  event_free(self->timeoutTimer);
  self->timeoutTimer = nullptr;
  self->error(kErrExchangeTimeout, "http request timeout, may resume!");
  self->trigger("timeout");
}

void Response::onTtfbTimer(int, short, void* arg) {
  Response* self = static_cast<Response*>(arg);
  event_free(self->ttfbTimer);
  self->ttfbTimer = nullptr;
  self->error(kErrFirstByteTimeout, "http request ttfb timeout, may resume!");
  self->trigger("ttfb_timeout");
}

void Response::stopTtfbTimer() {
  if (ttfbTimer) {
    event_free(ttfbTimer);
    ttfbTimer = nullptr;
  }
}

void Response::pauseReading(bool paused) {
  if (readPaused_ == paused) return;
  readPaused_ = paused;
  if (stream) stream->pauseReading(paused);
  if (paused) {
    if (timeoutTimer) {
      event_free(timeoutTimer);
      timeoutTimer = nullptr;
      timeoutHeld_ = true;
    }
    return;
  }
  if (!timeoutHeld_) return;
  timeoutHeld_ = false;
  if (base && positive(timeout) && !timeoutTimer) {
    timeoutTimer = evtimer_new(base, &Response::onTimeoutTimer, this);
    evtimer_add(timeoutTimer, &timeout);
  }
}

void Response::stopTimers() {
  timeoutHeld_ = false;
  stopTtfbTimer();
  if (timeoutTimer) {
    event_free(timeoutTimer);
    timeoutTimer = nullptr;
  }
}

void Response::offListen() {
  // A stream that goes on to another exchange (a pooled connection) reads
  // again, whatever this answer's pacing left.
  if (readPaused_) {
    readPaused_ = false;
    timeoutHeld_ = false;
    if (stream) stream->pauseReading(false);
  }
  IEntity::offListen();
  stopTimers();
}

const char* Response::requestUrl() const {
  return request ? request->urlText() : "";
}

void Response::error(int code, const std::string& text) {
  if (errCode_ != 0) {
    HTTP_DEBUG("[HTTP]%p-%u response Error: %s %s %s", static_cast<const void*>(this), serialNo(),
               errorMessage(code), text.c_str(), requestUrl());
    return;
  }
  // A cancelled stream was given up by its owner (a superseded request):
  // no failure.
  if (code == kErrCanceled)
    HTTP_DEBUG("[HTTP]Http Response Error: %s %s %s %s", errorMessage(code), text.c_str(),
               requestUrl(), kind);
  else if (code != kErrEof && code != kErrExchangeTimeout)
    HTTP_WARN("[HTTP]Http Response Error: %s %s %s %s", errorMessage(code), text.c_str(),
              requestUrl(), kind);
  errCode_ = code;
  errText_ = text;
  if (code != kErrExchangeTimeout && code != kErrFirstByteTimeout) trigger("error");
}

// "bytes <first>-<last>/<total>"; fields that do not parse are left alone.
static void readContentRange(const std::string& v, ContentRange& cr) {
  if (v.compare(0, 6, "bytes ") != 0) return;
  size_t i = 6;
  auto num = [&](int64_t& out) {
    bool neg = false;
    if (i < v.size() && v[i] == '-') {
      neg = true;
      ++i;
    }
    size_t start = i;
    int64_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      if (n < INT64_MAX / 10) n = n * 10 + (v[i] - '0');
      ++i;
    }
    if (i == start) return false;
    out = neg ? -n : n;
    return true;
  };
  if (!num(cr.first) || i >= v.size() || v[i++] != '-') return;
  if (!num(cr.last) || i >= v.size() || v[i++] != '/') return;
  num(cr.total);
}

void Response::parsedHeader(const std::string& name, const std::string& value) {
  // Header names are case-insensitive (an origin may send "content-range").
  if (strcasecmp(name.c_str(), "Content-Range") == 0) readContentRange(value, contentRange);
  if (strcasecmp(name.c_str(), "Connection") == 0) {
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.find("keep-alive") == std::string::npos && stream) {
      HTTP_DEBUG("[HTTP]Http Response parsedHeader key:%s value:%s. stream:%p.cannot reuse conn.",
                 name.c_str(), value.c_str(), static_cast<void*>(stream));
      stream->reusable = 0;
    }
  }
  if (status >= 400 && stream && std::string(stream->kind) == "tcp" && stream->reusable) {
    HTTP_WARN("[HTTP]Http Response parsedHeader status:%d error. stream:%p.cannot reuse conn.",
              status, static_cast<void*>(stream));
    stream->reusable = 0;
  }
}

int Response::parseContentLength() {
  // RFC 9112 6.3: a response whose framing is neither chunked (last) nor a
  // Content-Length runs to the end of the connection; a coding we do not
  // decode under the chunks cannot be served.
  const std::string* te = header("Transfer-Encoding");
  const TransferCodings tc = te ? transferCodingsOf(*te) : TransferCodings{};
  if (te && tc.chunkedLast && (tc.other || tc.chunkedEarlier)) {
    length = remaining = 0;
    error(kErrUnknownEncoding, "transfer coding not supported: " + *te);
    return 1;
  }
  IEntity::parseContentLength();
  const bool unframed = te ? !tc.chunkedLast : !hasHeader("Content-Length");
  if (unframed && !hasHeader("Location") && direction == 0) {
    length = remaining = kUnboundedLength;
    transfer = kUntilClose;
    if (stream) stream->reusable = 0;
  }
  if (std::string(kind) == "udp") {
    transfer = kContentLength;
    if (length == kUnboundedLength) length = remaining = 0;
  }
  if (request && request->method == kHead) {
    transfer = kContentLength;
    length = remaining = 0;
  }
  if ((status >= 100 && status <= 199) || status == 204 || status == 304) {
    transfer = kContentLength;
    length = remaining = 0;
  }
  return 0;
}

int Response::complete() {
  if (finished) return 1;
  finished = true;
  readWhole = errCode_ == 0 && isParsed;
  offListen();
  bool dead = false;
  deathFlag_ = &dead;
  // A response chained behind an earlier answer of a datagram exchange is
  // an answer of its own (another device), not a redirect's follow-up: it
  // is concluded too.
  if ((!pre || datagramAnswer_) && errCode_ == 0) {
    const bool done = conclude();
    if (dead) return 0;
    if (!done) {
      deathFlag_ = nullptr;
      stream = nullptr;
      return 0;
    }
    chainIfMulticast();
  } else if (errCode_ == kErrHeader && status >= 301 && status <= 399) {
    const bool done = conclude();
    if (dead) return 0;
    if (!done) {
      HTTP_WARN("[HTTP]Http Response 302 %p, pre:%p, error:%d, status:%d.",
                static_cast<void*>(this), static_cast<void*>(pre), errCode_, status);
      deathFlag_ = nullptr;
      stream = nullptr;
      return 0;
    }
    chainIfMulticast();
  }
  HTTP_DEBUG("[HTTP]Http Response %p, pre:%p, error:%d, trigger complete.",
             static_cast<void*>(this), static_cast<void*>(pre), errCode_);
  trigger("complete");
  if (dead) return 0;
  deathFlag_ = nullptr;
  stream = nullptr;
  return 0;
}

void Response::chainIfMulticast() {
  // A datagram stream to a multicast group carries one answer per device:
  // the next answer is parsed by a new response chained behind this one.
  if (!stream || !stream->multicast || !request || next) return;
  IStream* s = stream;
  auto* n = new Response();
  n->request = request;
  next = n;
  n->pre = this;
  n->datagramAnswer_ = true;
  copyCallbacksTo(n);
  n->timeout = timeout;
  n->ttfbTimeout = ttfbTimeout;
  request->response = n;
  s->response = n;
  n->bind(s, s->serverSide ? 1 : 0);
  n->listen();
  // The stream is the new response's now: this one keeps no link to it,
  // so that it never reaches the stream after the stream is gone.
  streamGone(s);
}

bool Response::succeed(bool decodeHead) {
  const std::string* enc = header("Content-Encoding");
  if (enc && (decodeHead || !request || request->method != kHead)) {
    if (decode(*enc, body) != 0) {
      error(kErrDecoding, "uncompress fail");
      return true;
    }
  }
  HTTP_DEBUG("[HTTP]Http Reuqest %s success %d", requestUrl(), status);
  trigger("success");
  return true;
}

bool Response::conclude() {
  HTTP_DEBUG("[HTTP]Http Response %p conclude status %d", static_cast<void*>(this), status);
  if (request) request->cost = p2p::time::currentMilliSecond() - request->startTime;
  if (errCode_ == 0 && status == 0)
    error(kErrNoNetwork, "there is a firewall, can not send http request");
  switch (status) {
    case 200:
    case 201:
    case 204:
    case 206:
      return succeed(false);
    case 301:
    case 302:
    case 303:
    case 307:
      if (request && (request->options & kFollowRedirect)) return followRedirect();
      return succeed(true);
    default:
      break;
  }
  if (status >= 400 && status <= 599) {
    HTTP_DEBUG("[HTTP]Http Reuqest %s failure %d", requestUrl(), status);
    trigger("failure");
  }
  return true;
}

// Same scheme, host and port.
static bool sameOrigin(const Url* a, const Url* b) {
  return urlpart::scheme(a) == urlpart::scheme(b) && urlpart::host(a) == urlpart::host(b) &&
         urlpart::port(a) == urlpart::port(b);
}

bool Response::followRedirect() {
  Request* req = request;
  const std::string* location = header("Location");
  const std::string target =
      location && !location->empty() ? urlpart::reference(req->url, *location) : "";
  if (target.empty()) {
    HTTP_WARN("[HTTP]Http Response %p conclude redirect location empty", static_cast<void*>(this));
    return true;
  }
  if (req->redirects >= kMaxRedirects) {
    error(kErrReadWrite, "too many redirects");
    return true;
  }
  Url* to = urlpart::parse(target);
  const bool crossOrigin = !to || !sameOrigin(req->url, to);
  const bool downgrade =
      urlpart::scheme(req->url) == "https" && (!to || urlpart::scheme(to) != "https");
  urlpart::release(to);
  // A signed request's credentials never travel in the clear.
  if (req->signer && downgrade) {
    error(kErrInvalidUrl, "redirect from https to http refused");
    return true;
  }
  Request* n = Request::with(kind);
  if (!n) return true;
  HTTP_DEBUG("[HTTP]Http Response %p conclude redirect %s", static_cast<void*>(this),
             target.c_str());
  auto is = [](const std::string& a, const char* b) {
    return !p2p::NoCaseCompare()(a, b) && !p2p::NoCaseCompare()(b, a);
  };
  for (const auto& [name, value] : req->headers) {
    if (is(name, "host") || is(name, "content-length") || is(name, "connection")) continue;
    // Credentials given for one origin are not handed to another.
    if (crossOrigin &&
        (is(name, "authorization") || is(name, "cookie") || is(name, "proxy-authorization")))
      continue;
    n->setHeader(name, value);
  }
  n->setUrl(target);
  if (IStream* from = stream ? stream : req->stream) from->copyOptionsTo(n->stream);
  n->signer = req->signer;
  n->range(req->rangeValue);
  n->options = req->options;
  n->maxResumeTime = req->maxResumeTime;
  n->response->timeout = timeout;
  n->response->ttfbTimeout = ttfbTimeout;
  n->serveContent(req->transfer);
  n->method = req->method;
  n->redirects = req->redirects + 1;
  req->copyCallbacksTo(n);
  copyCallbacksTo(n->response);
  req->offAll();
  n->pre = req;
  n->trigger("redirect");
  n->pre = nullptr;
  // The follow-up joins the chain either way, so that it goes with it.
  req->next = n;
  n->pre = req;
  return n->execute() != 0;
}

void Response::redirect(const std::string& location) {
  if (!location.empty() && location[0] == '/' && request && urlpart::rewritten(request->url))
    setHeader("Location", "/" + urlpart::host(request->url) + location);
  else
    setHeader("Location", location);
}

Response* Response::range(const ContentRange& cr) {
  contentRange = cr;
  setHeader("Content-Range", cr.toString());
  return this;
}

int Response::cancel() {
  return request ? request->cancel() : IEntity::cancel();
}

int Response::destroy() {
  HTTP_DEBUG("[HTTP]%p Response destroy. request:%p stream:%p, next:%p, pre:%p",
             static_cast<void*>(this), static_cast<void*>(request), static_cast<void*>(stream),
             static_cast<void*>(next), static_cast<void*>(pre));
  stopTimers();
  if (stream) {
    IStream* s = stream;
    HTTP_DEBUG("[HTTP]Response %p destroy stream %p.", static_cast<void*>(this),
               static_cast<void*>(s));
    s->request = nullptr;
    s->response = nullptr;
    if (request) request->streamGone(s);
    streamGone(s);
    s->release();
  } else {
    unlink();
  }
  if (next) {
    Response* n = next;
    next = nullptr;
    n->pre = nullptr;
    delete n;
  }
  if (pre) {
    Response* p = pre;
    pre = nullptr;
    p->next = nullptr;
    delete p;
  }
  callbacks_.clear();
  return IEntity::destroy();
}

}  // namespace p2p::http
