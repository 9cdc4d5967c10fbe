#include "http/v1_1/reader.h"

#include <cstring>

#include "http/buffer_ops.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/v1_1/writer.h"

namespace p2p::http::v1_1 {

long fail(IEntity* e, int code, const char* text) {
  e->error(code, text);
  e->complete();
  return -1;
}

// Reads an optionally signed decimal number of at most nine digits, the way
// "%d" reads one but without overflow; false without digits.
static bool readInt(const std::string& s, size_t& i, int32_t& out) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (i - start < 9) n = n * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return false;
  out = static_cast<int32_t>(neg ? -n : n);
  return true;
}

bool parseVersion(const std::string& token, Version& v) {
  if (token.compare(0, 5, "HTTP/") != 0) return false;
  size_t i = 5;
  int32_t major = 0, minor = 0;
  if (!readInt(token, i, major)) return false;
  if (i >= token.size() || token[i] != '.') return false;
  ++i;
  if (!readInt(token, i, minor)) return false;
  if (major >= 3) return false;
  v.major = major;
  v.minor = minor;
  return true;
}

// Takes the next line, or reports that none is complete yet. A line longer
// than the limit fails the message instead of being buffered further.
enum class Line { kOk, kMore, kTooLong };
static Line takeLine(p2p::Buffer& in, std::string& line) {
  // Without a line end, the buffer may hold the line and a lone "\r".
  if (!buf::readLine(in, line))
    return buf::length(in) > kMaxHeaderLine + 1 ? Line::kTooLong : Line::kMore;
  return line.size() > kMaxHeaderLine ? Line::kTooLong : Line::kOk;
}

// ---- request line ---------------------------------------------------------

static const struct {
  const char* name;
  int32_t method;
} kReadMethods[] = {
    {"GET", kGet},       {"PUT", kPut},         {"POST", kPost},
    {"HEAD", kHead},     {"PATCH", kPatch},     {"TRACE", kTrace},
    {"DELETE", kDelete}, {"OPTIONS", kOptions}, {"CONNECT", kConnect},
};

long RequestLineReader::parse(p2p::Buffer& in) {
  IEntity* e = entity;
  Request* req = static_cast<Request*>(e);
  std::string line;
  switch (takeLine(in, line)) {
    case Line::kMore:
      return 1;
    case Line::kTooLong:
      return fail(e, kErrHeader, "first line too long");
    case Line::kOk:
      break;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() <= 13) return fail(e, kErrHeader, "error first line len");
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return fail(e, kErrHeader, "error http method");
  const std::string token = line.substr(0, sp);
  const std::string rest = line.substr(sp + 1);
  const size_t last = rest.rfind(' ');
  if (last == std::string::npos || last == 0) return fail(e, kErrHeader, "error http version");
  std::string target = rest.substr(0, last);
  const std::string version = rest.substr(last + 1);

  // Methods are case-sensitive and match whole: an unknown one reads on as
  // method 0, which no route serves.
  req->method = 0;
  for (const auto& m : kReadMethods) {
    if (token == m.name) {
      req->method = m.method;
      break;
    }
  }
  // One space on each side of the target; a target holding a space, a
  // control character or a NUL would reach the handlers cut or changed.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return fail(e, kErrHeader, "invalid request target");
  }
  if (req->method == 0)
    HTTP_DEBUG("[HTTP]bad method %s on request %p with %s", token.c_str(), static_cast<void*>(req),
               line.c_str());

  if (!parseVersion(version, req->version)) {
    HTTP_DEBUG("[HTTP]bad version %s on message %p", version.c_str(), static_cast<void*>(req));
    return fail(e, kErrHeader, "unsupport http version");
  }
  req->target = std::move(target);
  if (req->method == kConnect) return fail(e, kErrHeader, "method can not be connect");

  Reader* n = next();
  e->setReader(n);  // deletes this step
  return n->parse(in);
}

Reader* RequestLineReader::next() {
  return new HeaderReader(entity);
}

// ---- status line ----------------------------------------------------------

