#include "http/udp/stream.h"

#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/response.h"

namespace p2p::http::udp {

int Stream::init() {
  loop = currentLoop();
  kind = "udp";
  return 0;
}

int Stream::prepare() {
  // No datagram socket is bound to this stream kind in this build.
  p2p::logger::error("[HTTP]udp stream %p cannot start: %s (%d)", static_cast<void*>(this),
                     errorMessage(kErrUdpStream), kErrUdpStream);
  refusal = kErrUdpStream;
  return 1;
}

int Stream::_write(const p2p::Buffer&) {
  p2p::logger::error("[HTTP]udp stream %p cannot send: %s (%d)", static_cast<void*>(this),
                     errorMessage(kErrUdpStream), kErrUdpStream);
  return -1;
}

int64_t Stream::deliver(p2p::Buffer& buf) {
  if (state & kReadDone) return -1;
  if (!multicast) return IStream::deliver(buf) - 1;
  // Several devices answer one multicast request: the timer ends reading.
  auto fn = receiver;
  if (fn) {
    state |= kDelivering;
    fn(buf);
    state &= static_cast<uint8_t>(~kDelivering);
  }
  if (state & kCancelRequested) {
    cancel();
    return -2;
  }
  return 0;
}

}  // namespace p2p::http::udp
