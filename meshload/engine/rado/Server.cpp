// The media file service: life cycle, access rules and the route table.
// The local fetch is in ServerFetch.cpp, the host's state routes and
// updates in ServerHost.cpp.

#include "rado/Server.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/LocalPropertyManager.h"
#include "framework/utilities.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url.h"
#include "http/url_access.h"
#include "rado/DataPath.h"
#include "rado/HashCalculator.h"
#include "rado/api/digest/DigestFilter.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/default_config.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/Single.h"
#include "rado/delivery/Traffic.h"
#include "rado/heavy/Thread.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/params.h"
#include "rado/pcdn/PcdnModule.h"
#include "rado/rado_log.h"
#include "vhosts.h"
#include "vod/zo2d_engine.h"
#include "vod/zo2d_token.h"

namespace p2p::rado {

const char kVersion[] = "1.3.7";
thread_local Server* kServer = nullptr;

namespace {

// The host part of a Host header: "[::1]:80" -> "[::1]", "a:1" -> "a".
std::string hostOnly(const std::string& value) {
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    return close == std::string::npos ? value : value.substr(0, close + 1);
  }
  return value.substr(0, value.find(':'));
}

}  // namespace

const std::set<std::pair<int32_t, std::string>>& Server::peerRoutes() {
  using http::kGet;
  using http::kPost;
  static const std::set<std::pair<int32_t, std::string>> kRoutes = {
      {kGet, "/res/block"},     {kGet, "/res/pieceblock"}, {kGet, "/res/digest"},
      {kPost, "/index/sync"},   {kGet, "/ping"},           {kPost, "/peerres"},
      {kGet, "/haystack/find"}, {kGet, "/haystack/block"}};
  return kRoutes;
}

Server::Server() = default;

Server::~Server() {
  destroy();
}

int Server::init() {
  name = vhost::kRado;
  version = kVersion;
  kServer = this;
  inited_ = true;
  destroyed_ = false;
  // The file service answers peers too; handle() keeps them to the peer
  // routes.
  setPeerReachable(true);

  auto* ctx = new cache::Context();
  if (ctx->init() != 0) RADO_ERROR("Failed to create object %s!", "Context");
  ctx->stamp("Context");
  context_ = ctx;

  // The disk thread, and the MD5 thread when "fs/enable_md5_thread" is 1.
  if (heavy::startHeavyThreads() != 0) RADO_ERROR("[RADO]%p, disk thread did not start", this);

  if (!pcdn::kPcdn) {
    // One module per process: engines that start together keep the first.
    auto* made = Object::create<pcdn::PcdnModule>("PcdnModule");
    pcdn::PcdnModule* none = nullptr;
    if (pcdn::kPcdn.compare_exchange_strong(none, made))
      RADO_DEBUG("[RADO]%p", static_cast<void*>(made));
    else
      delete made;
  }
  pcdn::PcdnModule::sApp = kApp;

  if (configOr<unsigned int>("fs/enable_local_property", 0) == 1 && kApp) {
    // Replaces a manager left by an earlier engine.
    LocalPropertyManager::create(kApp->filesDir.empty() ? kApp->cacheDir : kApp->filesDir);
  }
  return 0;
}

