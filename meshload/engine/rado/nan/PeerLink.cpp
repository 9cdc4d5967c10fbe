#include "rado/nan/PeerLink.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "net/Address.h"
#include "net/Peer.h"
#include "net/net.h"
#include "rado/kad/Node.h"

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
    RADO_INFO("[RADO]peer name %s from %s refused: it does not decode", peerName.c_str(), namedBy);
    return 1;
  }
  // A node that itself lives on loopback (its identity's outer address)
  // speaks to loopback peers, as its peer connections do.
  const net::Peer* own = agent.family() == AF_INET6 ? net::kMyself6 : net::kMyself;
  const bool nodeOnLoopback = own && net::classifyIP(own->info.outer.ipText()) == 2;
  for (const net::Address* a : {&agent, &outer}) {
    std::string reason;
    if (!net::peerAddressRefused(*a, nodeOnLoopback, &reason)) continue;
    RADO_INFO("[RADO]peer name %s from %s refused: address %s (%s)", peerName.c_str(), namedBy,
              a->ipText().c_str(), reason.c_str());
    if (why) *why = reason;
    const int code = net::classifyIP(a->ipText());
    return code > 1 ? code : 6;
  }
  return 0;
}

int checkNodeAddresses(const kad::Node& node, const char* namedBy, std::string* why) {
  if (const int code = checkPeerName(node.ipv4PeerName, namedBy, why)) return code;
  if (node.ipv6PeerName.empty()) return 0;
  return checkPeerName(node.ipv6PeerName, namedBy, why);
}

}  // namespace p2p::rado::nan
