/*
 * Implements a stream that sends each written packet through the host relay and feeds the host's
 * answer to the reader. _write derives a "command" argument from the request URL and records each
 * id it gets back in `pending`. The static callback finds the stream through the user pointer,
 * clears the id and delivers the bytes. Cancel, destroy and the destructor all forget pending ids,
 * so the relay never calls back into a stream that has ended.
 */
#include "http/plx/stream.h"

#include "http/buffer_ops.h"
#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/plx/relay.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url_access.h"
#include "http/v1_1/writer.h"

namespace p2p::http::plx {

std::string redactedHex(const std::string& packet) {
  std::string text;
  // Only header lines, up to the first blank line, are examined. The rest, including the body, is
  // copied as it is.
  const size_t headEnd = packet.find("\r\n\r\n");
  const size_t limit = headEnd == std::string::npos ? packet.size() : headEnd;
  size_t pos = 0;
  while (pos < packet.size()) {
    size_t eol = packet.find("\r\n", pos);
    // Example: in "GET / HTTP/1.1\r\nCookie: a\r\n\r\nbody", the step after the Cookie line starts
    // at the blank line and appends "\r\nbody" unchanged.
    if (pos >= limit || eol == std::string::npos) {
      text.append(packet, pos, std::string::npos);
      break;
    }
    std::string line = packet.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    // The first line (request or status line) is never redacted, since only lines after position 0
    // are checked.
    if (pos > 0 && colon != std::string::npos && v1_1::isSecretHeader(line.substr(0, colon)))
      line = line.substr(0, colon) + ": (hidden)";
    text += line + "\r\n";
    pos = eol + 2;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Each byte becomes two digits, high nibble first: byte 0x41 gives "41".
  for (unsigned char c : text) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Stream::~Stream() {
  // Erases this stream's ids from the relay table, so a late answer is dropped instead of reaching
  // freed memory.
  forgetPending();
}

int Stream::init() {
  HTTP_DEBUG("[HTTP]%p, plx stream init.", static_cast<void*>(this));
  kind = "plx";
  // Records the loop current at init.
  loop = currentLoop();
  return 0;
}

void Stream::forgetPending() {
  for (uint32_t id : pending) removePLXRequest(id);
  pending.clear();
}

int Stream::destroy() {
  HTTP_DEBUG("[HTTP]%p, plx stream destroy.", static_cast<void*>(this));
  forgetPending();
  return IStream::destroy();
}

int Stream::prepare() {
  return IStream::prepare();
}

// Cancelling only forgets the ids; answers arriving afterwards find no entry and are dropped.
int Stream::_cancel() {
  HTTP_DEBUG("[HTTP]%p, plx stream cancel.", static_cast<void*>(this));
  forgetPending();
  return 0;
}

int Stream::_write(const p2p::Buffer& buf) {
  // Example: host "api" with an empty path gives command "api/".
  std::map<std::string, std::string> args;
  if (request && request->url) {
    std::string path = urlpart::path(request->url);
    if (path.empty()) path.assign(1, '/');  // not = "/": g++ 12 warns falsely (-Wrestrict)
    args["command"] = urlpart::host(request->url) + path;
  }
  const std::string packet = buf::toString(buf);
  // The hex dump is built only when debug lines are enabled, so a suppressed line costs no
  // formatting.
  if (p2p::logger::canLog("http", 0))
    p2p::logger::debug("[HTTP]%p, plx stream write msg, packet:%s", static_cast<void*>(this),
                       redactedHex(packet).c_str());
  const uint32_t id = sendPLXRequest(packet.data(), static_cast<int>(packet.size()), args, this,
                                     &sPLXRequestCallback);
  // Only 0 signals that no send function is registered. Any other value is recorded, so cancel and
  // destroy forget it.
  if (id == 0) return 1;
  pending.insert(id);
  return 0;
}

// `user` is the stream that issued the request in _write.
void Stream::sPLXRequestCallback(uint32_t id, void* user, const char* data, int length) {
  if (!user) return;
  auto* s = static_cast<Stream*>(user);
  HTTP_DEBUG("[HTTP]%p, plx stream call back, requestID:%u", static_cast<void*>(s), id);
  removePLXRequest(id);
  s->pending.erase(id);
  // The id is cleared before this check, so an empty answer still ends the wait without delivering
  // anything.
  if (!data || length < 1) return;
  if (p2p::logger::canLog("http", 0))
    p2p::logger::debug("[HTTP]%p, plx stream call back, packet:%s", static_cast<void*>(s),
                       redactedHex(std::string(data, static_cast<size_t>(length))).c_str());
  // The buffer is replaced, not extended, because each answer is one complete response message.
  buf::clear(s->recvBuffer);
  buf::append(s->recvBuffer, data, static_cast<size_t>(length));
  s->deliver(s->recvBuffer);
}

}  // namespace p2p::http::plx
