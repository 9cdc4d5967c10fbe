/*
 * Serves a small file from peers or the local store instead of the origin. retrieve() sends a HEAD
 * probe to the origin for the file's size and hash, gathers candidate peers from the connection
 * pool and from cached peer lists (optionally asking the peer service), and may start a quick
 * pre-block fetch from a peer that announced the resource. Once the probe is accepted, the code
 * tries the local haystack store, then the pre-block bytes, then find requests to peers, and
 * finally a block fetch from a holder or a named peer. Each result is checked against the origin's
 * size and hash. The work ends in finish() (a 200 with the bytes), redirect() (a 302 to the
 * origin) or a hand-over to the server's fetch, each guarded by ended_ and firing "end". Peer
 * lists and invalid peers are thread_local statics shared by every instance on the thread.
 */
#include "rado/delivery/Haystack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/VekBuffer.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"
#include "http/auth/oauth_mac_token.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/net.h"
#include "rado/HashCalculator.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/HaystackCache.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/file.h"
#include "rado/kad/Node.h"
#include "rado/nan/PeerLink.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vhosts.h"

namespace p2p::rado::delivery {

namespace {

// Hash types of the small-file store (HashCalculator): MD5 and CRC64-ECMA.
constexpr int kHaystackMd5 = 1;
constexpr int kHaystackCrc64 = 5;

// Forgets a request of the engine: no more events, cancelled when it still
// runs, deleted later.
void haystackForget(http::Request*& r, bool cancel) {
  if (!r) return;
  // The caller's pointer reads null from here on. Events are removed before the cancel, so
  // cancelling cannot call back into the engine.
  http::Request* q = r;
  r = nullptr;
  q->offAll();
  if (q->response) q->response->offAll();
  if (cancel) q->cancel();
  p2p::defer::del(q);
}

// An ended request.
void haystackRelease(http::Request*& r) {
  haystackForget(r, false);
}

// A running one.
void haystackDrop(http::Request*& r) {
  haystackForget(r, true);
}

// The origin's hash as a query value (percent-encoded but for the
// unreserved characters; an MD5's hex text stays as it is).
std::string haystackQueryValue(const std::string& v) {
  // Example: '/' is 0x2F and becomes "%2F", a space becomes "%20", and letters and digits are
  // kept.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string haystackOwnName() {
  // Empty when there is no local node; the empty name is still sent in query strings and bodies.
  const std::string n = kad::kMyself ? kad::kMyself->name : std::string();
  if (n.empty()) RADO_WARN("nodename is empty");
  return n;
}

// Headers of one hop that the origin's answer must not pass on to the
// player (the answer's own framing is ours to set).
constexpr const char* kHopHeaders[] = {
    "Connection", "Keep-Alive",     "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",        "Trailers",           "Transfer-Encoding",
    "Upgrade",    "Content-Length", "Content-Range"};

// The service's sampling draws from one generator of the engine thread,
// seeded once.
std::mt19937& haystackSampler() {
  // Seeded once per thread on first use; every instance on that thread shares the same sequence.
  thread_local std::mt19937 gen(std::random_device{}());
  return gen;
}

// The pool as the selection sees it: peer connections only, each with
// whether its peer announced the resource's short id.
std::vector<Haystack::PoolPeer> haystackPool(const std::string& resid) {
  std::vector<Haystack::PoolPeer> out;
  http::xntp::ConnPool* pool = http::xntp::kConnPool;
  // A missing or closed pool yields no pool peers, so GetPeers depends only on the cached lists.
  if (!pool || pool->closed) return out;
  cache::PeerResourceManager* announced =
      kServer && kServer->context_ ? kServer->context_->peerResources : nullptr;
  // Without a resource manager or a short id, announces is left untouched for every peer.
  const std::string shortId = announced ? announced->convertShortResId(resid) : std::string();
  for (const auto& [name, entry] : pool->connections) {
    const http::xntp::Connection* c = entry.first;
    // Pool entries without a peer connection are skipped.
    if (!c || !c->peerConn) continue;
    Haystack::PoolPeer p;
    p.name = name;
    p.state = c->peerConn->state();
    if (announced && !shortId.empty()) {
      const cache::PeerConnection* pc = announced->connectionOf(name);
      p.announces = pc && pc->remoteResources.count(shortId) != 0;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Appends to out, in source order, each name of source that have lacks
// (have and out may be the same list).
void FilterPeers(const std::vector<std::string>& source, const std::vector<std::string>& have,
                 std::vector<std::string>& out) {
  // When have and out are the same list, names added earlier in this loop count as present. For
  // example, source [a,b,a] with both lists empty yields [a,b].
  for (const std::string& name : source) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    out.push_back(name);
  }
}

void eraseFirst(std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  // Removes only the first occurrence of the name.
  if (it != list.end()) list.erase(it);
}

// The answer of the last request of a chain (redirects followed).
http::Response* haystackFinal(http::Request* req) {
  http::Response* resp = req->response;
  // The loop runs at least once for a non-null request and ends on the last request of the
  // redirect chain.
  for (http::Request* r = req; r; r = r->next) resp = r->response;
  return resp;
}

}  // namespace

// These statics are shared across instances, so one instance's service answer, or one invalid
// mark, affects later searches on the same thread.
thread_local std::vector<std::string> Haystack::sFetchPeers;
thread_local int64_t Haystack::sFetchTime = 0;
thread_local std::vector<std::string> Haystack::sLocatePeers;
thread_local int64_t Haystack::sLocateTime = 0;
thread_local std::map<std::string, std::pair<bool, int64_t>> Haystack::sInvalidPeers;
thread_local Haystack::PoolView Haystack::sPool;
thread_local Haystack::Clock Haystack::sClock;

int64_t Haystack::Now() {
  // sClock, when set, replaces the wall clock; all times here are in seconds.
  return sClock ? sClock() : static_cast<int64_t>(std::time(nullptr));
}

bool Haystack::GetPeers(const std::string& resid, bool includeConnecting, int64_t locateMaxAge,
                        int64_t fetchMaxAge, const std::vector<std::string>& excluded,
                        std::vector<std::string>& peers, std::vector<std::string>& others,
                        std::string& firstPeer) {
  if (!sInvalidPeers.empty()) {
    const int64_t keep = configOr<unsigned int>("fs/haystack_peerinvalid_time", 30);
    const int64_t now = Now();
    for (auto it = sInvalidPeers.begin(); it != sInvalidPeers.end();) {
      // Stored times are expiries. A 400 at t=1000 with force 600 stores 1600, so with keep 30 the
      // entry goes once now passes 1630. A 503 stores now itself and goes after 30 seconds.
      if (it->second.second < now - keep)
        it = sInvalidPeers.erase(it);
      else
        ++it;
    }
    const size_t most = configOr<unsigned int>("fs/haystack_peerinvalid_max", 30);
    while (sInvalidPeers.size() > most) sInvalidPeers.erase(sInvalidPeers.begin());
  }
  peers.clear();
  others.clear();
  // sPool, when set, replaces the live pool.
  const std::vector<PoolPeer> pool = sPool ? sPool(resid) : haystackPool(resid);
  for (const PoolPeer& p : pool) {
    if (p.state == net::Connection::Connected) {
      if (p.announces) {
        // Announcing peers are inserted at the front, so the last one seen leads the list.
        // firstPeer keeps the first announcer, and only when it was empty on entry. For example,
        // announcers A then B give peers [B, A] with firstPeer A.
        peers.insert(peers.begin(), p.name);
        if (firstPeer.empty()) firstPeer = p.name;
      } else {
        peers.push_back(p.name);
      }
    } else if (p.state == net::Connection::Prepared || p.state == net::Connection::Contacted) {
      if (includeConnecting) others.push_back(p.name);
    }
  }
  // Connecting peers go after the connected ones, and others is then reused for the cached names.
  peers.insert(peers.end(), others.begin(), others.end());
  others.clear();
  const int64_t now = Now();
  // The service list counts only while it is fresh. With a max age of 0, it counts only when it
  // was fetched in the same second.
  if (now - sFetchTime <= fetchMaxAge && !sFetchPeers.empty())
    FilterPeers(sFetchPeers, peers, others);
  if (now - sLocateTime <= locateMaxAge && !sLocatePeers.empty()) {
    FilterPeers(sLocatePeers, peers, others);
    // Then every located peer not listed yet: those connected too.
    FilterPeers(sLocatePeers, others, others);
  }
  // Exclusions apply to peers only, not to others.
  if (!excluded.empty() && !peers.empty())
    for (const std::string& name : excluded) eraseFirst(peers, name);
  for (const auto& [name, entry] : sInvalidPeers) {
    // A peer marked with true (status 0) stays in peers and leaves only others; a peer marked
    // false leaves both lists.
    if (!entry.first) eraseFirst(peers, name);
    eraseFirst(others, name);
  }
  return !peers.empty() || !others.empty();
}

void Haystack::AddInvalidPeer(const std::string& peer, int status) {
  const int64_t now = Now();
  const int64_t force = configOr<unsigned int>("fs/haystack_peerinvalid_force", 600);
  // Other statuses, such as 404 or 500, are not recorded.
  switch (status) {
    case 0:
      sInvalidPeers[peer] = {true, now + force};
      break;
    case 400:
      sInvalidPeers[peer] = {false, now + force};
      break;
    case 503:
      // A 503 is stored with the current time, so it lapses after fs/haystack_peerinvalid_time
      // seconds (30 by default) instead of the force period.
      sInvalidPeers[peer] = {false, now};
      break;
    default:
      break;
  }
}

std::string Haystack::EncodePeersRequest(const std::string& resid, const std::string& node,
                                         int32_t count, int32_t mode) {
  // The buffer holds both strings plus 256 bytes for tags and the two integers.
  std::vector<char> buffer(256 + resid.size() + node.size());
  kor::VekOutputStream<kor::BufferWriterBuff> os(buffer.data(), buffer.size());
  // Fields carry tags 0-3; an empty string or a zero integer is left out entirely.
  if (!resid.empty()) os.write(resid, 0);
  if (!node.empty()) os.write(node, 1);
  if (count != 0) os.write(count, 2);
  if (mode != 0) os.write(mode, 3);
  return std::string(os.data(), os.length());
}

bool Haystack::DecodePeersAnswer(const std::string& body, std::vector<std::string>& names) {
  names.clear();
  int32_t code = 0;
  std::string msg;
  std::vector<std::string> nodes;
  // The answer carries a code at tag 0, a message at tag 1 and a node list at tag 2; any stream
  // error rejects the whole answer.
  try {
    kor::VekInputStream<kor::MapBufferReader> is(body.data(), body.size());
    is.read(code, 0, false);
    is.read(msg, 1, false);
    is.read(nodes, 2, false);
  } catch (const kor::VekException& e) {
    RADO_WARN("[RADO]haystack server peers not understood: %s", e.what());
    return false;
  }
  if (code != 0) {
    RADO_WARN("[RADO]haystack server peers code:%d, msg:%s", static_cast<int>(code), msg.c_str());
    return false;
  }
  for (const std::string& entry : nodes) {
    const kad::Node node = kad::Node::parse(entry, kad::kSourceTracker);
    // Each node contributes its IPv6 or IPv4 peer name, according to the node itself; empty names
    // are dropped.
    const std::string& name = node.isUseIPv6() ? node.ipv6PeerName : node.ipv4PeerName;
    if (!name.empty()) names.push_back(name);
  }
  return true;
}

Haystack::Haystack(Server* server) : server_(server) {}

Haystack::~Haystack() {
  Haystack::destroy();
}

// Every member is nulled, so the destructor's call after an explicit destroy does nothing harmful.
int Haystack::destroy() {
  delete timer_;
  timer_ = nullptr;
  haystackDrop(headRequest_);
  haystackDrop(serviceRequest_);
  haystackDrop(blockRequest_);
  haystackDrop(preblockRequest_);
  cancelFinds();
  return 0;
}

void Haystack::cancelFinds() {
  std::set<http::Request*> running;
  // The set is emptied before any drop, so it is never changed while being walked.
  running.swap(findRequests_);
  for (http::Request* f : running) haystackDrop(f);
}

std::string Haystack::peerUrl(const std::string& peer, const std::string& rest) const {
  return "http://" + peer + http::kPeerHostSuffix + "/" + vhost::kRado + rest;
}

int Haystack::retrieve() {
  // Forced when mode is non-zero or the config key is set (default 1).
  forcePeerService_ = mode != 0 || configOr<unsigned int>("fs/haystack_force_peercgi", 1) != 0;
  resid_ = request && request->query.count("xresid") ? request->query.at("xresid") : "";
  if (response)
    response->on("error", [this](http::Response*) {
      if (ended_) return;
      ended_ = true;
      trigger("end");
    });
  // If the search outlasts this timer, the engine redirects to the origin.
  setTimer(TimerFind);
  http::Request* head = http::Request::with("tcp");
  if (!head) {
    RADO_ERROR("[RADO]res:%s, the origin probe could not be made", resid_.c_str());
    // Without a probe, the size and hash can never be learned, so the origin serves the file.
    redirect();
    return 0;
  }
  headRequest_ = head;
  head->method = http::kHead;
  if (request) head->setHeaders(eraseHttp2Headers(request->headers));
  head->setUrl(url);
  head->options = http::kFollowRedirect | http::kPublicOrigin;
  // A probe that gets no answer within 3 seconds completes with a failure status.
  head->response->timeout = timeval{3, 0};
  head->response->on("success", [this](http::Response* r) { onHeadSuccess(r); });
  head->response->on("complete", [this](http::Response* r) { onHeadComplete(r); });
  head->execute();
  // The probe may have ended the engine already.
  if (!kad::kMyself || ended_) return 0;
  std::vector<std::string> peers, others;
  std::string first;
  const bool valid = _getValidPeers(peers, others, first);
  // Not forced: the service is asked only when no valid peer is known. Forced with mode 0: it is
  // asked only when no cached or connecting peer is in others. Forced with a non-zero mode: it is
  // always asked.
  if ((forcePeerService_ || !valid) && (!forcePeerService_ || others.empty() || mode != 0)) {
    _getPeersFromServer();
    if (ended_) return 0;
  }
  // The quick pre-block fetch starts before the probe has answered and runs alongside the search.
  if (!first.empty() && kad::kMyself) {
    RADO_INFO("[RADO]res:%s, _preblockHaystack, peer:%s", resid_.c_str(), first.c_str());
    _preblockHaystack(first);
  }
  return 0;
}

bool Haystack::_getValidPeers(std::vector<std::string>& peers, std::vector<std::string>& others,
                              std::string& firstPeer) const {
  const int64_t timeout = configOr<unsigned int>("fs/haystack_peer_timeout", 50);
  if (mode == 0 && configOr<unsigned int>("fs/haystack_peer_quick", 0) != 0)
    return GetPeers(resid_, true, 0, 0, {}, peers, others, firstPeer);
  // When forced, the located list is ignored unless it was refreshed this second, while the
  // service list keeps the full timeout.
  return GetPeers(resid_, true, forcePeerService_ ? 0 : timeout, timeout, {}, peers, others,
                  firstPeer);
}

void Haystack::_getPeersFromServer() {
  const unsigned sample =
      forcePeerService_ ? 1 : configOr<unsigned int>("fs/haystack_peer_sample", 1);
  if (sample == 0) return;
  // With sample 4, roughly one draw in four sends the request; forcing sets the sample to 1, so
  // the request is always sent.
  if (sample > 1 && haystackSampler()() % sample != 0) return;
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("[RADO]res:%s, the haystack server request could not be made", resid_.c_str());
    return;
  }
  serviceRequest_ = req;
  req->method = http::kPost;
  req->setUrl("https://" + cache::p2pServiceHost() + "/dht/api/v3/random");
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->setHeader("X-Package", kApp ? kApp->appName : std::string());
  req->setHeader("Version", kVersion);
  req->setBody(EncodePeersRequest(
      resid_, haystackOwnName(),
      static_cast<int32_t>(configOr<unsigned int>("fs/haystack_peer_count", 5)), mode));
  req->response->timeout = timeval{3, 0};
  req->response->on("complete", [this](http::Response* r) { onServiceComplete(r); });
  req->execute();
}

void Haystack::onServiceComplete(http::Response* r) {
  // The answer is read from the last request of the redirect chain; once the member has been
  // released, r is used.
  http::Response* last = serviceRequest_ ? haystackFinal(serviceRequest_) : r;
  const int status = last->status;
  const std::string body = status == 200 ? http::buf::toString(last->body) : std::string();
  // Released before tryFind, so tryFind sees no service request running and does not wait for it.
  haystackRelease(serviceRequest_);
  Stat::HaystackResource& st = kStat.haystack[resid_];
  if (status == 200) {
    std::vector<std::string> names;
    // An unparsable or empty answer keeps the earlier list and its time.
    if (!DecodePeersAnswer(body, names)) {
      RADO_ERROR("[RADO]parse haystack server peers error");
    } else if (!names.empty()) {
      sFetchTime = Now();
      sFetchPeers = std::move(names);
    }
    ++st.serviceAnswered;
  } else {
    RADO_INFO("[RADO]res:%s, haystack server peers, status:%d", resid_.c_str(), status);
    ++st.serviceFailed;
  }
  tryFind();
}

void Haystack::onHeadSuccess(http::Response* r) {
  const std::string* length = r->header("Content-Length");
  if (!length || length->empty()) {
    RADO_ERROR("[RADO]res:%s not have content length", resid_.c_str());
    return;
  }
  // Digits are read up to the first non-digit; text without digits gives 0.
  fileSize_ = std::strtoll(length->c_str(), nullptr, 10);
  hashType_ = 0;
  // An MD5 takes precedence over a CRC64 when the origin sends both.
  if (const std::string* md5 = r->header("x-obx-meta-md5"); md5 && !md5->empty()) {
    hashType_ = kHaystackMd5;
    fileHash_ = *md5;
  } else if (const std::string* crc = r->header("x-obx-hash-crc64ecma"); crc && !crc->empty()) {
    hashType_ = kHaystackCrc64;
    fileHash_ = *crc;
  } else {
    RADO_ERROR("[RADO]res:%s not have hash", resid_.c_str());
    return;
  }
  if (const std::string* type = r->header("Content-Type")) mime_ = *type;
  originHeaders_ = eraseHttp2Headers(r->headers);
  // Framing and hop headers are dropped; the rest are replayed on the player's answer in finish().
  for (const char* h : kHopHeaders) originHeaders_.erase(h);
  RADO_DEBUG("[RADO]res:%s, content len:%d, file hash:%s", resid_.c_str(),
             static_cast<int>(fileSize_), fileHash_.c_str());
}

void Haystack::onHeadComplete(http::Response* r) {
  const int status = r->status;
  // Released before deciding, so the handover and every path below see no running probe.
  haystackRelease(headRequest_);
  if (tryHandOver(status)) return;
  Stat::HaystackResource& st = kStat.haystack[resid_];
  // The default limit is 2097152 bytes; a 3000000-byte file goes to the origin.
  if (status != 200 || fileSize_ < 1 ||
      fileSize_ > static_cast<int64_t>(configOr<unsigned int>("fs/haystack_max_size", 2097152)) ||
      fileHash_.empty()) {
    RADO_DEBUG("[RADO]res:%s, head cant support, status:%d", resid_.c_str(), status);
    ++st.headUnsupported;
    redirect();
    return;
  }
  // The server remembers the origin's hash for this resource.
  if (server_) server_->knownHaystackHashes[resid_] = {hashType_, fileHash_};
  if (!kad::kMyself) {
    RADO_ERROR("[RADO]head kmyself is null");
    ++st.noLocalNode;
    redirect();
    return;
  }
  // Made now for a later block fetch; blockFrom redirects when it is null.
  blockHasher_.reset(HashCalculator::Create(hashType_));
  ++st.headAccepted;
  headAccepted_ = true;
  // Order: the local store first, then the pre-block bytes already received, then finds.
  if (tryOwnStore()) return;
  if (_tryPreFinish()) return;
  tryFind();
}

bool Haystack::tryHandOver(int status) {
  const int64_t above = configOr<unsigned long long>("fs/haystack_peerfetch_size", 0);
  // A limit of 0 disables the handover. With a limit of 1000000, a 1500000-byte file is handed
  // over and a 900000-byte file is not.
  if (!kad::kMyself || above == 0 || status != 200 || fileHash_.empty() || fileSize_ <= 0 ||
      fileSize_ <= above || !server_ || !request || !response)
    return false;
  RADO_DEBUG("[RADO]res:%s, _tryPeerFetch", resid_.c_str());
  // ended_ is set and request and response are detached, so no other path of this engine answers
  // or touches them.
  ended_ = true;
  delete timer_;
  timer_ = nullptr;
  haystackDrop(serviceRequest_);
  haystackDrop(preblockRequest_);
  http::Request* req = request;
  http::Response* res = response;
  request = nullptr;
  response = nullptr;
  req->query["xmode"] = "multipart";
  // The error handler captured this engine, which no longer owns the response.
  res->off("error");
  server_->doFetch(req, res);
  // What the server does after a route that answered at once.
  if (!res->finished) {
    if (res->currentWriter()) res->make();
    if (res->status > 0 && res->transfer == http::kContentLength && !res->currentWriter()) {
      RADO_WARN("[RADO]res:%s, the multipart fetch answered %d", resid_.c_str(), res->status);
      res->close();
    }
  }
  trigger("end");
  return true;
}

bool Haystack::tryOwnStore() {
  cache::HaystackCache* store =
      server_ && server_->context_ ? server_->context_->haystack : nullptr;
  if (!store) return false;
  const std::string path = store->find(resid_, fileHash_);
  if (path.empty()) return false;
  struct stat sb {};
  // The file must be a regular file of exactly the origin's size.
  if (file::utf8stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size != fileSize_) {
    RADO_ERROR("[RADO]res:%s, cache file not exist", resid_.c_str());
    return false;
  }
  FILE* f = file::fopenNoFollow(path.c_str(), "rb");
  if (!f) {
    RADO_ERROR("[RADO]res:%s, open cache file fail", resid_.c_str());
    return false;
  }
  std::unique_ptr<HashCalculator> hasher(HashCalculator::Create(hashType_));
  if (!hasher) {
    std::fclose(f);
    RADO_ERROR("[RADO]res:%s, invalid hash type", resid_.c_str());
    return false;
  }
  std::vector<std::string> chunks;
  int64_t total = 0;
  // Read in 262144-byte pieces; each piece is hashed and kept for writing out.
  std::string piece(262144, '\0');
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), f);
    if (n == 0) break;
    hasher->update(piece.data(), n);
    chunks.emplace_back(piece.data(), n);
    total += static_cast<int64_t>(n);
    // Reading stops once the total passes the expected size; the size check below then rejects the
    // file.
    if (total > fileSize_) break;
  }
  std::fclose(f);
  if (total != fileSize_) {
    RADO_ERROR("[RADO]res:%s, cache file size not match", resid_.c_str());
    return false;
  }
  if (hasher->finish() != fileHash_) {
    RADO_ERROR("[RADO]res:%s, cache file hash not match", resid_.c_str());
    return false;
  }
  RADO_INFO("[RADO]res:%s, cache file succ", resid_.c_str());
  finish(chunks, true);
  return true;
}

