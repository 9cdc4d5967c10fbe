/*
 * Implements the Request entity for both sides. On the client side, with or withStream builds a
 * request bound to a stream; setUrl, range and the headers configure it, and execute writes it. On
 * the reading side, parsedHeader collects Range values, parseContentLength fixes the body framing
 * and limit, and parsed builds the URL and triggers "parsed". Each request owns its Response. A
 * response time-out may chain a resumed request through next and pre, and destroy deletes the
 * whole chain. callbacks_ mirrors registered handlers so that a resumed request gets them all
 * again.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "framework/utilities.h"
#include "http/buffer_ops.h"
#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url_access.h"
#include "http/v1_1/reader.h"
#include "http/v1_1/writer.h"

namespace p2p::http {

// Unknown method numbers give an empty string.
const char* methodName(int32_t method) {
  switch (method) {
    case kGet:
      return "GET";
    case kPost:
      return "POST";
    case kHead:
      return "HEAD";
    case kPut:
      return "PUT";
    case kDelete:
      return "DELETE";
    case kOptions:
      return "OPTIONS";
    case kTrace:
      return "TRACE";
    case kConnect:
      return "CONNECT";
    case kPatch:
      return "PATCH";
    case kMSearch:
      return "M-SEARCH";
    case kNotify:
      return "NOTIFY";
    default:
      return "";
  }
}

Request::Request() {
  // Because init runs here, every request starts with its own Response.
  init();
}

Request::~Request() {
  destroy();
}

int Request::init() {
  HTTP_DEBUG("[HTTP]%p Request init.", static_cast<void*>(this));
  base = currentLoop();
  stamp("Request");
  type = 0;
  // Starts as direction 1. listen hooks response time-outs only in that direction, while the
  // framing checks in parseContentLength apply to direction 0.
  direction = 1;
  setReader(new v1_1::RequestLineReader(this));
  setWriter(new v1_1::RequestLineWriter(this));
  IEntity::setHeader("Connection", "Keep-Alive");
  IEntity::setHeader("Accept", "*/*");
  IEntity::setHeader("User-Agent", "daz/1.2");
  ranges.clear();
  errCode_ = 0;
  errText_.clear();
  // Stays -1 until parseContentLength sets it.
  parsedThreshold = -1;
  maxBufferedBody = kMaxRequestBody;
  // The request owns this response and deletes it in destroy.
  response = new Response();
  response->request = this;
  return 0;
}

Request* Request::with(const char* kind) {
  IStream* s = IStream::with(kind);
  // An unknown stream kind gives null, with no request created.
  if (!s) return nullptr;
  return withStream(s);
}

// The stream is marked client-side and points back at both entities. The request binds it with 1
// and its response with 0.
Request* Request::withStream(IStream* s) {
  if (!s) return nullptr;
  Request* r = new Request();
  s->serverSide = 0;
  s->request = r;
  s->response = r->response;
  r->bind(s, 1);
  r->response->bind(s, 0);
  r->outlivesStream = true;
  return r;
}

Request* Request::on(const char* name, p2p::function<void(Request*)> fn) {
  // Kept in callbacks_ so copyCallbacksTo can register the same handler on a resumed request; an
  // empty function removes the name.
  if (fn)
    callbacks_[name] = fn;
  else
    callbacks_.erase(name);
  return onAs<Request>(this, name, fn);
}

void Request::copyCallbacksTo(Request* other) const {
  for (const auto& [name, fn] : callbacks_) other->on(name, fn);
}

// Also removes that handler from the response and the next request, so it is dropped along the
// whole resume chain.
p2p::Observable* Request::off(const char* name) {
  callbacks_.erase(name);
  p2p::Observable::off(name);
  if (response) response->off(name);
  if (next) next->off(name);
  return this;
}

p2p::Observable* Request::offAll() {
  callbacks_.clear();
  p2p::Observable::offAll();
  if (response) response->offAll();
  if (next) next->offAll();
  return this;
}