int Server::prepare() {
  applyDefaultConfig();
  http::Server::prepare();
  engine = kApp;
  if (context_) context_->prepare();

  using http::EqualMatch;
  using http::PrefixMatch;
  get(PrefixMatch("/"), [this](http::Request* q, http::Response* r) { handleFetch(q, r); });
  get(EqualMatch("/res/block"),
      [this](http::Request* q, http::Response* r) { handleBlockRequest(q, r); });
  post(EqualMatch("/index/sync"),
       [this](http::Request* q, http::Response* r) { handleSync(q, r); });
  get(EqualMatch("/ping"), [this](http::Request* q, http::Response* r) { handlePing(q, r); });
  get(EqualMatch("/feature"), [this](http::Request* q, http::Response* r) { handleFeature(q, r); });
  get(EqualMatch("/stat"), [this](http::Request* q, http::Response* r) { handleStat(q, r); });
  get(EqualMatch("/getinfo"), [this](http::Request* q, http::Response* r) { handleGetInfo(q, r); });
  get(EqualMatch("/update_play"),
      [this](http::Request* q, http::Response* r) { handleUpdatePlay(q, r); });
  get(EqualMatch("/update_download"),
      [this](http::Request* q, http::Response* r) { handleUpdateDownload(q, r); });
  post(EqualMatch("/peerres"),
       [this](http::Request* q, http::Response* r) { handlePeerRes(q, r); });
  post(EqualMatch("/haystack/add"),
       [this](http::Request* q, http::Response* r) { handleAddHaystack(q, r); });
  get(EqualMatch("/haystack/block"),
      [this](http::Request* q, http::Response* r) { handleBlockHaystack(q, r); });
  get(EqualMatch("/haystack/find"),
      [this](http::Request* q, http::Response* r) { handleFindHaystack(q, r); });
  get(EqualMatch("/res/pieceblock"),
      [this](http::Request* q, http::Response* r) { handleBlockRequest(q, r); });
  get(EqualMatch("/res/digest"),
      [this](http::Request* q, http::Response* r) { handleDigest(q, r); });
  return 0;
}

int Server::destroy() {
  if (!inited_ || destroyed_) return 0;
  destroyed_ = true;
  if (pcdn::kPcdn) pcdn::PcdnModule::sApp = nullptr;

  std::map<http::Request*, delivery::Traffic*> proxies;
  proxies.swap(proxies_);
  for (auto& [req, single] : proxies) {
    // A finished upload's request may be gone already (its engine let go of
    // it); a running one's response is cancelled.
    http::Response* running = single->response;
    single->offAll();
    delete single;
    if (running) running->cancel();
  }

  std::set<delivery::Traffic*> traffics;
  traffics.swap(traffics_);
  for (delivery::Traffic* t : traffics) {
    // No event: the owner is going, nobody is left to hear it.
    t->offAll();
    delete t;
  }

  delete context_;
  context_ = nullptr;
  // Only now: the resources' last flushes and property writes, queued as
  // the context went, run on the disk thread before it ends.
  heavy::stopHeavyThreads();

  delete kad::kMyself;
  kad::kMyself = nullptr;

  if (kServer == this) kServer = nullptr;
  LocalPropertyManager::release();
  return http::Server::destroy();
}

bool Server::fromPeer(const http::Request* req) {
  if (!req) return false;
  // Local callers come over the loopback listener (or the in-process
  // transport of the engine's tests); any other kind, known or not, is
  // taken as a peer's.
  if (std::strcmp(req->kind, "memory") == 0) return false;
  if (std::strcmp(req->kind, "tcp") != 0) return true;
  const std::string& a = req->address;
  return !(a == "localhost" || a.rfind("127.", 0) == 0 || a.rfind("[::1]", 0) == 0 || a == "::1" ||
           a.rfind("[::ffff:127.", 0) == 0 || a.rfind("::ffff:127.", 0) == 0);
}

int Server::localCallerStatus(const http::Request* req, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return 403;
  };
  if (!req) return refuse("no request");
  if (req->hasHeader("Origin")) return refuse("request from a web page (Origin header)");
  const std::string* host = req->header("Host");
  if (!host) return refuse("no Host header");
  const std::string h = hostOnly(*host);
  if (h == "127.0.0.1" || strcasecmp(h.c_str(), "localhost") == 0 || h == "[::1]") return 0;
  return refuse("Host is not the loopback listener");
}

int Server::controlCallerStatus(const std::string& path, const http::Request* req,
                                std::string* why) {
  static const char* const kControlRoutes[] = {"/feature", "/update_play", "/update_download",
                                               "/haystack/add"};
  bool control = false;
  for (const char* route : kControlRoutes) control = control || path == route;
  if (!control) return 0;
  const std::string* token = req ? req->header(zo2d::kTaskTokenHeader) : nullptr;
  if (token && zo2d::isOwnTaskToken(*token)) return 0;
  if (why) *why = "control route without this process's token";
  return 403;
}

