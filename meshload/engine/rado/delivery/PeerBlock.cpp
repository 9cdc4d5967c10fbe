// The plain Block's source: one block from one peer over the peer
// transport (see Block.h).

#include <algorithm>
#include <cstring>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/TaskStatModule.h"
#include "rado/api/digest/DigestFilter.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/Traffic.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/nan/SpeedRecoder.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

// How long a node that sent a bad block stays out of the mesh and the
// picks (ms).
constexpr int64_t kBadBlockBlockMs = 600 * 1000;

// Converts a seconds value to a timeval, clamping negatives to zero; for example 1.5 s gives
// 1500000 µs, split into {1, 500000}.
timeval peerTimeval(double seconds) {
  if (seconds < 0) seconds = 0;
  const auto usec = static_cast<int64_t>(seconds * 1e6);
  return timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

Stat::Resource* statOf(cache::Resource* r) {
  return r ? r->stat : nullptr;
}

// Uses the traffic's clock when the block has one and the process clock otherwise, so start and
// end times of one block come from the same source.
double nowOf(const Traffic* t) {
  return t ? t->nowSeconds() : time::currentSecond();
}

TaskStatModule* taskStat() {
  return TaskStatModule::GetInstance();
}

// The peer name of a peer URL ("http://<peer name>.xntp/..."); empty for
// any other URL.
std::string peerOfUrl(const std::string& url) {
  // The host is everything between the scheme and the first slash. With no slash, npos is passed
  // as the length and the rest of the URL is taken.
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::string();
  const size_t slash = url.find('/', scheme.size());
  std::string host =
      url.substr(scheme.size(), slash == std::string::npos ? slash : slash - scheme.size());
  const size_t suffix = std::strlen(http::kPeerHostSuffix);
  // The host must be strictly longer than the suffix, so a host that is only the suffix yields an
  // empty peer name rather than an empty match.
  if (host.size() <= suffix || host.compare(host.size() - suffix, suffix, http::kPeerHostSuffix))
    return std::string();
  host.resize(host.size() - suffix);
  return host;
}

// Whether a redirect's "X-Redirect" node is the one its Location leads to:
// the node's name carries the peer name of the URL.
bool redirectNamesItsTarget(const std::string& nodeName, const std::string& location) {
  // Parsing must round-trip to the very same name, and either the IPv4 or the IPv6 peer name of
  // the node must equal the Location's peer. Any other URL form gives an empty peer and a refusal.
  const std::string peer = peerOfUrl(location);
  if (peer.empty()) return false;
  const kad::Node n = kad::Node::parse(nodeName, 0);
  return n.name == nodeName && (n.ipv4PeerName == peer || n.ipv6PeerName == peer);
}

}  // namespace

// The peer name follows the node's IP family, and xenc is the low four bits of the node id's last
// byte (0 to 15). For example, a last byte of 0x3a gives xenc 10.
std::string Block::_getBlockUrl(kad::Node* n) {
  if (!n || !resource_) return std::string();
  const bool v6 = n->isUseIPv6();
  const std::string& peerName = v6 ? n->ipv6PeerName : n->ipv4PeerName;
  const int xenc = n->id[n->id.size() - 1] & 0x0f;
  return nan::peerUrl(peerName, "/res/block?xresid=" + resource_->resid +
                                    "&blkid=" + std::to_string(blkid_) +
                                    "&ipv=" + (v6 ? "6" : "4") + "&xenc=" + std::to_string(xenc));
}