// The returned pointer is rewritten by the next urlText call on the same request.
const char* Request::urlText() const {
  urlTextCache_ = urlpart::text(url);
  return urlTextCache_.c_str();
}

void Request::error(int code, const std::string& text) {
  // Cancellation is logged at debug level and EOF not at all; every other code is a warning, even
  // when it is not the first.
  if (code == kErrCanceled)
    HTTP_DEBUG("[HTTP]Http Request Error: %s %s %s", errorMessage(code), text.c_str(), urlText());
  else if (code != kErrEof)
    HTTP_WARN("[HTTP]Http Request Error: %s %s %s", errorMessage(code), text.c_str(), urlText());
  // Only the first error is recorded and triggers "error"; later ones are logged only.
  if (errCode_ != 0) return;
  HTTP_DEBUG("%s %u %p %d %s", className(), serialNo(), static_cast<void*>(this), code,
             text.c_str());
  errCode_ = code;
  errText_ = text;
  trigger("error");
}

// These forward to IEntity, the overloads being redeclared on Request.
IEntity* Request::setHeader(const std::string& name, const std::string& value) {
  return IEntity::setHeader(name, value);
}
IEntity* Request::setHeaders(const Headers& map) {
  return IEntity::setHeaders(map);
}
IEntity* Request::setBody(p2p::Buffer& b) {
  return IEntity::setBody(b);
}
IEntity* Request::setBody(const std::string& s) {
  return IEntity::setBody(s);
}
IEntity* Request::setBody(const void* data, size_t len) {
  return IEntity::setBody(data, len);
}
IEntity* Request::serveContent(Transfer_e k) {
  return IEntity::serveContent(k);
}

Request* Request::setUrl(const std::string& text) {
  // The previous URL is released first, so a failed parse leaves url null, not stale.
  urlpart::release(url);
  url = urlpart::parse(text);
  // A text the parser refused for a space or control byte is not retried
  // in decoded form: decoding stops at a NUL and would send what precedes
  // it. Without a URL, execute fails with kErrInvalidUrl and sends nothing.
  const bool unsafe = std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
  if (!url && !unsafe) url = urlpart::parse(urlpart::decode(text));
  return this;
}

Request* Request::range(const Range& r, bool headerOnly) {
  // A reversed range is only warned about and is still sent. last 0 is open-ended: {100, 0} sends
  // "bytes=100-".
  if (r.last != 0 && r.last < r.first)
    HTTP_WARN("range assert: %s-%s", std::to_string(r.first).c_str(),
              std::to_string(r.last).c_str());
  // With headerOnly, only the header is set and rangeValue keeps its old value; resuming reads
  // rangeValue.
  if (!headerOnly) rangeValue = r;
  setHeader("Range", r.toString());
  return this;
}

// Ends an exchange that cannot start: both entities report the error, the
// response completes and the stream goes. Nothing of `this` is used after the
// response's "complete", whose handler may destroy the request.
static int failAtOnce(Request* req, int code, const char* text) {
  // The stream is read into a local because the request may be destroyed by the "complete" handler
  // before the stream is released.
  IStream* s = req->stream;
  Response* res = req->response;
  req->error(code, text);
  res->error(code, text);
  req->close();
  // The stream is detached from both entities before "complete", so the handlers see no stream; it
  // is released only after.
  if (s) {
    s->request = nullptr;
    s->response = nullptr;
    req->streamGone(s);
    res->streamGone(s);
  }
  res->complete();
  if (s) s->release();
  return 1;
}