long ResponseLineReader::parse(p2p::Buffer& in) {
  IEntity* e = entity;
  Response* res = static_cast<Response*>(e);
  if (buf::length(in) > 0) res->stopTtfbTimer();
  std::string line;
  switch (takeLine(in, line)) {
    case Line::kMore:
      return 1;
    case Line::kTooLong:
      return fail(e, kErrHeader, "first line too long");
    case Line::kOk:
      break;
  }
  const size_t sp = line.find(' ');
  const std::string version = line.substr(0, sp);
  if (!parseVersion(version, res->version)) {
    HTTP_DEBUG("[HTTP]bad version %s on message %p", version.c_str(), static_cast<void*>(res));
    return fail(e, kErrHeader, "unsupport http version");
  }
  if (sp == std::string::npos) return fail(e, kErrHeader, "invalid response first line");
  const size_t sp2 = line.find(' ', sp + 1);
  const std::string code =
      line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  size_t i = 0;
  int32_t status = 0;
  if (!code.empty() && code[0] >= '0' && code[0] <= '9') readInt(code, i, status);
  res->status = status;
  res->reason = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);

  Reader* n = next();
  e->setReader(n);
  return n->parse(in);
}

Reader* ResponseLineReader::next() {
  return new HeaderReader(entity);
}

// ---- headers --------------------------------------------------------------

bool HeaderReader::flushPending() {
  IEntity* e = entity;
  const std::string line = std::move(pending);
  pending.clear();
  hasPending = false;
  const size_t colon = line.find(':');
  if (colon == std::string::npos) {
    HTTP_WARN("[HTTP]invalid header [%s][%u] << %s", e->className(), e->serialNo(), line.c_str());
    if (e->hasHeader("Location")) return true;
    fail(e, kErrHeader, "invalid header");
    return false;
  }
  const std::string name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && line[v] == ' ') ++v;
  const std::string value = line.substr(v);
  // Two different lengths of one request leave its end to a guess (and the
  // bytes after it to another parser): refused. Repeats of one value are
  // the same length.
  if (e->type == 0 && e->direction == 0 && !p2p::NoCaseCompare()(name, "Content-Length") &&
      !p2p::NoCaseCompare()("Content-Length", name)) {
    const std::string* had = e->header("Content-Length");
    if (had && *had != value) {
      fail(e, kErrHeader, "conflicting content length");
      return false;
    }
  }
  e->headers[name] = value;
  e->parsedHeader(name, value);
  if (isSecretHeader(name))
    HTTP_DEBUG("[HTTP][%s][%u] << %s: (hidden)", e->className(), e->serialNo(), name.c_str());
  else
    HTTP_DEBUG("[HTTP][%s][%u] << %s", e->className(), e->serialNo(), line.c_str());
  return true;
}

long HeaderReader::parse(p2p::Buffer& in) {
  IEntity* e = entity;
  for (;;) {
    std::string line;
    switch (takeLine(in, line)) {
      case Line::kMore:
        return 1;
      case Line::kTooLong:
        return fail(e, kErrHeader, "header line too long");
      case Line::kOk:
        break;
    }
    blockSize += line.size() + 2;
    if (blockSize > kMaxHeaderBlock) return fail(e, kErrHeader, "header block too large");
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      pending += line;
      hasPending = true;
      if (pending.size() > kMaxHeaderLine) return fail(e, kErrHeader, "header line too long");
      continue;
    }
    if (hasPending && !flushPending()) return -1;
    if (line.empty()) break;
    pending = std::move(line);
    hasPending = true;
  }
  if (e->parseContentLength() == 1) {
    HTTP_DEBUG("[HTTP][%s][%u] parseContentLength failure", e->className(), e->serialNo());
    e->complete();
    return -1;
  }
  HTTP_DEBUG("[HTTP][%s][%u] parseContentLength success.", e->className(), e->serialNo());
  if (e->parsedThreshold == 0) e->parsed();
  Reader* n = next();
  e->setReader(n);
  return n->parse(in);
}

Reader* HeaderReader::next() {
  if (entity->transfer == kChunked) return new ChunkReader(entity);
  return new BodyReader(entity);
}

// ---- bodies ---------------------------------------------------------------

// Triggers "chunk" and counts what its handlers drained from `body`.
static void announce(IEntity* e, int64_t& consumed) {
  const size_t before = buf::length(e->body);
  e->trigger("chunk");
  const size_t after = buf::length(e->body);
  if (after < before) consumed += static_cast<int64_t>(before - after);
}

static bool overLimit(IEntity* e) {
  return static_cast<int64_t>(buf::length(e->body)) > e->maxBufferedBody;
}

