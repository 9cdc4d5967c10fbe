#pragma once

// Loopback URLs: how the player and the library's own tasks address the
// engine's local services.
//
//   http://127.0.0.1:<port>/<virtual host>/<origin without its scheme>
//       [?|&]xmode=<mode>&xresid=<id>[&xhttps=1][&xhaysmode=1]
//       [&xplaystate=..&xtasktype=..&xtaskpri=..& further keys of the task]
//
// The origin's own query keys come first, unchanged. Only the leading
// "http://" or "https://" of the origin is replaced (an HTTPS origin is
// marked "xhttps=1"); a scheme text inside the origin's query stays as it
// is. Values that the library writes itself (resource id, cache tag, report
// tag) are percent-encoded; the services' readers decode them.
//
// Every builder answers empty (and the exports write nothing) while no
// engine runs or its listener has no port: the caller then uses the origin.
//
// The records here hold the library's own strings, so they are shared only
// by parts of the library built together (the download tasks, the pre-push
// downloads); the C header has the plain-text exports.

#include <cstdint>
#include <string>

#include "vhosts.h"

// URL kinds.
enum _ZO2DType : int32_t {
  ZO2D_TYPE_DOWNLOAD = 1,  // rado.vhost, xmode=multipart
  ZO2D_TYPE_LIVE = 2,      // live.vhost (nothing serves it)
  ZO2D_TYPE_VOD = 3,       // vod.vhost, xmode=ordered
  ZO2D_TYPE_HLS_VOD = 4,   // hls.vod.vhost, xmode=ordered
  ZO2D_TYPE_HAYSTACK = 5,  // rado.vhost, xmode=haystack&xhaysmode=1
};

struct ZO2DLocalUrlParam {
  std::string url;
  std::string resid;
  std::string md5;
  int32_t taskType = 0;
  int32_t taskPriority = 0;
  uint64_t bitrate = 0;
  uint64_t headSize = 0;
  uint64_t duration = 0;
  int32_t sendDataLimitState = 0;
  uint64_t maxBufferMS = 0;
  uint64_t minBufferMS = 0;
  uint64_t preCDNSize = 0;
  uint64_t preP2PSize = 0;
  uint64_t preP2PTimeout = 0;
  uint64_t maxPlayBufferSize = 0;
  uint64_t firstHttpBufferSize = 0;
  bool enableVodBufferSizeLimit = false;
  bool onlyP2PDownload = false;
  // Probe the loopback port first (and restart a dead engine).
  bool checkLocalServer = false;
  uint64_t fileDownloadP2PTimeout = 0;
  uint64_t fileExpectDownloadedTime = 0;
  std::string cacheTag;
  std::string customReportTag;
};

extern "C" void ZO2D_getLocalUrl(const ZO2DLocalUrlParam* param, char* buf, int32_t len);

namespace p2p::zo2d {

// The virtual hosts of the local services (their one definition is
// vhosts.h, which the services register under).
inline constexpr const char* kRadoVhost = vhost::kRado;
inline constexpr const char* kVodVhost = vhost::kVod;
inline constexpr const char* kHlsVodVhost = vhost::kHlsVod;
inline constexpr const char* kLiveVhost = vhost::kLive;

// Query values written by the library: every byte but the unreserved
// characters (letters, digits, "-", ".", "_", "~") as %XX.
std::string percentEncode(const std::string& text);

// The derived resource id of an origin URL for the running engine's appId
// (read under kMutex); empty when no engine runs or the URL has no path.
// *engine tells the two apart.
std::string deriveResid(const std::string& url, bool* engine);

// The loopback URL of an origin for one kind; empty on failure.
std::string GetZO2DUrl(const std::string& url, const std::string& resid, int32_t kind,
                       bool checkLocalServer);

}  // namespace p2p::zo2d
