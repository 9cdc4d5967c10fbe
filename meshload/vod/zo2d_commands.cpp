/*
 * Implements the C exports that query and steer the running engine, and the commands that carry
 * their work to the engine thread. Most exports take ExportLock and give up when there is no
 * client. They then either post a command, where the only result is whether the queue took it, or
 * send one and read back its errno code or what it wrote through a caller pointer. Execute bodies
 * reach the cache store through cacheStore, answering -1 when it is missing and -2 when the named
 * resource is unknown. Lambdas given to onFileServer and onVodServer run inside a CommonCommand
 * and look up their service again when they run.
 */
#include "vod/zo2d_commands.h"

#include <sys/time.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "framework/logger.h"
#include "http/plx/relay.h"
#include "meshload/zo2d.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/pcdn/PcdnModule.h"
#include "vod/Server.h"
#include "vod/zo2d_engine.h"
#include "vod/zo2d_url.h"

namespace p2p {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Null when the file service is gone; each caller in this file checks the result before touching
// the store.
rado::cache::Context* cacheStore() {
  return rado::kServer ? rado::kServer->context_ : nullptr;
}

int64_t wallClockMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Wall-clock milliseconds, e.g. tv_sec 1700 with tv_usec 250999 gives 1700250. This is the unit
  // stored in m_lastAccTime, which lastAccessSeconds divides by 1000.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Whole seconds of the resource's last access: the data file's in-memory
// time when set, else the one clip record of its property file, else 0.
uint64_t lastAccessSeconds(const rado::cache::Resource& res) {
  const rado::heavy::DownloadFile* file = res.downloadFile;
  if (!file) return 0;
  // m_lastAccTime holds milliseconds (UpdateResAccessCommand stores wallClockMs there), so 1700250
  // becomes 1700 seconds.
  if (file->m_lastAccTime != 0) return file->m_lastAccTime / 1000;
  const auto& clips = file->m_property.property().clipInfos;
  // Only a single clip record gives an answer; zero or several records are logged and reported as
  // 0.
  if (clips.size() != 1) {
    logger::warn("profile %s clipInfos size not 1!!", file->m_proFilePath.c_str());
    return 0;
  }
  // A zero or negative clip time is reported as 0 instead of being cast to a huge unsigned value.
  return clips.front().lastAccessTime > 0 ? static_cast<uint64_t>(clips.front().lastAccessTime) : 0;
}

}  // namespace

// ordered_json keeps insertion order, so the text always lists resid, cdnBytes, pcdnBytes,
// cacheBytes and p2pDownloadBytes in that order.
std::string downloadInfoJson(const std::string& resid, const rado::Stat::Resource& stat) {
  OrderedJson j;
  j["resid"] = resid;
  j["cdnBytes"] = stat.counters.cdnBytes;
  j["pcdnBytes"] = stat.counters.pcdnBytes;
  j["cacheBytes"] = stat.counters.fromCacheBytes;
  j["p2pDownloadBytes"] = stat.p2pDownloadBytes();
  return j.dump();
}

void GetResInfoCommand::Execute() {
  rado::cache::Context* store = cacheStore();
  // -1 for an empty id, a null record or no store; the record is then left untouched.
  if (resId_.empty() || !info_ || !store) {
    logger::warn("GetResInfoCommand param error.");
    setErrnoCode(-1);
    return;
  }
  rado::cache::Resource* res = store->resourceOf(resId_, true, true);
  // A resource that left the cache stays registered, marked exited; its
  // files are gone, so it is reported as absent.
  if (!res || res->exited) {
    // Not a failure: the host asks before a new resource's first play.
    logger::info("GetResInfoCommand resource null. resid:%s", resId_.c_str());
    setErrnoCode(-2);
    return;
  }
  info_->filePath = res->dataPath;
  info_->fileSize = res->fileSize;
  info_->downloadSize = res->cacheBytes();
  info_->resID = res->resid;
  // status is 1 only when the size is known and fully cached. For example, fileSize 5000 with 5000
  // cached gives 1, while 5000 with 4990 cached gives 0, and so does 0 with 0.
  info_->status = info_->fileSize != 0 && info_->fileSize == info_->downloadSize ? 1 : 0;
  info_->cdnHttpStatus = res->lastCdnStatus;
  info_->cdnErrorCode = res->lastCdnError;
  info_->cdnUrl = res->cdnUrlText;
  info_->cdnIp = res->cdnIpText;
  // Statistics are built only on request; otherwise downloadInfo keeps whatever the caller left in
  // it.
  if (!info_->wantDownloadInfo) return;
  // A resource with no statistics entry leaves downloadInfo as it was, and the command still
  // answers 0.
  if (const rado::Stat::Resource* stat = rado::kStat.find(resId_)) {
    info_->downloadInfo = downloadInfoJson(resId_, *stat);
  }
}

