/*
 * Keeps the file server's cache root and the registry of its Resources, all on one engine thread.
 * init derives the root and duty directories and creates the peer manager and the haystack index.
 * prepare, which must come after init, binds settings, starts the evolve and I/O-check timers,
 * opens the index and peer loop, starts loading cached entries and subscribes to identity changes.
 * destroy undoes each step and clears the pointer or flag it used, so the destructor can call it
 * again safely. Static callbacks cast their argument back to the Context. resourceOf and
 * resourceWith find or create resources, and exit and _boot move them out of or into their mesh
 * role.
 */
#include "rado/cache/Context.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "net/net.h"
#include "rado/Server.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/HaystackCache.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Traffic.h"
#include "rado/file.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

// The error_code overload does not throw. A failure is only logged, with fmt receiving the path,
// code, message and category in that order.
void makeDirectory(const std::string& path, const char* fmt) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec.value() != 0) {
    RADO_WARN(fmt, path.c_str(), ec.value(), ec.message().c_str(), ec.category().name());
  }
}

// These must match the paths bound in prepare, because destroy unbinds exactly this list.
const char* const kBindings[] = {"fs/ncharge_resource", "fs/ncharge_vod_resource",
                                 "fs/evolve_period", "fs/upload"};

}  // namespace

std::string dataDirectory() {
  if (!kApp) return std::string();
  // The files folder is preferred. The result is empty when there is no application object or
  // neither folder is set.
  return kApp->filesDir.empty() ? kApp->cacheDir : kApp->filesDir;
}

Context::~Context() {
  destroy();
}

int Context::init() {
  std::string data = dataDirectory();
  // With no data directory, root and dutyDir stay empty. prepare then skips loading and
  // resourceWith refuses new resources.
  if (data.empty()) {
    // Without a data directory the cache would land in the file-system root.
    RADO_ERROR("[RADO]%p, cache context has no data directory; nothing is cached.",
               static_cast<void*>(this));
  } else {
    // For a data directory of /d, root is /d/.hpfs and dutyDir is /d/.hpfs/duty.
    root = data + "/" + ".hpfs";
    dutyDir = root + "/" + "duty";
    makeDirectory(root, "create rado dir:%s failed, ec value:%d, ec message:%s, ec category:%s");
    makeDirectory(dutyDir,
                  "create rado duty dir:%s failed, ec value:%d, ec message:%s, ec category:%s");
  }
  // The helpers are created even without a directory, so later calls can use them without null
  // checks.
  peerResources = new PeerResourceManager;
  peerResources->stamp("PeerResourceManager");
  haystack = new HaystackCache;
  haystack->peers = peerResources;
  return 0;
}

int Context::prepare() {
  base_ = kApp ? kApp->base() : p2p::kEngine;
  // bound_ keeps a repeated prepare from binding the same paths twice.
  if (kConfig && !bound_) {
    kConfig->bind("fs/ncharge_resource", &chargeResources);
    kConfig->bind("fs/ncharge_vod_resource", &chargeVodResources);
    kConfig->bind("fs/evolve_period", &evolvePeriod);
    kConfig->bind("fs/upload", &upload);
    bound_ = true;
  }
  if (base_ && !evolveTimer_) {
    // The evolve timer is one-shot (no EV_PERSIST). armEvolve adds it again after each tick, so a
    // changed evolvePeriod takes effect on the next run.
    evolveTimer_ = event_new(base_, -1, 0, &Context::onEvolve, this);
    armEvolve();
  }
  if (peerResources) peerResources->init(base_);
  // The index lies in the data directory, beside the cache root.
  if (haystack && haystack->path().empty() && !dataDirectory().empty()) {
    haystack->base = base_;
    haystack->init(dataDirectory() + "/" + ".haystack");
  }
  if (!dutyDir.empty()) loadAllCaches();
  if (base_ && !ioCheckTimer_) {
    // The I/O check persists, and its period is read only here (5 seconds by default), so a later
    // setting change does not affect it.
    unsigned int period = configOr<unsigned int>("fs/check_res_io_time", 5);
    ioCheckTimer_ = event_new(base_, -1, EV_PERSIST, &Context::onIOCheck, this);
    timeval tv{static_cast<time_t>(period), 0};
    event_add(ioCheckTimer_, &tv);
  }
  if (!identitySubscribed_) {
    identitySubscribed_ = true;
    subscribeIdentity();
  }
  return 0;
}