bool Server::refuseNonLocalCaller(const char* service, const void* server, http::Request* req,
                                  http::Response* res) {
  std::string why;
  if (localCallerStatus(req, &why) == 0) return false;
  const std::string* host = req ? req->header("Host") : nullptr;
  const std::string* origin = req ? req->header("Origin") : nullptr;
  logger::warn("%p, %s request refused (%s): host:%s, origin:%s", server, service, why.c_str(),
               host ? host->c_str() : "(none)", origin ? origin->c_str() : "(none)");
  res->setHeader("Server", "DE2D Irozo");
  res->status = 403;
  res->close();
  return true;
}

int Server::checkDataPath(const std::string& path, std::string* why) {
  return datapath::checkWithSideFiles(path, why);
}

int Server::handle(http::Request* req, http::Response* res) {
  std::string path = http::urlpart::path(req->url);
  if (path.empty()) path = "/";
  std::string why;
  int status = 0;
  if (fromPeer(req)) {
    if (!peerRoutes().count({req->method, path})) {
      status = 403;
      why = "route not open to peers";
    }
  } else {
    status = localCallerStatus(req, &why);
    if (status == 0) status = controlCallerStatus(path, req, &why);
  }
  if (status != 0) {
    RADO_WARN("[RADO]%p, request refused (%d, %s): %s from %s", static_cast<void*>(this), status,
              why.c_str(), path.c_str(), req->address.c_str());
    res->setHeader("Server", "DE2D Irozo");
    res->status = status;
    res->close();
    return 0;
  }
  return http::Server::handle(req, res);
}

uint32_t Server::maxUploadNum() {
  const uint32_t global = configOr<unsigned int>("fs/global_max_upload", 0);
  const uint32_t local = configOr<unsigned int>("fs/local_max_upload", 0);
  return std::min(global, local);
}

void Server::notBuilt(const char* route, http::Request* req, http::Response* res) {
  RADO_ERROR("[RADO]%p, route %s is not built yet; answered 501 (%s)", static_cast<void*>(this),
             route, req->address.c_str());
  res->status = 501;
}

// ---- peer routes: one block, one block's digest --------------------------
//
// "/res/block", "/res/pieceblock" and "/res/digest". Everything a peer
// sends is checked against what this node knows of the resource before
// anything is read or made: the id names a resource of the cache in the
// uploading role, the block id is a decimal number below the resource's
// block count, the block range the peer names ("X-BRANGE") is the block's
// own, and a Range lies inside the block. A failed check answers before
// any read.

namespace {

// A whole text of decimal digits whose value fits 64 bits.
bool peerDecimal(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = v;
  return true;
}

// The first of keys that the request's query lacks, or null.
const char* peerMissingParam(const http::Request* req, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!req->query.count(k)) return k;
  return nullptr;
}

std::string peerRangeText(int64_t first, int64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

int64_t peerBlockLast(const cache::Block* b) {
  return b->end != 0 ? b->end : b->start + b->size - 1;
}

// The digest of the given type over a block's bytes, once they passed the
// digest the service gave for the block; empty (logged) when they did not.
std::string peerDigestOfCached(cache::Resource* res, uint16_t blkid, int32_t type,
                               const p2p::Buffer& data) {
  std::unique_ptr<delivery::Block> owner(Object::create<delivery::Block>("Block"));
  owner->resource_ = res;
  owner->blkid_ = blkid;
  auto* check = new delivery::DigestFilter(owner.get());
  check->prepare();
  p2p::Buffer copy;
  http::buf::appendCopy(copy, data);
  const bool passed = check->onRecv(&copy) == 0 && check->onEnd() == 0;
  delete check;
  if (!passed) {
    RADO_WARN("[RADO]handleDigest cached blkid:%u of resid:%s fails its digest, un-cached", blkid,
              res->resid.c_str());
    res->disCached(blkid);
    return std::string();
  }
  const std::string bytes = http::buf::toString(data);
  if (type >= 1 && type <= 4) {
    std::unique_ptr<HashCalculator> calc(HashCalculator::Create(type));
    if (!calc) return std::string();
    calc->update(bytes.data(), bytes.size());
    return calc->finish();
  }
  std::vector<std::string> subs;
  for (size_t at = 0; at < bytes.size(); at += delivery::DigestFilter::kPieceSize)
    subs.push_back(digest({bytes.substr(at, delivery::DigestFilter::kPieceSize)}));
  return digest(subs);
}

}  // namespace

