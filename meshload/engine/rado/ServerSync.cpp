// The file service's mesh routes for peers: POST "/index/sync" (a partner's
// sync stream comes in) and GET "/ping" (a full bucket's liveness check).
// Both name the resource by "xresid" or, when this node has no resource of
// that id, by the headers "FileMD5" and "FileSize"; both answer only for a
// resource whose mesh is Depositor. The sender's "src" counts only when it
// names the peer whose connection carried the request (nan/PeerLink.h),
// and only when its peer names keep the address rule of the peer side.

#include <cstdlib>

#include "Config.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Traffic.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/nan/Sync.h"
#include "rado/rado_log.h"

namespace p2p::rado {

namespace {

const std::string* queryOf(const http::Request* req, const char* key) {
  auto it = req->query.find(key);
  return it == req->query.end() ? nullptr : &it->second;
}

cache::Resource* meshResourceOf(cache::Context* ctx, const std::string& resid,
                                const http::Request* req) {
  if (!ctx) return nullptr;
  cache::Resource* res = ctx->resourceOf(resid, false, false);
  if (res) return res;
  const std::string* md5 = req->header("FileMD5");
  if (!md5 || md5->empty()) return nullptr;
  const std::string* size = req->header("FileSize");
  return ctx->resourceOfFileMD5(*md5, size ? std::atoi(size->c_str()) : 0);
}

// Whether "src" names the peer of the request's connection: its IPv6 peer
// name when the stream is IPv6 ("ipv" 6), else its IPv4 one.
bool srcIsSender(const kad::Node& src, bool ipv6, const http::Request* req) {
  const std::string sender = nan::peerOfRequest(req);
  if (sender.empty()) return false;
  return sender == (ipv6 ? src.ipv6PeerName : src.ipv4PeerName);
}

}  // namespace

void Server::handleSync(http::Request* req, http::Response* res) {
  const std::string* resid = queryOf(req, "xresid");
  const std::string* src = queryOf(req, "src");
  const std::string* role = queryOf(req, "role");
  const std::string* neighbors = queryOf(req, "neighbors");
  if (!resid || !src || !role || !neighbors) {
    res->status = 400;
    return;
  }
  cache::Resource* resource = meshResourceOf(context_, *resid, req);
  nan::Master* mesh = resource ? resource->master : nullptr;
  if (!mesh || mesh->role != nan::kDepositor) {
    res->status = 404;
    return;
  }
  const std::string* ipv = queryOf(req, "ipv");
  const bool ipv6 = ipv && *ipv == "6";
  const kad::Node srcNode = kad::Node::parse(*src, kad::kSourceInbound);
  if (srcNode.name.empty() || !srcIsSender(srcNode, ipv6, req)) {
    // The sender's own name is the only one it may speak for: another
    // node's would evict that node's stream and take its place.
    RADO_WARN("[RADO]%p, sync from %s refused: not the sender's own node name",
              static_cast<void*>(this), src->c_str());
    res->status = 403;
    return;
  }
  // Its other peer name (the family the stream is not of) is its word
  // alone: the partner is reached there too, so both keep the address rule.
  if (nan::checkNodeAddresses(srcNode, "a sync request") != 0) {
    if (resource->stat) ++resource->stat->mesh.addressRefusals;
    RADO_INFO("[RADO]%p, sync from %s refused: it names an address nothing is sent to",
              static_cast<void*>(this), src->c_str());
    res->status = 403;
    return;
  }
  if (const nan::Partner* other = mesh->partnerOnPeerOf(srcNode)) {
    RADO_WARN("[RADO]%p, sync from %s refused: its peer is partner %s already",
              static_cast<void*>(this), src->c_str(), other->node.name.c_str());
    res->status = 403;
    return;
  }
  bool used = false;
  for (delivery::Traffic* t : traffics_)
    if (t && t->resource && t->resource->resid == resource->resid) used = true;
  // The asker's uniform block size (0: none, which leaves the blocks).
  const std::string* blksize = queryOf(req, "blksize");
  const long long askedSize = blksize ? std::atoll(blksize->c_str()) : 0;
  if (!used && askedSize > 0) resource->reClipBlocks(askedSize);
  if (configOr<unsigned>("fs/sync_check_calc_md5", 1) == 1) resource->checkAndCalcFileMD5();
  if (!resource->fileMD5.empty()) {
    res->setHeader("FileMD5", resource->fileMD5);
    res->setHeader("FileSize", std::to_string(resource->fileSize));
  }
  const double overload = configOr<double>("fs/sync_peer_overload", 0.6);
  if (nan::sync::overloaded(mesh->depositors(), mesh->partners.size(),
                            nan::sync::readU16(*neighbors), mesh->neighborQuota, overload)) {
    RADO_WARN("[RADO]%p, sync from %s overload", static_cast<void*>(this), src->c_str());
    res->status = 500;
    return;
  }
  RADO_DEBUG("[RADO]handle sync ipv%s", ipv6 ? "6" : "4");
  nan::Partner* p = mesh->partnerWith(*src, kad::kSourceInbound, ipv6);
  if (p == mesh) {
    res->status = 500;
    return;
  }
  if (p->inbound(req) != 0) {
    // The stream already open with this node was dropped with its partner.
    res->status = 500;
    return;
  }
  res->status = 200;
  res->serveContent(http::kChunked);
  // The partner writes this node's state as the answer's first chunk. One
  // that is no member afterwards (its stream failed at once) has been
  // deleted with its removal.
  if (mesh->add(p) != 0 &&
      std::find(mesh->partners.begin(), mesh->partners.end(), p) == mesh->partners.end())
    RADO_WARN("src should be in master's neighbor");
}

void Server::handlePing(http::Request* req, http::Response* res) {
  const std::string* resid = queryOf(req, "xresid");
  const std::string* src = queryOf(req, "src");
  if (!resid || !src) {
    res->status = 400;
    return;
  }
  const std::string* ipv = queryOf(req, "ipv");
  RADO_DEBUG("handle ping, %s %s ipv%s", resid->c_str(), src->c_str(), ipv ? ipv->c_str() : "");
  cache::Resource* resource = meshResourceOf(context_, *resid, req);
  nan::Master* mesh = resource ? resource->master : nullptr;
  if (!mesh || mesh->role != nan::kDepositor) {
    res->status = 404;
    return;
  }
  const kad::Node node = kad::Node::parse(*src, kad::kSourceInbound);
  if (!node.name.empty() && mesh->table &&
      (srcIsSender(node, false, req) || srcIsSender(node, true, req)))
    mesh->table->insert(node, true, std::string());
  res->status = 200;
}

}  // namespace p2p::rado