int Context::destroy() {
  // The judge exchange goes too: its handlers name this context.
  for (http::Request** slot : {&idRequest, &ipv6Request, &judgeRequest}) {
    // The slot is cleared before the cancel and the deferred delete, so a repeated destroy finds
    // nothing to release.
    if (http::Request* req = std::exchange(*slot, nullptr)) {
      req->cancel();
      p2p::defer::del(req);
    }
  }
  for (net::Myself* me : {net::kMyself, net::kMyself6}) {
    if (me && identitySubscribed_) me->offAll(this);
  }
  if (identitySubscribed_) {
    // The own DHT node was made by this context.
    delete kad::kMyself;
    kad::kMyself = nullptr;
    identitySubscribed_ = false;
  }
  // The registry owns its resources, and this is the only place they are freed.
  for (auto& entry : registry) delete entry.second;
  registry.clear();
  freeTimer(evolveTimer_);
  freeTimer(ioCheckTimer_);
  TaskStatModule::GetInstance()->CancelReports();
  freeTimer(idRetryTimer_);
  delete haystack;
  haystack = nullptr;
  freeTimer(loadRoutine);
  ownPending.clear();
  externalPending.clear();
  if (bound_) {
    if (kConfig) {
      for (const char* path : kBindings) kConfig->unbind(path);
    }
    bound_ = false;
  }
  delete peerResources;
  peerResources = nullptr;
  return 0;
}

// Does nothing for a null event. Otherwise it removes any pending timeout, frees the event and
// nulls the caller's pointer.
void Context::freeTimer(event*& ev) {
  if (!ev) return;
  event_del(ev);
  event_free(ev);
  ev = nullptr;
}

void Context::armEvolve() {
  if (!evolveTimer_) return;
  // Reads the bound evolvePeriod each time, for example 1800 seconds by default.
  timeval tv{static_cast<time_t>(evolvePeriod), 0};
  event_add(evolveTimer_, &tv);
}

void Context::onEvolve(evutil_socket_t, short, void* arg) {
  static_cast<Context*>(arg)->evolveTick();
}

void Context::onIOCheck(evutil_socket_t, short, void* arg) {
  static_cast<Context*>(arg)->ioCheckTick();
}

void Context::evolveTick() {
  newEvolve();
  // Each evolve run applies the logger module lists again from settings, with the defaults written
  // here, then re-arms the timer.
  logger::applyModuleList(configTextOr("fs/warn_log_modules", "net"), logger::kWarn);
  logger::applyModuleList(configTextOr("fs/info_log_modules", "hpfs;rado;http"), logger::kInfo);
  logger::applyModuleList(configTextOr("fs/trace_log_modules", ""), logger::kTrace);
  logger::applyModuleList(configTextOr("fs/debug_log_modules", "rado;http"), logger::kDebug);
  logger::applyModuleList(configTextOr("fs/disable_log_modules", ""), logger::kDisabled);
  armEvolve();
}

void Context::ioCheckTick() {
  uint32_t expire = configOr<unsigned int>("fs/res_io_expire_timems", 30000);
  // Each resource checks its I/O against the expiry in milliseconds (30000 by default).
  for (auto& entry : registry) entry.second->checkIO(expire);
  TaskStatModule::GetInstance()->CheckAndReportTaskStatInfo();
}