std::string Server::sharerOf(const http::Request* req) {
  std::string name = nan::peerOfRequest(req);
  if (!name.empty()) return name;
  // Another transport: the remote address without its port.
  name = req->stream ? req->stream->getRemote() : req->address;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    return close == std::string::npos ? name : name.substr(0, close + 1);
  }
  const size_t colon = name.find(':');
  if (colon != std::string::npos && name.find(':', colon + 1) == std::string::npos)
    name.resize(colon);
  return name;
}

bool Server::SharedSlots::mayTake(const std::string& sharer, uint32_t limit, int64_t nowMs) {
  for (auto it = waiting.begin(); it != waiting.end();)
    it = nowMs - it->second > kWaitMs ? waiting.erase(it) : std::next(it);
  if (running >= limit) return false;
  auto held = bySharer.find(sharer);
  if (held == bySharer.end() || held->second == 0) {
    waiting.erase(sharer);
    return true;
  }
  for (const auto& [who, since] : waiting)
    if (who != sharer) return false;
  return true;
}

void Server::SharedSlots::refused(const std::string& sharer, int64_t nowMs) {
  auto held = bySharer.find(sharer);
  if (held != bySharer.end() && held->second > 0) return;
  if (waiting.size() >= kMaxWaiting && !waiting.count(sharer)) {
    auto oldest = waiting.begin();
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    waiting.erase(oldest);
  }
  waiting[sharer] = nowMs;
}

void Server::SharedSlots::take(const std::string& sharer) {
  ++running;
  ++bySharer[sharer];
}

void Server::SharedSlots::give(const std::string& sharer) {
  if (running > 0) --running;
  auto it = bySharer.find(sharer);
  if (it != bySharer.end() && --it->second == 0) bySharer.erase(it);
}

cache::Block* Server::peerBlockOf(cache::Resource* res, const std::string& text, uint16_t* blkid) {
  uint64_t v = 0;
  if (!peerDecimal(text, &v) || v >= res->blocks.size()) {
    RADO_WARN("[RADO]%p, invalid blkid:%s", static_cast<void*>(this), text.c_str());
    return nullptr;
  }
  auto it = res->blocks.find(static_cast<uint16_t>(v));
  if (it == res->blocks.end() || !it->second) {
    RADO_WARN("[RADO]%p, invalid blkid:%s", static_cast<void*>(this), text.c_str());
    return nullptr;
  }
  *blkid = static_cast<uint16_t>(v);
  return it->second;
}