// Refuses or starts one peer request for the block. Refusal reports through onError, except when
// p2p is switched off and a previous block exists; then this block cancels itself and the previous
// block retrieves directly.
int Block::_retrieve() {
  RADO_DEBUG("[RADO]%p, _retrieve blkid:%d", static_cast<void*>(this), blkid_);
  if (configOr<unsigned>("fs/disable_p2p_download", 0) == 1 ||
      !GlobalInfo::GetInstance()->p2pEnabled) {
    RADO_DEBUG("[RADO]%p, disable p2p. blkid:%u", static_cast<void*>(this), blkid_);
    if (prev_) {
      cancel();
      return prev_->_retrieve();
    }
    onError(true, 0);
    return 1;
  }
  Stat::Resource* st = statOf(resource_);
  http::Request* player = traffic_ ? traffic_->request : nullptr;
  const std::string* fwd = player ? player->header("X-Forwarded-For") : nullptr;
  // No X-Forwarded-For on the player's request means this node is the first hop; otherwise it is
  // relaying for another node.
  isFirst_ = fwd == nullptr;
  ownNode();

  bool refused = node_ == nullptr;
  if (!refused && !isFirst_) {
    // The forwarded path is the list of hops already taken. With the default limit of 4 when there
    // is no master, "a,b,c,d" has four hops and is refused. A chosen node already on the path
    // would make a loop and is refused too.
    const std::vector<std::string> path = util::split(*fwd, ",");
    const size_t maxDistance = resource_ && resource_->master ? resource_->master->maxDistance : 4;
    if (path.size() >= maxDistance) {
      RADO_WARN("[RADO]%p, reach max distance:%zu, blkid:%u", static_cast<void*>(this), path.size(),
                blkid_);
      if (st) ++st->delivery.peer.relayTooFar;
      refused = true;
    } else if (std::find(path.begin(), path.end(), node_->name) != path.end()) {
      if (node_->name.empty()) RADO_WARN("nodename is empty");
      RADO_WARN("[RADO]%p, recommend node:%s is in the except list, blkid:%u",
                static_cast<void*>(this), node_->name.c_str(), blkid_);
      if (st) ++st->delivery.peer.relayLoop;
      refused = true;
    }
  }
  // A peer's bytes are only ever taken when the service's digest can check
  // them.
  cache::Block* cb = cacheBlock();
  // Past this check cb is non-null with a digest and a positive size, which the headers and range
  // code below depend on.
  if (!refused && (!cb || cb->digest.empty() || cb->size <= 0)) {
    RADO_WARN("[RADO]%p, blkid:%u has no digest to check a peer's bytes; not asked of a peer",
              static_cast<void*>(this), blkid_);
    if (st) ++st->delivery.peer.noDigest;
    refused = true;
  }
  if (refused) {
    RADO_DEBUG("[RADO]%p, node not found for blkid:%u", static_cast<void*>(this), blkid_);
    onError(true, 0);
    return 1;
  }

  // The first byte must arrive within fs/p2p_ttfb (1 s by default), and reads are bounded by
  // fs/p2p_timeout (60 s).
  const double ttfb = configOr<double>("fs/p2p_ttfb", 1.0);
  const double readTimeout = configOr<double>("fs/p2p_timeout", 60.0);
  if (st) {
    ++st->counters.p2pTimes;
    ++st->delivery.peer.requests;
    if (node_->sourceType == 3) ++st->delivery.peer.requestsType3;
    if (node_->sourceType == 2) ++st->delivery.peer.requestsType2;
  }
  if (node_->name.empty()) RADO_WARN("nodename is empty");
  nodeName_ = node_->name;

  const std::string url = _getBlockUrl(node_);
  http::Request* req = nan::peerRequest(url);
  nan::Partner* neighbour =
      resource_ && resource_->master ? resource_->master->neighborOf(nodeName_) : nullptr;
  if (!neighbour) RADO_WARN("neighbor not exist");
  if (!req) {
    RADO_WARN("request is null");
    onError(true, 0);
    return 1;
  }
  // The request is listed on its neighbour so that peerRedirect, peerBadBlock and peerComplete can
  // take it off again.
  if (neighbour) neighbour->requests.push_back(req);
  request_ = req;
  requestKind_ = "xntp";
  // These are reset per request. delivered_ is checked against the block length on every chunk and
  // again at completion, and deliveredSnap_ is the slow timer's last reading.
  done_ = false;
  delivered_ = 0;
  deliveredSnap_ = 0;
  req->setHeader("Version", rado::kVersion);
  req->setHeader("FileMD5", resource_->fileMD5);
  req->setHeader("FileSize", std::to_string(resource_->fileSize));
  req->response->ttfbTimeout = peerTimeval(ttfb);
  req->response->timeout = peerTimeval(readTimeout);
  const std::string myName = kad::kMyself ? kad::kMyself->name : std::string();
  // The own name is appended so the next hop can measure the distance and spot loops in the same
  // way as above.
  if (isFirst_) {
    if (myName.empty()) RADO_WARN("nodename is empty");
    req->setHeader("X-Forwarded-For", myName);
  } else {
    req->setHeader("X-Forwarded-For", *fwd + "," + myName);
  }
  // Sub-digests are asked for only while the cache block has none; the parsed handler accepts them
  // only when they hash to the block's digest.
  if (cb->subDigests.empty()) req->setHeader("X-DIGESTS", "1");
  // sent is captured by value into the success and complete handlers, where its length is the
  // expected byte count and the basis of the speed.
  const http::Range sent{cb->start, cb->last()};
  req->setHeader("X-BRANGE", sent.toString());
  _setReqRange(cb);

  const bool ipv6 = node_->isUseIPv6();
  const std::string peerName = ipv6 ? node_->ipv6PeerName : node_->ipv4PeerName;
  req->on("redirect", [this](http::Request* follow) { peerRedirect(follow); });
  req->on("timeout", [this](http::Request* r) {
    RADO_WARN("[RADO]%p, %s request blkid:%u timeout", static_cast<void*>(this), "xntp", blkid_);
    if (Stat::Resource* s = statOf(resource_)) {
      if (r->errorCode() == http::kErrFirstByteTimeout)
        ++s->delivery.peer.ttfbTimeouts;
      else
        ++s->delivery.peer.readTimeouts;
      ++s->counters.p2pTimeout;
    }
    if (resource_) taskStat()->AddTaskStatInfo(resource_->resid, "timeoutBlks", 1, true);
  });
  req->response->on("parsed", [this](http::Response* r) {
    // A 3xx answer is checked here, before the redirect is followed. r->error stops the request,
    // so no bytes from an unnamed node are taken.
    if (r->status >= 300 && r->status <= 399) {
      // A redirect is followed only to the node it names: the blame for
      // what comes from there goes to that node, never to another.
      const std::string* to = r->header("X-Redirect");
      const std::string* location = r->header("Location");
      if (!to || !location || !redirectNamesItsTarget(*to, *location) ||
          nan::checkPeerName(peerOfUrl(*location), "a block redirect") != 0) {
        RADO_WARN("[RADO]%p, redirect of blkid:%u from %s names %s but leads to %s; refused",
                  static_cast<void*>(this), blkid_, nodeName_.c_str(), to ? to->c_str() : "",
                  location ? location->c_str() : "");
        r->error(http::kErrInvalidUrl, "redirect to another node than it names");
      }
      return;
    }
    cache::Block* rec = cacheBlock();
    const std::string* list = r->header("X-DIGESTS");
    if (!rec || !rec->subDigests.empty() || !list) return;
    std::vector<std::string> subs = util::split(*list, ",");
    // The whole list must digest to the block's own digest; a partial or forged list is dropped
    // and the block keeps its empty sub-digests.
    if (!subs.empty() && digest(subs) == rec->digest) {
      RADO_DEBUG("[RADO]update sub digests, blkid:%u", blkid_);
      rec->subDigests = std::move(subs);
    } else {
      RADO_WARN("[RADO]%p, sub digests of blkid:%u do not match its digest; dropped",
                static_cast<void*>(this), blkid_);
    }
  });
  req->response->on("chunk", [this, ipv6](http::Response* r) { peerChunk(r, ipv6); });
  req->response->on("error", [this](http::Response*) {
    if (Stat::Resource* s = statOf(resource_)) {
      ++s->delivery.peer.transportErrors;
      ++s->counters.p2pError;
    }
  });
  req->response->on("failure", [this](http::Response*) {
    if (Stat::Resource* s = statOf(resource_)) ++s->delivery.peer.httpFailures;
  });
  req->response->on("success", [this, ipv6, peerName, sent](http::Response* r) {
    peerSuccess(r, ipv6, peerName, sent);
  });
  req->response->on("complete", [this, sent](http::Response* r) { peerComplete(r, sent); });

  RADO_DEBUG("[RADO]%p, %s request blkid:%u, xresid:%s, url:%s, range:%s, isFirst:%d",
             static_cast<void*>(this), "xntp", blkid_, resource_->resid.c_str(), url.c_str(),
             sent.toString().c_str(), isFirst_ ? 1 : 0);
  if (st) st->delivery.runningFlags |= 2;
  startTime_ = nowOf(traffic_);

  // fs/fast_timeout (3 s by default) is the slow-check period; 0 or a negative value, or no
  // engine, means no slow check at all.
  const int fast = configOr<int>("fs/fast_timeout", 3);
  if (fast > 0 && kEngine) {
    slowTimer_ = event_new(kEngine, -1, EV_PERSIST, &Block::onSlowTimer, this);
    timeval tv{fast, 0};
    if (slowTimer_) event_add(slowTimer_, &tv);
  }
  // A non-zero result needs no handling here, since the complete handler releases the request and
  // reports the outcome.
  if (req->execute() != 0) {
    // The request concluded at once; "complete" handles it.
    RADO_DEBUG("[RADO]%p, %s request blkid:%u did not start", static_cast<void*>(this), "xntp",
               blkid_);
  }
  return 0;
}

