// The host's state on the media file service: the operations that the host
// commands call (updateFeature, updatePlay, updatePlay2, updatePlayControl)
// and the five loopback routes that offer the same over HTTP.
//
// Answers (GET, exact paths; query values read with atoi, so a non-number
// is 0):
//   /feature          {"ret":0,"msg":"ok"[,"download"][,"nettype"][,"runmode"]
//                      [,"upload"][,"max_upload"]} one entry per key given,
//                      each the configuration value after the change
//   /getinfo?xresid   the node's and the resource's figures since the last
//                      /getinfo (404 without xresid)
//   /stat?xresid      {"ret":0,"msg":"ok","flow":{...}} (400 without xresid,
//                      404 for an unknown resource or one without figures)
//   /update_play      {"ret":0,"msg":"ok"} (404 without xresid or resource)
//   /update_download  {"ret":0,"msg":"ok"} (404 without xresid, for an
//                      unknown resource, one not ordered or not in VOD-file
//                      mode; 400 without xreadpos)

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/http.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/connection.h"
#include "net/net.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Serial.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado {

namespace {

using Json = nlohmann::ordered_json;

// Keeps the host's playback and feature state on the media file service, reached either from host
// commands or from the loopback routes. The routes read query values with small helpers (a missing
// key or a non-number reads as 0) and answer with a JSON 200 through answer(). Feature switches
// write the configuration: an upload change re-boots every active resource, and a network type
// change may restart the peer network and refresh the local name service. /getinfo reports byte
// counts since its previous call by keeping a per-resource snapshot in resInfos_. Play reports are
// stored on the cache::Resource and thinned out by "fs/update_freq"; a forward read position wakes
// the resource's VOD-file serial deliveries. has() tests only whether the key is present, so
// "?upload=" counts as given and then reads as 0.
bool has(const http::Request* req, const char* key) {
  return req->query.count(key) != 0;
}

// atoi reads the leading digits, so "12abc" gives 12 and "abc" gives 0.
int intOf(const http::Request* req, const char* key) {
  auto it = req->query.find(key);
  return it == req->query.end() ? 0 : std::atoi(it->second.c_str());
}

// Sets the status, the JSON type and the body but does not call close, unlike the haystack routes.
// The error paths in this file set only a status and no body.
void answer(http::Response* res, const std::string& text) {
  res->status = 200;
  res->setHeader("Content-Type", "application/json");
  res->setBody(text);
}

// The NAT flag byte of a NAT type index (net::Myself::natType): what the
// node reports as its network type. 0x80 while nothing was detected.
uint8_t natFlags(uint8_t index) {
  // Each flag is a bit set that natName decodes in priority order, so every index maps back to its
  // own name. For example, 4 gives 0x06, which natName reads as PortRestrictedCone, and 5 gives
  // 0x05, which it reads as Dynamic.
  switch (index) {
    case 1:
      return 0x40;  // Blocked
    case 2:
      return 0x00;  // FullCone
    case 3:
      return 0x04;  // RestrictedCone
    case 4:
      return 0x06;  // PortRestrictedCone
    case 5:
      return 0x05;  // Dynamic
    case 6:
      return 0x10;  // Symmetric
    default:
      return 0x80;  // not detected
  }
}

// The first bit found decides the name. 0x80 and 0x40 win over everything else. Without 0x04 the
// flags read as FullCone, and after that 0x01 is checked before 0x02.
const char* natName(uint8_t flags) {
  if (flags & 0x80) return "Unknown";
  if (flags & 0x40) return "Blocked";
  if (flags & 0x10) return "Symmetric";
  if (!(flags & 0x04)) return "FullCone";
  if (flags & 0x01) return "Dynamic";
  if (flags & 0x02) return "PortRestrictedCone";
  return "RestrictedCone";
}

// Keeps only the low 32 bits, so 0x100000005 becomes 5.
uint32_t low32(uint64_t v) {
  return static_cast<uint32_t>(v);
}

// The peer network restarts (its sockets and detection anew) when the
// network type changed or the node's identity is missing or not classified.
void restartPeerNetwork(const char* why) {
  // Without a running peer network this only warns; nothing is started.
  if (!net::kContext) {
    RADO_WARN("[RADO]peer network restart skipped (%s): no peer network runs", why);
    return;
  }
  RADO_INFO("[RADO]peer network restart (%s)", why);
  // A failed reboot is only logged and is not retried.
  if (net::reboot() != 0) RADO_ERROR("[RADO]peer network restart (%s) failed", why);
}

// Sends the engine's own name service its "/refresh" and forgets the
// exchange when it completes.
void refreshDns() {
  // A port of 0 means no local name service is listening, so there is nothing to send.
  if (http::kDnsPort == 0) {
    RADO_WARN("[RADO]no local name service to refresh");
    return;
  }
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("[RADO]refresh dns: no request could be made");
    return;
  }
  req->setUrl("http://127.0.0.1:" + std::to_string(http::kDnsPort) + "/" +
              http::tcp::kResolverHost + "/refresh");
  req->response->on("success", [](http::Response*) { RADO_DEBUG("refresh dns success"); });
  // The request is freed only through this complete handler. The success handler just logs.
  req->response->on("complete", [req](http::Response*) {
    RADO_DEBUG("refresh dns complete");
    defer::del(req);
  });
  if (req->execute() != 0) RADO_WARN("[RADO]refresh dns did not start");
}

}  // namespace

