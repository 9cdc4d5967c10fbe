#include "http/tcp/stream.h"

#include "http/http_log.h"

namespace p2p::http::tcp {

int Stream::init() {
  HTTP_DEBUG("[HTTP]Stream init %p", static_cast<void*>(this));
  kind = "tcp";
  return 0;
}

int Stream::prepare() {
  if (!serverSide) return 1;  // no connection to carry the exchange
  return IStream::prepare();
}

}  // namespace p2p::http::tcp