void Haystack::_preblockHaystack(const std::string& peer) {
  http::Request* b = http::Request::with("xntp");
  if (!b) {
    RADO_ERROR("[RADO]res:%s, the pre-block request could not be made", resid_.c_str());
    return;
  }
  preblockRequest_ = b;
  preblockPeer_ = peer;
  b->setUrl(peerUrl(peer, "/haystack/block?xresid=" + haystackQueryValue(resid_) + "&quick=1" +
                              "&peer=" + haystackQueryValue(haystackOwnName())));
  b->setHeader("Version", kVersion);
  b->response->timeout = timeval{15, 0};
  b->response->ttfbTimeout = timeval{15, 0};
  b->response->on("chunk", [this](http::Response* r) {
    // Only bytes of a 200 answer are kept.
    if (r->status != 200 || r->body.length() == 0) return;
    // Never more than the origin's size, or the largest small file while
    // that is not known yet.
    const uint64_t most = fileSize_ > 0 ? static_cast<uint64_t>(fileSize_)
                                        : configOr<unsigned int>("fs/haystack_max_size", 2097152);
    const size_t n = r->body.length();
    // Too many bytes: everything held is thrown away and the request is dropped. Its events are
    // gone, so onPreblockComplete never runs and preblockDone_ stays false.
    if (preblockBytes_ + n > most) {
      RADO_ERROR("[RADO]res:%s, _preblockHaystack, peer:%s sends more than %llu bytes",
                 resid_.c_str(), preblockPeer_.c_str(), static_cast<unsigned long long>(most));
      r->body.drain(n);
      preblockChunks_.clear();
      preblockHasher_.reset();
      preblockBytes_ = 0;
      haystackDrop(preblockRequest_);
      return;
    }
    std::string chunk = http::buf::toString(r->body);
    r->body.drain(n);
    preblockBytes_ += n;
    preblockChunks_.push_back(std::move(chunk));
    // While the probe has not answered, the hash type is unknown; bytes are kept and hashed all at
    // once later.
    if (hashType_ == 0) return;
    if (!preblockHasher_) {
      preblockHasher_.reset(HashCalculator::Create(hashType_));
      if (!preblockHasher_) return;
      for (const std::string& c : preblockChunks_) preblockHasher_->update(c.data(), c.size());
    } else {
      const std::string& c = preblockChunks_.back();
      preblockHasher_->update(c.data(), c.size());
    }
  });
  // Bytes still in the body at success go through the same chunk handler.
  b->response->on("success", [](http::Response* r) { r->trigger("chunk"); });
  b->response->on("complete", [this, peer](http::Response* r) { onPreblockComplete(peer, r); });
  b->execute();
}

