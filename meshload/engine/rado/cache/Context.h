#pragma once

// p2p::rado::cache::Context: the cache root of one file server and the
// registry of its cached resources.
//
// The file server creates exactly one Context on its engine thread, calls
// init and prepare, and keeps it for its whole life. The Context owns the
// cache directory (<data directory>/.hpfs with its duty directory), owns
// every Resource (one per resource id, as raw pointers, freed only by
// destroy), runs the evolve timer (eviction checks, logger levels) and the
// resource I/O check, and decides when a resource leaves the cache (exit)
// and when it seeds to peers (_boot). Everything runs on the engine thread
// that owns the file server; there is no lock.
//
// Resource ids that are not of the safe form (isSafeResid) never reach the
// registry or the disk: lookups of such ids find nothing and creation
// refuses them.

#include <event2/event.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "framework/Object.h"
#include "framework/test_access.h"

namespace p2p::http {
class Request;
}

namespace p2p::rado::cache {

class Resource;
class PeerResourceManager;
class HaystackCache;

// The host of the maker's P2P services (node ids, the eviction judge).
std::string p2pServiceHost();
// The folder the cache's data lives in: the host's files folder, else its
// cache folder; empty before the host has named one.
std::string dataDirectory();

class Context : public p2p::Object {
 public:
  // A disk-dependent pair of watermarks: below lessDisk free bytes on the
  // cache's file system, the tag is kept between lowCache and highCache.
  struct CacheSpace {
    uint64_t lessDisk = 0;
    uint64_t highCache = 0;
    uint64_t lowCache = 0;
  };

  Context() = default;
  ~Context() override;

  // Sets root and dutyDir from the engine's data directory and creates both
  // (a failure is only logged); creates the peer resource-set manager. 0.
  int init() override;
  // Bindings, timers and the peer resource-set manager's loop. 0.
  int prepare();
  // Cancels requests, deletes every resource, frees timers, releases the
  // bindings and the owned helpers. 0.
  int destroy() override;

  // The registered resource of resid (loaded on demand from the pending
  // tables when load is set); with check, a resource whose data file is gone
  // is exited (and still returned). Null when there is none.
  Resource* resourceOf(const std::string& resid, bool check, bool load);
  // The resource of resid for a request, created when absent, tagged with
  // cacheTag when that is not empty. Null only for an unsafe resource id.
  Resource* resourceWith(const std::string& resid, const std::string& cacheTag);
  // The first resource (in id order) whose whole-file MD5 is md5 and, when
  // size is not 0, whose content size is 0 or size.
  Resource* resourceOfFileMD5(const std::string& md5, int size);
  // Lets a resource leave the cache: refused while it is in use, and for an
  // external resource without force. Its files are removed; it stays
  // registered, marked exited.
  void exit(Resource* res, bool force);
  // Eviction checks of the resource's tags (with check), then its mesh role
  // once the node is ready.
  void _boot(Resource* res, bool check);
  // Eviction check of every tag with a host-set limit and of the default.
  void newEvolve();
  // Whether a running traffic of the file server uses the resource.
  bool hasTraffic(std::string resid);
  // Keeps one cache tag within its limits (res: the resource whose use
  // caused the check, or null): removes resources here, lowest grade (or
  // least recently used) first, or asks the judge service. True when it
  // acted (removed a resource or went to the judge); false when it found
  // nothing to do and changed nothing.
  bool checkCache(const std::string& cacheTag, Resource* res);
  // The empty tag and "default" name the whole cache, every tag included.
  static bool wholeCache(const std::string& cacheTag) {
    return cacheTag.empty() || cacheTag == "default";
  }
  // Sends the encoded judge request (gzip body) unless one is in flight;
  // viaTcp forces the direct HTTPS path over the host relay.
  void doJudgeRequest(const std::string& body, bool viaTcp);
  // The last access of a resource in seconds: its property's clip, the
  // in-memory access time, else the directory's status-change time; 0 when
  // none is known.
  uint64_t resLastAccTime(Resource* res, bool warn);
  // Free bytes for unprivileged users on the file system of the cache root;
  // 0 when the query fails.
  uint64_t availableBytes() const;
  // Fills cacheSpaces from the JSON text of fs/new_charge_space.
  void parseCacheSpaces(const std::string& text);
  // A resource still waiting in a pending-load table, loaded now (and
  // registered); null when it waits in none or its entry is broken (a
  // broken own entry is deleted from disk, an external one never).
  Resource* loadCacheRes(const std::string& name);
  // Lists the duty directory and the external folder "hp_dp_file" beside
  // the data directory into the pending-load tables and loads a batch.
  void loadAllCaches();
  // Loads one batch (at most fs/each_load_cache_nums entries, own ones
  // first) and keeps the batch timer while entries wait; the last batch
  // frees the timer and runs one eviction pass.
  void runLoadCaches();
  // The finishing step of a resource loaded from disk.
  void initLocalResource(Resource* res);
  // Bytes the cache tag occupies in the duty directory, loaded or not (the
  // empty tag and "default": the whole cache).
  int64_t getAllCacheSize(const std::string& cacheTag);
  // Removes the tag's resources (those in use stay) and unloaded entries.
  void clearAllCache(const std::string& cacheTag);
  // Moves the resources of an external cache folder into the duty
  // directory under cacheTag and reloads the cache; the folder goes when
  // nothing is left in it. False for a folder that is, holds or lies in the
  // cache root (nothing is done).
  bool mergeExternalCache(const std::string& cacheTag, const std::string& path);
  // Queues the entries of an external cache folder for loading where they
  // lie, as external resources. True.
  bool loadExternalCache(const std::string& path);

