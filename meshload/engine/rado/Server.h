#pragma once

// p2p::rado::Server: the media file service, one virtual host (vhost::kRado)
// of the main engine's HTTP hub, and the owner of the engine's cache store.
//
// Callers: the local player and the host over the loopback listener
//   http://127.0.0.1:<port>/rado.vhost/<origin path>?xmode=..&xresid=..
// and peers over the peer transport, which address the same host name.
//
// What it owns: the cache context (context_), the disk thread and the
// optional MD5 thread (heavy::kHeavy, heavy::kMD5Thread), the set of running
// deliveries that answer local requests (traffics_), the proxy table of block
// uploads to peers (proxies_), and, when "fs/enable_local_property" is 1, the
// persisted upload counters (p2p::kLocalProManager). It makes sure the
// process-wide peer-CDN module exists (pcdn::kPcdn) and hands it the engine.
//
// Life cycle (the main engine's start routine): new, init (threads, cache
// context, kServer), stamp "Server", Hub::add, which calls prepare (the
// built-in "fs" defaults unless the configuration service has filled the
// module, the cache loaded, the routes live). The hub destroys and deletes
// it when the engine stops; destroy deletes every traffic without raising
// its events. Everything runs on the main engine thread; nothing is locked.
//
// Who may call what. Requests that arrive over the peer transport (or over
// TCP from another machine) reach only the peer routes (kPeerRoutes); every
// other route answers them 403. Loopback requests must name the loopback
// listener in their Host header (127.0.0.1, localhost or [::1], any port)
// and carry no Origin header, else 403: a web page in a browser on this
// machine can send GETs to 127.0.0.1, and a rebound DNS name can carry its
// own Host. A caller-chosen data path ("xfilepath", or the header "xzopath"
// of a multipart download) must lie, once made canonical, under the
// engine's cache folder or one of the download roots of "fs/download_roots"
// (absolute folders separated by ";"), else 403.
//
// Answers of the local fetch ("/" prefix route):
//   400  no "xmode", an unknown "xmode", "autosave" without "xfilepath", a
//        range whose end (not 0) lies below its start, no usable resource
//        id
// Without metadata an "ordered" request is served like a "multipart" one,
// by the multipart engine's CDN-only path: the plain bytes under a 200/206
// head.
//   403  the access rules above
//   501  a delivery mode this build has no engine for (logged)
//   else the delivery writes the answer (200 / 206 / 416, Delivery engines).
// Host routes (Host state routes): "/feature", "/getinfo", "/stat",
// "/update_play", "/update_download": JSON beginning {"ret":0,"msg":"ok"};
// failures are bare 400 or 404 statuses. The three that change the
// engine's state need this process's token (controlCallerStatus); the host
// calls the same operations through its exports.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http

namespace p2p::rado {

namespace cache {
struct Block;
class Context;
class Resource;
}  // namespace cache
namespace delivery {
class Traffic;
class TrafficListener;
}  // namespace delivery

// The service's version text, which peers send in their "Version" header.
extern const char kVersion[];

// What "/getinfo" last reported for one resource (the next report gives
// the bytes since).
struct ResInfo {
  uint64_t cdnBytes = 0;
  uint64_t cacheBytes = 0;
  uint64_t p2pDownloadBytes = 0;
  uint64_t p2pUploadBytes = 0;
  uint64_t pcdnBytes = 0;
  uint64_t unused = 0;
};

class Server : public http::Server {
 public:
  // The routes that peers may reach, each with the one method it is
  // registered for; every other route and method answers them 403 (the
  // same path with another method would be the local fetch's).
  static const std::set<std::pair<int32_t, std::string>>& peerRoutes();

  Server();
  ~Server() override;

  // Name, version, kServer; the cache context (a failing Context::init is
  // logged and the context kept), the disk thread and, when
  // "fs/enable_md5_thread" is 1, the MD5 thread; the peer-CDN module; the
  // persisted counters when "fs/enable_local_property" is 1. 0.
  int init() override;
  // The "fs" defaults, the engine, the cache store prepared, the routes. 0.
  int prepare() override;
  // Deletes threads, upload proxies, traffics (no events), the cache
  // context and the own DHT node; kServer null. 0; a second call does
  // nothing.
  int destroy() override;
  // The access rules above, then the route table.
  int handle(http::Request* req, http::Response* res) override;

