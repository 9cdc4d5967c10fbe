#include "rado/nan/Polyfill.h"

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/auth/oauth_mac_token.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/kad/Table.h"
#include "rado/rado_log.h"

namespace p2p::rado::nan {

namespace {

http::Response* finalResponse(http::Request* req) {
  http::Response* resp = req->response;
  for (http::Request* r = req; r; r = r->next) resp = r->response;
  return resp;
}

}  // namespace

std::string trackerHost() {
  return configTextOr("fs/tracker_server_host", cache::p2pServiceHost());
}

Polyfill::~Polyfill() {
  exit();
}

int Polyfill::destroy() {
  exit();
  return 1;
}

void Polyfill::exit() {
  if (request) {
    http::Request* req = request;
    request = nullptr;
    req->offAll();
    if (req->response) req->response->offAll();
    req->cancel();
    defer::del(req);
  }
  if (locateTimer) {
    event_free(locateTimer);
    locateTimer = nullptr;
  }
  timerPeriod = 0;
}

int Polyfill::_boot() {
  if ((!resource || resource->userCount == 0) &&
      configOr<unsigned>("fs/idle_base_locate", 1) == 1) {
    startLocateTimer();
    return 0;
  }
  if (request) {
    RADO_WARN("[RADO]boot locate requesting.");
    return 0;
  }
  LocateInputs in;
  in.resid = resource ? resource->resid : std::string();
  in.installId = kApp ? kApp->uniqueId : std::string();
  in.platform = GlobalInfo::GetInstance()->platform.load();
  in.fileMD5 = resource ? resource->fileMD5 : std::string();
  in.netType = kApp ? static_cast<int32_t>(kApp->netType) : 0;
  std::string body;
  if (!kor::encodeBounded(makeLocateReq(in), body)) {
    RADO_ERROR("locate body pack tolv error:%s", in.resid.c_str());
    return 1;
  }
  RADO_INFO("[RADO]boot locate uniqueid:%s, uuid:%s", kApp ? kApp->uniqueId.c_str() : "",
            in.installId.c_str());
  _doRequest(body, false);
  return 0;
}

void Polyfill::_doRequest(const std::string& body, bool direct) {
  http::Request* req = nullptr;
  bool relayed = false;
  if (!direct && configOr<unsigned>("fs/enable_plx_request", 0) == 1) {
    req = http::Request::with("plx");
    relayed = req != nullptr;
  }
  if (!req) {
    req = http::Request::with("tcp");
    if (!req) {
      RADO_ERROR("[RADO]%p, locate request could not be made", static_cast<void*>(this));
      startLocateTimer();
      return;
    }
    req->maxResumeTime = 5;
  }
  request = req;
  req->method = http::kPost;
  req->setUrl("https://" + trackerHost() + "/dht/api/v3/locate");
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->setHeader("X-Package", kApp ? kApp->appName : std::string());
  req->setHeader("Version", kVersion);
  req->setHeader("Accept-Encoding", "gzip");
  req->setBody(body);
  req->response->timeout = timeval{4, 0};
  req->response->on("success", [this, req](http::Response*) { onSuccess(req); });
  req->response->on(
      "complete", [this, req, body, relayed](http::Response*) { onComplete(req, body, relayed); });
  if (req->execute() != 0)
    RADO_WARN("[RADO]%p, locate request did not start", static_cast<void*>(this));
}

void Polyfill::onSuccess(http::Request* req) {
  if (req != request || !table) return;
  http::Response* resp = finalResponse(req);
  if (resp->status != 200) return;
  const std::string bytes = resp->body.toString();
  last = applyLocateAnswer(bytes, *table, resource ? resource->resid : std::string(),
                           resource ? resource->fileMD5 : std::string());
  if (!last.ok || !resource) return;
  TaskStatModule* stats = TaskStatModule::GetInstance();
  if (last.limited) {
    resource->locateLimited = true;
    stats->AddTaskStatInfo(resource->resid, "isSilent", static_cast<int8_t>(1));
    return;
  }
  if (resource->stat) resource->stat->mesh.trackerNodes += static_cast<uint32_t>(last.peers.size());
  if (!last.peers.empty())
    stats->AddTaskStatInfo(resource->resid, "serverPeers", static_cast<int32_t>(last.peers.size()),
                           true);
  if (last.withIPv6)
    stats->AddTaskStatInfo(resource->resid, "serverPeersV6", static_cast<int32_t>(last.withIPv6),
                           true);
  stats->AddTaskStatInfo(resource->resid, "locateTimeOffset");
  // The tracker names the digest only of a resource that has none.
  if (resource->fileMD5.empty() && !last.fileMD5.empty()) resource->fileMD5 = last.fileMD5;
  // The grade is kept with the data file, so a restart reads it back.
  resource->grade = last.grade;
  if (resource->downloadFile) resource->downloadFile->SetGrade(last.grade);
}

void Polyfill::onComplete(http::Request* req, const std::string& body, bool relayed) {
  if (req != request) return;
  int status = finalResponse(req)->status;
  RADO_DEBUG("[RADO]%p, locate tracker complete, status:%d, table size:%u",
             static_cast<void*>(this), status, static_cast<unsigned>(table ? table->size() : 0));
  request = nullptr;
  req->offAll();
  req->response->offAll();
  defer::del(req);
  if (relayed && status != 200) {
    _doRequest(body, true);
    return;
  }
  startLocateTimer();
}

void Polyfill::startLocateTimer() {
  if (locateTimer) {
    event_free(locateTimer);
    locateTimer = nullptr;
  }
  timerPeriod = 0;
  if (!kEngine) {
    RADO_ERROR("[RADO]%p, no engine loop for the locate timer", static_cast<void*>(this));
    return;
  }
  double now = time::currentSecond();
  int period = (bootTime <= now && now - bootTime < 60) ? 10 : 60;
  locateTimer = event_new(kEngine, -1, EV_PERSIST, &Polyfill::onTimer, this);
  if (!locateTimer) return;
  timeval tv{period, 0};
  event_add(locateTimer, &tv);
  timerPeriod = period;
}

void Polyfill::onTimer(evutil_socket_t, short, void* arg) {
  static_cast<Polyfill*>(arg)->tick();
}

void Polyfill::tick() {
  if (!resource || !table) return;
  if (!resource->needPeers()) return;
  if (table->size() >= configOr<unsigned>("fs/server_locate_count", 5)) return;
  _boot();
}

}  // namespace p2p::rado::nan