// Only resources that have a master whose role is not kIdle are booted again; null entries and
// idle ones are skipped.
void Server::rebootResources() {
  if (!context_) return;
  for (auto& [id, res] : context_->registry) {
    if (res && res->master && res->master->role != nan::kIdle) context_->_boot(res, false);
  }
}

void Server::updateFeature(bool upload, uint32_t runMode, uint32_t netType) {
  RADO_INFO("[RADO]handle updateFeature upload:%d, runmode:%d, nettype:%d", upload ? 1 : 0,
            static_cast<int>(runMode), static_cast<int>(netType));
  const uint32_t heldNetType = kApp ? kApp->netType : 0;
  // The "fs/wifi_upload" rule tests the network type held before this call, since the new netType
  // is stored only at the end.
  if (configOr<unsigned int>("fs/wifi_upload", 0) == 1 && heldNetType == 6) upload = true;
  const unsigned int value = upload ? 1 : 0;
  // The configuration is written and resources re-booted only on an actual change, so repeating
  // the same value costs nothing.
  if (kConfig && value != configOr<unsigned int>("fs/upload", 0)) {
    kConfig->set<unsigned int>("fs/upload", value);
    rebootResources();
  }
  if (kApp) {
    kApp->runMode = runMode;
    kApp->netType = netType;
  }
}

// Each key is handled on its own, in this fixed order. Each reported value is the configuration
// entry read back after the change, not the query value.
void Server::handleFeature(http::Request* req, http::Response* res) {
  RADO_INFO("[RADO]handle request feature:%s", req->urlText());
  Json out;
  out["ret"] = 0;
  out["msg"] = "ok";
  if (has(req, "download")) {
    if (kConfig) kConfig->set<int>("fs/download", intOf(req, "download"));
    out["download"] = configOr<unsigned int>("fs/download", 0);
  }
  if (has(req, "nettype")) {
    const auto type = static_cast<uint32_t>(intOf(req, "nettype"));
    // Only a changed type has any effect. The name service is then always refreshed, but the peer
    // network restarts only when "fs/net_addr_change" is 1.
    if (kApp && type != kApp->netType) {
      kApp->netType = type;
      if (configOr<unsigned int>("fs/net_addr_change", 0) == 1 && net::kContext)
        restartPeerNetwork("nettype");
      refreshDns();
    }
    out["nettype"] = configOr<unsigned int>("fs/nettype", 0);
  }
  if (has(req, "runmode")) {
    if (kApp) kApp->runMode = static_cast<uint32_t>(intOf(req, "runmode"));
    out["runmode"] = configOr<unsigned int>("fs/runmode", 0);
  }
  if (has(req, "upload")) {
    int value = intOf(req, "upload");
    // Because "nettype" is handled first, a nettype=6 in the same request already counts here.
    if (configOr<unsigned int>("fs/wifi_upload", 0) == 1 && kApp && kApp->netType == 6) value = 1;
    if (kConfig && static_cast<unsigned int>(value) != configOr<unsigned int>("fs/upload", 0)) {
      kConfig->set<int>("fs/upload", value);
      rebootResources();
    }
    out["upload"] = configOr<unsigned int>("fs/upload", 0);
  }
  // This check runs on every /feature call, whatever keys were given. It comes after the upload
  // step, so switching upload on while the identity has no name or NAT type restarts the peer
  // network in the same call.
  const bool classified =
      net::kMyself && !net::kMyself->name().empty() && net::kMyself->natType() != 0;
  if (!classified && configOr<unsigned int>("fs/upload", 0) == 1)
    restartPeerNetwork("no classified identity");
  if (has(req, "max_upload")) {
    if (kConfig) kConfig->set<int>("fs/local_max_upload", intOf(req, "max_upload"));
    out["max_upload"] = configOr<unsigned int>("fs/local_max_upload", 0);
  }
  answer(res, out.dump());
}