  // Block uploads that may run at once: min("fs/global_max_upload",
  // "fs/local_max_upload"), unsigned, fall-back 0.
  static uint32_t maxUploadNum();

  // 0 when a request may reach a loopback route of a local service; else
  // the status to answer (403) with the reason in *why. Shared with the
  // media proxy, whose routes follow the same rules.
  static int localCallerStatus(const http::Request* req, std::string* why = nullptr);
  // For the media proxy and the HLS server: when req may not reach them
  // (localCallerStatus), logs the refusal with the request's Host and Origin,
  // answers 403 and returns true.
  static bool refuseNonLocalCaller(const char* service, const void* server, http::Request* req,
                                   http::Response* res);
  // Whether a request came from another machine (peer transport, or TCP
  // from an address that is not this machine's).
  static bool fromPeer(const http::Request* req);
  // 0 when a caller-chosen data path and its side files may be written
  // (the rule of rado/DataPath.h); else 403.
  // 0 for a route that changes the engine's state ("/feature",
  // "/update_play", "/update_download", "/haystack/add") only with this process's token in
  // the header "xzotoken" (vod/zo2d_token.h): a player that a playlist or
  // a web page leads to a loopback URL cannot send it. 0 for every other
  // route; else 403 and why.
  static int controlCallerStatus(const std::string& path, const http::Request* req,
                                 std::string* why = nullptr);
  static int checkDataPath(const std::string& path, std::string* why = nullptr);

  // --- local fetch ---------------------------------------------------------
  // The fetch proper (the "/" route after its checks; the haystack delivery
  // hands requests over with "xmode" = "multipart").
  void doFetch(http::Request* req, http::Response* res);
  // Starts one delivery attempt; takes over and deletes `previous`.
  void runTrafficImpl(http::Request* req, http::Response* res, cache::Resource* resource,
                      const std::string& url, bool onlyCdn,
                      const std::set<delivery::TrafficListener*>& listeners, uint32_t retryTimes,
                      delivery::Traffic* previous);
  // Tells the host's network-state callback (kind 1) when the running
  // local deliveries (the media proxy's CDN sessions plus traffics_)
  // become exactly 1 (active) or 0.
  void applyNetStateRule();

  // --- host state (also called by the host commands) -------------------
  void updateFeature(bool upload, uint32_t runMode, uint32_t netType);
  void updatePlay(std::string resid, uint32_t playState, uint32_t playPos, uint32_t bufferPos,
                  uint32_t duration, uint32_t bitrate, uint32_t headSize);
  void updatePlay2(std::string resid, uint32_t playState, uint32_t playPosSize,
                   uint32_t needBufferSize);
  void updatePlayControl(std::string resid, bool enableBufferSizeLimit, bool enableSendDataLimit);

  // Members, in order.
  cache::Context* context_ = nullptr;
  // Running deliveries of local requests, owned here until their end: the
  // local fetch's, the haystack fetch's, and the media proxy's ordered
  // deliveries and pre-downloads (which it enters itself).
  std::set<delivery::Traffic*> traffics_;
  // Block uploads to peers by the peer's request (single-block traffics).
  std::map<http::Request*, delivery::Traffic*> proxies_;
  // Work that all peers share (upload slots, digest reads): how much runs,
  // and how much of it for each peer. While a peer that holds none waits
  // (was refused in the last kWaitMs), one that holds one gets no other.
  struct SharedSlots {
    static constexpr int64_t kWaitMs = 10000;
    static constexpr size_t kMaxWaiting = 1024;
    uint32_t running = 0;
    std::map<std::string, uint32_t> bySharer;
    // Peers refused while they held none: the time of the refusal (ms).
    std::map<std::string, int64_t> waiting;
    bool mayTake(const std::string& sharer, uint32_t limit, int64_t nowMs);
    void refused(const std::string& sharer, int64_t nowMs);
    void take(const std::string& sharer);
    void give(const std::string& sharer);
  };
  SharedSlots uploads_;
  std::shared_ptr<SharedSlots> digests_ = std::make_shared<SharedSlots>();
  // Whom a peer request counts against: the peer of its peer connection,
  // else its remote address without the port.
  static std::string sharerOf(const http::Request* req);
  uint64_t lastPunchTotal_ = 0;
  uint64_t lastPunchSucc_ = 0;
  std::map<std::string, ResInfo> resInfos_;
  uint32_t haystackSending_ = 0;
  // Hash type and hash of each small file that the small-file engine has
  // learnt from its origin; an add must agree with them.
  std::map<std::string, std::pair<int, std::string>> knownHaystackHashes;

