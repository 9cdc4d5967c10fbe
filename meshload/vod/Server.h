#pragma once

// p2p::vod::Server: the local media proxy for progressive media, the
// virtual host vhost::kVod of the main engine's loopback HTTP hub. The
// player asks http://127.0.0.1:<port>/vod.vhost/<origin without scheme>?...
// and the proxy answers from the cache and the delivery engines: an
// ordered traffic when the resource's metadata and size are known, else a
// CDN range session (Session.h) that hands the player over to an ordered
// traffic once the metadata has arrived. It keeps the bookkeeping of those
// deliveries (retries on the same and on fallback URLs, the player's
// disconnect, the host's network-state callback), serves the host commands
// (pre-download, pause, resume, resource parameters) and keeps the engine
// configuration in step with the configuration service (ConfigSync.cpp).
// A pre-play request (header "xpreplay" with "xplaystate" 1) waits without
// an answer until the pre-download of its resource has ended, and is then
// served like any other.
//
// Routes (GET): "/debug" and "/ping_server" exactly, everything else to
// handleFetch. Only requests addressed to this machine are served: a Host
// other than 127.0.0.1, localhost or [::1] (with any port), or any Origin
// header (a web page's request), is answered 403.
//
// One per main engine (p2p::vod::kVodServer), engine thread only; the host
// reaches it through commands executed on that thread. Created by the
// engine start after the file service, filed in the hub (which owns it).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Looper.h"
#include "http/server.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http
namespace p2p::rado::cache {
class Resource;
}
namespace p2p::rado::delivery {
class PreSerial;
class TrafficListener;
class Traffic;
}  // namespace p2p::rado::delivery

namespace p2p::vod {

class Reporter;
class Session;

// The engine thread's VOD statistics: the first-byte times (ms) of the
// origin answers with status 200 or 206, and one HLS record per resource
// id (created at first use).
struct Stat {
  struct Hls {
    uint32_t m3u8Requests = 0;
    uint32_t m3u8Successes = 0;
    uint32_t m3u8Failures = 0;
    uint32_t m3u8Timeouts = 0;
    std::vector<int32_t> m3u8Codes;
    uint32_t tsRequests = 0;
    uint32_t tsTimeouts = 0;
    uint32_t resCacheMisses = 0;
    uint32_t seeks = 0;
    std::vector<std::string> errors;
  };
  std::vector<double> firstByteMs;
  std::map<std::string, Hls> hls;
};

class Server : public http::Server {
 public:
  using Listeners = std::set<rado::delivery::TrafficListener*>;

  // The library version sent to the configuration service ("sdk_version"),
  // the source revision and the build time (logged by init).
  static const char* const version_;
  static const char* const commitid_;
  static const char* const buildtime_;

  Server();
  ~Server() override;

  int init() override;
  int destroy() override;
  int prepare() override;
  int handle(http::Request* req, http::Response* res) override;

  void handleFetch(http::Request* req, http::Response* res);
  void proxyHttpRequest(http::Request* req, const std::string& url);

  void runTrafficImpl(http::Request* req, http::Response* res, rado::cache::Resource* resource,
                      const std::string& url, bool writable, Listeners listeners,
                      uint32_t retryTime);
  void runSessionImpl(http::Request* req, rado::cache::Resource* resource, const std::string& url,
                      Listeners listeners, uint32_t retryTime);

  // Host commands. preloadPlay: 0 started, 1 refused (pre-play disabled
  // by fs/disable_preplay, no resource id, or a pre-download of the
  // resource running already). It pre-downloads the head of the resource
  // (PreSerial.h) and runs done on the engine thread once that has ended,
  // however it ended; a real play request of the resource ends it.
  int preloadPlay(const std::string& url, const std::string& resid, p2p::function<void()> done);
  int pauseTask(uint64_t taskId);
  int resumeTask(uint64_t taskId);
  void updateResParam(const std::string& resid, const std::string& json);

  // The configuration sync (ConfigSync.cpp).
  void syncConfig(uint32_t updateTime, bool dateRetried, bool direct);
  // The request body of a sync (one line of JSON).
  std::string syncBody(uint32_t updateTime) const;
  // The URL of the configuration service's query.
  static std::string syncUrl();

  // The running deliveries of local callers changed: tells the host's
  // network-state callback when their number became 0 or 1.
  void countNotification();

  Routine* syncTimer_ = nullptr;
  // The flow reporter (Reporter.h): made by init, started by prepare.
  Reporter* reporter_ = nullptr;
  std::set<http::Request*> pendingRequests_;
  std::string configSection_ = "fs";
  std::map<std::string, rado::delivery::PreSerial*> preloads_;
  std::map<http::Request*, Session*> sessions_;
  std::map<int64_t, std::pair<http::Request*, http::Request*>> proxyRecords_;
  int64_t proxySeq_ = 0;

 private:
  void handleDebug(http::Request* req, http::Response* res);
  void handlePing(http::Request* req, http::Response* res);
  bool hostTask(http::Request* req, http::Response* res, rado::cache::Resource* resource,
                const std::string& resid, std::string& url);
  void onDisconnect(http::Request* req);
  void retryRule(rado::cache::Resource* resource, std::string& url, uint32_t& budget, bool& retry,
                 const char* what);
  void endTraffic(rado::delivery::Traffic* t);
  void deleteSession(Session* s);
  std::set<rado::delivery::Traffic*>* traffics() const;
};

extern thread_local Server* kVodServer;
extern thread_local Stat* kStat;

}  // namespace p2p::vod