long BodyReader::parse(p2p::Buffer& in) {
  IEntity* e = entity;
  if (e->length != 0) {
    if (buf::length(in) == 0) return 1;  // nothing arrived: nothing to announce
    const bool untilClose = e->transfer == kUntilClose || e->length == kUnboundedLength;
    if (untilClose || static_cast<int64_t>(buf::length(in)) < e->remaining) {
      buf::moveAll(e->body, in);
      if (overLimit(e)) return fail(e, kErrBodyTooLarge, "body too large");
      const int64_t have = consumed + static_cast<int64_t>(buf::length(e->body));
      if (!untilClose) e->remaining = e->length - have;
      if (e->length == kUnboundedLength || have >= e->parsedThreshold) e->parsed();
      announce(e, consumed);
      return 1;
    }
    buf::moveN(e->body, in, static_cast<size_t>(e->remaining));
    e->remaining = 0;
    if (overLimit(e)) return fail(e, kErrBodyTooLarge, "body too large");
  }
  e->parsed();
  e->complete();
  return 0;
}

// Chunk sizes above this are refused: no honest body needs them, and the
// arithmetic on `left` and the counters stays far from overflow.
constexpr int64_t kMaxChunkSize = int64_t(1) << 62;

// chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk      = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk = 1*("0") [ chunk-ext ] CRLF
// The size is hexadecimal (at least one digit, nothing but the extension
// after it); the data must end with CRLF (or a lone LF); trailer fields are
// read as lines up to the empty one and dropped.
long ChunkReader::parse(p2p::Buffer& in) {
  IEntity* e = entity;
  while (buf::length(in) > 0) {
    switch (state) {
      case 0: {
        std::string line;
        switch (takeLine(in, line)) {
          case Line::kMore:
            return 1;
          case Line::kTooLong:
            return fail(e, kErrHeader, "chunk size line too long");
          case Line::kOk:
            break;
        }
        const size_t semi = line.find(';');
        std::string size = line.substr(0, semi);
        while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.pop_back();
        if (size.empty()) return fail(e, kErrHeader, "invalid chunk size");
        int64_t n = 0;
        for (const char c : size) {
          int d;
          if (c >= '0' && c <= '9')
            d = c - '0';
          else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
          else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
          else
            return fail(e, kErrHeader, "invalid chunk size");
          if (n > (kMaxChunkSize >> 4)) return fail(e, kErrHeader, "invalid chunk size");
          n = n * 16 + d;
        }
        if (semi != std::string::npos && semi + 1 < line.size()) {
          e->chunkExt = line.substr(semi + 1);
          e->trigger("chunk-ext");
        } else {
          e->chunkExt.clear();
        }
        if (n >= 1) {
          state = 1;
          left = n;
        } else {
          state = 3;
          trailerSize = 0;
        }
        break;
      }
      case 1: {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf::length(in))));
        left -= static_cast<int64_t>(buf::moveN(e->body, in, want));
        if (overLimit(e)) return fail(e, kErrBodyTooLarge, "body too large");
        if (consumed + static_cast<int64_t>(buf::length(e->body)) >= e->parsedThreshold)
          e->parsed();
        announce(e, consumed);
        if (left == 0) state = 2;
        break;
      }
      case 2: {
        // The data's CRLF: an empty line, nothing else.
        std::string line;
        switch (takeLine(in, line)) {
          case Line::kMore:
            if (buf::length(in) > 1) return fail(e, kErrHeader, "invalid chunk end");
            return 1;
          case Line::kTooLong:
            return fail(e, kErrHeader, "invalid chunk end");
          case Line::kOk:
            break;
        }
        if (!line.empty()) return fail(e, kErrHeader, "invalid chunk end");
        state = 0;
        break;
      }
      case 3: {
        // Trailer fields, then the empty line that ends the message.
        std::string line;
        switch (takeLine(in, line)) {
          case Line::kMore:
            return 1;
          case Line::kTooLong:
            return fail(e, kErrHeader, "header line too long");
          case Line::kOk:
            break;
        }
        trailerSize += line.size() + 2;
        if (trailerSize > kMaxHeaderBlock) return fail(e, kErrHeader, "header block too large");
        if (!line.empty()) break;
        e->parsed();
        e->complete();
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace p2p::http::v1_1