  // The media proxy's running CDN sessions, for the network-state rule; it
  // sets this when it starts (empty: none).
  std::function<size_t()> vodSessionCount;

 private:
  // The route table, in registration order.
  void handleFetch(http::Request* req, http::Response* res);
  void handleFeature(http::Request* req, http::Response* res);
  void handleStat(http::Request* req, http::Response* res);
  void handleGetInfo(http::Request* req, http::Response* res);
  void handleUpdatePlay(http::Request* req, http::Response* res);
  void handleUpdateDownload(http::Request* req, http::Response* res);
  // The small-file store (ServerHaystack.cpp): a local caller's add (the
  // body is read first), and a peer's download of a whole file.
  void handleAddHaystack(http::Request* req, http::Response* res);
  void finishAddHaystack(http::Request* req, http::Response* res, const std::string& path);
  void handleBlockHaystack(http::Request* req, http::Response* res);
  // Sends the open file f (closed at the end) as the answer's body under
  // its watermark; haystackSending_ counts it until then.
  void streamHaystack(http::Response* res, FILE* f, const std::string& resid, int64_t fileSize);
  // The local player's whole small file ("xmode=haystack"): the small-file
  // engine (delivery::Haystack), or 302 to the origin.
  void handleFetchHaystack(http::Request* req, http::Response* res);
  // A peer's search: the local index, then up to "fs/haystack_trans_find"
  // connected peers one level deeper while below "fs/haystack_max_deep".
  void handleFindHaystack(http::Request* req, http::Response* res);
  void TryNextLevelFindHaystack(http::Request* req, http::Response* res, int status,
                                const std::string& resid, const std::string& hash,
                                const std::string& peer, long long size, long long depth,
                                unsigned maxDeep);
  // A peer route whose service is not part of this build: 501, logged.
  void notBuilt(const char* route, http::Request* req, http::Response* res);
  // The peer routes of ServerPeer.cpp: one block ("/res/block" and
  // "/res/pieceblock") and one block's digest ("/res/digest").
  void handleBlockRequest(http::Request* req, http::Response* res);
  void handleDigest(http::Request* req, http::Response* res);
  // Streams one block (of `blockSize` bytes) to a peer through a
  // single-block engine entered in proxies_; its "end" frees the slot.
  void serveBlock(http::Request* req, http::Response* res, cache::Resource* resource,
                  uint16_t blkid, int64_t blockSize, const std::string& from);
  void onProxyEnd(http::Request* req, delivery::Traffic* t, const std::string& from);
  // Answers (later) the digest of a type the service did not give, made
  // from the cached block once it passed the service's digest; 404 when
  // the block is not cached or fails.
  void answerComputedDigest(http::Request* req, http::Response* res, cache::Resource* resource,
                            uint16_t blkid, int32_t type);
  // The block that a peer's "blkid" names: a decimal number below the
  // block count; else null (logged).
  cache::Block* peerBlockOf(cache::Resource* res, const std::string& text, uint16_t* blkid);
  // Peer routes of the mesh (ServerSync.cpp) and the resource exchange
  // (ServerPeerRes.cpp).
  void handleSync(http::Request* req, http::Response* res);
  void handlePing(http::Request* req, http::Response* res);
  void handlePeerRes(http::Request* req, http::Response* res);

  // Steps of the local fetch.
  void onMetadata(http::Request* req, http::Response* res, cache::Resource* resource,
                  const std::string& url, bool ok);
  void onUserError(http::Request* req, http::Response* res, const std::string& resid, bool late);
  void onTrafficEnd(delivery::Traffic* t);
  void onTrafficError(delivery::Traffic* t);
  // Takes a traffic out of traffics_ and deletes it (later, from the loop).
  void dropTraffic(delivery::Traffic* t);
  // Re-boots the mesh role of every resource still in the mesh.
  void rebootResources();

  bool inited_ = false;
  bool destroyed_ = false;
};

// The engine thread's running file service; null before init and after
// destroy.
extern thread_local Server* kServer;

}  // namespace p2p::rado
