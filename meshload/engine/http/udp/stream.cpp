#include "http/udp/stream.h"

#include "http/engine_loop.h"

namespace p2p::http::udp {

int Stream::init() {
  loop = currentLoop();
  kind = "udp";
  return 0;
}

int Stream::prepare() {
  // No datagram socket is bound to this stream kind in this build.
  return 1;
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