// Frees the persistent slow-check event; it is safe to call twice because the pointer is cleared.
void Block::stopSlowTimer() {
  if (slowTimer_) {
    event_free(slowTimer_);
    slowTimer_ = nullptr;
  }
}

// Runs every fast_timeout seconds and compares the bytes since the previous tick with
// fs/fast_timeout_kb KiB. The threshold is per tick, not per second: with the defaults, 8000 bytes
// in one 3 s tick is below 10240 and fails the block.
void Block::onSlowTimer(evutil_socket_t, short, void* arg) {
  auto* b = static_cast<Block*>(arg);
  const int64_t kb = configOr<int>("fs/fast_timeout_kb", 10);
  const int64_t delta = b->delivered_ - b->deliveredSnap_;
  // The snapshot is taken before the check so the next tick measures only its own interval.
  b->deliveredSnap_ = b->delivered_;
  if (delta >= kb * 1024) return;
  RADO_WARN("%p, xntp too slow, request blkid:%u, delivered:%s", static_cast<void*>(b), b->blkid_,
            std::to_string(b->delivered_).c_str());
  if (b->resource_) {
    taskStat()->AddTaskStatInfo(b->resource_->resid, "lowSpeedBlks", 1, true);
    if (b->resource_->stat) ++b->resource_->stat->delivery.peer.lowSpeedBlocks;
  }
  b->onError(true, 0);
}