void Server::handleGetInfo(http::Request* req, http::Response* res) {
  RADO_DEBUG("[RADO]handle request getinfo:%s", req->urlText());
  if (!has(req, "xresid")) {
    RADO_ERROR("handle request getinfo resid not found");
    res->status = 404;
    return;
  }
  // Each call consumes the deltas: two callers polling the same resource split its counts between
  // them.
  const std::string resid = req->query.at("xresid");
  // The peer network of this build keeps no punch figures.
  const uint32_t punchTotal = 0, punchSucc = 0;

  uint32_t natNum = 0;
  std::string natStr;
  // Without a named node, natTypeNum stays 0 and natTypeStr stays empty.
  if (net::kMyself && !net::kMyself->name().empty()) {
    const uint8_t flags = natFlags(net::kMyself->natType());
    natNum = flags;
    natStr = natName(flags);
  }

  uint32_t cdn = 0, cache = 0, down = 0, up = 0, pcdn = 0;
  bool hasPcdn = false;
  // For a resource with no figures, every delta stays 0 and no snapshot entry is created.
  if (Stat::Resource* rec = kStat.find(resid)) {
    ResInfo& last = resInfos_[resid];
    const uint64_t nowCdn = rec->counters.cdnBytes;
    const uint64_t nowCache = rec->counters.fromCacheBytes;
    const uint64_t nowDown = rec->p2pDownloadBytes();
    const uint64_t nowUp = rec->p2pUploadBytes();
    const uint64_t nowPcdn = rec->counters.pcdnBytes;
    // Example: if the snapshot held 1500 CDN bytes and the counter now reads 4000, cdn is 2500 and
    // the snapshot becomes 4000; an immediate second call then reports 0.
    cdn = low32(nowCdn - last.cdnBytes);
    cache = low32(nowCache - last.cacheBytes);
    down = low32(nowDown - last.p2pDownloadBytes);
    up = low32(nowUp - last.p2pUploadBytes);
    pcdn = low32(nowPcdn - last.pcdnBytes);
    last.cdnBytes = nowCdn;
    last.cacheBytes = nowCache;
    last.p2pDownloadBytes = nowDown;
    last.p2pUploadBytes = nowUp;
    last.pcdnBytes = nowPcdn;
    // hasPcdn follows the running total, so it stays true even when this period's pcdn delta is 0.
    hasPcdn = nowPcdn != 0;
  }
  uint32_t p2pBytes = 0;
  // This is not a delta: it is the sum over all resources, each cut to 32 bits before adding, and
  // the 32-bit sum wraps.
  for (const auto& [id, rec] : kStat.resources()) p2pBytes += low32(rec.counters.p2pUpBytes1);

  Json out;
  out["ret"] = 0;
  out["msg"] = "ok";
  out["xresid"] = resid;
  out["enableUpload"] = configOr<unsigned int>("fs/upload", 0) != 0;
  out["natTypeNum"] = natNum;
  out["natTypeStr"] = natStr;
  out["cdnBytes"] = cdn;
  out["cacheBytes"] = cache;
  out["p2pBytes"] = p2pBytes;
  out["p2pDownloadBytes"] = down;
  out["p2pUploadBytes"] = up;
  out["punchTotal"] = punchTotal;
  out["punchSucc"] = punchSucc;
  out["pcdnBytes"] = pcdn;
  out["hasPcdn"] = hasPcdn;
  const std::string text = out.dump();
  RADO_DEBUG("handle request getinfo retStr:%s", text.c_str());
  answer(res, text);
}

void Server::handleStat(http::Request* req, http::Response* res) {
  RADO_INFO("[RADO]handle request stat:%s", req->urlText());
  if (!has(req, "xresid")) {
    res->status = 400;
    return;
  }
  const std::string resid = req->query.at("xresid");
  // Both a cache resource and a stat record must exist. The figures are running 64-bit totals and
  // leave the /getinfo snapshot alone.
  cache::Resource* resource = context_ ? context_->resourceOf(resid, false, false) : nullptr;
  Stat::Resource* rec = kStat.find(resid);
  if (!resource || !rec) {
    res->status = 404;
    return;
  }
  Json flow;
  flow["cdn_bytes"] = rec->counters.cdnBytes;
  flow["pcdn_bytes"] = rec->counters.pcdnBytes;
  flow["p2p_down"] = rec->p2pDownloadBytes();
  flow["p2p_up"] = rec->p2pUploadBytes();
  // The state flags: 4 once the resource was uploaded to peers (offered
  // with the upload switch on, and bytes went out); the switch alone
  // shares nothing.
  flow["res_state"] = rec->upload && rec->p2pUploadBytes() > 0 ? 4 : 0;
  Json out;
  out["ret"] = 0;
  out["msg"] = "ok";
  out["flow"] = flow;
  answer(res, out.dump());
}