void Haystack::onPreblockComplete(const std::string& peer, http::Response* r) {
  const int status = r->status;
  haystackRelease(preblockRequest_);
  // A 406 is neither a failure to record nor a result.
  if (status == 406) return;
  if (status != 200) {
    RADO_INFO("[RADO]res:%s, _preblockHaystack, status:%d", resid_.c_str(), status);
    AddInvalidPeer(peer, status);
    return;
  }
  // If the probe has not been accepted yet, this attempt stops, and onHeadComplete tries again
  // later.
  preblockDone_ = true;
  _tryPreFinish();
}

bool Haystack::_tryPreFinish() {
  RADO_INFO("[RADO]try pre finish, resid:%s", resid_.c_str());
  // The peer's bytes count only once the probe was accepted, against an
  // MD5 of the origin and with the origin's size.
  if (ended_ || !headAccepted_ || fileSize_ == 0 || preblockRequest_ || !preblockDone_ ||
      preblockBytes_ == 0 || hashType_ != kHaystackMd5) {
    RADO_INFO("[RADO]try pre finish stop status");
    return false;
  }
  if (preblockBytes_ != static_cast<uint64_t>(fileSize_)) {
    RADO_INFO("[RADO]try pre finish stop size, recv:%llu, file size:%lld",
              static_cast<unsigned long long>(preblockBytes_), static_cast<long long>(fileSize_));
    return false;
  }
  if (!preblockHasher_) {
    preblockHasher_.reset(HashCalculator::Create(hashType_));
    if (!preblockHasher_) return false;
    for (const std::string& c : preblockChunks_) preblockHasher_->update(c.data(), c.size());
  }
  // After a hash mismatch, the done flag and chunks are cleared, so every later attempt stops at
  // the first check.
  if (preblockHasher_->finish() != fileHash_) {
    RADO_INFO("[RADO]try pre finish stop hash");
    preblockDone_ = false;
    preblockChunks_.clear();
    return false;
  }
  ++kStat.haystack[resid_].blockOk;
  // Moved into a local, because finish() stops the requests before writing.
  const std::vector<std::string> chunks = std::move(preblockChunks_);
  finish(chunks, false);
  return true;
}

