#include "rado/nan/PeerLink.h"

#include <cstring>

#include "http/request.h"
#include "http/url.h"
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
  // The peer connection of an "xntp" stream names its peer; this build's
  // peer transport carries no streams yet.
  return std::string();
}

}  // namespace p2p::rado::nan