void Server::handleBlockRequest(http::Request* req, http::Response* res) {
  if (const char* missing = peerMissingParam(req, {"xresid", "blkid"})) {
    res->status = 400;
    res->setBody(std::string("need param: ") + missing);
    return;
  }
  const http::Range range = req->rangeValue;
  if (range.last != 0 && range.last < range.first) {
    res->status = 416;
    res->setBody("invalid range: " + std::to_string(range.first) + "-" +
                 std::to_string(range.last));
    return;
  }
  const std::string* forwarded = req->header("X-Forwarded-For");
  if (!forwarded) RADO_WARN("must have X-Forwarded-For");
  const std::string from = req->stream ? req->stream->getRemote() : req->address;
  const std::string ipv = req->query.count("ipv") ? req->query.at("ipv") : std::string();
  const bool ipv6 = ipv == "6";
  RADO_INFO("[RADO]%p, handle block, from:%s, req:%p, url:%s", static_cast<void*>(this),
            from.c_str(), static_cast<void*>(req), req->urlText());

  const std::string& resid = req->query.at("xresid");
  cache::Resource* resource = context_ ? context_->resourceOf(resid, true, true) : nullptr;
  if (!resource && context_ && req->hasHeader("FileMD5")) {
    uint64_t size = 0;
    const std::string* sizeText = req->header("FileSize");
    if (sizeText && (!peerDecimal(*sizeText, &size) || size > INT32_MAX)) size = 0;
    resource = context_->resourceOfFileMD5(*req->header("FileMD5"), static_cast<int>(size));
  }
  if (!resource || !resource->master || resource->master->role != nan::kDepositor) {
    RADO_INFO("[RADO]%p, block request for resid:%s refused: not held for peers",
              static_cast<void*>(this), resid.c_str());
    res->status = 404;
    return;
  }

  // The smoothed interval between block requests, for every request that
  // names a resource held for peers.
  const int64_t now = time::currentMilliSecond();
  const int64_t elapsed =
      now > resource->lastBlockRequestMs ? now - resource->lastBlockRequestMs : 0;
  resource->blockRequestInterval =
      resource->blockRequestInterval == 0
          ? static_cast<uint64_t>(elapsed)
          : static_cast<uint64_t>(0.25 * static_cast<double>(elapsed) +
                                  0.75 * static_cast<double>(resource->blockRequestInterval));
  resource->lastBlockRequestMs = now;

  uint16_t blkid = 0;
  cache::Block* block = peerBlockOf(resource, req->query.at("blkid"), &blkid);
  if (!block) {
    res->status = 404;
    return;
  }
  const int64_t blockFirst = block->start;
  const int64_t blockLast = peerBlockLast(block);
  const int64_t blockSize = blockLast - blockFirst + 1;
  if (configOr<int>("fs/peer_check_xrange", 1) == 1) {
    const std::string* xrange = req->header("X-BRANGE");
    auto invalid = [&] {
      if (resource->stat) ++resource->stat->counters.peerInvalidRequests;
      res->status = 404;
    };
    if (!xrange) {
      RADO_WARN("[RADO]%p, invalid request, no xrange. xresid:%s", static_cast<void*>(this),
                resid.c_str());
      return invalid();
    }
    uint64_t first = 0, last = 0;
    const std::string prefix = "bytes=";
    const size_t dash = xrange->find('-', prefix.size());
    if (xrange->compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos ||
        !peerDecimal(xrange->substr(prefix.size(), dash - prefix.size()), &first) ||
        !peerDecimal(xrange->substr(dash + 1), &last) || last < first) {
      RADO_WARN("[RADO]%p, invalid xrange:%s", static_cast<void*>(this), xrange->c_str());
      return invalid();
    }
    const std::string blockText = peerRangeText(blockFirst, blockLast);
    RADO_INFO("[RADO]%p, handle res:%s block, from:%s, xrange:%s, blkrange:%s",
              static_cast<void*>(this), resid.c_str(), from.c_str(),
              peerRangeText(static_cast<int64_t>(first), static_cast<int64_t>(last)).c_str(),
              blockText.c_str());
    if (static_cast<int64_t>(first) != blockFirst || static_cast<int64_t>(last) != blockLast) {
      RADO_WARN("[RADO]%p, res:%s xrange:%s not equal to blkrange:%s", static_cast<void*>(this),
                resid.c_str(), xrange->c_str(), blockText.c_str());
      return invalid();
    }
  }
  // A range is of the block's own bytes: it ends inside the block.
  if (range.first >= blockSize || range.last >= blockSize) {
    res->status = 416;
    res->setBody("invalid range: " + std::to_string(range.first) + "-" +
                 std::to_string(range.last));
    return;
  }

  for (const auto& [r, single] : proxies_) {
    const double cost = static_cast<double>(now) / 1000.0 - single->startTime;
    if (single->startTime > 0 && cost >= 90.0)
      RADO_WARN("proxy cost too much time:%.3f, xresid:%s, blkid:%u", cost,
                single->resource ? single->resource->resid.c_str() : "", blkid);
  }

  const bool upload = context_ && context_->upload != 0;
  uint32_t limit = maxUploadNum();
  if (ipv6) limit += configOr<unsigned int>("fs/v6_ext_upload", 0);
  const std::string sharer = sharerOf(req);
  // The running count, not the proxies still to be cleaned up: a slot is
  // free again as soon as its answer is done with (see serveBlock).
  if (upload && uploads_.mayTake(sharer, limit, now)) {
    serveBlock(req, res, resource, blkid, blockSize, from);
    return;
  }
  if (upload) {
    uploads_.refused(sharer, now);
    if (uploads_.running < limit)
      RADO_INFO("[RADO]%p, %s holds an upload slot while another peer waits: refused",
                static_cast<void*>(this), sharer.c_str());
  }
  if (upload) res->setHeader("X-maxupload", "1");

  // Redirect path: a partner that holds the block, outside the nodes the
  // request passed.
  if (resource->stat) ++resource->stat->counters.peerRefusedRequests;
  std::vector<std::string> avoid =
      forwarded ? util::split(*forwarded, ",") : std::vector<std::string>();
  for (std::string& a : avoid) {
    const size_t b = a.find_first_not_of(" \t");
    const size_t e = a.find_last_not_of(" \t");
    a = b == std::string::npos ? std::string() : a.substr(b, e - b + 1);
  }
  kad::Node* node = resource->fetch(blkid, avoid, ipv6);
  const std::string label = !node ? std::string() : ipv6 ? node->ipv6PeerName : node->ipv4PeerName;
  RADO_INFO("[RADO]%p, refuse resid:%s block:%u request, upload:%d, proxy size:%zu/%u",
            static_cast<void*>(this), resid.c_str(), blkid, upload ? 1 : 0,
            static_cast<size_t>(uploads_.running), limit);
  if (label.empty()) {
    res->status = 404;
    return;
  }
  if (node->name.empty()) RADO_WARN("nodename is empty");
  const unsigned xenc = static_cast<unsigned>(node->id.back() & 0x0f);
  res->status = 302;
  res->setHeader("X-Redirect", node->name);
  res->redirect("http://" + label + http::kPeerHostSuffix + "/" + vhost::kRado +
                "/res/block?xresid=" + resid + "&blkid=" + std::to_string(blkid) + "&ipv=" + ipv +
                "&xenc=" + std::to_string(xenc));
}