void Haystack::tryFind() {
  if (ended_ || !headAccepted_ || fileHash_.empty()) return;
  if (hashType_ != kHaystackMd5) {
    // A CRC64 is no check against a peer that lies.
    RADO_WARN("[RADO]res:%s, no MD5 from the origin: not fetched from peers", resid_.c_str());
    redirect();
    return;
  }
  std::vector<std::string> peers, others;
  std::string first;
  Stat::HaystackResource& st = kStat.haystack[resid_];
  if (!_getValidPeers(peers, others, first)) {
    // The service's answer calls tryFind again.
    if (serviceRequest_) return;  // its answer runs the search again
    ++st.noPeerToFind;
    RADO_DEBUG("[RADO]res:%s, not peer to find", resid_.c_str());
    redirect();
    return;
  }
  if (serviceRequest_) {
    // Peers are already known: a non-zero mode still waits for the service, while mode 0 drops it.
    if (mode != 0) return;
    haystackDrop(serviceRequest_);
  }
  // Example: peers [P1,P2], others [O1,O2,O3], forced, total 5. fromOthers rises from 0 to 1, so
  // finds go to O1, P1 and P2.
  size_t fromOthers = peers.empty() ? configOr<unsigned int>("fs/haystack_onlyspeer_2find", 2)
                                    : configOr<unsigned int>("fs/haystack_speer_2find", 0);
  if (fromOthers == 0 && forcePeerService_ && !peers.empty()) fromOthers = 1;
  fromOthers = std::min(fromOthers, others.size());
  const size_t total = configOr<unsigned int>("fs/haystack_max_2find", 5);
  if (total == 0) {
    redirect();
    return;
  }
  size_t sent = 0;
  for (size_t i = 0; i < fromOthers && sent < total; ++i, ++sent) {
    sendFind(others[i]);
    if (ended_) return;
  }
  for (size_t i = 0; i < peers.size() && sent < total; ++i, ++sent) {
    sendFind(peers[i]);
    if (ended_) return;
  }
  // No find is running, because none could be made or each completed while being issued; the
  // results gathered so far decide.
  if (findRequests_.empty()) {
    RADO_DEBUG("[RADO]res:%s, _tryFindHaystack all peer not valid", resid_.c_str());
    if (!holderPeer_.empty()) {
      blockFrom(holderPeer_);
    } else if (!foundPeers_.empty()) {
      blockFrom(foundPeers_.front());
    } else {
      ++st.noBlockSource;
      redirect();
    }
  }
}