void Server::handleUpdatePlay(http::Request* req, http::Response* res) {
  RADO_DEBUG("handle request update_play:%s", req->urlText());
  if (!has(req, "xresid")) {
    RADO_ERROR("handle request update_play resid not found");
    res->status = 404;
    return;
  }
  const std::string resid = req->query.at("xresid");
  cache::Resource* r = context_ ? context_->resourceOf(resid, false, false) : nullptr;
  if (!r) {
    res->status = 404;
    return;
  }
  // Only the keys present are changed. The values pass through atoi and a uint32 cast, so "-1" is
  // stored as 4294967295.
  if (has(req, "playstate")) r->playState = static_cast<uint32_t>(intOf(req, "playstate"));
  if (has(req, "playpos")) {
    const auto pos = static_cast<uint32_t>(intOf(req, "playpos"));
    // The new position is compared with the stored one before it is overwritten; only a moved
    // position marks this resource as playing.
    if (pos != r->playPos) GlobalInfo::GetInstance()->setPlayingResid(resid);
    r->playPos = pos;
  }
  if (has(req, "bufferpos")) r->bufferPos = static_cast<uint32_t>(intOf(req, "bufferpos"));
  if (has(req, "duration")) r->duration = static_cast<uint32_t>(intOf(req, "duration"));
  if (has(req, "bitrate")) r->bitrate = static_cast<uint32_t>(intOf(req, "bitrate"));
  if (has(req, "headsize")) r->headSize = static_cast<uint32_t>(intOf(req, "headsize"));
  // The report time is refreshed even when no play key was given.
  r->playReportTime = r->nowMs();
  const std::string text = R"({"ret":0,"msg":"ok"})";
  RADO_DEBUG(
      "handle request update_play cur playstate:%d, playpos:%d, bufferpos:%d, duration:%d, "
      "bitrate:%d, headsize:%d. retStr:%s",
      static_cast<int>(r->playState), static_cast<int>(r->playPos), static_cast<int>(r->bufferPos),
      static_cast<int>(r->duration), static_cast<int>(r->bitrate), static_cast<int>(r->headSize),
      text.c_str());
  answer(res, text);
}

void Server::handleUpdateDownload(http::Request* req, http::Response* res) {
  RADO_DEBUG("handleUpdateDownload:%s", req->urlText());
  if (!has(req, "xresid")) {
    RADO_ERROR("handle request update_download resid not found");
    res->status = 404;
    return;
  }
  const std::string resid = req->query.at("xresid");
  cache::Resource* r = context_ ? context_->resourceOf(resid, false, false) : nullptr;
  // The resource checks (404) come before the xreadpos check (400), so a bad resource never yields
  // 400.
  if (!r || !r->ordered || !r->vodFile) {
    res->status = 404;
    return;
  }
  if (!has(req, "xreadpos")) {
    res->status = 400;
    return;
  }
  const auto readPos = static_cast<uint32_t>(intOf(req, "xreadpos"));
  // Only forward read positions are taken, except while no play report time is set, when any
  // position is accepted. Example: with 1000 stored and a report time set, 800 is ignored but
  // still answered with ok.
  if (readPos > static_cast<uint32_t>(r->readPos) || r->playReportTime == 0) {
    r->readPos = readPos;
    // A negative value, or a non-number read as 0 by atoi, is handled by the >= 0 test: negatives
    // leave the stored value unchanged.
    if (has(req, "xvodheader") && intOf(req, "xvodheader") >= 0)
      r->vodHead = intOf(req, "xvodheader");
    if (has(req, "xvodrate") && intOf(req, "xvodrate") >= 0) r->vodRate = intOf(req, "xvodrate");
    r->playReportTime = r->nowMs();
    RADO_DEBUG("handle request update_download cur readpos:%d.", static_cast<int>(readPos));
    // A woken delivery may end or start others: walk a copy, skipping
    // those that left the set meanwhile.
    const std::set<delivery::Traffic*> copy = traffics_;
    // Only Serial deliveries in VOD-file mode on this very resource are asked to retrieve again.
    for (delivery::Traffic* t : copy) {
      if (!traffics_.count(t) || t->resource != r) continue;
      auto* serial = dynamic_cast<delivery::Serial*>(t);
      if (serial && serial->vodFileMode) serial->retrieve();
    }
  }
  answer(res, R"({"ret":0,"msg":"ok"})");
}

