// The small-file store's routes of the file service:
//
//   POST /haystack/add    (local callers with the process's token) enters a
//                         file into the index: query "xresid", "xhash",
//                         "xhashtype", "xbackup" [, "xhaysmode"]; the body is
//                         the file's path.
//   GET  /haystack/find   (peers) whether this node, or one of its connected
//                         peers one level deeper, holds a file: 200 "{}"
//                         (here), 200 with the peer name that holds it,
//                         or the local status (404, 410, 412, 500, 503).
//   GET  /haystack/block  (peers) sends an indexed file whole: "xresid" and
//                         "size" (or "quick"); the header "xhash" carries the
//                         index's hash.
//
// A send reads the file on the engine thread in 64 KiB pieces, each once
// the answer's output has room (files are at most "fs/haystack_max_size",
// 2 MiB); it counts as sending until its answer ends.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Config.h"
#include "defer.h"
#include "framework/Buffer.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/HaystackCache.h"
#include "rado/delivery/Haystack.h"
#include "rado/file.h"
#include "rado/kad/Node.h"
#include "rado/nan/PeerLink.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vhosts.h"

namespace p2p::rado {

namespace {

// Add requests whose body is still arriving, by request.
std::map<http::Request*, std::string> sRequestsData;

// A path is at most this long; a longer body is no path.
constexpr size_t kHaystackMaxPathBody = 4096;

std::string haystackQuery(const http::Request* req, const char* key) {
  auto it = req->query.find(key);
  return it == req->query.end() ? std::string() : it->second;
}

void haystackAnswer(http::Response* res, int status) {
  res->status = status;
  res->close();
}

}  // namespace

void Server::handleAddHaystack(http::Request* req, http::Response* res) {
  RADO_DEBUG("[RADO]handle haystack add:%s", req->urlText());
  if (fromPeer(req)) {
    haystackAnswer(res, 403);
    return;
  }
  sRequestsData[req];
  req->on("chunk", [](http::Request* q) {
    auto it = sRequestsData.find(q);
    if (it == sRequestsData.end()) return;
    it->second += http::buf::toString(q->body);
    q->body.drain(q->body.length());
  });
  req->on("complete", [this, res](http::Request* q) {
    std::string body;
    if (auto it = sRequestsData.find(q); it != sRequestsData.end()) {
      body = it->second;
      sRequestsData.erase(it);
    }
    body += http::buf::toString(q->body);
    q->off("chunk");
    q->off("complete");
    finishAddHaystack(q, res, body);
  });
}

void Server::finishAddHaystack(http::Request* req, http::Response* res, const std::string& path) {
  const std::string resid = haystackQuery(req, "xresid");
  const std::string hash = haystackQuery(req, "xhash");
  const std::string type = haystackQuery(req, "xhashtype");
  const std::string backup = haystackQuery(req, "xbackup");
  if (resid.empty() || hash.empty() || type.empty() || backup.empty() || path.empty() ||
      path.size() > kHaystackMaxPathBody) {
    RADO_ERROR("[RADO]add haystack param error");
    haystackAnswer(res, 400);
    return;
  }
  const int hashType = std::atoi(type.c_str());
  bool wrong = hashType == 0;
  if (auto it = knownHaystackHashes.find(resid);
      !wrong && it != knownHaystackHashes.end() && !it->second.second.empty())
    wrong = it->second.second != hash || it->second.first != hashType;
  if (wrong) {
    RADO_ERROR("[RADO]add haystack hash error");
    haystackAnswer(res, 400);
    return;
  }
  struct stat st {};
  if (file::utf8stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    RADO_ERROR("[RADO]resid:%s add file not exist", resid.c_str());
    haystackAnswer(res, 400);
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > configOr<unsigned int>("fs/haystack_max_size", 2097152)) {
    RADO_ERROR("[RADO]resid:%s add file too big", resid.c_str());
    haystackAnswer(res, 400);
    return;
  }
  const std::string mode = haystackQuery(req, "xhaysmode");
  if (!context_ || !context_->haystack) {
    RADO_ERROR("[RADO]resid:%s add haystack without a small-file index", resid.c_str());
    haystackAnswer(res, 500);
    return;
  }
  context_->haystack->add(resid, hash, hashType, path, std::atoi(backup.c_str()) != 0,
                          mode.empty() ? 0 : std::atoi(mode.c_str()));
  haystackAnswer(res, 200);
}

void Server::handleBlockHaystack(http::Request* req, http::Response* res) {
  RADO_DEBUG("[RADO]handle haystack block:%s", req->urlText());
  if (!kad::kMyself || configOr<unsigned int>("fs/upload", 0) != 1) {
    RADO_ERROR("[RADO]current cant upload");
    haystackAnswer(res, 503);
    return;
  }
  if (haystackSending_ > configOr<unsigned int>("fs/haystack_max_upload", 4)) {
    RADO_ERROR("[RADO]current block too much");
    haystackAnswer(res, 500);
    return;
  }
  const std::string resid = haystackQuery(req, "xresid");
  const std::string size = haystackQuery(req, "size");
  const std::string quick = haystackQuery(req, "quick");
  if (resid.empty() || (size.empty() && quick.empty())) {
    RADO_ERROR("[RADO]block haystack param error");
    haystackAnswer(res, 406);
    return;
  }
  int hashType = 0;
  std::string hash;
  const std::string path =
      context_ && context_->haystack ? context_->haystack->get(resid, hashType, hash) : "";
  if (!hash.empty()) res->setHeader("xhash", hash);
  if (path.empty()) {
    RADO_ERROR("[RADO]resid:%s not found", resid.c_str());
    haystackAnswer(res, 404);
    return;
  }
  struct stat st {};
  if (file::utf8stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    RADO_ERROR("[RADO]resid:%s file not exist", resid.c_str());
    context_->haystack->remove(resid, std::string());
    haystackAnswer(res, 410);
    return;
  }
  const auto fileSize = static_cast<int32_t>(st.st_size);
  // The peer's size is compared whole: one that only matches after a cut
  // to 32 bits is not the file's.
  const long long wanted =
      size.empty() ? static_cast<long long>(st.st_size) : std::strtoll(size.c_str(), nullptr, 10);
  if (static_cast<long long>(st.st_size) != wanted) {
    RADO_ERROR("[RADO]resid:%s file not match:%d,%lld", resid.c_str(), fileSize, wanted);
    haystackAnswer(res, 412);
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > configOr<unsigned int>("fs/haystack_max_size", 2097152)) {
    RADO_ERROR("[RADO]resid:%s file too big", resid.c_str());
    context_->haystack->remove(resid, path);
    haystackAnswer(res, 409);
    return;
  }
  // Sent as it is on disk: a link put in the file's place is not followed.
  FILE* f = file::fopenNoFollow(path.c_str(), "rb");
  if (!f) {
    RADO_ERROR("[RADO]resid:%s file open fail", resid.c_str());
    haystackAnswer(res, 500);
    return;
  }
  ++haystackSending_;
  res->status = 200;
  res->serveContent(http::kChunked);
  streamHaystack(res, f, resid, static_cast<int64_t>(st.st_size));
}

// The file goes out piece by piece while the answer's output stays under
// its watermark; the send counts until its answer ends (or fails).
void Server::streamHaystack(http::Response* res, FILE* f, const std::string& resid,
                            int64_t fileSize) {
  struct Send {
    FILE* file = nullptr;
    std::string resid;
    int64_t size = 0;
    int64_t sent = 0;
    bool writable = true;
    bool pumping = false;
  };
  auto send = std::make_shared<Send>();
  send->file = f;
  send->resid = resid;
  send->size = fileSize;
  constexpr size_t kPiece = 65536;
  res->setWatermark(kPiece, 2 * kPiece);
  auto finish = [this, res, send](bool failed) {
    res->off("writable");
    res->off("unwritable");
    res->off("error");
    std::fclose(send->file);
    send->file = nullptr;
    if (haystackSending_ > 0) --haystackSending_;
    kStat.haystack[send->resid].p2pUpBytesV4 += static_cast<uint64_t>(send->sent);
    if (failed || send->sent != send->size) {
      RADO_ERROR("[RADO]resid:%s file send fail, send size:%lld, file size:%lld",
                 send->resid.c_str(), static_cast<long long>(send->sent),
                 static_cast<long long>(send->size));
    }
    if (!failed) res->close();
  };
  auto pump = [res, send, finish]() {
    if (!send->file || send->pumping) return;
    send->pumping = true;
    std::string piece(kPiece, '\0');
    for (;;) {
      if (!send->writable || (res->stream && res->stream->queuedOutput() > 2 * kPiece)) {
        send->pumping = false;
        return;  // the next "writable" goes on
      }
      const size_t n = std::fread(piece.data(), 1, piece.size(), send->file);
      if (n == 0) break;
      send->sent += static_cast<int64_t>(n);
      res->write(piece.data(), n);
      if (!send->file) return;  // the write failed the answer
    }
    send->pumping = false;
    finish(false);
  };
  res->on("unwritable", [send](http::Response*) { send->writable = false; });
  res->on("writable", [send, pump](http::Response*) {
    send->writable = true;
    pump();
  });
  res->on("error", [send, finish](http::Response*) {
    if (send->file) finish(true);
  });
  pump();
}

namespace {

// Incoming finds that were passed on: whether a forwarded find is being
// started, and the forwarded finds still running.
struct FindRecord {
  bool dispatching = false;
  std::set<http::Request*> pending;
};
std::map<http::Request*, FindRecord> sFindRequests;

// A query value percent-encoded (all but the unreserved characters).
std::string haystackEncode(const std::string& v) {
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

bool haystackPlainName(const std::string& v) {
  if (v.empty() || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

void cancelAllFindRequests(http::Request* incoming) {
  auto it = sFindRequests.find(incoming);
  if (it == sFindRequests.end()) return;
  std::set<http::Request*> pending;
  pending.swap(it->second.pending);
  sFindRequests.erase(it);
  for (http::Request* f : pending) {
    f->offAll();
    if (f->response) f->response->offAll();
    f->cancel();
    p2p::defer::del(f);
  }
}

// A forwarded find ended: the first hit has answered already; the last
// miss answers with the local status.
void findForwardEnded(http::Request* req, http::Response* res, http::Request* f, int status,
                      int got) {
  RADO_DEBUG("[RADO]find next haystack peer result:%d", got);
  auto it = sFindRequests.find(req);
  if (it != sFindRequests.end()) it->second.pending.erase(f);
  p2p::defer::del(f);
  if (it == sFindRequests.end()) return;
  if (!it->second.dispatching && it->second.pending.empty()) {
    sFindRequests.erase(it);
    res->off("error");
    haystackAnswer(res, status);
  }
}

}  // namespace

void Server::handleFindHaystack(http::Request* req, http::Response* res) {
  RADO_DEBUG("[RADO]handle haystack find:%s", req->urlText());
  const std::string resid = haystackQuery(req, "xresid");
  const std::string hash = haystackQuery(req, "hash");
  const std::string deep = haystackQuery(req, "deep");
  const std::string peer = haystackQuery(req, "peer");
  if (resid.empty() || hash.empty() || deep.empty() || peer.empty() || !kad::kMyself) {
    RADO_ERROR("[RADO]find haystack param error");
    haystackAnswer(res, 406);
    return;
  }
  const long long size = std::strtoll(haystackQuery(req, "size").c_str(), nullptr, 10);
  const long long depth = std::strtoll(deep.c_str(), nullptr, 10);
  const unsigned maxDeep = configOr<unsigned int>("fs/haystack_max_deep", 2);
  if (depth < 0 || depth >= static_cast<long long>(maxDeep)) {
    RADO_ERROR("[RADO]resid:%s, find haystack too deep", resid.c_str());
    haystackAnswer(res, 412);
    return;
  }
  int status = 0;
  if (configOr<unsigned int>("fs/upload", 0) != 1) {
    RADO_ERROR("[RADO]resid:%s, current cant upload", resid.c_str());
    status = 503;
  } else if (haystackSending_ > configOr<unsigned int>("fs/haystack_max_upload", 4)) {
    RADO_ERROR("[RADO]resid:%s, current find block too much", resid.c_str());
    status = 500;
  } else {
    const std::string path =
        context_ && context_->haystack ? context_->haystack->find(resid, hash) : std::string();
    struct stat st {};
    if (path.empty()) {
      RADO_ERROR("[RADO]resid:%s not found", resid.c_str());
      status = 404;
    } else if (file::utf8stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      RADO_ERROR("[RADO]resid:%s file not exist", resid.c_str());
      context_->haystack->remove(resid, std::string());
      status = 410;
    } else if (size < 1 || size == static_cast<long long>(st.st_size)) {
      res->status = 200;
      res->setBody("{}");
      res->close();
      return;
    } else {
      RADO_ERROR("[RADO]resid:%s file not match:%d,%lld", resid.c_str(),
                 static_cast<int>(st.st_size), size);
      kStat.haystack[resid].sizeError = std::to_string(st.st_size);
      if (configOr<unsigned int>("fs/haystack_delete_sizeerror", 0) != 0)
        context_->haystack->remove(resid, path);
      status = 412;
    }
  }
  TryNextLevelFindHaystack(req, res, status, resid, hash, peer, size, depth, maxDeep);
}

void Server::TryNextLevelFindHaystack(http::Request* req, http::Response* res, int status,
                                      const std::string& resid, const std::string& hash,
                                      const std::string& peer, long long size, long long depth,
                                      unsigned maxDeep) {
  const long long next = depth + 1;
  if (next >= static_cast<long long>(maxDeep)) {
    haystackAnswer(res, status);
    return;
  }
  // The asker is never asked back.
  const kad::Node asker = kad::Node::parse(peer, 3);
  std::vector<std::string> avoid;
  if (!asker.ipv4PeerName.empty()) avoid.push_back(asker.ipv4PeerName);
  std::vector<std::string> candidates, others;
  std::string first;
  delivery::Haystack::GetPeers(resid, false, 0, 0, avoid, candidates, others, first);
  for (const std::string& name : others)
    if (std::find(avoid.begin(), avoid.end(), name) == avoid.end() &&
        std::find(candidates.begin(), candidates.end(), name) == candidates.end())
      candidates.push_back(name);
  const size_t n = std::min<size_t>(
      candidates.size(),
      static_cast<size_t>(configOr<unsigned long long>("fs/haystack_trans_find", 2)));
  if (n == 0) {
    haystackAnswer(res, status);
    return;
  }
  res->on("error", [req](http::Response*) { cancelAllFindRequests(req); });
  const std::string self = kad::kMyself ? kad::kMyself->name : std::string();
  if (self.empty()) RADO_WARN("nodename is empty");
  FindRecord& record = sFindRequests[req];
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = candidates[i];
    std::string url = nan::peerUrl(name, "/haystack/find?deep=" + std::to_string(next) +
                                             "&xresid=" + haystackEncode(resid) +
                                             "&hash=" + haystackEncode(hash));
    if (size > 0) url += "&size=" + std::to_string(size);
    url += "&peer=" + haystackEncode(self);
    http::Request* f = nan::peerRequest(url);
    if (!f) continue;
    f->setHeader("Version", kVersion);
    f->response->timeout = timeval{2, 0};
    f->response->ttfbTimeout = timeval{2, 0};
    f->response->on("success", [req, res, f, name](http::Response* r) {
      auto it = sFindRequests.find(req);
      if (it == sFindRequests.end()) return;
      const std::string body = http::buf::toString(r->body);
      // A deeper answer names a peer for the asker's next request: only a
      // plain name is passed on.
      if (body != "{}" && !haystackPlainName(body)) {
        RADO_WARN("[RADO]find next haystack peer %s answered no peer name", name.c_str());
        return;
      }
      // The first hit answers; the other forwarded finds are cancelled
      // (this one ends by itself), and the incoming exchange is not
      // touched again: it may go once answered.
      it->second.pending.erase(f);
      http::Request* const incoming = req;
      http::Response* const answer = res;
      const std::string named = body == "{}" ? name : body;
      answer->off("error");
      cancelAllFindRequests(incoming);
      answer->status = 200;
      answer->setBody(named);
      answer->close();
    });
    f->response->on("complete", [req, res, f, status](http::Response* r) {
      // The handlers go with this one: what it needs is copied first.
      http::Request* const incoming = req;
      http::Response* const answer = res;
      http::Request* const forwarded = f;
      const int local = status;
      const int got = r->status;
      forwarded->offAll();
      forwarded->response->offAll();
      findForwardEnded(incoming, answer, forwarded, local, got);
    });
    record.pending.insert(f);
    record.dispatching = true;
    f->execute();
    // The complete handler may have ended the whole search meanwhile.
    auto it = sFindRequests.find(req);
    if (it == sFindRequests.end()) return;
    it->second.dispatching = false;
  }
  auto it = sFindRequests.find(req);
  if (it != sFindRequests.end() && it->second.pending.empty()) {
    sFindRequests.erase(it);
    res->off("error");
    haystackAnswer(res, status);
  }
}

void Server::handleFetchHaystack(http::Request* req, http::Response* res) {
  RADO_DEBUG("[RADO]handle haystack fetch:%s", req->urlText());
  const std::string resid = haystackQuery(req, "xresid");
  // The id goes into the peers' URLs and the store's index: plain ids only.
  if (resid.empty() || !isSafeResid(resid)) {
    RADO_ERROR("[RADO]fetch haystack param error");
    haystackAnswer(res, 400);
    return;
  }
  const std::string origin = cdnUrl(req, vhost::kRado);
  auto toOrigin = [res, &origin] {
    if (origin.empty()) {
      haystackAnswer(res, 400);
      return;
    }
    res->status = 302;
    res->redirect(origin);
    res->close();
  };
  // Whole files only: a range goes to the origin.
  if (req->header("Range")) {
    RADO_ERROR("[RADO]fetch haystack dont support range");
    toOrigin();
    return;
  }
  if (!kad::kMyself && configOr<unsigned int>("fs/haystack_notready_head", 0) == 0) {
    RADO_ERROR("[RADO]kmyself is null");
    ++kStat.haystack[resid].noLocalNode;
    toOrigin();
    return;
  }
  if (configOr<unsigned int>("fs/disable_p2p_download", 0) == 1 || origin.empty()) {
    RADO_DEBUG("[RADO]disbale p2p download.");
    toOrigin();
    return;
  }
  auto* t = Object::create<delivery::Haystack>("Haystack", this);
  t->request = req;
  t->response = res;
  t->url = origin;
  t->mode = static_cast<int32_t>(std::atoi(haystackQuery(req, "xmode").c_str()));
  traffics_.insert(t);
  applyNetStateRule();
  t->on("end", [this](delivery::Traffic* x) {
    traffics_.erase(x);
    applyNetStateRule();
    x->destroy();
    p2p::defer::del(x);
  });
  t->retrieve();
}

}  // namespace p2p::rado
