#include "http/xntp/conn_pool.h"

#include "http/http_log.h"
#include "http/response.h"
#include "net/net.h"

namespace p2p::http::xntp {

thread_local ConnPool* kConnPool = nullptr;

ConnPool::~ConnPool() {
  destroy();
}

int ConnPool::init() {
  p2p::Observable::init();
  // No peer connection arrives before the peer network exists.
  p2p::net::kListener = [](void*) {};
  return 0;
}

int ConnPool::destroy() {
  if (p2p::net::kListener) p2p::net::kListener = nullptr;
  started_ = false;
  return p2p::Observable::destroy();
}

int ConnPool::start() {
  if (started_) {
    HTTP_WARN("must not start start twice");
    return kErrPeerPool;
  }
  started_ = true;
  p2p::logger::error("[HTTP]peer connection pool: %s (%d)", errorMessage(kErrPeerPool),
                     kErrPeerPool);
  return kErrPeerPool;
}

}  // namespace p2p::http::xntp
