#include "rado/delivery/Haystack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "net/Peer.h"
#include "net/net.h"
#include "rado/HashCalculator.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/HaystackCache.h"
#include "rado/file.h"
#include "rado/kad/Node.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vhosts.h"

namespace p2p::rado::delivery {

namespace {

// Hash types of the small-file store (HashCalculator): MD5 and CRC64-ECMA.
constexpr int kHaystackMd5 = 1;
constexpr int kHaystackCrc64 = 5;

void haystackDrop(http::Request*& r) {
  if (!r) return;
  http::Request* q = r;
  r = nullptr;
  q->offAll();
  if (q->response) q->response->offAll();
  q->cancel();
  p2p::defer::del(q);
}

// The origin's hash as a query value (percent-encoded but for the
// unreserved characters; an MD5's hex text stays as it is).
std::string haystackQueryValue(const std::string& v) {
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
  const std::string n = kad::kMyself ? kad::kMyself->name : std::string();
  if (n.empty()) RADO_WARN("nodename is empty");
  return n;
}

}  // namespace

Haystack::Haystack(Server* server) : server_(server) {}

Haystack::~Haystack() {
  Haystack::destroy();
}

int Haystack::destroy() {
  delete timer_;
  timer_ = nullptr;
  haystackDrop(headRequest_);
  haystackDrop(blockRequest_);
  cancelFinds();
  return 0;
}

void Haystack::cancelFinds() {
  std::set<http::Request*> running;
  running.swap(findRequests_);
  for (http::Request* f : running) haystackDrop(f);
}

std::string Haystack::peerUrl(const std::string& peer, const std::string& rest) const {
  return "http://" + peer + http::kPeerHostSuffix + "/" + vhost::kRado + rest;
}

int Haystack::retrieve() {
  resid_ = request && request->query.count("xresid") ? request->query.at("xresid") : "";
  if (response)
    response->on("error", [this](http::Response*) {
      if (ended_) return;
      ended_ = true;
      trigger("end");
    });
  setTimer(TimerFind);
  http::Request* head = http::Request::with("tcp");
  if (!head) {
    redirect();
    return 0;
  }
  headRequest_ = head;
  head->method = http::kHead;
  if (request) head->setHeaders(eraseHttp2Headers(request->headers));
  head->setUrl(url);
  head->options = http::kFollowRedirect | http::kPublicOrigin;
  head->response->timeout = timeval{3, 0};
  head->response->on("success", [this](http::Response* r) { onHeadSuccess(r); });
  head->response->on("complete", [this](http::Response* r) { onHeadComplete(r); });
  head->execute();
  return 0;
}

void Haystack::onHeadSuccess(http::Response* r) {
  const std::string* length = r->header("Content-Length");
  if (!length || length->empty()) {
    RADO_ERROR("[RADO]res:%s not have content length", resid_.c_str());
    return;
  }
  fileSize_ = std::strtoll(length->c_str(), nullptr, 10);
  hashType_ = 0;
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
  // The answer's own framing is ours to set.
  for (const char* h : {"Content-Length", "Transfer-Encoding", "Content-Range", "Connection"})
    originHeaders_.erase(h);
  RADO_DEBUG("[RADO]res:%s, content len:%d, file hash:%s", resid_.c_str(),
             static_cast<int>(fileSize_), fileHash_.c_str());
}

void Haystack::onHeadComplete(http::Response* r) {
  const int status = r->status;
  http::Request* head = headRequest_;
  headRequest_ = nullptr;
  if (head) {
    head->offAll();
    head->response->offAll();
    p2p::defer::del(head);
  }
  Stat::HaystackResource& st = kStat.haystack[resid_];
  if (status != 200 || fileSize_ < 1 ||
      fileSize_ > static_cast<int64_t>(configOr<unsigned int>("fs/haystack_max_size", 2097152)) ||
      fileHash_.empty()) {
    RADO_DEBUG("[RADO]res:%s, head cant support, status:%d", resid_.c_str(), status);
    redirect();
    return;
  }
  if (server_) server_->knownHaystackHashes[resid_] = {hashType_, fileHash_};
  if (!kad::kMyself) {
    RADO_ERROR("[RADO]head kmyself is null");
    ++st.natNotReady;
    redirect();
    return;
  }
  blockHasher_.reset(HashCalculator::Create(hashType_));
  if (tryOwnStore()) return;
  tryFind();
}

bool Haystack::tryOwnStore() {
  cache::HaystackCache* store =
      server_ && server_->context_ ? server_->context_->haystack : nullptr;
  if (!store) return false;
  const std::string path = store->find(resid_, fileHash_);
  if (path.empty()) return false;
  struct stat sb {};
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
  std::string piece(262144, '\0');
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), f);
    if (n == 0) break;
    hasher->update(piece.data(), n);
    chunks.emplace_back(piece.data(), n);
    total += static_cast<int64_t>(n);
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