void Server::serveBlock(http::Request* req, http::Response* res, cache::Resource* resource,
                        uint16_t blkid, int64_t blockSize, const std::string& from) {
  if (Stat::Resource* st = resource->stat) {
    st->stateFlags |= Stat::Resource::kUploadingFlag;
    ++st->counters.uploadsStarted;
    ++st->flow.uploadConcurrency;
  }
  const uint32_t current = resource->stat ? resource->stat->flow.uploadConcurrency : 0;

  // The request's range is of the block's bytes; "bytes=<first>-" runs to
  // the block's end.
  http::Range range = req->rangeValue;
  if (range.first == 0 && range.last == 0) {
    res->status = 200;
  } else {
    if (range.last == 0) range.last = blockSize - 1;
    res->status = 206;
    res->range(http::ContentRange{range.first, range.last, blockSize});
  }
  // The smoothed interval between block requests, as of now.
  const int64_t now = time::currentMilliSecond();
  const uint64_t e = now > resource->lastBlockRequestMs
                         ? static_cast<uint64_t>(now - resource->lastBlockRequestMs)
                         : 0;
  const uint64_t interval = resource->blockRequestInterval;
  const uint64_t wavelength = interval == 0 ? e
                              : e <= interval
                                  ? interval
                                  : static_cast<uint64_t>(0.25 * static_cast<double>(e) +
                                                          0.75 * static_cast<double>(interval));
  res->setHeader("X-Wavelength", std::to_string(wavelength));
  res->serveContent(http::kChunked);
  RADO_DEBUG("[RADO]%p, proxy begin resid:%s, blkid:%u begin, res cur up:%u",
             static_cast<void*>(this), resource->resid.c_str(), blkid, current);

  auto* single = Object::create<delivery::Single>("Single");
  single->request = req;
  single->response = res;
  single->resource = resource;
  single->blkid = blkid;
  if (const std::string* fwd = req->header("X-Forwarded-For")) {
    const size_t comma = fwd->rfind(',');
    std::string src = comma == std::string::npos ? *fwd : fwd->substr(comma + 1);
    const size_t b = src.find_first_not_of(" \t");
    const size_t last = src.find_last_not_of(" \t");
    single->srcNodeId = b == std::string::npos ? std::string() : src.substr(b, last - b + 1);
  }
  single->allowCdn = 0;
  // A hungry player here goes before relaying for another peer.
  single->allowRelay = 1;
  if (configOr<int>("fs/relay_when_cdn", 0) != 1) {
    for (delivery::Traffic* t : traffics_) {
      const auto* serial = dynamic_cast<const delivery::Serial*>(t);
      if (serial && serial->hungry) {
        single->allowRelay = 0;
        break;
      }
    }
  }
  proxies_[req] = single;
  const std::string sharer = sharerOf(req);
  uploads_.take(sharer);
  if (ZO2DNetStateCallback cb = zo2d::kNetStateCallback.load(); cb && proxies_.size() == 1)
    cb(2, 1);
  // The slot comes back when the answer is done with, or at the latest at
  // "end", which the engine fires for every failure of the peer's response
  // too (it listens to the response's "error" itself). The request may be
  // gone by then: it is only a key here.
  auto given = std::make_shared<bool>(false);
  auto giveBack = [this, sharer, given] {
    if (*given) return;
    *given = true;
    uploads_.give(sharer);
  };
  single->onAnswered = giveBack;
  single->on("end", [this, req, from, giveBack](delivery::Traffic* t) {
    giveBack();
    onProxyEnd(req, t, from);
  });
  single->retrieve();
}