bool Haystack::sendFind(const std::string& peer) {
  RADO_DEBUG("[RADO]res:%s, _findHaystack, peer:%s", resid_.c_str(), peer.c_str());
  if (!kad::kMyself) return false;
  http::Request* f = http::Request::with("xntp");
  if (!f) {
    RADO_ERROR("[RADO]res:%s, a find request could not be made", resid_.c_str());
    return false;
  }
  f->setUrl(peerUrl(peer, "/haystack/find?deep=0&xresid=" + haystackQueryValue(resid_) + "&hash=" +
                              haystackQueryValue(fileHash_) + "&size=" + std::to_string(fileSize_) +
                              "&peer=" + haystackQueryValue(haystackOwnName())));
  f->setHeader("Version", kVersion);
  f->response->timeout = timeval{2, 0};
  f->response->ttfbTimeout = timeval{2, 0};
  // f is captured so that its completion can remove it from findRequests_.
  f->response->on("success", [this, f, peer](http::Response* r) { onFindSuccess(f, peer, r); });
  f->response->on("complete", [this, f, peer](http::Response* r) { onFindComplete(f, peer, r); });
  findRequests_.insert(f);
  // While the flag is set, a completion that arrives inside execute only records its result; the
  // caller's loop and fallback decide.
  issuingFind_ = true;
  f->execute();
  issuingFind_ = false;
  return true;
}

