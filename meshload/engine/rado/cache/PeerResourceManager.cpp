#include "rado/cache/PeerResourceManager.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "Config.h"
#include "defer.h"
#include "framework/VekBuffer.h"
#include "framework/VekException.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "rado/HashCalculator.h"
#include "rado/Server.h"
#include "rado/kad/Node.h"
#include "rado/nan/PeerLink.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

struct PeerResourcesRecord {
  const PeerResources& r;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    os.write(r.idLen, 0);
    os.write(r.full.data(), r.full.size(), 1);
    os.write(r.added.data(), r.added.size(), 2);
    os.write(r.removed.data(), r.removed.size(), 3);
  }
};

}  // namespace

bool encodePeerResources(const PeerResources& r, size_t capacity, std::string& out) {
  out.clear();
  std::vector<char> buffer(capacity);
  kor::VekOutputStream<kor::BufferWriterBuff> os(buffer.data(), buffer.size());
  try {
    PeerResourcesRecord{r}.writeTo(os);
  } catch (const kor::VekException&) {
    return false;
  }
  out.assign(os.data(), os.length());
  return true;
}

bool decodePeerResources(const std::string& bytes, PeerResources& r) {
  r = PeerResources();
  try {
    kor::VekInputStream<kor::MapBufferReader> is(bytes.data(), bytes.size());
    std::vector<char> full, added, removed;
    is.read(r.idLen, 0, false);
    is.read(full, 1, false);
    is.read(added, 2, false);
    is.read(removed, 3, false);
    r.full.assign(full.begin(), full.end());
    r.added.assign(added.begin(), added.end());
    r.removed.assign(removed.begin(), removed.end());
    return true;
  } catch (const kor::VekException& e) {
    RADO_WARN("[RADO]peer resources not understood: %s", e.what());
    return false;
  }
}

void PeerResourceManager::refresh() {
  http::xntp::ConnPool* pool = http::xntp::kConnPool;
  if (!pool || pool->closed) {
    remote_.clear();
    return;
  }
  for (auto it = remote_.begin(); it != remote_.end();) {
    auto p = pool->connections.find(it->first);
    if (p == pool->connections.end() || p->second.first != it->second.connection)
      it = remote_.erase(it);
    else
      ++it;
  }
  for (const auto& [name, entry] : pool->connections) {
    Remote& r = remote_[name];
    if (r.connection != entry.first) {
      r = Remote();
      r.connection = entry.first;
      r.state.peerName = name;
    }
    r.state.connected = entry.first && entry.first->connected();
  }
}

std::vector<PeerConnection*> PeerResourceManager::connections() {
  if (nan::kPeerLink && nan::kPeerLink->connections) return nan::kPeerLink->connections();
  refresh();
  std::vector<PeerConnection*> out;
  for (auto& [name, r] : remote_) out.push_back(&r.state);
  return out;
}

PeerConnection* PeerResourceManager::connectionOf(const std::string& peerName) {
  if (nan::kPeerLink && nan::kPeerLink->connectionOf) return nan::kPeerLink->connectionOf(peerName);
  refresh();
  auto it = remote_.find(peerName);
  return it == remote_.end() ? nullptr : &it->second.state;
}

PeerResourceManager::~PeerResourceManager() {
  destroy();
}

int PeerResourceManager::init(event_base* base) {
  eventBase = base;
  idLen = configOr<unsigned>("fs/res_short_idlen", 4);
  baseMark = static_cast<uint64_t>(time::currentMilliSecond());
  // A new peer connection gets the set soon.
  if (http::xntp::kConnPool && !boundToPool_) {
    http::xntp::kConnPool->on(
        "new_conn", [this](http::xntp::ConnPool*) { _tryUpdateConnectionsRess(true); },
        http::xntp::kPeerResMgrCaller);
    boundToPool_ = true;
  }
  return 0;
}