Resource* Context::resourceOf(const std::string& resid, bool check, bool load) {
  // Unsafe ids are rejected before any registry or disk access.
  if (!isSafeResid(resid)) return nullptr;
  Resource* res = nullptr;
  auto it = registry.find(resid);
  if (it != registry.end()) {
    res = it->second;
  } else if (load) {
    res = loadCacheRes(resid);
  }
  // Without check, or for an exited resource, the entry is returned without looking at the disk.
  if (!check || !res || res->exited) return res;

  // External resources are checked at their own data path; own resources at dir/resid.
  const std::string path = res->external ? res->dataPath : res->dir + "/" + resid;
  int ret = file::utf8access(path.c_str(), F_OK);
  RADO_DEBUG("[RADO]Context resource checkExist. resPath=[%s], ret=%d", res->dir.c_str(), ret);
  // An own data file that the disk thread has not created yet is not lost:
  // its first writes are still queued, or nothing was ever written.
  const heavy::DownloadFile* df = res->downloadFile;
  // True when every range has length zero, which includes an empty queue.
  auto noBytes = [](const heavy::RangeQueue& q) {
    for (const heavy::range& r : q.ranges()) {
      if (r.length != 0) return false;
    }
    return true;
  };
  const bool notWrittenYet =
      !res->external && df &&
      (!df->pendingOperations().empty() || (noBytes(df->m_rqWrited) && noBytes(df->m_rqReqWrite)));
  if (ret != 0 && notWrittenYet) {
    RADO_DEBUG("[RADO]Context resource checkExist. resPath=[%s], data file not written yet.",
               res->dir.c_str());
  } else if (ret != 0 && configOr<unsigned int>("fs/check_res_exit", 1) == 1) {
    exit(res, true);
  }
  if (ret == 0 && res->external && configOr<unsigned int>("fs/check_ext_res_blk", 1) == 1) {
    for (auto& entry : res->blocks) {
      // One cache-evicted block of an external resource is enough to exit it, so the loop stops
      // there.
      if (entry.second && entry.second->discached) {
        RADO_WARN("[RADO]Context resource checkExist. resPath=[%s], blk:%u discached.",
                  res->dir.c_str(), static_cast<unsigned>(entry.first));
        exit(res, true);
        break;
      }
    }
  }
  return res;
}

Resource* Context::resourceWith(const std::string& resid, const std::string& cacheTag) {
  if (!isSafeResid(resid)) {
    RADO_ERROR("[RADO]%p, resourceWith refused an unsafe resource id of %zu characters.",
               static_cast<void*>(this), resid.size());
    return nullptr;
  }
  Resource* res = resourceOf(resid, true, true);
  if (res) {
    // The access time is refreshed for every resource except one whose master is a depositor, and
    // the interval goes back to 0.
    if (!res->master || res->master->role != nan::kDepositor) {
      res->lastAccessTime = static_cast<uint64_t>(time::currentMilliSecond());
      res->accessInterval = 0;
    }
  } else {
    // Without a duty directory no new resource is made, matching init's case of having no data
    // directory.
    if (dutyDir.empty()) {
      RADO_ERROR("[RADO]%p, resourceWith resource:%s refused: the cache has no directory.",
                 static_cast<void*>(this), resid.c_str());
      return nullptr;
    }
    res = Object::create<Resource>("Resource");
    res->resid = resid;
    res->owner = this;
    res->prepare();
    auto slot = registry.find(resid);
    if (slot != registry.end()) {
      // A slot of the id without a usable resource: the new one replaces it.
      delete slot->second;
      slot->second = res;
    } else {
      registry.emplace(resid, res);
    }
  }
  if (!cacheTag.empty()) {
    // The tag is stored on the resource, on its download file and in the property.
    if (res->downloadFile) {
      res->cacheTag = cacheTag;
      // Kept in the side file, so that the tag survives a restart.
      res->downloadFile->m_cacheTag = cacheTag;
      res->downloadFile->m_property.property().cacheTag = cacheTag;
    } else {
      RADO_WARN("[RADO]%p, setCacheTag invalid downloadFile.", static_cast<void*>(res));
    }
  }
  // With the default of 1 nothing happens here. With 0 the resource is booted with eviction checks
  // at once.
  if (configOr<unsigned int>("fs/traffic_boot_res", 1) == 0) _boot(res, true);
  return res;
}

