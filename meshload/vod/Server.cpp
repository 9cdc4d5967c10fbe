/*
 * Implements the VOD proxy's lifecycle and its two diagnostic routes. init makes the reporter and
 * the thread's Stat and registers this server in the thread-local kVodServer. prepare wires the
 * hub's session counter, seeds the configuration section, starts the ten-minute configuration sync
 * and the reporter, and adds the routes. destroy undoes all of this: it cancels held requests,
 * sessions and proxy records before handing over to the base class. handle refuses callers that
 * are not local before normal dispatch.
 */
#include "vod/Server.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "meshload_version.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vhosts.h"
#include "vod/Reporter.h"
#include "vod/Session.h"
#include "vod/zo2d_engine.h"

namespace p2p::vod {

// These are per thread: each engine thread sees only its own server and statistics. init sets both
// and destroy clears them.
thread_local Server* kVodServer = nullptr;
thread_local Stat* kStat = nullptr;

const char* const Server::version_ = "1.2.1659";
const char* const Server::commitid_ = "lirra";
const char* const Server::buildtime_ = __DATE__ " " __TIME__;

Server::Server() = default;

Server::~Server() {
  // destroy resets every pointer and table it frees, so running it again from here finds nothing
  // left to free in this class.
  Server::destroy();
}

std::set<rado::delivery::Traffic*>* Server::traffics() const {
  return rado::kServer ? &rado::kServer->traffics_ : nullptr;
}

int Server::init() {
  logger::info("Server init sver:%s, com:%s, bt:%s", version_, commitid_, buildtime_);
  name = vhost::kVod;
  // init may run more than once, so the previous reporter and Stat are freed before they are
  // replaced.
  delete reporter_;
  reporter_ = Object::create<Reporter>("Reporter");
  delete kStat;
  kStat = new Stat();
  kVodServer = this;
  return 0;
}

int Server::prepare() {
  engine = kApp;
  // The hub calls this lambda for the live session count. destroy sets it back to null, so the hub
  // never calls into a destroyed server.
  if (rado::kServer) rado::kServer->vodSessionCount = [this] { return sessions_.size(); };
  if (kConfig) {
    kConfig->produce(configSection_);
    // When fs/update_time is 0 or absent, the section is seeded with zero for both keys.
    if (kConfig->as<uint32_t>("fs/update_time", 0) == 0)
      kConfig->update(configSection_, R"({"update_time": 0, "app_id": 0})");
  }
  if (kApp) {
    syncTimer_ = kApp->onInterval(
        timeval{600, 0},
        [this](Object*) { syncConfig(configOr<uint32_t>("fs/update_time", 0), false, false); },
        kApp);
    // Fires the timer once at once, so the first sync happens during prepare and not 600 s later.
    if (syncTimer_ && syncTimer_->ev) event_active(syncTimer_->ev, EV_TIMEOUT, 1);
  }
  if (reporter_) reporter_->start();
  get(http::EqualMatch("/debug"),
      [this](http::Request* q, http::Response* r) { handleDebug(q, r); });
  get(http::EqualMatch("/ping_server"),
      [this](http::Request* q, http::Response* r) { handlePing(q, r); });
  get(http::PrefixMatch("/"), [this](http::Request* q, http::Response* r) { handleFetch(q, r); });
  return 0;
}

int Server::destroy() {
  delete syncTimer_;
  syncTimer_ = nullptr;
  if (reporter_) {
    reporter_->destroy();
    delete reporter_;
    reporter_ = nullptr;
  }
  std::set<http::Request*> pending;
  // The set is swapped out first, so pendingRequests_ is already empty while each request is
  // cancelled.
  pending.swap(pendingRequests_);
  for (http::Request* r : pending) {
    // Handlers are removed before cancel, so cancelling fires nothing back into this server.
    // Deletion is then deferred through p2p::defer.
    r->offAll();
    if (r->response) r->response->offAll();
    r->cancel();
    p2p::defer::del(r);
  }
  // The sessions and proxy records still running belong to requests whose
  // connections go with the hub.
  for (auto& [req, s] : sessions_) {
    s->destroy();
    p2p::defer::del(s);
  }
  sessions_.clear();
  for (auto& [id, rec] : proxyRecords_) {
    rec.second->offAll();
    if (rec.second->response) rec.second->response->offAll();
    rec.second->cancel();
    p2p::defer::del(rec.second);
  }
  proxyRecords_.clear();
  if (rado::kServer) rado::kServer->vodSessionCount = nullptr;
  // Only the server that registered itself clears the thread's globals.
  if (kVodServer == this) {
    delete kStat;
    kStat = nullptr;
    kVodServer = nullptr;
  }
  return http::Server::destroy();
}

int Server::handle(http::Request* req, http::Response* res) {
  if (rado::Server::refuseNonLocalCaller("vod", this, req, res)) return 0;
  return http::Server::handle(req, res);
}

void Server::handleDebug(http::Request* req, http::Response* res) {
  auto it = req->query.find("xresid");
  if (it == req->query.end()) {
    res->status = 400;
    return;
  }
  rado::Stat::Resource* st = rado::kStat.find(it->second);
  if (!st) {
    res->status = 404;
    return;
  }
  const rado::Stat::Resource c = *st;
  nlohmann::ordered_json j;
  j["flow"] = {{"cdnBytes", c.counters.cdnBytes},
               {"pcdnBytes", c.counters.pcdnBytes},
               {"p2pDownBytes", c.p2pDownloadBytes()},
               {"p2pUpBytes", c.p2pUploadBytes()},
               {"p2pRelayBytes", c.counters.p2pRelayBytes},
               {"fromCacheBytes", c.counters.fromCacheBytes},
               {"duplicateBytes", c.counters.duplicateBytes}};
  j["peer"] = nlohmann::ordered_json::object();
  // Peer figures appear only when a node name is set; otherwise "peer" stays an empty object.
  // "partners" is always 0.
  if (!rado::kStat.nodeName.empty())
    j["peer"] = {{"neighbors", c.info.neighbors}, {"partners", 0}, {"blkids", c.info.blkids}};
  j["times"] = {{"p2pError", c.counters.p2pError},
                {"p2pTimes", c.counters.p2pTimes},
                {"p2pSuccess", c.counters.p2pSuccess},
                {"p2pTimeout", c.counters.p2pTimeout},
                {"p2pOriginNoPeer", c.counters.p2pOriginNoPeer},
                {"p2pRelayNoPeer", c.counters.p2pRelayNoPeer},
                {"cdnTimes", c.counters.cdnTimes}};
  res->setBody(j.dump());
  res->status = 200;
}

void Server::handlePing(http::Request* req, http::Response* res) {
  RADO_INFO("%p, xping server user request:%p, url:%s", static_cast<void*>(this),
            static_cast<void*>(req), rado::redactQuery(req->urlText()).c_str());
  res->setBody("Server OK.");
  res->status = 200;
  res->close();
}

void Server::countNotification() {
  // When the hub exists, its own rule decides and the count below is not used.
  if (rado::kServer) {
    rado::kServer->applyNetStateRule();
    return;
  }
  auto cb = zo2d::kNetStateCallback.load();
  if (!cb) return;
  // Counts sessions plus hub traffics. A count of 0 reports (1, 0) and a count of 1 reports (1,
  // 1). Two or more report nothing: for example, one session and one traffic give n = 2 and no
  // call.
  const size_t n = sessions_.size() + (traffics() ? traffics()->size() : 0);
  if (n == 0) cb(1, 0);
  if (n == 1) cb(1, 1);
}

}  // namespace p2p::vod
