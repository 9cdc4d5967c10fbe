// The media file service: life cycle, access rules and the route table.
// The local fetch is in ServerFetch.cpp, the host's state routes and
// updates in ServerHost.cpp.

#include "rado/Server.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/LocalPropertyManager.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url_access.h"
#include "rado/DataPath.h"
#include "rado/cache/Context.h"
#include "rado/default_config.h"
#include "rado/delivery/Traffic.h"
#include "rado/heavy/Thread.h"
#include "rado/kad/Node.h"
#include "rado/pcdn/PcdnModule.h"
#include "rado/rado_log.h"
#include "vhosts.h"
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

const std::set<std::string>& Server::peerRoutes() {
  static const std::set<std::string> kRoutes = {"/res/block",     "/res/pieceblock", "/res/digest",
                                                "/index/sync",    "/ping",           "/peerres",
                                                "/haystack/find", "/haystack/block"};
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
      [this](http::Request* q, http::Response* r) { notBuilt("/res/block", q, r); });
  post(EqualMatch("/index/sync"),
       [this](http::Request* q, http::Response* r) { notBuilt("/index/sync", q, r); });
  get(EqualMatch("/ping"),
      [this](http::Request* q, http::Response* r) { notBuilt("/ping", q, r); });
  get(EqualMatch("/feature"), [this](http::Request* q, http::Response* r) { handleFeature(q, r); });
  get(EqualMatch("/stat"), [this](http::Request* q, http::Response* r) { handleStat(q, r); });
  get(EqualMatch("/getinfo"), [this](http::Request* q, http::Response* r) { handleGetInfo(q, r); });
  get(EqualMatch("/update_play"),
      [this](http::Request* q, http::Response* r) { handleUpdatePlay(q, r); });
  get(EqualMatch("/update_download"),
      [this](http::Request* q, http::Response* r) { handleUpdateDownload(q, r); });
  post(EqualMatch("/peerres"),
       [this](http::Request* q, http::Response* r) { notBuilt("/peerres", q, r); });
  post(EqualMatch("/haystack/add"),
       [this](http::Request* q, http::Response* r) { handleAddHaystack(q, r); });
  get(EqualMatch("/haystack/block"),
      [this](http::Request* q, http::Response* r) { handleBlockHaystack(q, r); });
  get(EqualMatch("/haystack/find"),
      [this](http::Request* q, http::Response* r) { handleFindHaystack(q, r); });
  get(EqualMatch("/res/pieceblock"),
      [this](http::Request* q, http::Response* r) { notBuilt("/res/pieceblock", q, r); });
  get(EqualMatch("/res/digest"),
      [this](http::Request* q, http::Response* r) { notBuilt("/res/digest", q, r); });
  return 0;
}

int Server::destroy() {
  if (!inited_ || destroyed_) return 0;
  destroyed_ = true;
  if (pcdn::kPcdn) pcdn::PcdnModule::sApp = nullptr;

  std::map<http::Request*, delivery::Traffic*> proxies;
  proxies.swap(proxies_);
  for (auto& [req, single] : proxies) {
    single->offAll();
    delete single;
    if (req && req->response) req->response->cancel();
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
    if (!peerRoutes().count(path)) {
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

}  // namespace p2p::rado
