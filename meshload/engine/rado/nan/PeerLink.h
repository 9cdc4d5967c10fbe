#pragma once

// How the mesh and the resource exchange reach peers, and which peer a
// request came from.
//
// A request to a peer is an HTTP request of the stream kind "xntp" (HTTP
// over the peer connection) to
//   http://<peer name><kPeerHostSuffix>/<vhost::kRado>/<path>
// with the header "Version" (rado::kVersion). `peerOfRequest` names the
// peer whose connection carried an incoming request (the peer connection
// of its "xntp" stream): the routes that take a sender's word ("src")
// apply it only when it names that same peer. A request of any other
// kind names no peer.
//
// kPeerLink is a seam for tests only: set, it makes the peer requests,
// names the senders and lists the peer connections of the resource
// exchange (for example over loopback TCP between engines, or the
// in-memory transport). The engine itself never sets it.

#include <string>

#include <vector>

namespace p2p::http {
class Request;
}
namespace p2p::rado::cache {
struct PeerConnection;
}
namespace p2p::rado::kad {
class Node;
}

namespace p2p::rado::nan {

struct PeerLink {
  // A client request bound for the peer URL (its own URL set), or null
  // when the peer cannot be reached.
  http::Request* (*request)(const std::string& peerUrl) = nullptr;
  // The peer name of the connection that carried req, or "".
  std::string (*peerOf)(const http::Request* req) = nullptr;
  // The live peer connections, and the one of a peer name.
  std::vector<cache::PeerConnection*> (*connections)() = nullptr;
  cache::PeerConnection* (*connectionOf)(const std::string& peerName) = nullptr;
};

extern PeerLink* kPeerLink;

// "http://" + peer name + the peer host suffix + "/" + the file service's
// host + path (path begins with "/").
std::string peerUrl(const std::string& peerName, const std::string& path);
// A client request of the peer transport with url set (not executed); null
// when none can be made (logged).
http::Request* peerRequest(const std::string& url);
std::string peerOfRequest(const http::Request* req);

// 0 when the addresses of a peer name that a remote handed over (its agent
// and outer address) may be sent to, by the rule of origins and identities
// (net::peerAddressRefused): never loopback unless this node's own
// identity of the name's family is on loopback, never link-local,
// multicast, unspecified or reserved, a private address only on a network
// this node is on; all are allowed when "fs/allow_private_xhost" is 1
// (tests on loopback). Else non-zero (logged at info level with what named
// it: remotes choose what they name), why in *why; 1 for a name that does
// not decode.
int checkPeerName(const std::string& peerName, const char* namedBy, std::string* why = nullptr);
// The same for both peer names of a node (its IPv6 one when it has one).
int checkNodeAddresses(const kad::Node& node, const char* namedBy, std::string* why = nullptr);

}  // namespace p2p::rado::nan