void Haystack::onFindSuccess(http::Request*, const std::string& peer, http::Response* r) {
  const std::string body = http::buf::toString(r->body);
  // An answer of "{}" means the asked peer holds the file itself; any other body names another
  // peer.
  if (body == "{}") {
    ++kStat.haystack[resid_].findHolder;
    holderPeer_ = peer;
    return;
  }
  ++kStat.haystack[resid_].findNamed;
  // The named peer must be one the peer network can reach.
  const std::unique_ptr<net::Peer> p(net::Peer::of(body));
  // Unparsable names, names behind an unreachable NAT, and names failing the check are all
  // dropped.
  if (!p || !reachable(*p, net::kMyself)) return;
  if (nan::checkPeerName(body, "a find answer") != 0) return;
  foundPeers_.push_back(body);
}

bool Haystack::reachable(const net::Peer& peer, const net::Peer* self) {
  // A peer behind a blocking NAT cannot be reached; two symmetric NATs
  // reach each other only behind the same public address.
  if (peer.natType() == 1) return false;
  if (self && peer.natType() == 6 && self->natType() == 6 &&
      (peer.info.agent.family() != self->info.agent.family() ||
       peer.info.agent.ipText() != self->info.agent.ipText()))
    return false;
  return true;
}

void Haystack::onFindComplete(http::Request* f, const std::string& peer, http::Response* r) {
  const int status = r->status;
  f->offAll();
  f->response->offAll();
  findRequests_.erase(f);
  p2p::defer::del(f);
  if (status != 200) {
    RADO_INFO("[RADO]res:%s, _findHaystack, status:%d", resid_.c_str(), status);
    ++kStat.haystack[resid_].findFailed;
    AddInvalidPeer(peer, status);
  }
  if (issuingFind_ || ended_) return;
  // The search waits while no holder is known, finds are still running, and fewer named peers than
  // the limit (default 2) have come in.
  if (holderPeer_.empty() && !findRequests_.empty() &&
      foundPeers_.size() < configOr<unsigned int>("fs/haystack_waitfind_count", 2))
    return;
  // A holder is preferred to a named peer, and the first named peer to later ones.
  cancelFinds();
  if (!holderPeer_.empty()) {
    blockFrom(holderPeer_);
  } else if (!foundPeers_.empty()) {
    blockFrom(foundPeers_.front());
  } else {
    RADO_DEBUG("[RADO]res:%s, _tryBlockHaystack not peer", resid_.c_str());
    ++kStat.haystack[resid_].noBlockSource;
    redirect();
  }
}

