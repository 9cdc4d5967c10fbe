// The file service's POST "/peerres" route: a connected peer's resource
// list (cache/PeerResourceManager.h). The update applies only when the
// request came over the connection of the peer that "src" names; otherwise
// the body is read and answered alike, and nothing changes.

#include <sys/socket.h>

#include <memory>

#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/nan/PeerLink.h"
#include "rado/rado_log.h"

namespace p2p::rado {

namespace {

// A sender builds its body in 4096 bytes; more is no body of ours.
constexpr size_t kMaxPeerResBody = 16 * 1024;

}  // namespace

void Server::handlePeerRes(http::Request* req, http::Response* res) {
  RADO_DEBUG("[RADO]handle peer res:%s", req->urlText());
  auto it = req->query.find("src");
  std::vector<std::string> parts;
  if (it != req->query.end() && !it->second.empty()) {
    size_t at = 0;
    while (parts.size() < 4) {
      const size_t dash = it->second.find('-', at);
      parts.push_back(it->second.substr(at, dash == std::string::npos ? dash : dash - at));
      if (dash == std::string::npos) break;
      at = dash + 1;
    }
  }
  if (parts.size() < 2) {
    res->status = 400;
    return;
  }
  const bool overIPv6 = req->stream && req->stream->getNetFamily() == AF_INET6;
  const std::string peer = parts.size() == 3 && overIPv6 ? parts[2] : parts[1];
  const bool sender = !peer.empty() && nan::peerOfRequest(req) == peer;
  if (!sender)
    RADO_WARN("[RADO]peer res from %s not over its own connection: nothing applied", peer.c_str());
  res->status = 200;
  res->serveContent(http::kChunked);
  auto collected = std::make_shared<std::string>();
  auto tooLong = std::make_shared<bool>(false);
  auto collect = [collected, tooLong](http::Request* q) {
    const size_t n = q->body.length();
    if (collected->size() + n > kMaxPeerResBody) *tooLong = true;
    if (!*tooLong) collected->append(q->body.toString());
    q->body.drain(n);
  };
  req->on("chunk", collect);
  cache::Context* ctx = context_;
  req->on("complete", [this, ctx, res, peer, sender, collected, tooLong,
                       collect](http::Request* q) {
    collect(q);
    q->offAll();
    if (q->errorCode() != 0) {
      res->close();
      return;
    }
    if (*tooLong) {
      RADO_WARN("[RADO]peer res from %s above %zu bytes: ignored", peer.c_str(), kMaxPeerResBody);
    } else if (sender && ctx == context_ && ctx && ctx->peerResources) {
      ctx->peerResources->updateRemotePeer(peer, *collected);
    }
    res->write("{}");
    res->close();
  });
}

}  // namespace p2p::rado