void Haystack::tryFind() {
  if (hashType_ != kHaystackMd5) {
    // A CRC64 is no check against a peer that lies.
    RADO_WARN("[RADO]res:%s, no MD5 from the origin: not fetched from peers", resid_.c_str());
    redirect();
    return;
  }
  const std::vector<std::string> peers =
      server_ ? server_->haystackFindCandidates(std::string()) : std::vector<std::string>{};
  if (peers.empty()) {
    ++kStat.haystack[resid_].noPeer;
    RADO_DEBUG("[RADO]res:%s, not peer to find", resid_.c_str());
    redirect();
    return;
  }
  const size_t limit =
      std::min<size_t>(peers.size(), configOr<unsigned int>("fs/haystack_max_2find", 5));
  if (limit == 0) {
    redirect();
    return;
  }
  const std::string self = haystackOwnName();
  for (size_t i = 0; i < limit; ++i) {
    const std::string peer = peers[i];
    RADO_DEBUG("[RADO]res:%s, _findHaystack, peer:%s", resid_.c_str(), peer.c_str());
    http::Request* f = http::Request::with("xntp");
    if (!f) continue;
    f->setUrl(peerUrl(peer, "/haystack/find?deep=0&xresid=" + resid_ +
                                "&hash=" + haystackQueryValue(fileHash_) +
                                "&size=" + std::to_string(fileSize_) + "&peer=" + self));
    f->setHeader("Version", kVersion);
    f->response->timeout = timeval{2, 0};
    f->response->ttfbTimeout = timeval{2, 0};
    f->response->on("success", [this, f, peer](http::Response* r) { onFindSuccess(f, peer, r); });
    f->response->on("complete", [this, f](http::Response* r) { onFindComplete(f, r); });
    findRequests_.insert(f);
    issuingFind_ = true;
    f->execute();
    issuingFind_ = false;
    if (ended_) return;
  }
  if (findRequests_.empty()) {
    RADO_DEBUG("[RADO]res:%s, _tryFindHaystack all peer not valid", resid_.c_str());
    ++kStat.haystack[resid_].findAllFailures;
    if (!holderPeer_.empty()) {
      blockFrom(holderPeer_);
    } else if (!foundPeers_.empty()) {
      blockFrom(foundPeers_.front());
    } else {
      redirect();
    }
  }
}