void GetAllResInfoCommand::Execute() {
  rado::cache::Context* store = cacheStore();
  if (!buffer_ || !store) {
    logger::warn("GetAllResInfoCommand param error.");
    setErrnoCode(-1);
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, res] : store->registry) {
    // Skips null entries, resources whose external flag is non-zero and resources marked exited.
    if (!res || res->external != 0 || res->exited) continue;
    OrderedJson o;
    o["resID"] = res->resid;
    // extInfo is an empty string when the resource has no data file.
    o["extInfo"] = res->downloadFile ? res->downloadFile->m_extInfo : std::string();
    o["cacheTag"] = res->cacheTag;
    o["fileSize"] = res->fileSize;
    o["downloadSize"] = res->cacheBytes();
    o["lastAccTime"] = lastAccessSeconds(*res);
    list.push_back(std::move(o));
  }
  const std::string text = list.dump();
  // The strict comparison leaves room for the terminator: a 10-byte text needs length_ of at least
  // 11, and the copy includes the final NUL.
  if (text.size() < length_) {
    std::memcpy(buffer_, text.c_str(), text.size() + 1);
    logger::debug("GetAllResInfoCommand result:%s.", text.c_str());
  } else {
    // The caller's buffer is too small: an answer of 0 would pass its
    // unchanged contents off as the list.
    logger::warn("GetAllResInfoCommand list of %zu bytes does not fit %llu.", text.size(),
                 static_cast<unsigned long long>(length_));
    setErrnoCode(-1);
  }
}

void ClearCacheCommand::Execute() {
  rado::cache::Context* store = cacheStore();
  if (resId_.empty() || !store) {
    logger::warn("ClearCacheCommand param error.");
    setErrnoCode(-1);
    return;
  }
  // -2 when the store does not know the id; nothing is removed then.
  rado::cache::Resource* res = store->resourceOf(resId_, false, true);
  if (!res) {
    logger::warn("ClearCacheCommand resource null.");
    setErrnoCode(-2);
    return;
  }
  // The export only posts this command, so the caller learns whether it was queued, not how exit
  // went.
  store->exit(res, false);
}

