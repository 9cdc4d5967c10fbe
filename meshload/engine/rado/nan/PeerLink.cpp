#include "rado/nan/PeerLink.h"

#include <cstring>

#include "http/request.h"
#include "http/url.h"
#include "http/xntp/connection.h"
#include "http/xntp/stream.h"
#include "rado/rado_log.h"
#include "vhosts.h"

namespace p2p::rado::nan {

PeerLink* kPeerLink = nullptr;

std::string peerUrl(const std::string& peerName, const std::string& path) {
  return "http://" + peerName + http::kPeerHostSuffix + "/" + vhost::kRado + path;
}

http::Request* peerRequest(const std::string& url) {
  if (kPeerLink && kPeerLink->request) {
    http::Request* req = kPeerLink->request(url);
    if (!req) RADO_ERROR("[RADO]no peer request for %s", url.c_str());
    return req;
  }
  http::Request* req = http::Request::with("xntp");
  if (!req) {
    RADO_ERROR("[RADO]no peer request for %s", url.c_str());
    return nullptr;
  }
  req->setUrl(url);
  return req;
}

std::string peerOfRequest(const http::Request* req) {
  if (!req) return std::string();
  if (kPeerLink && kPeerLink->peerOf) return kPeerLink->peerOf(req);
  // A request that came over the peer transport: the peer of its
  // connection. Any other kind names no peer.
  if (!req->stream || std::strcmp(req->stream->kind, "xntp") != 0) return std::string();
  const auto* s = static_cast<const http::xntp::Stream*>(req->stream);
  return s->connection ? s->connection->peerName : std::string();
}

}  // namespace p2p::rado::nan
