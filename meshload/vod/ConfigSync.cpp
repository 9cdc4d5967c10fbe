// The configuration sync: the engine's description is POSTed to the
// configuration service, whose answer ({"code": 0, "data": {...}}) is
// merged into the configuration tree and written to hp.conf. A signature
// refused for a wrong local clock (401/403 with a Date header) is repaired
// once per cycle from that Date; a failed relayed attempt is followed by
// one direct attempt. Runs from the server's 600 s timer, the first time
// right after start.
//
// The body has no size limit: every text is escaped by the JSON writer, so
// the body is valid JSON whatever the host gave.

#include <time.h>

#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/auth/clock_offset.h"
#include "http/auth/oauth_mac_token.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/rado_log.h"
#include "vod/Server.h"

namespace p2p::vod {

namespace {

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Seconds since the epoch of an HTTP date in GMT; false when it does not
// parse.
bool parseHttpDate(const std::string& text, int64_t& out) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return false;
  while (*end == ' ') ++end;
  if (std::string(end) != "GMT") return false;
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  out = static_cast<int64_t>(t);
  return true;
}

}  // namespace

std::string Server::syncUrl() {
  const std::string host = kConfig ? kConfig->asString("fs/config_server", "conf.lirramusic.com")
                                   : std::string("conf.lirramusic.com");
  return "https://" + host + "/config/api/v1/query";
}

std::string Server::syncBody(uint32_t updateTime) const {
  const Application* app = kApp;
  auto field = [&](const std::string Application::*member) {
    return quoted(app ? app->*member : std::string());
  };
  std::string b = "{\"appid\":" + field(&Application::appId);
  b += ",\"unique_id\":" + field(&Application::uniqueId);
  b += ",\"host_uid\":" + field(&Application::hostUid);
  b += ",\"sdk_version\":" + quoted(version_);
  b += ",\"app_version\":" + field(&Application::appVersion);
  b += ",\"os_version\":" + field(&Application::osVersion);
  b += ",\"platform\":" + std::to_string(Application::platform_.load());
  b += ",\"factory\":" + field(&Application::factory);
  b += ",\"model\":" + field(&Application::model);
  b += ",\"net_type\":" + std::to_string(app ? app->netType : 0u);
  b += ",\"update_time\":" + std::to_string(updateTime) + "}";
  return b;
}

void Server::syncConfig(uint32_t updateTime, bool dateRetried, bool direct) {
  const std::string body = syncBody(updateTime);
  http::Request* req = nullptr;
  bool relayed = false;
  if (!direct && kConfig && kConfig->as<uint32_t>("fs/enable_plx_request", 0) == 1) {
    req = http::Request::with("plx");
    relayed = req != nullptr;
  }
  if (!req) req = http::Request::with("tcp");
  if (!req) {
    logger::error("conf request not sent: no stream");
    return;
  }
  pendingRequests_.insert(req);
  req->setUrl(syncUrl());
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->setHeader("X-Package", kApp ? kApp->appName : std::string());
  req->setHeader("Content-Type", "application/json");
  req->setHeader("Accept-Encoding", "gzip");
  req->response->timeout = timeval{4, 0};
  req->options = http::kFollowRedirect | http::kResumeContinue;
  req->maxResumeTime = 3;
  req->resumeTimes = 3;
  req->setBody(body);
  req->method = http::kPost;
  req->response->on("success", [](http::Response* r) {
    if (r->status != 200) return;
    const std::string text = r->body.toString();
    RADO_DEBUG("conf request %s", text.c_str());
    if (!kConfig) return;
    if (kConfig->update(text) != 0) logger::warn("conf request answer not applied");
    RADO_DEBUG("conf request result:%u", kConfig->as<uint32_t>("fs/update_time", 0));
  });
  req->response->on("complete", [this, req, updateTime, dateRetried, relayed](http::Response* r) {
    RADO_DEBUG("conf request complete, status:%d, msg:%s", r->status, r->errorText().c_str());
    const int status = r->status;
    std::string date;
    if (const std::string* d = r->header("Date")) date = *d;
    req->offAll();
    if (req->response) req->response->offAll();
    if (r != req->response) r->offAll();
    pendingRequests_.erase(req);
    p2p::defer::del(req);
    if (!relayed) {
      if ((status == 401 || status == 403) && !dateRetried && !date.empty()) {
        RADO_INFO("conf request date error, remote:%s, local:%s, request again", date.c_str(),
                  time::currentTime().c_str());
        int64_t remote = 0;
        if (!parseHttpDate(date, remote)) {
          // A Date that does not parse says nothing about the clock.
          logger::warn("conf request Date not understood, clock unchanged: %s", date.c_str());
          return;
        }
        time::delta = static_cast<int32_t>(remote - static_cast<int64_t>(::time(nullptr)));
        syncConfig(updateTime, true, false);
        return;
      }
      if (status != 200) logger::warn("conf request failed, status:%d", status);
      return;
    }
    if (status != 200) syncConfig(updateTime, dateRetried, true);
  });
  req->execute();
}

}  // namespace p2p::vod