void GetCacheSizeCommand::Execute() {
  rado::cache::Context* store = cacheStore();
  if (!store) {
    logger::warn("GetCacheSizeCommand server error.");
    setErrnoCode(-1);
    return;
  }
  // A null output pointer is not an error; the command still answers 0.
  if (sizeOut_) {
    // A zero or negative store size is reported as 0, so the unsigned output never wraps.
    const int64_t size = store->getAllCacheSize(cacheTag_);
    *sizeOut_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
}

void GetCachePathCommand::Execute() {
  rado::cache::Context* store = cacheStore();
  if (!store) {
    logger::warn("GetCachePathCommand server error.");
    setErrnoCode(-1);
    return;
  }
  // Kept in the command's own field; the export reads it after sendCommand returns and copies it
  // into the caller's buffer.
  cachePath = store->root;
}

void UpdateResAccessCommand::Execute() {
  rado::cache::Context* store = cacheStore();
  if (resId_.empty() || !store) {
    logger::warn("UpdateResAccessCommand param error.");
    setErrnoCode(-1);
    return;
  }
  rado::cache::Resource* res = store->resourceOf(resId_, false, true);
  if (!res) {
    logger::warn("UpdateResAccessCommand resource null.");
    setErrnoCode(-2);
    return;
  }
  // Milliseconds, the unit lastAccessSeconds turns back into seconds. A resource without a data
  // file is found but not updated, and the command still answers 0.
  if (res->downloadFile) res->downloadFile->m_lastAccTime = static_cast<uint64_t>(wallClockMs());
}

namespace {

// Copies the uid into kApp on the engine thread; an empty uid or a missing kApp leaves it
// unchanged.
class UpdateUIDCommand : public Command {
 public:
  explicit UpdateUIDCommand(std::string uid) : uid_(std::move(uid)) {}
  void Execute() override {
    if (kApp && !uid_.empty()) kApp->hostUid = uid_;
  }

 private:
  std::string uid_;
};

class UpdateStorageCommand : public Command {
 public:
  void Execute() override {
    // Does nothing, and still answers 0, when the file service is gone.
    if (rado::cache::Context* store = cacheStore()) store->newEvolve();
  }
};

class ClearAllCacheCommand : public Command {
 public:
  explicit ClearAllCacheCommand(std::string tag) : tag_(std::move(tag)) {}
  void Execute() override {
    rado::cache::Context* store = cacheStore();
    if (!store) {
      logger::warn("ClearAllCacheCommand server error.");
      setErrnoCode(-1);
      return;
    }
    // A null tag from the C side reaches here as an empty string, through textOr.
    store->clearAllCache(tag_);
  }

 private:
  std::string tag_;
};

class MergeExternalCacheCommand : public Command {
 public:
  MergeExternalCacheCommand(std::string tag, std::string path)
      : tag_(std::move(tag)), path_(std::move(path)) {}
  void Execute() override {
    rado::cache::Context* store = cacheStore();
    if (!store) {
      logger::warn("MergeExternalCacheCommand server error.");
      setErrnoCode(-1);
      return;
    }
    // The store's boolean outcome becomes -1, but the export posts this command, so only queueing
    // is visible to the caller.
    if (!store->mergeExternalCache(tag_, path_)) setErrnoCode(-1);
  }

 private:
  std::string tag_;
  std::string path_;
};

class LoadExternalCacheCommand : public Command {
 public:
  explicit LoadExternalCacheCommand(std::string path) : path_(std::move(path)) {}
  void Execute() override {
    rado::cache::Context* store = cacheStore();
    if (!store) {
      logger::warn("LoadExternalCacheCommand server error.");
      setErrnoCode(-1);
      return;
    }
    if (!store->loadExternalCache(path_)) setErrnoCode(-1);
  }

 private:
  std::string path_;
};

class OnPLXRequestCallbackCommand : public Command {
 public:
  // Keeps the caller's data pointer, not a copy. The export sends the command and waits for it, so
  // the data only has to outlive that call.
  OnPLXRequestCallbackCommand(const char* data, int32_t length, std::string args)
      : data_(data), length_(length), args_(std::move(args)) {}
  void Execute() override {
    // Repeats the export's checks, so a command built elsewhere is held to the same rules.
    if (!data_ || length_ == 0 || args_.empty()) {
      logger::warn("OnPLXRequestCallbackCommand param error.");
      setErrnoCode(-1);
      return;
    }
    http::onPLXRequestCallback(data_, length_, args_.c_str());
  }

 private:
  const char* data_;
  int32_t length_;
  std::string args_;
};

}  // namespace

}  // namespace p2p

using p2p::RCPtr;
using p2p::zo2d::ExportLock;
using p2p::zo2d::kClient;
namespace logger = p2p::logger;

namespace {

// Null becomes the empty string, so a missing cache tag reaches the store as "".
std::string textOr(const char* s) {
  return s ? std::string(s) : std::string();
}

// Posts a command that only informs the engine; false when the engine's
// queue is closed.
bool post(p2p::Command* raw) {
  // Callers pass a freshly allocated command and keep no pointer to it; this RCPtr is its only
  // holder here.
  RCPtr<p2p::Command> cmd(raw);
  // kClient is read without a null check. Every caller holds ExportLock and has seen a non-null
  // client before calling.
  return kClient.load()->postCommand(cmd);
}

// The resource id a play report names: the given one, else the one of
// its origin URL.
std::string residOf(const char* url, const char* resId) {
  // A non-empty resId wins; a null or empty one falls back to the id derived from the URL, and a
  // null URL counts as empty.
  if (resId && *resId) return resId;
  return p2p::zo2d::deriveResid(url ? url : "", nullptr);
}

// Runs fn with the engine's file service on the engine thread; nothing when
// the service is gone.
void onFileServer(p2p::function<void(p2p::rado::Server*)> fn) {
  // fn is copied into the command, so it outlives the export's frame. kServer is checked again
  // when the command runs, since the service may be gone by then.
  post(new p2p::CommonCommand([fn] {
    if (p2p::rado::kServer) fn(p2p::rado::kServer);
  }));
}

// Runs fn with the engine's media proxy on the engine thread; nothing when
// it is gone. False when the engine's queue is closed.
bool onVodServer(p2p::function<void(p2p::vod::Server*)> fn) {
  return post(new p2p::CommonCommand([fn] {
    if (p2p::vod::kVodServer) fn(p2p::vod::kVodServer);
  }));
}

}  // namespace

