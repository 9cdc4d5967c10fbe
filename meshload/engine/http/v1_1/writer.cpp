/*
 * Turns a request or response entity into HTTP/1.1 bytes through a chain of steps: a request-line
 * or status-line writer, then HeaderWriter, then BodyWriter or ChunkWriter. The line and header
 * steps each append their part, build the successor with next(), install it with setWriter, which
 * deletes the current step, and call its pack at once. So one call can run from the start line
 * into the body. HeaderWriter settles the length headers from the transfer kind and sets the
 * length that BodyWriter counts against. A return of 1 means the chain waits for more; 0 means the
 * body is complete and no writer is left.
 */
#include "http/v1_1/writer.h"

#include <cstdio>
#include <string>

#include "http/buffer_ops.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url_access.h"

namespace p2p::http::v1_1 {

bool isSecretHeader(const std::string& name) {
  static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                        "Set-Cookie"};
  // NoCaseCompare serves as a less-than ordering: the name matches an entry when neither sorts
  // before the other.
  for (const char* s : kSecret)
    if (!p2p::NoCaseCompare()(name, s) && !p2p::NoCaseCompare()(s, name)) return true;
  return false;
}

namespace {

// Accepts digits, ASCII letters and the fifteen punctuation marks listed below; space, colon and
// every byte from 0x80 up are refused.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Percent-encodes what would end the request line early or start a header:
// spaces, control characters and DEL. URLs holding them are refused when
// they are set; this keeps the line sound whatever reaches the writer.
std::string safeTarget(const std::string& target) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    // Covers 0x00 to 0x20 and 0x7F. A space (0x20) gives hex[2] and hex[0], so "%20", and a tab
    // gives "%09"; bytes from 0x80 up are copied as they are.
    if (c <= 0x20 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool validHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

bool validHeaderValue(const std::string& value) {
  // An empty value passes. A tab is the one control byte allowed, so CR or LF, which would end the
  // line, fail.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

static std::string versionText(const Version& v) {
  char text[32];
  std::snprintf(text, sizeof text, "HTTP/%d.%d", v.major, v.minor);
  return text;
}

long RequestLineWriter::pack(p2p::Buffer& out) {
  // The entity is held in a local because setWriter below deletes this step; after that only e, n
  // and out may be used.
  IEntity* e = entity;
  Request* req = static_cast<Request*>(e);
  std::string target;
  // Through a proxy the target is the whole URL text, and kMSearch and kNotify take "*". Any other
  // request takes path and query: an empty path with query "a=1" gives "/?a=1".
  if (e->stream && e->stream->proxied && req->url) {
    target = urlpart::text(req->url);
  } else if (req->method == kMSearch || req->method == kNotify) {
    target.assign(1, '*');
  } else {
    target = req->url ? urlpart::path(req->url) : std::string();
    if (target.empty()) target.assign(1, '/');
    const std::string q = req->url ? urlpart::query(req->url) : std::string();
    if (!q.empty()) target.append(1, '?').append(q);
  }
  target = safeTarget(target);
  req->target = target;
  const std::string version = versionText(e->version);
  HTTP_DEBUG("[HTTP][%s][%u] >> %s %s %s", e->className(), e->serialNo(), methodName(req->method),
             target.c_str(), version.c_str());
  out.printf("%s %s %s\r\n", methodName(req->method), target.c_str(), version.c_str());
  Writer* n = next();
  e->setWriter(n);  // deletes this step
  return n->pack(out);
}

Writer* RequestLineWriter::next() {
  return new HeaderWriter(entity);
}

long ResponseLineWriter::pack(p2p::Buffer& out) {
  IEntity* e = entity;
  Response* res = static_cast<Response*>(e);
  // Nothing goes out before the status is known: the whole line leaves
  // with it, so an answer given up before it has a status sent nothing.
  if (res->status < 1) return 1;
  // A status outside the phrase table still gets a phrase on the wire.
  const char* phrase = strHttpStatus(res->status);
  if (!phrase) phrase = "Unknown";
  const std::string version = versionText(e->version);
  HTTP_DEBUG("[HTTP][%s][%u] >> %s %d %s", e->className(), e->serialNo(), version.c_str(),
             res->status, phrase);
  out.printf("%s %d %s\r\n", version.c_str(), res->status, phrase);
  Writer* n = next();
  e->setWriter(n);
  return n->pack(out);
}

Writer* ResponseLineWriter::next() {
  return new HeaderWriter(entity);
}

void HeaderWriter::packContentLength() {
  IEntity* e = entity;
  auto dropChunked = [e] {
    auto it = e->headers.find("Transfer-Encoding");
    if (it != e->headers.end() && it->second == "chunked") e->headers.erase(it);
  };
  switch (e->transfer) {
    case kContentLength: {
      dropChunked();
      const std::string* cl = e->header("Content-Length");
      if (cl) {
        uint64_t n = 0;
        // Reads the leading digits and stops at the first other byte, so "1234abc" gives 1234, and
        // "" or "abc" gives 0.
        for (char c : *cl) {
          if (c < '0' || c > '9') break;
          if (n > static_cast<uint64_t>(kUnboundedLength) / 10) break;
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        // A declared length at or above kUnboundedLength is clamped one below it, so it never
        // equals the value that chunked and until-close bodies get.
        e->length = n >= static_cast<uint64_t>(kUnboundedLength) ? kUnboundedLength - 1
                                                                 : static_cast<int64_t>(n);
      } else {
        // Without the header, the length is what the body holds at this moment: 5 buffered bytes
        // give "Content-Length: 5".
        e->length = static_cast<int64_t>(buf::length(e->body));
        e->setHeader("Content-Length", std::to_string(e->length));
      }
      break;
    }
    case kChunked:
      e->length = kUnboundedLength;
      e->headers.erase("Content-Length");
      e->setHeader("Transfer-Encoding", "chunked");
      break;
    case kUntilClose:
      e->length = kUnboundedLength;
      e->headers.erase("Content-Length");
      dropChunked();
      e->setHeader("Connection", "close");
      break;
  }
}

long HeaderWriter::pack(p2p::Buffer& out) {
  IEntity* e = entity;
  // Runs first so the length headers it sets or removes are the ones written below.
  packContentLength();
  for (const auto& [name, value] : e->headers) {
    // A name or value that could end the header line is never written.
    if (!validHeaderName(name) || !validHeaderValue(value)) {
      HTTP_ERROR("[HTTP][%s][%u] header left out: invalid name or value (%zu, %zu bytes)",
                 e->className(), e->serialNo(), name.size(), value.size());
      continue;
    }
    // Only the debug line is masked; the real value is still written below.
    if (isSecretHeader(name))
      HTTP_DEBUG("[HTTP][%s][%u] >> %s: (hidden)", e->className(), e->serialNo(), name.c_str());
    else
      HTTP_DEBUG("[HTTP][%s][%u] >> %s: %s", e->className(), e->serialNo(), name.c_str(),
                 value.c_str());
    buf::append(out, name);
    buf::append(out, ": ", 2);
    buf::append(out, value);
    buf::append(out, "\r\n", 2);
  }
  buf::append(out, "\r\n", 2);
  e->headSent = true;
  Writer* n = next();
  e->setWriter(n);
  return n->pack(out);
}

Writer* HeaderWriter::next() {
  if (entity->transfer == kChunked) return new ChunkWriter(entity);
  return new BodyWriter(entity);
}

long BodyWriter::pack(p2p::Buffer& out) {
  IEntity* e = entity;
  // Until close, every buffered byte goes out and the chain never ends here, because the
  // connection's close marks the end.
  if (e->transfer == kUntilClose) {
    const size_t n = buf::length(e->body);
    buf::moveAll(out, e->body);
    e->nwrote += static_cast<int64_t>(n);
    return 1;
  }
  const int64_t want = e->length - e->nwrote;
  // At most the bytes still owed move. With length 10, nwrote 4 and 8 bytes buffered, 6 move,
  // nwrote reaches 10, the chain ends and 2 bytes stay in the body. A length of 0 ends the chain
  // on the first call.
  if (want > 0)
    e->nwrote += static_cast<int64_t>(buf::moveN(out, e->body, static_cast<size_t>(want)));
  if (e->nwrote >= e->length) {
    e->setWriter(nullptr);  // deletes this step: the chain has ended
    return 0;
  }
  return 1;
}

long ChunkWriter::pack(p2p::Buffer& out) {
  IEntity* e = entity;
  const size_t n = buf::length(e->body);
  // An empty body writes no chunk, so the zero-size last chunk never comes from here.
  if (n == 0) return 1;
  // The size is lower-case hex without padding: 300 bytes give "12c", or "12c;ext" with an
  // extension.
  out.printf("%zx", n);
  if (!e->chunkExt.empty()) {
    buf::append(out, ";", 1);
    buf::append(out, e->chunkExt);
    e->chunkExt.clear();
  }
  buf::append(out, "\r\n", 2);
  buf::moveAll(out, e->body);
  buf::append(out, "\r\n", 2);
  e->nwrote += static_cast<int64_t>(n);
  return 1;
}

}  // namespace p2p::http::v1_1
