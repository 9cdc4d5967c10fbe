#include "vod/zo2d_url.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "Application.h"
#include "framework/logger.h"
#include "meshload/zo2d.h"
#include "rado/params.h"
#include "vod/zo2d_engine.h"

namespace p2p::zo2d {

namespace {

const char* sep(const std::string& text) {
  return text.find('?') == std::string::npos ? "?" : "&";
}

// The origin without its leading scheme; false for anything but an
// "http://" or "https://" origin.
bool splitScheme(const std::string& url, std::string& rest, bool& https) {
  static const std::string kHttp = "http://", kHttps = "https://";
  if (url.compare(0, kHttp.size(), kHttp) == 0) {
    rest = url.substr(kHttp.size());
    https = false;
    return true;
  }
  if (url.compare(0, kHttps.size(), kHttps) == 0) {
    rest = url.substr(kHttps.size());
    https = true;
    return true;
  }
  return false;
}

}  // namespace

std::string percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string deriveResid(const std::string& url, bool* engine) {
  ExportLock lock;
  AsyncApplication* app = lock.client();
  if (engine) *engine = app != nullptr;
  if (!app) return std::string();
  return rado::xresidWithUrl(app->appId, url);
}

std::string GetZO2DUrl(const std::string& url, const std::string& given, int32_t kind,
                       bool checkLocalServer) {
  if (checkLocalServer) {
    logger::info("GetZO2DUrl checkLocalServer.");
    if (resume_impl() < 0) {
      logger::warn("GetZO2DUrl resume error. ret:%d", -1);
      return std::string();
    }
  }
  std::string id = given;
  if (id.empty()) {
    bool engine = false;
    id = deriveResid(url, &engine);
    if (!engine) return std::string();
  }
  const std::string host = hostText();
  if (host.empty()) return std::string();
  std::string rest;
  bool https = false;
  if (!splitScheme(url, rest, https)) {
    logger::error("GetZO2DUrl origin is no http or https URL");
    return std::string();
  }
  const char* vhost = nullptr;
  const char* mode = nullptr;
  switch (kind) {
    case ZO2D_TYPE_DOWNLOAD:
      vhost = kRadoVhost;
      mode = "multipart";
      break;
    case ZO2D_TYPE_LIVE:
      vhost = kLiveVhost;
      break;
    case ZO2D_TYPE_VOD:
      vhost = kVodVhost;
      mode = "ordered";
      break;
    case ZO2D_TYPE_HLS_VOD:
      vhost = kHlsVodVhost;
      mode = "ordered";
      break;
    case ZO2D_TYPE_HAYSTACK:
      vhost = kRadoVhost;
      mode = "haystack";
      break;
    default:
      logger::error("GetZO2DUrl unknown kind %d", kind);
      return std::string();
  }
  std::string q = rest;
  if (mode) q += std::string(sep(q)) + "xmode=" + mode;
  if (!id.empty()) q += std::string(sep(q)) + "xresid=" + percentEncode(id);
  if (https) q += std::string(sep(q)) + "xhttps=1";
  if (kind == ZO2D_TYPE_HAYSTACK) q += "&xhaysmode=1";
  return host + "/" + vhost + "/" + q;
}

}  // namespace p2p::zo2d

using namespace p2p::zo2d;
namespace logger = p2p::logger;

namespace {

void fixedKind(const char* url, const char* resId, char* buf, int32_t len, int32_t kind,
               const char* paramError) {
  if (!url || !buf || len < 1) {
    logger::error("%s", paramError);
    return;
  }
  boundedCopy(GetZO2DUrl(url, resId ? resId : "", kind, false), buf, len);
}

// The statistics URL; false (nothing written) when no engine runs or no
// port is bound.
bool statUrl(const std::string& url, const std::string& given, char* buf, int32_t len) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("getLocalStatUrl kClient nullptr.");
    return false;
  }
  const std::string host = hostText();
  if (host.empty()) {
    logger::error("getLocalStatUrl no loopback port.");
    return false;
  }
  const std::string id = given.empty() ? deriveResid(url, nullptr) : given;
  boundedCopy(host + "/" + kRadoVhost + "/stat?xresid=" + percentEncode(id), buf, len);
  return true;
}

void appendNumber(std::string& out, const char* key, uint64_t value) {
  if (value == 0) return;
  out += std::string("&") + key + "=" + std::to_string(value);
}

}  // namespace

