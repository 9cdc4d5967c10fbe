// The small-file store's routes of the file service:
//
//   POST /haystack/add    (local callers with the process's token) enters a
//                         file into the index: query "xresid", "xhash",
//                         "xhashtype", "xbackup" [, "xhaysmode"]; the body is
//                         the file's path.
//   GET  /haystack/block  (peers) sends an indexed file whole: "xresid" and
//                         "size" (or "quick"); the header "xhash" carries the
//                         index's hash.
//
// A send reads the file on the engine thread in 256 KiB pieces (files are
// at most "fs/haystack_max_size", 2 MiB).

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Config.h"
#include "framework/Buffer.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/HaystackCache.h"
#include "rado/file.h"
#include "rado/kad/Node.h"
#include "rado/rado_log.h"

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
  int64_t sent = 0;
  std::string piece(262144, '\0');
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), f);
    if (n == 0) break;
    res->write(piece.data(), n);
    sent += static_cast<int64_t>(n);
  }
  std::fclose(f);
  if (haystackSending_ > 0) --haystackSending_;
  kStat.haystack[resid].p2pUpBytesV4 += static_cast<uint64_t>(sent);
  if (sent != st.st_size)
    RADO_ERROR("[RADO]resid:%s file send fail, send size:%d, file size:%d", resid.c_str(),
               static_cast<int>(sent), fileSize);
  res->close();
}

}  // namespace p2p::rado