void Server::onProxyEnd(http::Request* req, delivery::Traffic* t, const std::string& from) {
  auto* single = static_cast<delivery::Single*>(t);
  cache::Resource* resource = single->resource;
  RADO_DEBUG("[RADO]%p, proxy complete resid:%s, blkid:%u, remote:%s, req:%p, traffic:%p",
             static_cast<void*>(this), resource ? resource->resid.c_str() : "", single->blkid,
             from.c_str(), static_cast<void*>(req), static_cast<void*>(t));
  if (resource && resource->stat) {
    Stat::Resource* st = resource->stat;
    if (st->flow.uploadConcurrency > 0) --st->flow.uploadConcurrency;
    // The flag stays while another upload of the resource runs.
    if (st->flow.uploadConcurrency == 0) st->stateFlags &= ~Stat::Resource::kUploadingFlag;
    RADO_DEBUG("[RADO]%p, proxy complete dec resid:%s, blkid:%u, res cur up:%u",
               static_cast<void*>(this), resource->resid.c_str(), single->blkid,
               st->flow.uploadConcurrency);
  }
  // Its chain goes now (its blocks name the resource, which may go before
  // the loop's next turn when the engine stops); the object from the loop.
  t->offAll();
  t->destroy();
  defer::del(t);
  auto it = proxies_.find(req);
  if (it == proxies_.end() || it->second != t) return;
  proxies_.erase(it);
  if (ZO2DNetStateCallback cb = zo2d::kNetStateCallback.load()) {
    if (proxies_.empty())
      cb(2, 0);
    else if (proxies_.size() == 1)
      cb(2, 1);
  }
}

