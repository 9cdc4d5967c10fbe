/*
 * Runs the HLS host's lifecycle and shared plumbing. init sets default reply headers and publishes
 * this object as the thread's kHlsServer. prepare starts a five-second check timer and routes
 * ".m3u8" paths to the playlist handler, ".ts" paths to the segment handler, and every other path
 * to an origin fallback. destroy runs once and tears down pending playlist fetches, running
 * traffics, resource caches, temporary resources and range sessions, detaching listeners before
 * each deferred delete. inRoute_ is set around route handlers so that finish closes only replies
 * that are answered later from callbacks.
 */
#include "vod/HlsServer.h"

#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/cache/Resource.h"
#include "rado/rado_log.h"
#include "vhosts.h"
#include "vod/M3U8Parser.h"
#include "vod/Server.h"
#include "vod/Session.h"
#include "vod/TsTraffic.h"

namespace p2p::vod {

// Cleared by destroy only while it still points at this server.
thread_local HlsServer* kHlsServer = nullptr;

std::string ErrInfo::toString() const {
  nlohmann::ordered_json j;
  j["errcode"] = errcode;
  // Outside text (an origin body) may hold any bytes: invalid UTF-8 is
  // replaced rather than refused.
  j["errmsg"] = errmsg;
  j["req_url"] = req_url;
  j["cdn_body"] = cdn_body;
  // Indent -1 gives compact output, and ensure_ascii false keeps non-ASCII text unescaped.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ErrStat::ErrStat(std::string k, std::string s, std::string ip, int32_t st, int32_t code,
                 std::string u)
    : kind(std::move(k)),
      source(std::move(s)),
      cdnsip(std::move(ip)),
      status(st),
      errorCode(code),
      url(std::move(u)) {
  // An empty cdnsip only logs a warning, and toString then yields an empty field, e.g.
  // "m3u8-cdn-404-0--<url>".
  if (cdnsip.empty()) logger::warn("cdnsip is empty");
}

std::string ErrStat::toString() const {
  return kind + "-" + source + "-" + std::to_string(status) + "-" + std::to_string(errorCode) +
         "-" + cdnsip + "-" + url;
}

HlsServer::BlkCache::~BlkCache() {
  if (!traffic) return;
  TsTraffic* t = traffic;
  // The member is cleared before teardown so that nothing reaches the traffic through this record
  // afterwards.
  traffic = nullptr;
  t->offAll();
  t->destroy();
  p2p::defer::del(t);
}

HlsServer::ResCache::~ResCache() {
  // A ResCache owns its BlkCache entries, its parsed playlist and its precache timer.
  for (auto& [id, entry] : precaches) delete entry;
  precaches.clear();
  delete playlist;
  playlist = nullptr;
  delete precacheTimer;
  precacheTimer = nullptr;
  timerTicks = 0;
  recentBlocks.clear();
}

HlsServer::HlsServer() = default;

HlsServer::~HlsServer() {
  HlsServer::destroy();
}

int HlsServer::init() {
  name = vhost::kHlsVod;
  defaultHeaders["cdncip"] = "127.0.0.1";
  defaultHeaders["cdnsip"] = "127.0.0.1";
  kHlsServer = this;
  return 0;
}

int HlsServer::prepare() {
  engine = kApp;
  if (kApp)
    checkTimer = kApp->onInterval(
        timeval{5, 0}, [this](Object*) { check(); }, kApp);
  get(http::SuffixMatch(".m3u8"), [this](http::Request* q, http::Response* r) {
    RADO_DEBUG("user request m3u8, url:%s", q->urlText());
    // Falls back to 3 retries when no config is loaded.
    const int32_t retries = kConfig ? kConfig->as<int32_t>("vod/m3u8_retry", 3) : 3;
    inRoute_ = true;
    handleM3u8(q, r, retries);
    inRoute_ = false;
  });
  get(http::SuffixMatch(".ts"), [this](http::Request* q, http::Response* r) {
    inRoute_ = true;
    handleTs(q, r);
    inRoute_ = false;
  });
  // What the HLS host does not serve (keys, init sections, subtitles of a
  // rewritten playlist) goes to the origin.
  get(http::PrefixMatch("/"), [this](http::Request* q, http::Response* r) {
    redirectFallback(q, r, kHlsParams, "not served by the HLS host");
  });
  return 0;
}

int HlsServer::destroy() {
  // The destructor calls destroy again, so an explicit earlier call must make this call a no-op.
  if (destroyed_) return 0;
  destroyed_ = true;
  delete checkTimer;
  checkTimer = nullptr;
  std::map<http::Response*, http::Request*> fetches;
  // Swapping into a local empties the member before the loop, so callbacks raised during teardown
  // find no entries left.
  fetches.swap(playlistFetches);
  for (auto& [player, origin] : fetches) {
    origin->offAll();
    if (origin->response) origin->response->offAll();
    origin->cancel();
    p2p::defer::del(origin);
  }
  std::set<TsTraffic*> running;
  running.swap(traffics);
  for (TsTraffic* t : running) {
    t->offAll();
    t->destroy();
    p2p::defer::del(t);
  }
  for (auto& [id, rc] : resCaches) delete rc;
  resCaches.clear();
  for (auto& [id, res] : tempResources) {
    res->destroy();
    p2p::defer::del(res);
  }
  tempResources.clear();
  // The range sessions still running belong to requests whose connections
  // go with the hub.
  for (auto& [req, s] : sessions) deleteSession(s);
  sessions.clear();
  if (kHlsServer == this) kHlsServer = nullptr;
  // The base server is torn down last, after every object that refers to this host.
  return http::Server::destroy();
}

int HlsServer::handle(http::Request* req, http::Response* res) {
  // A refused caller has already been answered, so 0 is returned without dispatching.
  if (rado::Server::refuseNonLocalCaller("hls", this, req, res)) return 0;
  return http::Server::handle(req, res);
}

void HlsServer::delTempRes(const std::string& resid) {
  auto it = tempResources.find(resid);
  if (it == tempResources.end()) return;
  rado::cache::Resource* res = it->second;
  // The entry is erased before destroy, so a repeated call for the same resid returns at the find.
  tempResources.erase(it);
  res->destroy();
  p2p::defer::del(res);
}

void HlsServer::finish(http::Response* res) {
  // Inside a route handler the HTTP server ends the reply itself; closing it here as well would
  // end it twice.
  if (!inRoute_) res->close();
}

void HlsServer::deleteSession(Session* s) {
  s->destroy();
  p2p::defer::del(s);
}

}  // namespace p2p::vod