void Haystack::onFindSuccess(http::Request*, const std::string& peer, http::Response* r) {
  const std::string body = http::buf::toString(r->body);
  if (body == "{}") {
    ++kStat.haystack[resid_].findSuccesses[0];
    holderPeer_ = peer;
    return;
  }
  ++kStat.haystack[resid_].findSuccesses[1];
  // The named peer must be one the peer network can reach.
  const std::unique_ptr<net::Peer> p(net::Peer::of(body));
  if (!p || !reachable(*p, net::kMyself)) return;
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

void Haystack::onFindComplete(http::Request* f, http::Response* r) {
  const int status = r->status;
  f->offAll();
  f->response->offAll();
  findRequests_.erase(f);
  p2p::defer::del(f);
  if (status != 200) {
    RADO_INFO("[RADO]res:%s, _findHaystack, status:%d", resid_.c_str(), status);
    ++kStat.haystack[resid_].findFailures;
  }
  if (issuingFind_) return;
  if (holderPeer_.empty() && !findRequests_.empty() &&
      foundPeers_.size() < configOr<unsigned int>("fs/haystack_waitfind_count", 2))
    return;
  cancelFinds();
  if (!holderPeer_.empty()) {
    blockFrom(holderPeer_);
  } else if (!foundPeers_.empty()) {
    blockFrom(foundPeers_.front());
  } else {
    RADO_DEBUG("[RADO]res:%s, _tryBlockHaystack not peer", resid_.c_str());
    redirect();
  }
}

void Haystack::blockFrom(const std::string& peer) {
  RADO_INFO("[RADO]res:%s, _blockHaystack, peer:%s", resid_.c_str(), peer.c_str());
  if (!kad::kMyself || !blockHasher_) {
    redirect();
    return;
  }
  setTimer(TimerBlockWait);
  http::Request* b = http::Request::with("xntp");
  if (!b) {
    redirect();
    return;
  }
  blockRequest_ = b;
  b->setUrl(peerUrl(peer, "/haystack/block?xresid=" + resid_ +
                              "&size=" + std::to_string(fileSize_) + "&peer=" + haystackOwnName()));
  b->setHeader("Version", kVersion);
  b->response->timeout = timeval{15, 0};
  b->response->ttfbTimeout = timeval{15, 0};
  b->response->on("chunk", [this](http::Response* r) {
    if (r->status != 200 || r->body.length() == 0) return;
    setTimer(TimerBlockData);
    if (takeBlockBytes(r)) return;
    haystackDrop(blockRequest_);
    redirect();
  });
  b->response->on("complete", [this](http::Response* r) { onBlockComplete(r); });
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
    ++kStat.haystack[resid_].checkFailures[0];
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

void Haystack::onBlockComplete(http::Response* r) {
  const int status = r->status;
  const bool taken = status != 200 || takeBlockBytes(r);
  http::Request* b = blockRequest_;
  blockRequest_ = nullptr;
  if (b) {
    b->offAll();
    b->response->offAll();
    p2p::defer::del(b);
  }
  if (status != 200) {
    RADO_INFO("[RADO]res:%s, _blockHaystack, status:%d", resid_.c_str(), status);
    ++kStat.haystack[resid_].seedFailures;
    redirect();
    return;
  }
  if (!taken || blockBytes_ != static_cast<uint64_t>(fileSize_)) {
    RADO_ERROR("[RADO]res:%s, recv size(%d) and file size(%d) not match", resid_.c_str(),
               static_cast<int>(blockBytes_), static_cast<int>(fileSize_));
    ++kStat.haystack[resid_].checkFailures[0];
    redirect();
    return;
  }
  const std::string got = blockHasher_->finish();
  if (got != fileHash_) {
    RADO_ERROR("[RADO]res:%s, recv hash(%s) and file hash(%s) not match", resid_.c_str(),
               got.c_str(), fileHash_.c_str());
    ++kStat.haystack[resid_].checkFailures[1];
    redirect();
    return;
  }
  ++kStat.haystack[resid_].checkSuccesses;
  finish(blockChunks_, false);
}

void Haystack::finish(const std::vector<std::string>& chunks, bool fromStore) {
  if (ended_) return;
  ended_ = true;
  if (response) {
    response->off("error");
    response->status = 200;
    for (const auto& [k, v] : originHeaders_) response->setHeader(k, v);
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
  st.size = fileSize_;
  if (fromStore) {
    ++st.cacheHits;
    st.cacheBytes += static_cast<uint64_t>(fileSize_);
  } else {
    st.p2pDownBytesV4 += static_cast<uint64_t>(fileSize_);
  }
  trigger("end");
}

void Haystack::redirect() {
  if (ended_) return;
  ended_ = true;
  RADO_DEBUG("[RADO]res:%s, _tryRedirectOriginResource", resid_.c_str());
  cancelFinds();
  haystackDrop(blockRequest_);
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
  st.size = fileSize_;
  st.cdnBytes += static_cast<uint64_t>(std::max<int64_t>(fileSize_, 0));
  trigger("end");
}

void Haystack::setTimer(HaystackTimerType type) {
  if (timerType_ == type && timer_) return;
  delete timer_;
  timer_ = nullptr;
  timerType_ = type;
  const bool background = kApp && kApp->runMode == 2;
  unsigned seconds = 0;
  if (type == TimerBlockData)
    seconds = background ? configOr<unsigned int>("fs/haystack_blocktime_background", 6)
                         : configOr<unsigned int>("fs/haystack_blocktime_normal", 5);
  else
    seconds = background ? configOr<unsigned int>("fs/haystack_peertime_background", 3)
                         : configOr<unsigned int>("fs/haystack_peertime_normal", 2);
  if (!kApp) return;
  timer_ = kApp->onTimeout(
      timeval{static_cast<time_t>(seconds), 0},
      [this, type](Object*) {
        timer_ = nullptr;
        RADO_INFO("[RADO]res:%s, _onTimeOut, type:%d", resid_.c_str(), static_cast<int>(type));
        ++kStat.haystack[resid_].timeouts;
        redirect();
      },
      this);
}

}  // namespace p2p::rado::delivery