// Moves the block onto the node the redirect names. The redirecting node is put on the resource
// blocklist for 5000, the named node is appended to X-Forwarded-For, and the request is moved from
// the old neighbour's list to the new one. nodeName_ becomes the named node, so later blame and
// speed go to it.
void Block::peerRedirect(http::Request* follow) {
  if (!follow) return;
  http::Request* old = follow->pre;
  if (resource_ && resource_->blocklist && !nodeName_.empty())
    resource_->blocklist->add(nodeName_, 5000);
  const std::string* to = old && old->response ? old->response->header("X-Redirect") : nullptr;
  const std::string next = to ? *to : std::string();
  if (next.empty())
    RADO_WARN("[RADO]%p, redirect of blkid:%u names no node", static_cast<void*>(this), blkid_);
  const std::string* fwd = follow->header("X-Forwarded-For");
  follow->setHeader("X-Forwarded-For", (fwd ? *fwd : std::string()) + "," + next);
  nan::Master* mesh = resource_ ? resource_->master : nullptr;
  if (!request_) RADO_WARN("request is null");
  if (mesh) {
    if (nan::Partner* p = mesh->neighborOf(nodeName_)) {
      // Both the current request and the one before the redirect are removed, since either may
      // still be listed.
      p->requests.remove(request_);
      p->requests.remove(old);
    }
    if (nan::Partner* p = mesh->neighborOf(next)) p->requests.push_back(follow);
  }
  request_ = follow;
  nodeName_ = next;
}

