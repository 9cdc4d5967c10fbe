/*
 * Implements the shared behaviour of HTTP messages: the stream link, header and body setters,
 * error recording, and the read and write paths. Incoming bytes go from the stream's receiver
 * through onData to the current Reader. Outgoing data goes into body, through the current Writer's
 * pack and send, to the stream. close and complete each end the entity once, detach its listeners
 * and drop stream. parseContentLength picks the body framing from the parsed headers using the
 * list helpers.
 */
#include "http/entity.h"

#include <cctype>
#include <vector>

#include <cstring>

#include "http/buffer_ops.h"
#include "http/http_log.h"
#include "http/stream.h"

namespace p2p::http {

IEntity::IEntity() = default;

IEntity::~IEntity() {
  delete reader;
  reader = nullptr;
  delete writer;
  writer = nullptr;
  // Without unlink the stream would keep naming a freed entity.
  unlink();
}

int IEntity::destroy() {
  delete reader;
  reader = nullptr;
  delete writer;
  writer = nullptr;
  return 0;
}

void IEntity::unlink() {
  if (link_) {
    IStream* s = link_;
    // link_ is cleared before forget runs, so a streamGone call back into this entity finds
    // nothing left to clear.
    link_ = nullptr;
    s->forget(this);
  }
  stream = nullptr;
}

void IEntity::bind(IStream* s, int dir) {
  stream = s;
  link_ = s;
  direction = dir;
  if (s) kind = s->kind;
}

void IEntity::streamGone(IStream* s) {
  if (link_ == s) link_ = nullptr;
  if (stream == s) stream = nullptr;
}

void IEntity::setReader(Reader* r) {
  Reader* old = reader;
  // The new step is in place before the old one is deleted, so a step may install its successor
  // from inside its own parse; that step must not touch its own members after the call.
  reader = r;
  delete old;
}

void IEntity::setWriter(Writer* w) {
  Writer* old = writer;
  writer = w;
  delete old;
}

int IEntity::errorCode() const {
  return errCode_;
}
const std::string& IEntity::errorText() const {
  return errText_;
}

bool IEntity::recordError(int code, const std::string& text) {
  // The first error wins: a later call changes neither code nor text.
  if (errCode_ != 0) return false;
  errCode_ = code;
  errText_ = text;
  return true;
}

void IEntity::error(int code, const std::string& text) {
  if (recordError(code, text)) trigger("error");
}

const std::string* IEntity::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

IEntity* IEntity::setHeader(const std::string& name, const std::string& value) {
  // headers compares names without case, so setting "content-length" over "Content-Length"
  // replaces the value and keeps the stored spelling.
  auto it = headers.find(name);
  if (it != headers.end())
    it->second = value;
  else
    headers.emplace(name, value);
  return this;
}

IEntity* IEntity::setHeaders(const Headers& map) {
  for (const auto& [k, v] : map) setHeader(k, v);
  return this;
}

IEntity* IEntity::setBody(p2p::Buffer& b) {
  if (headSent) HTTP_WARN("Can't set body again since body has been responsed!");
  buf::clear(body);
  buf::moveAll(body, b);
  return this;
}

IEntity* IEntity::setBody(const std::string& s) {
  p2p::Buffer tmp;
  buf::append(tmp, s);
  return setBody(tmp);
}

IEntity* IEntity::setBody(const void* data, size_t len) {
  p2p::Buffer tmp;
  buf::append(tmp, data, len);
  return setBody(tmp);
}

IEntity* IEntity::serveContent(Transfer_e k) {
  if (headSent) HTTP_WARN("too late to set transfer type!");
  transfer = k;
  return this;
}

void IEntity::send(p2p::Buffer& out) {
  if (buf::length(out) > 0 && stream && stream->writeOpen()) stream->_write(out);
}

long IEntity::write(p2p::Buffer& b) {
  // The answer is 1 whatever pack returns; -1 comes only after the entity finished or when it has
  // no writer.
  if (finished || !writer) {
    HTTP_WARN("write fail, finished:%d, writer:%p", finished ? 1 : 0, static_cast<void*>(writer));
    return -1;
  }
  buf::moveAll(body, b);
  p2p::Buffer out;
  writer->pack(out);
  send(out);
  return 1;
}

long IEntity::write(const std::string& s) {
  p2p::Buffer tmp;
  buf::append(tmp, s);
  return write(tmp);
}

long IEntity::write(const void* data, size_t len) {
  p2p::Buffer tmp;
  buf::append(tmp, data, len);
  return write(tmp);
}

int IEntity::make() {
  if (stream) address = stream->getLocal();
  if (!writer) return 0;
  p2p::Buffer out;
  writer->pack(out);
  send(out);
  return 0;
}

int IEntity::close() {
  HTTP_DEBUG("[HTTP]%p IEntity close stream:%p.", static_cast<void*>(this),
             static_cast<void*>(stream));
  // A second close, or a close after complete, does nothing and answers 1.
  if (finished) return 1;
  offListen();
  // Without a stream, or once an error is recorded, nothing more is written.
  if (!stream || errorCode() != 0) {
    finished = true;
    stream = nullptr;
    return 0;
  }
  if (writer) make();
  if (transfer == kChunked && stream) {
    p2p::Buffer last;
    // The zero-length last chunk ends a chunked body, and the writer is dropped since nothing may
    // follow it.
    buf::append(last, "0\r\n\r\n", 5);
    send(last);
    setWriter(nullptr);
  }
  finished = true;
  IStream* s = stream;
  stream = nullptr;
  // May end the stream, which may take this entity with it (a server request
  // and its response belong to their stream): nothing of `this` after it.
  if (s && s->writeOpen()) s->shutWrite();
  return 0;
}

long IEntity::onData(p2p::Buffer& in) {
  if (buf::length(in) == 0) return 1;
  // An entity still at the default address takes the peer's address on its first bytes.
  if (address == "localhost" && stream) address = stream->getRemote();
  // Without a reader the bytes are refused with -1, the Reader failure value.
  if (!reader) return -1;
  return reader->parse(in);
}

void IEntity::listen() {
  if (!stream) return;
  // Incoming entities take the stream's bytes and completion; outgoing ones only relay its
  // writable and unwritable events under the same names.
  if (direction == 0) {
    stream->receiver = [this](p2p::Buffer& b) -> int64_t { return onData(b); };
    stream->on("complete", [this](IStream*) { complete(); });
  } else {
    stream->on("writable", [this](IStream*) { trigger("writable"); });
    stream->on("unwritable", [this](IStream*) { trigger("unwritable"); });
  }
}

void IEntity::offListen() {
  if (!stream) return;
  if (direction == 0) {
    stream->receiver = nullptr;
    stream->off("complete");
  } else {
    stream->off("writable");
    stream->off("unwritable");
  }
}

void IEntity::setWatermark(size_t low, size_t high) {
  if (stream) stream->setWaterMark(low, high);
}

void IEntity::parsedHeader(const std::string&, const std::string&) {}

namespace {

// The elements of a comma-separated list, blanks trimmed, lowercase.
std::vector<std::string> listElements(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  // The <= lets the text after the last comma, or an empty list, count as one element; empty
  // elements are dropped, so " Keep-Alive, ,close" gives keep-alive and close.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    size_t a = at, b = end;
    while (a < b && (list[a] == ' ' || list[a] == '\t')) ++a;
    while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t')) --b;
    std::string e = list.substr(a, b - a);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!e.empty()) out.push_back(std::move(e));
    at = end + 1;
  }
  return out;
}

}  // namespace

