// Backup origin URLs, the short-lived XCDN address of a resource, the test
// whether it still needs peers, the swap of its mesh, and its small named
// side contents.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/auth/oauth_mac_token.h"
#include "http/compress.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "rado/cache/Resource.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kDefaultXcdnServer = "xcdn.lirramusic.com";

template <class T>
T config(const char* path, T def) {
  return kConfig ? kConfig->as<T>(path, def) : def;
}

// A side content's name is one file name inside the resource's directory.
// The file a side content is kept in: dir/name, unless that is the data
// file itself (a resource whose id is the content's name, "hp" or "m3u8"):
// then dir/.name, a name no data file has (ids never hold a dot).
std::string contentFile(const std::string& dir, const std::string& dataPath,
                        const std::string& name) {
  const std::string plain = dir + "/" + name;
  if (std::filesystem::path(plain).lexically_normal() ==
      std::filesystem::path(dataPath).lexically_normal()) {
    return dir + "/." + name;
  }
  return plain;
}

bool safeContentName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Searches from the back, so the last match of current counts: the entry after it is returned, an
// empty string after the last entry, and the first entry when current is not listed. Example with
// [a, b, c]: b gives c, c gives "", x gives a; an empty list always gives "".
std::string Resource::getNextBackupURL(const std::string& current) const {
  for (size_t p = backupUrls.size(); p-- > 0;) {
    if (backupUrls[p] == current) {
      return p + 1 < backupUrls.size() ? backupUrls[p + 1] : std::string();
    }
  }
  return backupUrls.empty() ? std::string() : backupUrls.front();
}

// The stored address is served while nowSeconds() is at most xcdnTime plus fs/xcdn_url_valid
// (default 180). Example: fetched at 1000 s, it is served up to 1180 s. After that it is cleared,
// both outputs are emptied and the result is empty; cdnHost itself is kept.
std::string Resource::getXCDNUrl(std::string& cdnHostOut, std::string& xcdnHostOut) {
  if (!xcdnUrl.empty()) {
    if (nowSeconds() <= xcdnTime + config<double>("fs/xcdn_url_valid", 180)) {
      cdnHostOut = cdnHost;
      xcdnHostOut = xcdnHost;
      return xcdnUrl;
    }
    xcdnUrl.clear();
    xcdnHost.clear();
    xcdnTime = 0;
  }
  cdnHostOut.clear();
  xcdnHostOut.clear();
  return std::string();
}

// Only one request runs at a time; a further call does nothing. The "xcdn_fetch" event fires in
// every outcome, at once when no request object could be made. Always returns 0.
int Resource::fetchXCDNUrl(const std::string& cdnUrl) {
  if (xcdnRequest) return 0;
  if (auto parsed = http::Url::parse(cdnUrl)) cdnHost = parsed->host();
  const std::string server =
      kConfig ? kConfig->asString("fs/xcdn_server", kDefaultXcdnServer) : kDefaultXcdnServer;
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("[RADO]xcdn fetch fail, resid=[%s], err:%d, status:%d", resid.c_str(),
               static_cast<int>(http::kErrConnectionClosed), 0);
    trigger("xcdn_fetch");
    return 0;
  }
  xcdnRequest = req;
  req->method = http::kPost;
  req->setUrl("https://" + server + "/extend/api/v1/xcdnurl");
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->setHeader("Accept-Encoding", "gzip");
  // The time-out in seconds (default 3) is split into whole seconds and microseconds, with a
  // negative value counting as 0: 2.5 gives 2 s and 500000 µs.
  const double t = config<double>("fs/xcdn_fetch_timeout", 3.0);
  double whole = 0;
  const double frac = std::modf(std::max(0.0, t), &whole);
  req->response->timeout =
      timeval{static_cast<time_t>(whole), static_cast<suseconds_t>(frac * 1e6)};
  // The URL goes in as a JSON string, escaped by the library.
  OrderedJson body;
  body["provide"] = config<int>("fs/xcdn_type", 0);
  body["url"] = cdnUrl;
  p2p::Buffer plain, packed;
  plain.add(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string text = plain.toString();
  // The body goes out gzip-packed when packing yields bytes, else as the plain JSON text.
  if (http::compress::gzip(plain, packed) > 0) {
    req->setHeader("Content-Encoding", "gzip");
    req->setBody(packed);
  } else {
    req->setBody(text);
  }
  req->response->on("complete", [this, req](http::Response*) { xcdnComplete(req); });
  // A failed start is only logged. xcdnRequest stays set, so later fetches wait for this request's
  // complete event.
  if (req->execute() != 0) RADO_WARN("[RADO]xcdn request did not start, resid=[%s]", resid.c_str());
  return 0;
}