int Request::execute() {
  // A method of 0 is only warned about; execution goes on.
  if (method == 0) HTTP_WARN("unknown request method!");
  if (!stream) {
    HTTP_WARN("Http request can't run without stream!");
    return failAtOnce(this, kErrConnectionClosed, "connection closed");
  }
  if (!url) return failAtOnce(this, kErrInvalidUrl, "invalid url");
  query = urlpart::params(url);
  // A refusal code set by the stream is reported as the error; otherwise the failure counts as a
  // closed connection.
  if (stream->prepare() != 0) {
    const int code = stream->refusal;
    if (code != 0) return failAtOnce(this, code, errorMessage(code));
    return failAtOnce(this, kErrConnectionClosed, "connection closed");
  }
  HTTP_DEBUG("[HTTP]%p Request execute url:%p.", static_cast<void*>(this), static_cast<void*>(url));
  startTime = p2p::time::currentMilliSecond();
  // Host defaults to the URL's host. The signer runs after that and before make, so it sees the
  // final headers.
  if (!hasHeader("Host")) setHeader("Host", urlpart::host(url));
  if (signer) signer(this);
  make();
  // A POST or PUT with a writer, chunked transfer or until-close transfer stays open for more
  // body; every other request is closed right after make.
  if ((method == kPost || method == kPut) &&
      (writer || transfer == kChunked || transfer == kUntilClose))
    return 0;
  HTTP_DEBUG("[HTTP]%p Request execute close stream:%p.", static_cast<void*>(this),
             static_cast<void*>(stream));
  close();
  return 0;
}

void Request::listen() {
  IEntity::listen();
  // Only direction 1 with a response hooks its time-outs.
  if (direction == 1 && response) {
    response->on("timeout", [this](Response* r) { onResponseTimeout(r); });
    response->on("ttfb_timeout", [this](Response* r) { onResponseTimeout(r); });
  }
}

void Request::onResponseTimeout(Response* r) {
  // The response's error is copied here so this request reports why it timed out.
  errCode_ = r->errorCode();
  errText_ = r->errorText();
  HTTP_DEBUG("[HTTP]%p Request timeout stream:%p. resumeTimes:%u, maxResumeTime:%u",
             static_cast<void*>(this), static_cast<void*>(stream), resumeTimes, maxResumeTime);
  // Counted before the comparison. With maxResumeTime 2, the first and second time-outs resume and
  // the third gives up.
  ++resumeTimes;
  // Gives up on a multi-range request or on a status other than 0, 200 or 206.
  if (resumeTimes > maxResumeTime || !ranges.empty() ||
      !(r->status == 0 || r->status == 200 || r->status == 206)) {
    IStream* s = stream ? stream : r->stream;
    trigger("timeout");
    if (s) s->cancel();
    return;
  }
  Request* n = Request::with(kind);
  if (!n) {
    IStream* s = stream ? stream : r->stream;
    trigger("timeout");
    if (s) s->cancel();
    return;
  }
  // The new request gets the same kind, URL, stream options, headers, body, method and callbacks,
  // with one resume fewer allowed.
  n->setUrl(urlpart::text(url));
  if (IStream* from = stream ? stream : r->stream) from->copyOptionsTo(n->stream);
  n->signer = signer;
  n->setHeaders(headers);
  n->setBody(body);
  n->options = options;
  n->maxResumeTime = static_cast<uint8_t>(maxResumeTime - 1);
  n->response->timeout = r->timeout;
  n->response->ttfbTimeout = r->ttfbTimeout;
  n->serveContent(transfer);
  n->method = method;
  n->redirects = redirects;
  copyCallbacksTo(n);
  r->copyCallbacksTo(n->response);
  // Clears this request's handlers, so only the new request reports from here on.
  offAll();

  Range next{rangeValue.first, rangeValue.last};
  if (!(options & kResumeContinue)) {
    buf::clear(r->body);
  } else {
    // Example: rangeValue {0, 0}, length 1000, remaining 400: 600 bytes arrived, so the next range
    // is "bytes=600-".
    next.first = rangeValue.first + (r->length - r->remaining);
    HTTP_INFO("[HTTP]continue %d/%d times for %s, range=(%s,%s)", resumeTimes, maxResumeTime,
              urlText(), std::to_string(next.first).c_str(), std::to_string(next.last).c_str());
  }
  n->range(next);
  this->next = n;
  n->pre = this;
  IStream* old = stream ? stream : r->stream;
  // The old stream is cancelled only if the new request started.
  if (n->execute() == 0 && old) old->cancel();
}