extern "C" {

void ZO2D_getLocalDownloadUrl(const char* url, const char* resId, char* buf, int32_t len) {
  fixedKind(url, resId, buf, len, ZO2D_TYPE_DOWNLOAD, "getLocalDownloadUrl param error.");
}

void ZO2D_getLocalVodUrl(const char* url, const char* resId, char* buf, int32_t len) {
  fixedKind(url, resId, buf, len, ZO2D_TYPE_VOD, "ZO2D_getLocalVodUrl param error.");
}

void ZO2D_getLocalHlsVodUrl(const char* url, const char* resId, char* buf, int32_t len) {
  fixedKind(url, resId, buf, len, ZO2D_TYPE_HLS_VOD, "ZO2D_getLocalHlsVodUrl param error.");
}

void ZO2D_getLocalHaystackUrl(const char* url, const char* resId, char* buf, int32_t len) {
  fixedKind(url, resId, buf, len, ZO2D_TYPE_HAYSTACK, "ZO2D_getLocalHaystackUrl param error.");
}

void ZO2D_getLocalStatUrl(const char* url, const char* resId, char* buf, int32_t len) {
  if (!url || !buf || len < 1) {
    logger::error("getStatUrl param error.");
    return;
  }
  statUrl(url, resId ? resId : "", buf, len);
}

void ZO2D_getLocalUrl(const ZO2DLocalUrlParam* p, char* buf, int32_t len) {
  if (!p || p->url.empty()) {
    logger::error("getLocalUrl param url empty.");
    return;
  }
  if (!buf || len < 1) {
    logger::error("getLocalUrl local url nullptr.");
    return;
  }
  std::string id = p->resid;
  if (id.empty()) {
    bool engine = false;
    id = deriveResid(p->url, &engine);
    if (!engine) {
      logger::error("getLocalUrl kClient nullptr.");
      return;
    }
  }
  if (p->taskType == 4) {
    statUrl(p->url, p->resid, buf, len);
    return;
  }
  int32_t kind = ZO2D_TYPE_VOD;
  int32_t playState = 0;
  switch (p->taskType) {
    case 0:
      playState = 8;
      break;
    case 1:
      playState = 1;
      break;
    case 2:
      kind = ZO2D_TYPE_DOWNLOAD;
      break;
    case 3:
      kind = ZO2D_TYPE_HAYSTACK;
      break;
    case 5:
      kind = ZO2D_TYPE_HLS_VOD;
      break;
    default:
      break;
  }
  std::string out = GetZO2DUrl(p->url, id, kind, p->checkLocalServer);
  if (out.empty()) {
    logger::error("getLocalUrl empty.");
    return;
  }
  out += std::string(out.find('?') == std::string::npos ? "?" : "&") +
         "xplaystate=" + std::to_string(playState);
  out += "&xtasktype=" + std::to_string(p->taskType);
  out += "&xtaskpri=" + std::to_string(p->taskPriority);
  appendNumber(out, "xbitrate", p->bitrate);
  appendNumber(out, "xheadsize", p->headSize);
  appendNumber(out, "xduration", p->duration);
  if (p->sendDataLimitState != 0) out += "&xvsdls=" + std::to_string(p->sendDataLimitState);
  appendNumber(out, "xmaxbufferms", p->maxBufferMS);
  appendNumber(out, "xminbufferms", p->minBufferMS);
  appendNumber(out, "xprecdnsize", p->preCDNSize);
  appendNumber(out, "xprep2psize", p->preP2PSize);
  appendNumber(out, "xprep2ptimeout", p->preP2PTimeout);
  appendNumber(out, "xmaxbufsize", p->maxPlayBufferSize);
  appendNumber(out, "xfhbs", p->firstHttpBufferSize);
  if (p->enableVodBufferSizeLimit) out += "&xenablevbsl=1";
  if (p->onlyP2PDownload) out += "&xonlyp2pdown=1";
  appendNumber(out, "xfdpt", p->fileDownloadP2PTimeout);
  appendNumber(out, "xfedt", p->fileExpectDownloadedTime);
  if (!p->cacheTag.empty()) out += "&xcachetag=" + percentEncode(p->cacheTag);
  if (!p->customReportTag.empty()) out += "&xcustag=" + percentEncode(p->customReportTag);
  boundedCopy(out, buf, len);
}

}  // extern "C"