void Resource::xcdnComplete(http::Request* req) {
  // An answer to a request that is no longer the current one is dropped.
  if (req != xcdnRequest) return;
  xcdnRequest = nullptr;
  http::Response* resp = req->response;
  // Error, status and body come from the last request of the chain linked by next, read before the
  // request is deleted.
  for (http::Request* r = req; r; r = r->next) resp = r->response;
  const int err = resp->errorCode();
  const int status = resp->status;
  const std::string text = resp->body.toString();
  p2p::defer::del(req);
  if (err != 0 || status != 200) {
    RADO_ERROR("[RADO]xcdn fetch fail, resid=[%s], err:%d, status:%d", resid.c_str(), err, status);
    trigger("xcdn_fetch");
    return;
  }
  std::string_view view(text);
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  // Parsed without exceptions; text that is not JSON yields a discarded value. data.url must be a
  // string, and data.rhost is optional but must be a string when present. Each failed check is
  // logged and leaves url empty.
  const OrderedJson root = OrderedJson::parse(view, nullptr, false);
  std::string url, rhost;
  if (!root.is_discarded()) {
    if (!root.is_object() || !root.contains("data")) {
      RADO_ERROR("[RADO]resId=[%s], xcdn response data json not data field", resid.c_str());
    } else if (!root["data"].is_object()) {
      RADO_ERROR("[RADO]resId=[%s], xcdn response data json data obj is null", resid.c_str());
    } else if (!root["data"].contains("url")) {
      RADO_ERROR("[RADO]resId=[%s], xcdn response data json not url field", resid.c_str());
    } else if (!root["data"]["url"].is_string()) {
      RADO_ERROR("[RADO]resId=[%s], xcdn response data json url is null", resid.c_str());
    } else if (root["data"].contains("rhost") && !root["data"]["rhost"].is_string()) {
      RADO_ERROR("[RADO]resId=[%s], xcdn response data json rhost is null", resid.c_str());
    } else {
      url = root["data"]["url"].get<std::string>();
      if (root["data"].contains("rhost")) rhost = root["data"]["rhost"].get<std::string>();
    }
  } else {
    RADO_DEBUG("[RADO]resId=[%s], xcdn response is no JSON", resid.c_str());
  }
  // Only a non-empty URL replaces the stored address and restarts its validity; a failure keeps
  // any earlier address.
  if (!url.empty()) {
    xcdnUrl = url;
    xcdnHost = rhost;
    xcdnTime = nowSeconds();
    RADO_INFO("[RADO]resId=[%s], xcdn url:%s, rhost:%s", resid.c_str(), url.c_str(), rhost.c_str());
  }
  trigger("xcdn_fetch");
}