Resource* Context::resourceOfFileMD5(const std::string& md5, int size) {
  if (md5.empty()) return nullptr;
  for (auto& entry : registry) {
    Resource* res = entry.second;
    if (res->fileMD5 != md5) continue;
    // A size of 0 on either side matches any size. The map is iterated in id order, so the first
    // match by id wins.
    if (size == 0 || res->fileSize2 == 0 || res->fileSize2 == size) return res;
  }
  return nullptr;
}

void Context::exit(Resource* res, bool force) {
  if (!res) return;
  // A resource in use is never exited, not even with force.
  if (res->userCount > 0) {
    RADO_WARN("[RADO]%p, resource:%s downloading. no exit.", static_cast<void*>(this),
              res->resid.c_str());
    return;
  }
  if (res->external && !force) {
    RADO_WARN("[RADO]%p, resource:%s not self. no exit.", static_cast<void*>(this),
              res->resid.c_str());
    return;
  }
  res->exited = true;
  RADO_DEBUG("[RADO]%s set role to %d", res->resid.c_str(), 2);
  if (res->master) res->master->enterRole(nan::kIdle);
  if (res->stat) {
    res->stat->upload = false;
    res->stat->stored = false;
  }
  uint64_t now = static_cast<uint64_t>(time::currentMilliSecond());
  // e is the time since the last access and i the access interval. With i=0 the waveband is e.
  // With e=10000 and i=20000 it is 20000. With e=30000 and i=10000 it is 0.75*40000=30000. It is
  // only logged.
  uint64_t e = now > res->lastAccessTime ? now - res->lastAccessTime : 0;
  uint64_t i = res->accessInterval;
  uint64_t waveband =
      i == 0 ? e : (e <= i ? i : static_cast<uint64_t>(0.75 * static_cast<double>(e + i)));
  RADO_INFO("[RADO]%p, unstore resource:%s, waveband:%s", static_cast<void*>(this),
            res->resid.c_str(), std::to_string(waveband).c_str());
  uint64_t opid = 0;
  const std::string resid = res->resid;
  const int rc = res->reqDismiss(
      [resid](int code) {
        if (code != 0) {
          RADO_WARN("[RADO]resource:%s dismissal ended with %d.", resid.c_str(), code);
        }
      },
      &opid);
  if (rc != 0) {
    RADO_WARN("[RADO]%p, resource:%s dismissal not started: %d.", static_cast<void*>(this),
              resid.c_str(), rc);
  }
}

void Context::_boot(Resource* res, bool check) {
  if (!res) return;
  if (check) {
    // An untagged resource's first check is already the whole cache's: run
    // again after one that changed nothing, it would find the same.
    if (checkCache(res->cacheTag, res) || !wholeCache(res->cacheTag))
      checkCache(std::string(), res);
  }
  // Until the node is ready only the eviction checks run; the role and stat flags wait.
  if (!ready) return;
  unsigned int u = upload;
  // A non-zero upload setting makes the resource a depositor; otherwise it is a visitor.
  int role = u != 0 ? nan::kDepositor : nan::kVisitor;
  RADO_DEBUG("[RADO]%p, store resource:%s, upload:%d", static_cast<void*>(this), res->resid.c_str(),
             static_cast<int>(u));
  RADO_DEBUG("[RADO]%s set role to %d", res->resid.c_str(), role);
  if (res->master) res->master->enterRole(role);
  if (res->stat) {
    res->stat->upload = u != 0;
    res->stat->stored = true;
  }
}

void Context::newEvolve() {
  RADO_DEBUG("[RADO]%p, newEvolve begin.", static_cast<void*>(this));
  // Each tag the host has set a limit for is checked first, then the whole cache under the empty
  // tag.
  for (const std::string& tag : GlobalInfo::GetInstance()->cacheTags()) checkCache(tag, nullptr);
  checkCache(std::string(), nullptr);
}

bool Context::hasTraffic(std::string resid) {
  // Without a server there is no traffic to match.
  if (!kServer) return false;
  for (delivery::Traffic* t : kServer->traffics_) {
    if (t && t->resource && t->resource->resid == resid) return true;
  }
  return false;
}

}  // namespace p2p::rado::cache