void Server::answerComputedDigest(http::Request* req, http::Response* res,
                                  cache::Resource* resource, uint16_t blkid, int32_t type) {
  if (!resource->hasCachedBlock(blkid)) {
    RADO_WARN("[RADO]%p, handleDigest blkid:%u of resid:%s not cached: no digest of type:%d",
              static_cast<void*>(this), blkid, resource->resid.c_str(), type);
    res->status = 404;
    return;
  }
  // Digest work shares the upload slots' bound (at least one at a time).
  const std::string sharer = sharerOf(req);
  const uint32_t limit = std::max<uint32_t>(1, maxUploadNum());
  const int64_t now = time::currentMilliSecond();
  if (!digests_->mayTake(sharer, limit, now)) {
    digests_->refused(sharer, now);
    RADO_INFO("[RADO]%p, handleDigest blkid:%u of resid:%s refused: %u digests running",
              static_cast<void*>(this), blkid, resource->resid.c_str(), digests_->running);
    res->status = 404;
    return;
  }
  digests_->take(sharer);
  // The answer waits for the disk read; a peer that leaves meanwhile is
  // not answered (its response goes with its connection). The count
  // outlives the server: the read may end after it.
  std::shared_ptr<SharedSlots> slots = digests_;
  auto gone = std::make_shared<bool>(false);
  res->on("error", [gone](http::Response*) { *gone = true; });
  uint64_t op = 0;
  const int rc = resource->load(
      blkid,
      [gone, res, resource, blkid, type, slots, sharer](int result, p2p::Buffer& data, void*) {
        slots->give(sharer);
        if (*gone) return;
        res->off("error");
        const std::string text = result == 0 && data.length() > 0
                                     ? peerDigestOfCached(resource, blkid, type, data)
                                     : std::string();
        if (text.empty()) {
          RADO_WARN("[RADO]handleDigest digest compute error, resid:%s, blkid:%u, read:%d",
                    resource->resid.c_str(), blkid, result);
          res->status = 404;
        } else {
          res->status = 200;
          res->setHeader("DIGEST", text);
          res->setHeader("DIGEST-TYPE", std::to_string(type));
        }
        res->close();
      },
      nullptr, &op);
  if (rc != 0) {
    digests_->give(sharer);
    res->off("error");
    RADO_WARN("[RADO]%p, handleDigest read of blkid:%u not started: %d", static_cast<void*>(this),
              blkid, rc);
    res->status = 404;
  }
}

void Server::handleDigest(http::Request* req, http::Response* res) {
  if (const char* missing = peerMissingParam(req, {"xresid", "blkid", "DIGEST"})) {
    res->status = 400;
    res->setBody(std::string("need param: ") + missing);
    return;
  }
  const std::string& resid = req->query.at("xresid");
  cache::Resource* resource = context_ ? context_->resourceOf(resid, false, false) : nullptr;
  if (!resource || !resource->master || resource->master->role != nan::kDepositor) {
    RADO_WARN("[RADO]%p, handleDigest invalid resid :%s", static_cast<void*>(this), resid.c_str());
    res->status = 404;
    return;
  }
  uint16_t blkid = 0;
  cache::Block* block = peerBlockOf(resource, req->query.at("blkid"), &blkid);
  if (!block) {
    res->status = 404;
    return;
  }
  int32_t type = 4;
  if (const std::string* t = req->header("DIGEST-TYPE")) {
    uint64_t v = 0;
    if (!peerDecimal(*t, &v)) {
      RADO_WARN("[RADO]%p, handleDigest invalid DIGEST-TYPE:%s", static_cast<void*>(this),
                t->c_str());
      res->status = 400;
      res->setBody("invalid DIGEST-TYPE");
      return;
    }
    type = static_cast<int32_t>(std::min<uint64_t>(v % 65536, 4));
  }
  // Another type is made from the cached block (a peer's question never
  // replaces the digest the service gave: it is what blocks are checked
  // against).
  if (block->digest.empty()) {
    // Nothing to check the cached bytes against: no digest is vouched for,
    // and the block stays cached.
    RADO_INFO("[RADO]%p, handleDigest blkid:%u of resid:%s has no service digest",
              static_cast<void*>(this), blkid, resid.c_str());
    res->status = 404;
    return;
  }
  if (block->digestType != type) {
    answerComputedDigest(req, res, resource, blkid, type);
    return;
  }
  RADO_DEBUG("[RADO]%p, handleDigest has digest type:%d, digest :%s", static_cast<void*>(this),
             type, block->digest.c_str());
  res->status = 200;
  res->setHeader("DIGEST", block->digest);
  res->setHeader("DIGEST-TYPE", std::to_string(type));
}

}  // namespace p2p::rado