void Haystack::blockFrom(const std::string& peer) {
  RADO_INFO("[RADO]res:%s, _blockHaystack, peer:%s", resid_.c_str(), peer.c_str());
  if (!kad::kMyself || !blockHasher_) {
    ++kStat.haystack[resid_].blockFailed;
    redirect();
    return;
  }
  // Until the first bytes arrive, the shorter peer timer guards the block fetch.
  setTimer(TimerBlockWait);
  http::Request* b = http::Request::with("xntp");
  if (!b) {
    RADO_ERROR("[RADO]res:%s, the block request could not be made", resid_.c_str());
    redirect();
    return;
  }
  blockRequest_ = b;
  b->setUrl(peerUrl(peer, "/haystack/block?xresid=" + haystackQueryValue(resid_) +
                              "&size=" + std::to_string(fileSize_) +
                              "&peer=" + haystackQueryValue(haystackOwnName())));
  b->setHeader("Version", kVersion);
  b->response->timeout = timeval{15, 0};
  b->response->ttfbTimeout = timeval{15, 0};
  b->response->on("chunk", [this](http::Response* r) {
    if (r->status != 200 || r->body.length() == 0) return;
    // The first chunk switches to the data timer; later chunks leave it running, because setTimer
    // ignores a repeat of the same type.
    setTimer(TimerBlockData);
    if (takeBlockBytes(r)) return;
    haystackDrop(blockRequest_);
    redirect();
  });
  b->response->on("complete", [this, peer](http::Response* r) { onBlockComplete(peer, r); });
  b->execute();
}