extern "C" {

void ZO2D_updateUid(const char* uid) {
  if (!uid) return;
  // A null uid returns before the lock is taken.
  ExportLock lock;
  p2p::AsyncApplication* app = lock.client();
  if (!app) {
    logger::error("ZO2D_updateUid kClient nullptr.");
    return;
  }
  // Kept for a restarted engine too.
  app->hostUid = uid;
  // The command also updates kApp's copy on the engine thread; whether the queue took it is
  // ignored.
  post(new p2p::UpdateUIDCommand(uid));
}

void ZO2D_updateFeature(bool upload, uint32_t runMode, uint32_t netType) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("updateFeature kClient nullptr.");
    return;
  }
  // Arguments are captured by value; the export returns before the engine applies them.
  onFileServer([upload, runMode, netType](p2p::rado::Server* s) {
    s->updateFeature(upload, runMode, netType);
  });
}

void ZO2D_updateVodInfo(const char* url, const char* resId, int32_t playState, int32_t playPos,
                        int32_t bufferPos, int32_t duration, int32_t bitrate, int32_t headSize) {
  // Negative values are refused here because the uint32_t casts below would turn -1 into
  // 4294967295.
  if (!url || playState < 0 || playPos < 0 || bufferPos < 0 || duration < 0 || bitrate < 0 ||
      headSize < 0) {
    logger::error("updateVodInfo param error.");
    return;
  }
  ExportLock lock;
  if (!lock.client()) {
    logger::error("updateVodInfo kClient nullptr.");
    return;
  }
  // Resolved on the caller's thread, so the lambda captures a finished string and none of the
  // caller's pointers.
  const std::string id = residOf(url, resId);
  onFileServer([=](p2p::rado::Server* s) {
    s->updatePlay(id, static_cast<uint32_t>(playState), static_cast<uint32_t>(playPos),
                  static_cast<uint32_t>(bufferPos), static_cast<uint32_t>(duration),
                  static_cast<uint32_t>(bitrate), static_cast<uint32_t>(headSize));
  });
}

void ZO2D_updateVodInfo2(const char* url, const char* resId, int32_t playState, int32_t playPosSize,
                         int32_t needBufferSize) {
  // The same rule as updateVodInfo: negatives never reach the uint32_t casts.
  if (!url || playState < 0 || playPosSize < 0 || needBufferSize < 0) {
    logger::error("updateVodInfo2 param error.");
    return;
  }
  ExportLock lock;
  if (!lock.client()) {
    logger::error("updateVodInfo2 kClient nullptr.");
    return;
  }
  const std::string id = residOf(url, resId);
  onFileServer([=](p2p::rado::Server* s) {
    s->updatePlay2(id, static_cast<uint32_t>(playState), static_cast<uint32_t>(playPosSize),
                   static_cast<uint32_t>(needBufferSize));
  });
}

void ZO2D_updateVodControl(const char* url, const char* resId, bool enableBufferSizeLimit,
                           bool enableSendDataLimit) {
  // Only the URL is required; a null resId falls back to the id derived from the URL.
  if (!url) {
    logger::error("updateVodControl param error.");
    return;
  }
  ExportLock lock;
  if (!lock.client()) {
    logger::error("updateVodControl kClient nullptr.");
    return;
  }
  const std::string id = residOf(url, resId);
  onFileServer([=](p2p::rado::Server* s) {
    s->updatePlayControl(id, enableBufferSizeLimit, enableSendDataLimit);
  });
}

int32_t ZO2D_preloadPlay(const char* url, const char* resId) {
  // Unlike the play reports, both the URL and resId must be given; either null gives -2 without
  // taking the lock.
  if (!url || !resId) return -2;
  ExportLock lock;
  if (!lock.client()) {
    logger::error("preloadPlay kClient nullptr.");
    return -1;
  }
  const std::string u = url, id = resId;
  // Handed over: what the media proxy makes of it is logged there (a
  // refusal, such as a pre-download of the resource running already,
  // included).
  return onVodServer([u, id](p2p::vod::Server* s) { s->preloadPlay(u, id, nullptr); }) ? 0 : -1;
}