// Example of the share test: with the default 95 percent, a 1000-byte file with 960 bytes
// available gives 96, so no peers are needed. With the size unknown, only a threshold of 0 ends
// the search.
bool Resource::needPeers() const {
  if (userCount == 0) return false;
  if (locateLimited && config<int>("fs/res_check_locate_limit", 1) == 1) return false;
  uint16_t p = 95;
  if (kConfig) {
    const auto* v = kConfig->valueOf({"fs", "no_need_peer_percent"});
    if (v && v->is_number()) p = static_cast<uint16_t>(v->get<double>());
  }
  if (fileSize >= 1) {
    if (cacheBytes() * 100 / fileSize >= p) return false;
  } else if (p == 0) {
    return false;
  }
  // Without a mesh, peers are needed. With one, more than fs/max_try_peers tries (default 20) ends
  // the search. Any depositor partner keeps it going; otherwise it goes on up to
  // fs/combo_fail_peers tries (default 6).
  if (!master) return true;
  if (master->triedPeers > config<unsigned>("fs/max_try_peers", 20)) return false;
  for (const nan::Partner* partner : master->partners) {
    if (partner && partner->role == nan::kDepositor) return true;
  }
  return master->triedPeers <= config<unsigned>("fs/combo_fail_peers", 6);
}

// The resource takes ownership of mesh in every case. Without a current mesh, the given one is
// destroyed and deleted at once; a null mesh is ignored.
void Resource::newMaster(nan::Master* mesh) {
  if (!mesh) return;
  if (!master) {
    mesh->destroy();
    delete mesh;
    return;
  }
  mesh->resource = this;
  mesh->mode = master->mode;
  mesh->headCount = master->headCount;
  mesh->maxDistance = master->maxDistance;
  mesh->neighborQuota = master->neighborQuota;
  // The held blocks move over unannounced: the new mesh has no partners.
  for (uint16_t id : master->own()) mesh->Partner::add(id);
  master->destroy();
  delete master;
  master = mesh;
  master->prepare();
}

// Replaces the file's content. An empty name, an empty buffer, an unset directory or a refused
// name writes nothing; open, write and close failures are only logged, and the caller gets no
// result.
void Resource::saveContent(const std::string& name, p2p::Buffer& buffer) {
  if (name.empty() || buffer.length() == 0 || dir.empty()) return;
  if (!safeContentName(name)) {
    RADO_WARN("[RADO]saveContent refused the name %s", name.c_str());
    return;
  }
  std::error_code ec;
  // A failure here is not fatal: the open below then fails and is logged.
  std::filesystem::create_directories(dir, ec);
  if (ec) RADO_WARN("create files dir failed:%s", dir.c_str());
  const std::string path = contentFile(dir, dataPath, name);
  FILE* f = std::fopen(path.c_str(), "w+b");
  if (!f) {
    RADO_WARN("[RADO]saveContent open file error, path:%s", path.c_str());
    return;
  }
  const size_t len = buffer.length();
  const unsigned char* bytes = buffer.pullup(-1);
  if (!bytes || std::fwrite(bytes, 1, len, f) != len) {
    RADO_WARN("[RADO]saveContent write file error, path:%s", path.c_str());
  }
  if (std::fclose(f) != 0) RADO_WARN("[RADO]saveContent write file error, path:%s", path.c_str());
  RADO_DEBUG("[RADO]saveContent complete, path:%s. size:%zu", path.c_str(), len);
}

// Appends to buffer without clearing it. Returns 0 when at least one byte was read; returns 1 for
// a bad name, an unset directory, an unopenable file or an empty file.
int Resource::loadContent(const std::string& name, p2p::Buffer& buffer) {
  if (name.empty() || dir.empty()) {
    RADO_WARN("[RADO]loadContent file name or path empty.");
    return 1;
  }
  if (!safeContentName(name)) {
    RADO_WARN("[RADO]loadContent refused the name %s", name.c_str());
    return 1;
  }
  const std::string path = contentFile(dir, dataPath, name);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 1;
  // Reads in 256 KiB chunks; a short read, at end of file or on an error, ends the loop.
  std::vector<char> chunk(262144);
  size_t total = 0;
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    if (n > 0) {
      buffer.add(chunk.data(), n);
      total += n;
    }
    if (n < chunk.size()) break;
  }
  RADO_DEBUG("[RADO]loadContent read file end, path:%s, size:%zu, fp:%p", path.c_str(), total,
             static_cast<void*>(f));
  std::fclose(f);
  return total > 0 ? 0 : 1;
}

}  // namespace p2p::rado::cache
