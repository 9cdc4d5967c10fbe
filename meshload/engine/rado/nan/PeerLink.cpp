#include "rado/nan/PeerLink.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "Config.h"
#include "net/Address.h"
#include "net/Peer.h"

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

int checkPeerName(const std::string& peerName, const char* namedBy, std::string* why) {
  net::Address agent, outer;
  if (!net::Peer::addressesOf(peerName, agent, outer)) {
    if (why) *why = "no peer name";
    RADO_WARN("[RADO]peer name %s from %s refused: it does not decode", peerName.c_str(), namedBy);
    return 1;
  }
  if (configOr<unsigned int>("fs/allow_private_xhost", 0) == 1) return 0;
  for (const net::Address* a : {&agent, &outer}) {
    std::string reason;
    const int code = net::classifyIP(a->ipText(), &reason);
    if (code == 0 || (code == 3 && net::onLocalNetwork(*a))) continue;
    RADO_WARN("[RADO]peer name %s from %s refused: address %s (%s)", peerName.c_str(), namedBy,
              a->ipText().c_str(), reason.c_str());
    if (why) *why = reason;
    return code;
  }
  return 0;
}

}  // namespace p2p::rado::nan