// Blames nodeName_ for a bad block: it is kept out of the resource's and the mesh's blocklists for
// ten minutes and deleted as a partner. The partners-dropped counter rises only when del returns
// 0.
void Block::peerBadBlock(const char* why) {
  RADO_WARN("[RADO]%p, peer %s sent a bad block, blkid:%u (%s); dropped as a partner",
            static_cast<void*>(this), nodeName_.c_str(), blkid_, why);
  if (Stat::Resource* s = statOf(resource_)) ++s->delivery.peer.badBlocks;
  if (!resource_ || nodeName_.empty()) return;
  if (resource_->blocklist) resource_->blocklist->add(nodeName_, kBadBlockBlockMs);
  nan::Master* mesh = resource_->master;
  if (!mesh) return;
  if (mesh->blocklist) mesh->blocklist->add(nodeName_, kBadBlockBlockMs);
  nan::Partner* p = mesh->neighborOf(nodeName_);
  // neighborOf can return the mesh itself, which is never deleted here.
  if (p && p != mesh) {
    p->requests.remove(request_);
    if (mesh->del(p) == 0)
      if (Stat::Resource* s = statOf(resource_)) ++s->delivery.peer.partnersDropped;
  }
}

// Takes one body chunk of a 200 or 206 answer; other statuses and empty chunks are ignored.
void Block::peerChunk(http::Response* r, bool ipv6) {
  if (r->status != 200 && r->status != 206) return;
  const size_t n = r->body.length();
  if (n == 0) return;
  cache::Block* cb = cacheBlock();
  const int64_t blockLength = cb ? cb->last() - cb->start + 1 : 0;
  // More bytes than the block: the answer is wrong whatever follows; nothing
  // of it goes further.
  if (delivered_ + static_cast<int64_t>(n) > blockLength) {
    r->body.drain(n);
    peerBadBlock("more bytes than the block");
    onError(true, 0);
    return;
  }
  const double now = nowOf(traffic_);
  nan::Master* mesh = resource_ ? resource_->master : nullptr;
  if (mesh) {
    if (nan::Partner* p = mesh->neighborOf(nodeName_))
      if (p != mesh && p->downSpeed) p->downSpeed->record(n, now);
    if (mesh->downSpeed) mesh->downSpeed->record(n, now);
  }
  if (resource_ && delivered_ == 0 && traffic_) {
    const int64_t offset = traffic_->nowMs() - static_cast<int64_t>(traffic_->startTime * 1000.0);
    taskStat()->AddTaskStatInfo(resource_->resid, "firstByteTimeOffset", offset, false);
  }
  // Bytes are typed by hop: first-hop IPv6, first-hop IPv4, or relay data.
  setDataType(isFirst_ ? (ipv6 ? kP2pV6Data : kP2pData) : kRelayData);
  if (Stat::Resource* s = statOf(resource_)) {
    // A traffic kind of 3 or above is counted under index 0, which keeps the index inside the
    // per-kind arrays.
    const uint32_t kind = trafficKind_ < 3 ? trafficKind_ : 0;
    if (!isFirst_) {
      s->counters.p2pRelayBytes += n;
    } else if (ipv6) {
      s->counters.p2pDownBytes2 += n;
      s->delivery.peer.v6BytesByKind[kind] += n;
    } else {
      s->counters.p2pDownBytes1 += n;
      s->delivery.peer.bytesByKind[kind] += n;
    }
  }
  if (resource_ && isFirst_)
    taskStat()->AddTaskStatInfo(resource_->resid, ipv6 ? "p2pSizeV6" : "p2pSize",
                                static_cast<int64_t>(n), true);
  delivered_ += static_cast<int64_t>(n);
  // A result of 1 or more from onChunk is a failure. When the head block's digest filter is the
  // cause, the peer that sent the bytes is blamed before the block fails.
  if (onChunk(r->body) >= 1) {
    Block* h = head();
    if (h->dataFlow_ && h->dataFlow_->digestFilter && h->dataFlow_->digestFilter->failed)
      peerBadBlock("digest");
    onError(true, 0);
  }
}