void ZO2D_setNXSDKPath(const char* nxAppId, const char* nxAppKey, const char* nxLibPath,
                       const char* nxUserPath) {
  if (!nxAppId || !nxAppKey || !nxLibPath || !nxUserPath) {
    logger::error("setNXSDKPath param nullptr.");
    return;
  }
  ExportLock lock;
  if (!lock.client()) {
    logger::error("setNXSDKPath kClient nullptr.");
    return;
  }
  // Kept by the peer-CDN module on the engine thread; no NX SDK is bound
  // in this build, so the module's loader logs its failure whenever the
  // configuration selects that kind.
  const std::string appId = nxAppId, appKey = nxAppKey, lib = nxLibPath, user = nxUserPath;
  // The four strings are copied before the lock is released. The module is read again on the
  // engine thread and skipped when absent.
  onFileServer([appId, appKey, lib, user](p2p::rado::Server*) {
    p2p::rado::pcdn::PcdnModule* m = p2p::rado::pcdn::kPcdn.load();
    if (!m) return;
    m->nxAppId = appId;
    m->nxAppKey = appKey;
    m->nxLibPath = lib;
    m->nxUserPath = user;
  });
}

void ZO2D_setOrbPcdnPath(const char* path) {
  if (!path) return;
  ExportLock lock;
  if (!lock.client()) {
    logger::error("setOrbPcdnPath kClient nullptr.");
    return;
  }
  const std::string lib = path;
  onFileServer([lib](p2p::rado::Server*) {
    // Same pattern: the path is copied now and stored only if the module exists when the command
    // runs.
    if (p2p::rado::pcdn::PcdnModule* m = p2p::rado::pcdn::kPcdn.load()) m->orbLibPath = lib;
  });
}

void ZO2D_updateStorage(void) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("updateStorage kClient nullptr.");
    return;
  }
  post(new p2p::UpdateStorageCommand());
}

int32_t ZO2D_pauseTask(uint64_t taskId) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("pauseTask kClient NULL.");
    return -1;
  }
  // Whether the queue took the command is ignored. 0 only says an engine existed, not that the
  // task was found.
  onVodServer([taskId](p2p::vod::Server* s) { s->pauseTask(taskId); });
  return 0;
}

int32_t ZO2D_resumeTask(uint64_t taskId) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("resumeTask kClient nullptr.");
    return -1;
  }
  onVodServer([taskId](p2p::vod::Server* s) { s->resumeTask(taskId); });
  return 0;
}

int32_t ZO2D_getResInfo(const char* resId, ZO2DResInfo* info) {
  ExportLock lock;
  p2p::AsyncApplication* app = lock.client();
  if (!app) {
    logger::error("getResInfo kClient nullptr.");
    return -1;
  }
  // The engine is checked before the arguments, so a null resId with no engine answers -1, not -2.
  if (!resId || !info) {
    logger::error("getResInfo res_id or info is null.");
    return -2;
  }
  // info is filled on the engine thread; sendCommand waits, so the record is complete when the
  // code is read below.
  RCPtr<p2p::Command> cmd(new p2p::GetResInfoCommand(resId, info));
  if (!app->sendCommand(cmd)) {
    logger::error("getResInfo not run: engine stopping.");
    return -1;
  }
  logger::debug("ZO2D_getResInfo after send.");
  return cmd->GetErrnoCode();
}

int32_t ZO2D_clearCache(const char* resId) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("clearCache kClient nullptr.");
    return -1;
  }
  if (!resId) {
    logger::error("clearCache res_id nullptr.");
    return -2;
  }
  // 0 only means queued; an unknown resource's -2 from Execute never reaches the caller.
  return post(new p2p::ClearCacheCommand(resId)) ? 0 : -1;
}

uint64_t ZO2D_getCacheSize(const char* cacheTag) {
  ExportLock lock;
  p2p::AsyncApplication* app = lock.client();
  if (!app) {
    logger::error("getCacheSize kClient nullptr.");
    return 0;
  }
  // Stays 0 when the engine refuses the command, so a stopping engine and an empty cache give the
  // same answer.
  uint64_t size = 0;
  RCPtr<p2p::Command> cmd(new p2p::GetCacheSizeCommand(&size, textOr(cacheTag)));
  if (!app->sendCommand(cmd)) logger::error("getCacheSize not run: engine stopping.");
  logger::debug("getCacheSize after send.");
  return size;
}

int32_t ZO2D_clearAllCache(const char* cacheTag) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("clearAllCache kClient nullptr.");
    return -1;
  }
  // 0 only means queued; the store's clearing runs later on the engine thread.
  return post(new p2p::ClearAllCacheCommand(textOr(cacheTag))) ? 0 : -1;
}

