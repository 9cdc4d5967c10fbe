#pragma once

// p2p::vod::HlsServer: the local proxy through which the player fetches
// HLS streams, the virtual host vhost::kHlsVod of the main engine's
// loopback HTTP hub:
//
//   http://127.0.0.1:<port>/hls.vod.vhost/<origin host>/<path>.m3u8?...
//   http://127.0.0.1:<port>/hls.vod.vhost/<origin host>/<path>.ts?...&xresid=R&blkid=N
//
// Playlists (paths ending ".m3u8", HlsServerPlaylist.cpp) are fetched from
// the origin (or taken from the copy cached under the playlist's
// resource), parsed (M3U8Parser.h) and written back with every variant and
// segment URI replaced by a loopback URL on this host; a segment URL names
// the playlist's resource ("xresid") and the segment's index ("blkid").
// Segments (paths ending ".ts", HlsServerSegment.cpp) are answered for
// that resource and block, with per-resource state (ResCache).
//
// Like the VOD host it serves this machine only: a Host other than
// 127.0.0.1, localhost or [::1], or any Origin header, is answered 403.
//
// One per main engine, created by the engine start after the VOD proxy,
// filed in the hub (which owns it). Engine thread only; no locks.

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "Looper.h"
#include "http/server.h"
#include "rado/params.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http
namespace p2p::rado::cache {
class Resource;
}

namespace p2p::vod {

namespace hls {
class M3U8Parser;
}
class Session;
class TsTraffic;

// The JSON body of the proxy's error and fallback replies.
struct ErrInfo {
  int32_t errcode = 0;
  std::string errmsg;
  std::string req_url;
  std::string cdn_body;
  // {"errcode":N,"errmsg":..,"req_url":..,"cdn_body":..}, compact.
  std::string toString() const;
};

// One failure record of a playlist or segment fetch.
struct ErrStat {
  ErrStat(std::string kind, std::string source, std::string cdnsip, int32_t status,
          int32_t errorCode, std::string url);
  // kind-source-status-errorCode-cdnsip-url
  std::string toString() const;

  std::string kind;
  std::string source;
  std::string cdnsip;
  int32_t status = 0;
  int32_t errorCode = 0;
  std::string url;
};

// Error codes of ErrInfo (beside the HTTP stack's own codes).
enum HlsErr : int32_t {
  kHlsParams = 2000,
  kHlsNoResource = 2001,
  kHlsNoP2p = 2003,
  kHlsBadPlaylist = 2100,
  kHlsNoSegment = 2150,
  kHlsBadRange = 2151,
};

class HlsServer : public http::Server {
 public:
  // The segment state of one resource id.
  struct BlkCache {
    BlkCache() = default;
    // Deletes the traffic (its "end" is not raised).
    ~BlkCache();
    BlkCache(const BlkCache&) = delete;
    BlkCache& operator=(const BlkCache&) = delete;
    TsTraffic* traffic = nullptr;
    double createdAt = 0;
  };
  struct ResCache {
    ResCache() = default;
    ~ResCache();
    ResCache(const ResCache&) = delete;
    ResCache& operator=(const ResCache&) = delete;

    hls::M3U8Parser* playlist = nullptr;
    Routine* precacheTimer = nullptr;
    std::map<uint16_t, BlkCache*> precaches;
    uint32_t timerTicks = 0;
    bool hungry = true;
    double hungrySince = 0;
    std::list<uint16_t> recentBlocks;
    uint16_t lastBlkid = 0;
    int64_t lastRequestMs = 0;
    bool fetchCounted = false;
  };

  // The longest run of consecutive segment requests kept per resource.
  static constexpr size_t kMaxRecentBlocks = 50;

  HlsServer();
  ~HlsServer() override;

  int init() override;
  int destroy() override;
  int prepare() override;
  int handle(http::Request* req, http::Response* res) override;

  // Playlists (HlsServerPlaylist.cpp).
  void handleM3u8(http::Request* req, http::Response* res, int32_t retries);
  bool handleM3u8Resp(const std::string& url, const std::string& resid, int32_t retries,
                      http::Request* req, http::Response* res, http::Response* answer, bool cached);
  // The loopback URLs of the rewrite.
  std::string segmentUrl(const std::string& uri, const std::string& resid, uint32_t index,
                         http::Request* req) const;
  std::string streamUrl(const std::string& uri, http::Request* req) const;
  // Whether every reference of a parsed playlist (entries and the URI
  // attributes of its tags, resolved against url) names an origin that may
  // be asked: no local address, no other scheme; else why not.
  static bool referencesAllowed(const hls::M3U8Parser& parser, const std::string& url,
                                std::string* why);
  // text with the URI attributes of its tags replaced by loopback URLs.
  std::string tagUrisRewritten(const std::string& text, const std::string& url,
                               http::Request* req) const;
  void delTempRes(const std::string& resid);

  // Segments (HlsServerSegment.cpp).
  void handleTs(http::Request* req, http::Response* res);
  void sessionDownload(http::Request* req, const std::string& resid, uint32_t retries);
  void check();
  bool checkPrecache(const std::string& resid);
  void tryP2p(const std::string& resid, const std::set<uint16_t>& blocks);
  // The cache resource that keeps the bytes of one segment served by a
  // range session: each segment has its own data file.
  static std::string segmentResid(const std::string& resid, uint16_t blkid);

  std::map<http::Response*, http::Request*> playlistFetches;
  std::set<TsTraffic*> traffics;
  std::map<std::string, ResCache*> resCaches;
  Routine* checkTimer = nullptr;
  rado::HeaderMap defaultHeaders;
  std::map<std::string, rado::cache::Resource*> tempResources;
  std::map<http::Request*, Session*> sessions;

 private:
  void rewrite(const std::string& url, const std::string& resid, http::Request* req,
               http::Response* res, http::Response* answer, hls::M3U8Parser* parser, bool cached);
  void redirectFallback(http::Request* req, http::Response* res, int32_t code, const char* message);
  void onMetadata(http::Request* req, const std::string& resid, uint16_t blkid);
  void onReplyError(http::Request* req, const std::string& resid, const char* variant);
  void startPrecacheTimer(const std::string& resid, ResCache* rc);
  // The source choice of a player's segment: 0 cache and CDN, 1 peers too.
  uint32_t strategyFor(rado::cache::Resource* resource, ResCache* rc, uint16_t blkid);
  void onTrafficEnd(TsTraffic* t);
  void onPrecacheEnd(const std::string& resid, TsTraffic* t);
  // The placeholder request of a precache for blkid.
  static http::Request* placeholderFor(uint16_t blkid);
  void deleteSession(Session* s);
  // Ends a reply that this server answered: inside a route handler the
  // HTTP server finishes it after the handler, later it is closed here.
  void finish(http::Response* res);

  bool inRoute_ = false;
  bool destroyed_ = false;
};

extern thread_local HlsServer* kHlsServer;

}  // namespace p2p::vod