// Records per-resource success statistics. Speed is the block length over the time since
// startTime_, for example 65536 bytes in 0.5 s gives 131072 B/s. maxBlkCost and minBlkCost keep
// the extreme costs in ms along with their peer, and minBlkCost starts from 100000000 when it is
// not yet set.
void Block::peerSuccess(http::Response* r, bool ipv6, const std::string& peerName,
                        const http::Range& sent) {
  RADO_DEBUG("[RADO]%p, %s request blkid:%u success xresid:%s", static_cast<void*>(this), "xntp",
             blkid_, resource_ ? resource_->resid.c_str() : "");
  done_ = true;
  const double cost = nowOf(traffic_) - startTime_;
  const double length = static_cast<double>(sent.last - sent.first + 1);
  const double speed = cost > 0 ? length / cost : 0;
  if (resource_) {
    const std::string& id = resource_->resid;
    TaskStatModule* ts = taskStat();
    if (traffic_) {
      int64_t first = 0;
      // The first P2P block's time offset is written only while it is missing or still zero.
      if (ts->GetTaskStatInfo(id, "firstP2pBlkTimeOffset", first) != 0 || first == 0)
        ts->AddTaskStatInfo(id, "firstP2pBlkTimeOffset",
                            traffic_->nowMs() - static_cast<int64_t>(traffic_->startTime * 1000.0),
                            false);
    }
    ts->AddTaskStatInfo(id, ipv6 ? "p2pSpeedV6Cnt" : "p2pSpeedCnt", static_cast<int64_t>(speed),
                        true);
    ts->AddTaskStatInfo(id, ipv6 ? "p2pBlksV6" : "p2pBlks", 1, true);
    const auto ms = static_cast<int64_t>(cost * 1000.0);
    int64_t maxCost = 0;
    if (ts->GetTaskStatInfo(id, "maxBlkCost", maxCost) != 0) maxCost = 0;
    if (ms > maxCost) {
      ts->AddTaskStatInfo(id, "maxBlkCost", ms, false);
      ts->AddTaskStatInfo(id, "maxBlkCostPeer", peerName);
    }
    int64_t minCost = 100000000;
    if (ts->GetTaskStatInfo(id, "minBlkCost", minCost) != 0) minCost = 100000000;
    if (ms < minCost) {
      ts->AddTaskStatInfo(id, "minBlkCost", ms, false);
      ts->AddTaskStatInfo(id, "minBlkCostPeer", peerName);
    }
    if (Stat::Resource* s = resource_->stat) {
      s->delivery.peer.costs.push_back(static_cast<uint32_t>(ms));
      ++s->counters.p2pSuccess;
    }
  }
  // Bytes still buffered.
  if (r->body.length() > 0) peerChunk(r, ipv6);
}