void Server::updatePlay(std::string resid, uint32_t playState, uint32_t playPos, uint32_t bufferPos,
                        uint32_t duration, uint32_t bitrate, uint32_t headSize) {
  if (resid.empty() || !context_) return;
  cache::Resource* r = context_->resourceOf(resid, false, false);
  if (!r) return;
  // This runs before the throttle test, so even a report that is then dropped can mark the
  // resource as playing.
  if (playPos != r->playPos) GlobalInfo::GetInstance()->setPlayingResid(resid);
  const int64_t now = r->nowMs();
  const bool smallStep = playPos > r->playPos && playPos - r->playPos <= 499;
  // A report is dropped when it moves forward by 1 to 499 with the same state, less than
  // "fs/update_freq" (200 by default) after the last stored one. Example: with 1000 stored at time
  // 5000, position 1300 at 5100 is dropped, while 1600 (a step of 600) is stored. An equal or
  // backward position is always stored. Dropped reports leave the time unchanged, so the window
  // counts from the last stored report.
  if (r->playReportTime != 0 && smallStep && playState == r->playState &&
      now - r->playReportTime < static_cast<int64_t>(configOr<unsigned int>("fs/update_freq", 200)))
    return;
  RADO_DEBUG(
      "[RADO]handle updatePlay resID:%s, playState:%d, playPos:%d, bufferPos:%d, duration:%d, "
      "bitrate:%d, headSize:%d",
      resid.c_str(), static_cast<int>(playState), static_cast<int>(playPos),
      static_cast<int>(bufferPos), static_cast<int>(duration), static_cast<int>(bitrate),
      static_cast<int>(headSize));
  r->playState = playState;
  r->playPos = playPos;
  r->bufferPos = bufferPos;
  r->duration = duration;
  r->bitrate = bitrate;
  r->headSize = headSize;
  r->playReportTime = now;
}

void Server::updatePlay2(std::string resid, uint32_t playState, uint32_t playPosSize,
                         uint32_t needBufferSize) {
  if (resid.empty() || !context_) return;
  cache::Resource* r = context_->resourceOf(resid, false, false);
  if (!r) return;
  if (playPosSize != r->playPosSize) GlobalInfo::GetInstance()->setPlayingResid(resid);
  const int64_t now = r->nowMs();
  // This has its own report time, separate from updatePlay. A forward step is dropped while it is
  // under 40% of needBufferSize, within the window and with the same state. Example: with
  // needBufferSize 1000 and 5000 stored, 5300 is dropped (300 < 400) and 5450 is stored.
  // Multiplying by 0.4 in double keeps the bound exact.
  if (r->play2ReportTime != 0 && playPosSize > r->playPosSize &&
      0.4 * needBufferSize > static_cast<double>(playPosSize - r->playPosSize) &&
      playState == r->playState &&
      now - r->play2ReportTime <
          static_cast<int64_t>(configOr<unsigned int>("fs/update_freq", 200)))
    return;
  RADO_DEBUG("[RADO]handle updatePlay2 resID:%s, playState:%d, playPosSize:%d, needBufferSize:%d",
             resid.c_str(), static_cast<int>(playState), static_cast<int>(playPosSize),
             static_cast<int>(needBufferSize));
  r->playState = playState;
  r->playPosSize = playPosSize;
  r->needBufferSize = needBufferSize;
  r->play2ReportTime = now;
}

void Server::updatePlayControl(std::string resid, bool enableBufferSizeLimit,
                               bool enableSendDataLimit) {
  if (resid.empty() || !context_) return;
  cache::Resource* r = context_->resourceOf(resid, false, false);
  if (!r) return;
  // The send limit is stored as 1 when enabled and 2 when disabled.
  const uint32_t state = enableSendDataLimit ? 1 : 2;
  // When both settings already match, the call returns without logging or changing anything.
  if (r->enableBufferSizeLimit == enableBufferSizeLimit && r->sendDataLimitState == state) return;
  RADO_DEBUG(
      "[RADO]handle updatePlayControl resID:%s, enableBufferSizeLimit:%d, enableSendDataLimit:%d",
      resid.c_str(), enableBufferSizeLimit ? 1 : 0, enableSendDataLimit ? 1 : 0);
  r->enableBufferSizeLimit = enableBufferSizeLimit;
  r->sendDataLimitState = state;
}

}  // namespace p2p::rado