void Request::parsedHeader(const std::string& name, const std::string& value) {
  // Only Range is collected.
  if (name != "Range") return;
  // "bytes=a-b": numbers that do not parse stay 0.
  auto readRange = [](const std::string& part, const char* prefix) {
    Range r{0, 0};
    size_t i = 0;
    const size_t plen = std::strlen(prefix);
    if (part.compare(0, plen, prefix) != 0) return r;
    i = plen;
    auto num = [&](int64_t& out) {
      int64_t n = 0;
      bool any = false;
      while (i < part.size() && part[i] >= '0' && part[i] <= '9') {
        // Digits past this bound are still consumed but no longer added, so the value cannot
        // overflow.
        if (n < INT64_MAX / 10) n = n * 10 + (part[i] - '0');
        ++i;
        any = true;
      }
      if (any) out = n;
      return any;
    };
    // A range without a first number, such as "bytes=-500", stays {0, 0}.
    if (!num(r.first)) return r;
    if (i < part.size() && part[i] == '-') {
      ++i;
      num(r.last);
    }
    return r;
  };
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Parts are split on ", " exactly, and only the first part carries "bytes=".
    size_t at = value.find(", ", start);
    parts.push_back(value.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  // A single part sets rangeValue and leaves `ranges` untouched.
  if (parts.size() == 1) {
    rangeValue = readRange(parts[0], "bytes=");
    return;
  }
  ranges.clear();
  // Example: "bytes=0-99, 200-299" gives ranges {0,99} and {200,299}.
  for (size_t k = 0; k < parts.size(); ++k)
    ranges.push_back(readRange(parts[k], k == 0 ? "bytes=" : ""));
}

// OWS 1*DIGIT OWS, as a request's Content-Length must be.
static bool plainLength(const std::string& v) {
  // Example: " 42\t" passes; "4 2", "+1" and "" fail.
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  const size_t start = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == start) return false;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  return i == v.size();
}

int Request::parseContentLength() {
  // A request's body ends where its framing says, whatever its method:
  // bytes of a body left unread would be read as the next request.
  const std::string* cl = header("Content-Length");
  // A request's transfer coding is "chunked" alone (any case); what we do
  // not decode, or a chunked that is not last, cannot be framed: 400.
  if (const std::string* te = header("Transfer-Encoding"); direction == 0 && te) {
    // Any Transfer-Encoding that is not exactly one trailing chunked is refused, before the length
    // is read.
    const TransferCodings tc = transferCodingsOf(*te);
    if (!tc.chunkedLast || tc.other || tc.chunkedEarlier) {
      length = remaining = 0;
      error(kErrHeader, "unsupported transfer encoding");
      return 1;
    }
  }
  if (direction == 0 && cl) {
    // A Content-Length combined with a Transfer-Encoding is refused outright, not resolved by
    // precedence.
    if (hasHeader("Transfer-Encoding")) {
      length = remaining = 0;
      error(kErrHeader, "content length with transfer encoding");
      return 1;
    }
    if (!plainLength(*cl)) {
      length = remaining = 0;
      error(kErrHeader, "invalid content length");
      return 1;
    }
  }
  if (method != kPost && method != kPut && method != kPatch) {
    // Only these may run to the end of the connection; any other request
    // without a length or chunks has no body.
    const std::string* te = header("Transfer-Encoding");
    // A chunked body on these methods is still framed, so its bytes are consumed and not read as
    // the next request.
    if (!cl && !(te && transferCodingsOf(*te).chunkedLast)) {
      length = remaining = 0;
      return 0;
    }
    const int r = IEntity::parseContentLength();
    // The threshold of 0 also covers these methods when they carry a body.
    parsedThreshold = 0;
    return r;
  }
  const int r = IEntity::parseContentLength();
  const std::string* ct = header("Content-Type");
  // Types must match exactly: "application/json; charset=utf-8" gets threshold 0.
  if (ct && (*ct == "application/x-www-form-urlencoded" || *ct == "text/xml" ||
             *ct == "application/json" || *ct == "multipart/form-data"))
    parsedThreshold = length;
  else
    parsedThreshold = 0;
  // A body that "parsed" waits for is held whole: refuse one we would not
  // hold rather than buffer it up to the limit first.
  if (r == 0 && transfer == kContentLength && parsedThreshold > maxBufferedBody) {
    error(kErrBodyTooLarge, "body too large");
    return 1;
  }
  return r;
}