// Ends the request exactly once, since request_ is cleared below. A successful answer updates the
// neighbour's average speed: with 3 samples averaging 100 and a new speed of 200, the average
// becomes (300 + 200) / 4 = 125. The neighbour then becomes the fastest one if it beats the
// current fastest.
void Block::peerComplete(http::Response* r, const http::Range& sent) {
  // A cancelled request (fallen back already) has nothing left to end.
  if (!request_) return;
  const double cost = nowOf(traffic_) - startTime_;
  nan::Master* mesh = resource_ ? resource_->master : nullptr;
  nan::Partner* neighbour = mesh ? mesh->neighborOf(nodeName_) : nullptr;
  // The mesh itself is not a neighbour for speed or for the NAT type in the log.
  if (neighbour == mesh) neighbour = nullptr;
  if (neighbour && done_) {
    const double length = static_cast<double>(sent.last - sent.first + 1);
    const double speed = cost > 0 ? length / cost : 0;
    neighbour->avgSpeed =
        (neighbour->speedSamples * neighbour->avgSpeed + speed) / (neighbour->speedSamples + 1);
    ++neighbour->speedSamples;
    nan::Partner* fastest = resource_->fastestNeighbour.empty()
                                ? nullptr
                                : mesh->neighborOf(resource_->fastestNeighbour);
    if (!fastest || fastest == mesh || fastest->avgSpeed < neighbour->avgSpeed)
      resource_->fastestNeighbour = nodeName_;
  }
  RADO_INFO(
      "[RADO]%p, %s request blkid:%u complete, xresid:%s, status:%d, err:%d, cost:%.3f, "
      "isFirst:%d, nodeid:%s, natType:%d",
      static_cast<void*>(this), "xntp", blkid_, resource_ ? resource_->resid.c_str() : "",
      r->status, r->errorCode(), cost, isFirst_ ? 1 : 0, nodeName_.c_str(),
      neighbour ? static_cast<int>(nan::natTypeOfNode(neighbour->node)) : 0);
  const bool maxUpload = r->hasHeader("X-maxupload");
  uint32_t blockTime = 0;
  // A peer that is at its upload limit is blocked for fs/maxupload_block_time (0 by default), and
  // its refusal does not count as a failure in onError.
  if (maxUpload) {
    RADO_DEBUG("[RADO]block, resid:%s, blkid: %u, maxupload",
               resource_ ? resource_->resid.c_str() : "", blkid_);
    blockTime = configOr<unsigned>("fs/maxupload_block_time", 0);
    if (resource_) {
      taskStat()->AddTaskStatInfo(resource_->resid, "blkRefuseTimes", 1, true);
      if (resource_->stat) ++resource_->stat->delivery.peer.maxUploadRefusals;
    }
  }
  if (Stat::Resource* s = statOf(resource_)) s->delivery.runningFlags &= ~2u;
  stopSlowTimer();
  http::Request* req = request_;
  if (neighbour && req) neighbour->requests.remove(req);
  // Every listener is detached before the deferred delete, so no further event reaches this block
  // from a request that is being freed during its own callback.
  if (req) {
    req->offAll();
    if (req->response) req->response->offAll();
    // The answer that fired may belong to the request before a redirect.
    if (r->request && r->request != req) r->request->offAll();
    r->offAll();
    request_ = nullptr;
    p2p::defer::del(req);
  }
  if (done_) {
    cache::Block* cb = cacheBlock();
    RADO_DEBUG("[RADO]block, resid:%s, blkid: %u, digest:%s, digest type:%d, checkDigestTimes:%u",
               resource_ ? resource_->resid.c_str() : "", blkid_, cb ? cb->digest.c_str() : "",
               cb ? cb->digestType : 0, checkDigestTimes);
    // Fewer bytes than the block never pass as the block.
    const int64_t blockLength = sent.last - sent.first + 1;
    // A short answer falls through to onError like any other failure.
    if (delivered_ != blockLength) {
      RADO_WARN("[RADO]%p, peer %s answered %lld of %lld bytes of blkid:%u",
                static_cast<void*>(this), nodeName_.c_str(), static_cast<long long>(delivered_),
                static_cast<long long>(blockLength), blkid_);
    } else {
      // Unless onDone reports 1, the block is not failed here. With 1, the head block's digest
      // filter is checked and a failed digest blames the peer before the fallback.
      if (onDone() != 1) return;
      Block* h = head();
      if (h->dataFlow_ && h->dataFlow_->digestFilter && h->dataFlow_->digestFilter->failed)
        peerBadBlock("digest");
    }
  }
  onError(!maxUpload, blockTime);
}

}  // namespace p2p::rado::delivery