bool ZO2D_mergeExternalCache(const char* cacheTag, const char* path) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("mergeExternalCache kClient nullptr.");
    return false;
  }
  if (!path) {
    logger::error("mergeExternalCache path nullptr.");
    return false;
  }
  // True means queued; whether the merge worked is not reported.
  return post(new p2p::MergeExternalCacheCommand(textOr(cacheTag), path));
}

bool ZO2D_getCachePath(char* buffer, int32_t length) {
  // A length below 1 leaves no room even for the terminator.
  if (!buffer || length < 1) {
    logger::error("getCachePath param error.");
    return false;
  }
  ExportLock lock;
  p2p::AsyncApplication* app = lock.client();
  if (!app) {
    logger::error("getCachePath kClient nullptr.");
    return false;
  }
  // raw is kept next to cmd so cachePath can be read after the run without a cast.
  auto* raw = new p2p::GetCachePathCommand();
  RCPtr<p2p::Command> cmd(raw);
  // A path query that failed answers false: an empty text is no path.
  if (!app->sendCommand(cmd) || cmd->GetErrnoCode() != 0) {
    logger::error("getCachePath failed.");
    return false;
  }
  // Copies at most length-1 bytes and always terminates. For example, a 20-byte path with length 8
  // yields 7 bytes plus NUL, and the answer is still true.
  p2p::zo2d::boundedCopy(raw->cachePath, buffer, length);
  return true;
}

bool ZO2D_loadExternalCache(const char* path) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("loadExternalCache kClient nullptr.");
    return false;
  }
  if (!path) {
    logger::error("loadExternalCache path nullptr.");
    return false;
  }
  // True means queued; whether the load worked is not reported.
  return post(new p2p::LoadExternalCacheCommand(path));
}

void ZO2D_updateResParam(const char* resId, const char* resParam) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("updateResParam kClient null.");
    return;
  }
  if (!resId || !resParam) {
    logger::error("updateResParam res_id null or res_param null.");
    return;
  }
  const std::string id = resId;
  const std::string param = resParam;
  // Both strings are copied on the caller's thread before the lambda captures them.
  onVodServer([id, param](p2p::vod::Server* s) { s->updateResParam(id, param); });
}

void ZO2D_updateResAccess(const char* resId) {
  ExportLock lock;
  if (!lock.client()) {
    logger::error("updateResAccess kClient null.");
    return;
  }
  if (!resId) {
    logger::error("updateResAccess res_id null.");
    return;
  }
  // Not answered: an unknown id or a closed queue leaves the caller unaware.
  post(new p2p::UpdateResAccessCommand(resId));
}

int32_t ZO2D_getAllResInfo(char* buffer, uint64_t length) {
  ExportLock lock;
  p2p::AsyncApplication* app = lock.client();
  if (!app) {
    logger::error("getAllResInfo kClient null.");
    return -1;
  }
  // length goes to the command unchanged; Execute refuses a list whose text needs length or more
  // bytes.
  if (!buffer || length == 0) {
    logger::error("getAllResInfo p_all_res_info null or length is 0.");
    return -2;
  }
  RCPtr<p2p::Command> cmd(new p2p::GetAllResInfoCommand(buffer, length));
  if (!app->sendCommand(cmd)) {
    logger::error("getAllResInfo not run: engine stopping.");
    return -1;
  }
  logger::debug("ZO2D_getAllResInfo after send.");
  return cmd->GetErrnoCode();
}

void RI2Z_uvuZEDEderezeVuzive(ZO2DRelaySend send) {
  // A null function clears the relay's send method instead of wrapping a null pointer.
  p2p::http::setPlxRequestMethod(send ? p2p::http::PlxSendFunction(send)
                                      : p2p::http::PlxSendFunction());
}

void DO2R_adUDAVizevavEvadaviv(const char* data, int32_t length, const char* args) {
  ExportLock lock;
  p2p::AsyncApplication* app = lock.client();
  if (!app) {
    logger::error("onPLXRequestCallback kClient null.");
    return;
  }
  // data is not copied. The command keeps the pointer, and sendCommand waits for Execute to pass
  // it on, so data must stay valid for this call only.
  if (!data || length == 0 || !args) {
    logger::error("onPLXRequestCallback buffer is null or length is 0 or args is null.");
    return;
  }
  RCPtr<p2p::Command> cmd(new p2p::OnPLXRequestCallbackCommand(data, length, args));
  // No result reaches the caller; a refused command is only logged.
  if (!app->sendCommand(cmd)) logger::error("onPLXRequestCallback not run: engine stopping.");
}

}  // extern "C"