bool Haystack::takeBlockBytes(http::Response* r) {
  const size_t n = r->body.length();
  if (n == 0) return true;
  // Never more than the origin's size: a longer body is refused as it
  // comes, before it is held.
  if (blockBytes_ + n > static_cast<uint64_t>(fileSize_)) {
    RADO_ERROR("[RADO]res:%s, recv size(%d) and file size(%d) not match", resid_.c_str(),
               static_cast<int>(blockBytes_ + n), static_cast<int>(fileSize_));
    ++kStat.haystack[resid_].sizeMismatch;
    r->body.drain(n);
    return false;
  }
  std::string chunk = http::buf::toString(r->body);
  r->body.drain(n);
  blockBytes_ += n;
  blockHasher_->update(chunk.data(), chunk.size());
  blockChunks_.push_back(std::move(chunk));
  return true;
}

void Haystack::onBlockComplete(const std::string& peer, http::Response* r) {
  const int status = r->status;
  // The completion may carry the last bytes; a non-200 answer takes none.
  const bool taken = status != 200 || takeBlockBytes(r);
  haystackRelease(blockRequest_);
  Stat::HaystackResource& st = kStat.haystack[resid_];
  if (status != 200) {
    RADO_INFO("[RADO]res:%s, _blockHaystack, status:%d", resid_.c_str(), status);
    AddInvalidPeer(peer, status);
    ++st.blockFailed;
    redirect();
    return;
  }
  ++st.blockOk;
  // The excess was counted as a size mismatch where it arrived.
  if (!taken) {
    redirect();  // counted where the excess arrived
    return;
  }
  // A short body fails here; for example, 900 bytes received for a 1000-byte file.
  if (blockBytes_ != static_cast<uint64_t>(fileSize_)) {
    RADO_ERROR("[RADO]res:%s, recv size(%d) and file size(%d) not match", resid_.c_str(),
               static_cast<int>(blockBytes_), static_cast<int>(fileSize_));
    ++st.sizeMismatch;
    redirect();
    return;
  }
  const std::string got = blockHasher_->finish();
  if (got != fileHash_) {
    RADO_ERROR("[RADO]res:%s, recv hash(%s) and file hash(%s) not match", resid_.c_str(),
               got.c_str(), fileHash_.c_str());
    ++st.hashMismatch;
    redirect();
    return;
  }
  finish(blockChunks_, false);
}

void Haystack::stopRequests() {
  cancelFinds();
  haystackDrop(headRequest_);
  haystackDrop(serviceRequest_);
  haystackDrop(blockRequest_);
  haystackDrop(preblockRequest_);
}

void Haystack::finish(const std::vector<std::string>& chunks, bool fromStore) {
  if (ended_) return;
  ended_ = true;
  stopRequests();
  if (response) {
    response->off("error");
    response->status = 200;
    for (const auto& [k, v] : originHeaders_) response->setHeader(k, v);
    // Set after the origin's headers, from which Content-Length was removed.
    response->setHeader("Content-Length", std::to_string(fileSize_));
    response->serveContent(http::kContentLength);
    for (const std::string& c : chunks) response->write(c.data(), c.size());
    response->close();
  }
  delete timer_;
  timer_ = nullptr;
  RADO_INFO("[RADO]res:%s finish", resid_.c_str());
  Stat::HaystackResource& st = kStat.haystack[resid_];
  st.url = url;
  st.mime = mime_;
  st.fileSize = fileSize_;
  if (fromStore) {
    ++st.storeHits;
    st.storeBytes += static_cast<uint64_t>(fileSize_);
  } else {
    st.peerBytes += static_cast<uint64_t>(fileSize_);
  }
  trigger("end");
}

void Haystack::redirect() {
  if (ended_) return;
  ended_ = true;
  RADO_DEBUG("[RADO]res:%s, _tryRedirectOriginResource", resid_.c_str());
  stopRequests();
  if (response) {
    response->off("error");
    response->status = 302;
    response->redirect(url);
    response->close();
  }
  delete timer_;
  timer_ = nullptr;
  Stat::HaystackResource& st = kStat.haystack[resid_];
  st.url = url;
  st.mime = mime_;
  st.fileSize = fileSize_;
  // A size that was never learned counts as 0 origin bytes.
  st.originBytes += static_cast<uint64_t>(std::max<int64_t>(fileSize_, 0));
  trigger("end");
}

void Haystack::setTimer(HaystackTimerType type) {
  // A timer of the same type keeps running and is not restarted.
  if (timerType_ == type && timer_) return;
  delete timer_;
  timer_ = nullptr;
  timerType_ = type;
  // When runMode is 2, the background config keys and defaults apply.
  const bool background = kApp && kApp->runMode == 2;
  unsigned seconds = 0;
  if (type == TimerBlockData)
    seconds = background ? configOr<unsigned int>("fs/haystack_blocktime_background", 6)
                         : configOr<unsigned int>("fs/haystack_blocktime_normal", 5);
  else
    seconds = background ? configOr<unsigned int>("fs/haystack_peertime_background", 3)
                         : configOr<unsigned int>("fs/haystack_peertime_normal", 2);
  // Without an application, no timer is set.
  if (!kApp) return;
  timer_ = kApp->onTimeout(
      timeval{static_cast<time_t>(seconds), 0},
      [this, type](Object*) {
        // The timer has fired, so the pointer is cleared first and redirect's delete does not
        // touch it.
        timer_ = nullptr;
        RADO_INFO("[RADO]res:%s, _onTimeOut, type:%d", resid_.c_str(), static_cast<int>(type));
        ++kStat.haystack[resid_].timeouts;
        redirect();
      },
      this);
}

}  // namespace p2p::rado::delivery