void Request::parsed() {
  // Runs once; later calls return at once.
  if (isParsed) return;
  const bool proxied = stream && stream->proxied;
  std::string text;
  if (proxied) {
    // A proxied request's target is already the whole URL.
    text = target;
  } else {
    const std::string* host = header("Host");
    // Without Host no URL can be built, so the request fails with kErrNoHost.
    if (!host) {
      error(kErrNoHost, "Bad request");
      return;
    }
    text = "http://" + *host + target;
  }
  Url* u = urlpart::parse(text);
  if (!u) {
    error(kErrInvalidUrl, "invalid url");
    return;
  }
  urlpart::release(url);
  url = u;
  query = urlpart::params(url);
  if (!proxied) urlpart::origin(url);
  const std::string* ct = header("Content-Type");
  // A form body with at least one byte adds its fields to the query.
  if (ct && *ct == "application/x-www-form-urlencoded" && length >= 1)
    urlpart::parseQuery(buf::toString(body), query);
  HTTP_DEBUG("[HTTP]%p parsed", static_cast<void*>(this));
  isParsed = true;
  // On a server-side stream, headerRead is called before "parsed", whose handler may take the
  // request over.
  if (stream && stream->serverSide) stream->headerRead();
  trigger("parsed");
}

int Request::cancel() {
  // Cancelling is passed to the newest request of a resume chain.
  if (next) return next->cancel();
  HTTP_DEBUG("[HTTP]request:%p cancel", static_cast<void*>(this));
  // Handlers are cleared first, so the cancellation reports nothing back to them.
  offAll();
  // Returns 1 when the exchange already ended at EOF or a stream was cancelled, and 0 when nothing
  // could be cancelled.
  if (errCode_ == kErrEof) return 1;
  if (stream) {
    stream->cancel();
    return 1;
  }
  if (!response) return 0;
  HTTP_DEBUG("[HTTP]request:%p cancel", static_cast<void*>(response));
  if (response->errorCode() == kErrEof) return 1;
  if (response->stream) {
    response->stream->cancel();
    return 1;
  }
  return 0;
}

int Request::destroy() {
  HTTP_DEBUG("[HTTP]%p Request destroy. response:%p, stream:%p, next:%p, pre:%p",
             static_cast<void*>(this), static_cast<void*>(response), static_cast<void*>(stream),
             static_cast<void*>(next), static_cast<void*>(pre));
  if (stream) {
    IStream* s = stream;
    HTTP_DEBUG("[HTTP]Request %p destroy stream %p.", static_cast<void*>(this),
               static_cast<void*>(s));
    // Detaches the stream from both entities before releasing it.
    s->request = nullptr;
    s->response = nullptr;
    if (response) response->streamGone(s);
    streamGone(s);
    s->release();
  } else {
    unlink();
  }
  // The back pointer is cleared before deleting the neighbour, so its destroy does not delete this
  // request again. Example: A.next = B; deleting A sets B.pre to null, and B stops there.
  if (next) {
    Request* n = next;
    next = nullptr;
    n->pre = nullptr;
    delete n;
  }
  if (pre) {
    Request* p = pre;
    pre = nullptr;
    p->next = nullptr;
    delete p;
  }
  if (response) {
    HTTP_DEBUG("[HTTP]%p Request destroy. begin delete response:%p", static_cast<void*>(this),
               static_cast<void*>(response));
    Response* r = response;
    response = nullptr;
    // The response no longer sees this request while it is deleted.
    r->request = nullptr;
    delete r;
  }
  urlpart::release(url);
  url = nullptr;
  callbacks_.clear();
  return IEntity::destroy();
}

}  // namespace p2p::http