int PeerResourceManager::destroy() {
  if (boundToPool_ && http::xntp::kConnPool)
    http::xntp::kConnPool->offAll(http::xntp::kPeerResMgrCaller);
  boundToPool_ = false;
  remote_.clear();
  // No answer reaches a manager that is gone.
  for (http::Request* req : std::set<http::Request*>(inFlight_)) {
    req->offAll();
    if (req->response) req->response->offAll();
    req->cancel();
    defer::del(req);
  }
  inFlight_.clear();
  if (syncTimer) {
    event_free(syncTimer);
    syncTimer = nullptr;
  }
  local.clear();
  added.clear();
  removed.clear();
  eventBase = nullptr;
  return Object::destroy();
}

void PeerResourceManager::fillRess(const std::set<std::string>& digests) {
  for (const std::string& d : digests) {
    local.insert(d);
    added.insert(d);
    removed.erase(d);
  }
  _tryUpdateConnectionsRess(false);
}

void PeerResourceManager::notifyResChanged(const std::string& digest, bool isAdded) {
  if (isAdded) {
    local.insert(digest);
    removed.erase(digest);
    added.insert(digest);
  } else {
    local.erase(digest);
    added.erase(digest);
    removed.insert(digest);
  }
  _tryUpdateConnectionsRess(false);
}

std::string PeerResourceManager::convertShortResId(const std::string& resid) const {
  Md5Calculator md5;
  md5.update(resid.data(), resid.size());
  return md5.finishWithBytes().substr(0, idLen);
}

void PeerResourceManager::onTimer(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<PeerResourceManager*>(arg);
  if (self->syncTimer) {
    event_free(self->syncTimer);
    self->syncTimer = nullptr;
  }
  self->run();
}

void PeerResourceManager::_tryUpdateConnectionsRess(bool quick) {
  if (configOr<unsigned>("fs/res_sync", 0) == 0 || !eventBase) return;
  const unsigned delay = quick ? configOr<unsigned>("fs/peerres_sync_quick", 5)
                               : configOr<unsigned>("fs/peerres_sync_delay", 20);
  const uint64_t due = static_cast<uint64_t>(time::currentSecond()) + delay;
  if (syncTimer && due >= syncDue) return;
  if (syncTimer) event_free(syncTimer);
  syncTimer = event_new(eventBase, -1, 0, &PeerResourceManager::onTimer, this);
  if (!syncTimer) {
    RADO_ERROR("[RADO]peer resources: no sync timer");
    return;
  }
  timeval tv{static_cast<time_t>(delay), 0};
  event_add(syncTimer, &tv);
  syncDue = due;
}

bool PeerResourceManager::_parseRessData(const std::string& bytes, int64_t len,
                                         std::set<std::string>& target) {
  if (len < 1 || bytes.size() % static_cast<uint64_t>(len) != 0) return false;
  for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(len))
    target.insert(bytes.substr(at, static_cast<size_t>(len)));
  return true;
}

std::string PeerResourceManager::shortIds(const std::set<std::string>& ids, uint32_t len) const {
  std::string out;
  for (const std::string& id : ids)
    if (id.size() >= len) out.append(id, 0, len);
  return out;
}