bool hasToken(const std::string& list, const char* token) {
  std::string want(token);
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& e : listElements(list))
    if (e == want) return true;
  return false;
}

TransferCodings transferCodingsOf(const std::string& value) {
  TransferCodings t;
  const std::vector<std::string> codings = listElements(value);
  t.empty = codings.empty();
  for (size_t i = 0; i < codings.size(); ++i) {
    // For "chunked, gzip", chunked at index 0 is not last, so chunkedEarlier and other are both
    // set.
    if (codings[i] != "chunked") {
      t.other = true;
    } else if (i + 1 == codings.size()) {
      t.chunkedLast = true;
    } else {
      t.chunkedEarlier = true;
    }
  }
  return t;
}

// Reads a Content-Length value: leading blanks, then decimal digits; text
// without digits reads as 0. False when the number does not fit, so that a
// length can never turn negative or pose as an unbounded body.
static bool readLength(const std::string& v, int64_t& out) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  uint64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    uint64_t d = static_cast<uint64_t>(v[i] - '0');
    // This keeps n at most INT64_MAX - 1, so a parsed length never equals kUnboundedLength; "
    // 42abc" reads as 42, since digits stop at the first other character.
    if (n > (static_cast<uint64_t>(kUnboundedLength) - 1 - d) / 10) return false;
    n = n * 10 + d;
  }
  out = static_cast<int64_t>(n);
  return true;
}

int IEntity::parseContentLength() {
  const std::string* te = header("Transfer-Encoding");
  // A final chunked coding wins over any Content-Length.
  if (te && transferCodingsOf(*te).chunkedLast) {
    length = remaining = kUnboundedLength;
    transfer = kChunked;
    return 0;
  }
  const std::string* cl = header("Content-Length");
  const bool location = hasHeader("Location");
  const std::string* conn = header("Connection");
  if (!cl && (location || !conn)) {
    length = remaining = 0;
    return 0;
  }
  if (cl && !cl->empty()) {
    int64_t n = 0;
    if (!readLength(*cl, n)) {
      length = remaining = 0;
      error(3, "invalid content length");
      return 1;
    }
    length = remaining = n;
    return 0;
  }
  // A Content-Length that is present but empty gives length 0, and is an error unless a Location
  // header is present.
  if (cl) {
    length = remaining = 0;
    if (location) {
      HTTP_WARN("[HTTP]%p invalid content length but has location.", static_cast<void*>(this));
      return 0;
    }
    error(3, "invalid content length");
    return 1;
  }
  // With a Connection header but no length or Location, only a close token makes the body run
  // until close; "keep-alive" means no body.
  if (hasToken(*conn, "close")) {
    length = remaining = kUnboundedLength;
    transfer = kUntilClose;
  } else {
    length = remaining = 0;
  }
  return 0;
}

void IEntity::parsed() {
  if (isParsed) return;
  HTTP_DEBUG("[HTTP]%p parsed", static_cast<void*>(this));
  isParsed = true;
  trigger("parsed");
}

int IEntity::complete() {
  HTTP_DEBUG("[HTTP]%p IEntity complete stream:%p.", static_cast<void*>(this),
             static_cast<void*>(stream));
  if (finished) return 1;
  finished = true;
  // Listeners come off before stream is dropped, since offListen needs the stream.
  offListen();
  stream = nullptr;
  trigger("complete");
  return 0;
}

int IEntity::cancel() {
  HTTP_DEBUG("[HTTP]request:%p cancel", static_cast<void*>(this));
  offAll();
  if (!stream) return 1;
  // With error code 2 recorded, the stream is left uncancelled.
  if (errorCode() != 2) stream->cancel();
  return 0;
}

}  // namespace p2p::http
