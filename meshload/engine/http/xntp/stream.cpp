#include "http/xntp/stream.h"

#include "http/http_log.h"
#include "http/response.h"

namespace p2p::http::xntp {

int Stream::prepare() {
  if (serverSide) return IStream::prepare();
  p2p::logger::error("[HTTP]xntp stream %p cannot start: %s (%d)", static_cast<void*>(this),
                     errorMessage(kErrPeerStream), kErrPeerStream);
  refusal = kErrPeerStream;
  return 1;
}

int Stream::_write(const p2p::Buffer&) {
  p2p::logger::error("[HTTP]xntp stream %p cannot send: %s (%d)", static_cast<void*>(this),
                     errorMessage(kErrPeerStream), kErrPeerStream);
  return -1;
}

}  // namespace p2p::http::xntp