void PeerResourceManager::run() {
  // A run with changes takes a new mark, later than the last one even
  // within the same millisecond: an equal mark would pass for "nothing new".
  const uint64_t mark =
      !added.empty() || !removed.empty()
          ? std::max<uint64_t>(static_cast<uint64_t>(time::currentMilliSecond()), baseMark + 1)
          : baseMark;
  int budget = configOr<int>("fs/res_sync_max", 12);
  const uint32_t len = configOr<unsigned>("fs/res_short_idlen", 4);
  const std::vector<PeerConnection*> conns = connections();
  RADO_INFO("[RADO]do update connection ress, conn:%d, full:%d, add:%d, remove:%d",
            static_cast<int>(conns.size()), static_cast<int>(local.size()),
            static_cast<int>(added.size()), static_cast<int>(removed.size()));
  std::string fullBody, incBody;
  bool fullTried = false, incTried = false, fullFits = false, incFits = false;
  lastRunRequests = 0;
  for (PeerConnection* c : conns) {
    if (budget < 1) break;
    if (!c || !c->connected) continue;
    const bool full =
        c->syncMark != baseMark || len != idLen || added.size() + removed.size() > local.size();
    if (!full && c->syncMark == mark) continue;
    std::string* body = nullptr;
    if (full) {
      if (!fullTried) {
        fullTried = true;
        PeerResources r;
        r.idLen = len;
        r.full = shortIds(local, len);
        fullFits = encodePeerResources(r, kBodyCapacity, fullBody);
        if (!fullFits) RADO_WARN("[RADO]peer resources: %zu ids do not fit one body", local.size());
      }
      if (fullFits) body = &fullBody;
    } else {
      if (!incTried) {
        incTried = true;
        PeerResources r;
        r.idLen = len;
        r.added = shortIds(added, len);
        r.removed = shortIds(removed, len);
        incFits = encodePeerResources(r, kBodyCapacity, incBody);
      }
      if (incFits) body = &incBody;
    }
    if (!body) continue;
    if (!kad::kMyself) {
      --budget;
      continue;
    }
    const std::string url = nan::peerUrl(c->peerName, "/peerres?src=" + kad::kMyself->name);
    http::Request* req = nan::peerRequest(url);
    --budget;
    if (!req) continue;
    req->options = 0;
    req->method = http::kPost;
    req->setHeader("Version", kVersion);
    req->setBody(*body);
    req->response->ttfbTimeout = timeval{2, 0};
    req->response->timeout = timeval{2, 0};
    const std::string peer = c->peerName;
    req->response->on("success", [this, peer, mark](http::Response*) {
      // The connection may have gone meanwhile: look it up again.
      if (PeerConnection* now = connectionOf(peer); now && now->connected) now->syncMark = mark;
    });
    req->response->on("complete", [this, req](http::Response* r) {
      inFlight_.erase(req);
      req->offAll();
      r->offAll();
      defer::del(req);
    });
    inFlight_.insert(req);
    ++lastRunRequests;
    req->execute();
  }
  added.clear();
  removed.clear();
  baseMark = mark;
  idLen = len;
}

void PeerResourceManager::updateRemotePeer(const std::string& peerName, const std::string& body) {
  RADO_DEBUG("[RADO]update remote peer:%s", peerName.c_str());
  PeerConnection* c = connectionOf(peerName);
  if (!c || !c->connected) return;
  PeerResources r;
  if (!decodePeerResources(body, r) || r.idLen == 0) return;
  if (r.idLen < 0 || r.idLen > kMaxIdLen) {
    RADO_WARN("[RADO]peer %s: short ids of %lld bytes refused", peerName.c_str(),
              static_cast<long long>(r.idLen));
    return;
  }
  // A connection keeps at most as many ids as the largest full update
  // holds; what an update adds beyond that is dropped.
  const size_t cap = maxRemoteIds(r.idLen);
  size_t dropped = 0;
  if (r.full.empty()) {
    std::set<std::string> gone;
    if (!r.removed.empty() && _parseRessData(r.removed, r.idLen, gone))
      for (const std::string& id : gone) c->remoteResources.erase(id);
    std::set<std::string> add;
    if (_parseRessData(r.added, r.idLen, add)) {
      for (const std::string& id : add) {
        if (c->remoteResources.size() < cap || c->remoteResources.count(id))
          c->remoteResources.insert(id);
        else
          ++dropped;
      }
    }
  } else {
    std::set<std::string> all;
    if (_parseRessData(r.full, r.idLen, all)) {
      while (all.size() > cap) {
        all.erase(std::prev(all.end()));
        ++dropped;
      }
      c->remoteResources.swap(all);
    }
  }
  if (dropped > 0)
    RADO_WARN("[RADO]peer %s: %zu short ids past the %zu a connection keeps dropped",
              peerName.c_str(), dropped, cap);
}

size_t PeerResourceManager::maxRemoteIds(int64_t idLen) {
  return idLen <= 0 ? 0 : kBodyCapacity / static_cast<size_t>(idLen);
}

}  // namespace p2p::rado::cache