  // Node identity: asks the maker's service for the node id (and keeps
  // asking every fs/check_ready_time seconds until the node is ready).
  void requestID();
  void doRequestID(const std::string& body, bool viaTcp);
  // Asks the echo service for the node's public IPv6 address.
  void requestIPv6Addr();
  void checkIPv6Ready();
  // The IPv4 identity's outer address changed: not ready until a new id.
  void onAddrChanged();
  event* idRetryTimerEvent() const { return idRetryTimer_; }

  // The timers' work (public so that the owner's tests can drive them).
  void evolveTick();
  void ioCheckTick();
  // The batch timer of the cache loading; null once loading is done.
  event* loadRoutine = nullptr;

  event_base* base() const { return base_; }
  event* evolveTimerEvent() const { return evolveTimer_; }
  event* ioCheckTimerEvent() const { return ioCheckTimer_; }

  std::string root;
  std::string dutyDir;
  HaystackCache* haystack = nullptr;
  PeerResourceManager* peerResources = nullptr;
  std::map<std::string, Resource*> registry;
  unsigned long long chargeResources = 2;
  unsigned long long chargeVodResources = 2;
  unsigned int evolvePeriod = 1800;
  http::Request* idRequest = nullptr;
  http::Request* ipv6Request = nullptr;
  std::string ipv6Address;
  bool ready = false;
  unsigned int upload = 1;
  http::Request* judgeRequest = nullptr;
  std::map<std::string, std::string> ownPending;
  std::map<std::string, std::string> externalPending;
  std::vector<CacheSpace> cacheSpaces;

 private:
  friend struct p2p::test::Access;
  static void onEvolve(evutil_socket_t, short, void* arg);
  static void onIOCheck(evutil_socket_t, short, void* arg);
  static void onLoadCaches(evutil_socket_t, short, void* arg);
  void armEvolve();
  static void onIdRetry(evutil_socket_t, short, void* arg);
  void subscribeIdentity();
  void onIPv4Ready();
  void idSuccess(http::Request* req);
  void idComplete(http::Request* req, const std::string& body, bool relayed);
  void ipv6Success(http::Request* req);
  void ipv6Complete(http::Request* req);
  void judgeSuccess(http::Request* req);
  void judgeComplete(http::Request* req, const std::string& body, bool relayed);
  void freeTimer(event*& ev);

  event_base* base_ = nullptr;
  event* evolveTimer_ = nullptr;
  event* ioCheckTimer_ = nullptr;
  event* idRetryTimer_ = nullptr;
  bool bound_ = false;
  bool identitySubscribed_ = false;
};

}  // namespace p2p::rado::cache
