/*
 * Chooses which peer-CDN path serves a resource and keeps the bookkeeping for NX tasks.
 * loadPcdnLib reads fs/pcdn_switch on every call and maps it to a kind, either raising the vp2p or
 * xcdn flag or trying the NX or Orb loader. prepareTask layers on top of that the resource's cache
 * state, the xcdn path match and a MIME check per kind. NX tasks live in the tasks map keyed by
 * id; a task is shared by file hash under a reference count and carries a state (1 ready, 2
 * refusing requests) and a set of failed blocks. clear resets the flags and the map and runs from
 * both destroy and the destructor.
 */
#include "rado/pcdn/PcdnModule.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <limits>

#include "Config.h"
#include "framework/utilities.h"
#include "rado/cache/Resource.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::pcdn {

// This binding is shared by every instance, but clear resets it only for the instance that kPcdn
// points at.
std::atomic<Application*> PcdnModule::sApp{nullptr};
std::atomic<PcdnModule*> kPcdn{nullptr};

namespace {

// Copies that SetNXLibPath keeps for the SDK interface, and the Orb path.
std::string nx_appID, nx_appKey, nx_path, nx_user_path, pcdn_path;

// inet_pton accepts only strict forms, and brackets and port must already be stripped, as
// getVp2pUrl does before calling this.
bool pcdnIsIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The SDK entry points this build has no library for.
void pcdnNotInited(const char* entry) {
  RADO_DEBUG("%s not inited.", entry);
}

}  // namespace

// An empty library path logs an error and leaves the copies from any earlier call in place.
void SetNXLibPath(const std::string& appId, const std::string& appKey, const std::string& libPath,
                  const std::string& userPath) {
  if (libPath.empty()) {
    RADO_ERROR("SetNXLibPath load library path is null.");
    return;
  }
  RADO_INFO("SetNXLibPath %s, %s", libPath.c_str(), userPath.c_str());
  nx_appID = appId;
  nx_appKey = appKey;
  nx_path = libPath;
  nx_user_path = userPath;
}

PcdnModule::~PcdnModule() {
  RADO_DEBUG("[RADO]%p", static_cast<void*>(this));
  clear();
}

int PcdnModule::init() {
  RADO_DEBUG("[RADO]%p", static_cast<void*>(this));
  return 0;
}

int PcdnModule::destroy() {
  RADO_DEBUG("[RADO]%p", static_cast<void*>(this));
  clear();
  return 0;
}

// The exchange calls make each teardown run once, even when destroy and then the destructor both
// call clear.
void PcdnModule::clear() {
  // Only the process's module speaks for the engine binding (a duplicate
  // made by a racing start is deleted unused).
  if (kPcdn.load() == this) sApp = nullptr;
  if (nxLoaded.exchange(false)) {
    RADO_INFO("[RADO]NXUninit");
    for (const auto& entry : tasks) {
      (void)entry;
      pcdnNotInited("NXCloseTask");
    }
    tasks.clear();
    pcdnNotInited("NXSetLogCallback");
    pcdnNotInited("NXUninit");
  }
  if (orbLoaded.exchange(false)) {
    RADO_INFO("[RADO]uninit orb pcdn");
    RADO_DEBUG("pcdn not inited.");
  }
  // With both flags down, activeKind reports no kind until loadPcdnLib raises one again.
  vp2pEnabled = false;
  xcdnEnabled = false;
}

// The setting is read again on every call, so switching it takes effect at the next prepareTask;
// kinds 3 and 4 raise their flag as a side effect, and an unknown value gives none.
int32_t PcdnModule::loadPcdnLib() {
  const unsigned kind = configOr<unsigned>("fs/pcdn_switch", 0);
  RADO_DEBUG("[RADO]loadPcdnLib %u", kind);
  switch (kind) {
    case 0:
      // Turning the switch off tears the module down only when fs/pcdn_uninit is 1.
      if (configOr<unsigned>("fs/pcdn_uninit", 0) == 1) clear();
      return kPcdnNone;
    case 1:
      if (loadNXSDK() == 1) return kPcdnNx;
      notBound(kPcdnNx);
      return kPcdnNone;
    case 2:
      if (loadOrbPcdn() == 1) return kPcdnOrb;
      notBound(kPcdnOrb);
      return kPcdnNone;
    case 3:
      vp2pEnabled = true;
      return kPcdnVp2p;
    case 4:
      xcdnEnabled = true;
      return kPcdnXcdn;
    default:
      return kPcdnNone;
  }
}

void PcdnModule::notBound(int32_t kind) {
  // Logs at most once per kind for the module's lifetime, because exchange returns true after the
  // first call; kinds outside 0 to 2 are ignored.
  if (kind < 0 || kind > 2 || notBoundLogged_[kind].exchange(true)) return;
  RADO_WARN(
      "[RADO]fs/pcdn_switch %d: the %s peer-CDN SDK is not bound in this build; kind %d is "
      "never chosen",
      kind, kind == kPcdnNx ? "NX" : "Orb", kind);
}

int32_t PcdnModule::prepareTask(const std::string& url, cache::Resource* res, int32_t& nxTaskId,
                                bool typeCheck) {
  RADO_DEBUG("[RADO]%p prepareTask", static_cast<void*>(this));
  if (!res) return kPcdnNone;
  const int64_t cached = res->cacheBytes();
  // A fully cached resource needs no peer CDN: with fileSize 1000 and 1000 bytes cached, the
  // result is none.
  if (!res->metaReady || cached == res->fileSize) {
    RADO_DEBUG("[RADO]hasMetadata:%d, cacheBytes:%ld", res->metaReady ? 1 : 0,
               static_cast<long>(cached));
    return kPcdnNone;
  }
  const int32_t kind = loadPcdnLib();
  // For the xcdn kind only the path match decides, with no MIME check.
  if (kind == kPcdnXcdn) return isResMatchXCDN(url, res->noXcdn) ? kPcdnXcdn : kPcdnNone;
  // The force switch lets xcdn win over whatever kind is configured, provided the URL matches and
  // the resource did not opt out.
  if (configOr<unsigned>("fs/xcdn_force_switch", 0) != 0 && isResMatchXCDN(url, res->noXcdn))
    return kPcdnXcdn;
  switch (kind) {
    case kPcdnVp2p:
      // vp2p is used only when the caller asks for a type check; Orb checks MIME in every case; NX
      // checks it only when typeCheck is set.
      if (!typeCheck) return kPcdnNone;
      return supportMime(configTextOr("fs/pcdn_vp2p_suffix", "mp4;m4a;octet-stream"), res->mime)
                 ? kPcdnVp2p
                 : kPcdnNone;
    case kPcdnOrb:
      return supportMime(configTextOr("fs/pcdn_orb_suffix", "mp4;m4a"), res->mime) ? kPcdnOrb
                                                                                   : kPcdnNone;
    case kPcdnNx:
      if (typeCheck && !supportMime(configTextOr("fs/pcdn_suffix", "mp4;m4a"), res->mime))
        return kPcdnNone;
      // nxTaskId is written only on this path; a positive id means success.
      nxTaskId = openNXTask(url, res->fileSize, res->fileHash, res->bitrate);
      return nxTaskId > 0 ? kPcdnNx : kPcdnNone;
    default:
      return kPcdnNone;
  }
}

// Each piece is a substring of the MIME type: "audio/mp4" matches "mp4", while "audio/mpeg" fails
// the default list and logs a warning.
bool PcdnModule::supportMime(const std::string& list, const std::string& mime) {
  if (mime.empty()) return false;
  if (list.empty()) return true;
  for (const std::string& piece : util::split(list, ";"))
    if (mime.find(piece) != std::string::npos) return true;
  RADO_WARN("[RADO]not found mime %s", mime.c_str());
  return false;
}

bool PcdnModule::isResMatchXCDN(const std::string& url, bool noXcdn) const {
  if (noXcdn) return false;
  // An empty fs/pcdn_xcdn_vhosts matches every non-empty URL.
  return SupportUrlPaths(configTextOr("fs/pcdn_xcdn_vhosts", ""), url);
}

int PcdnModule::loadNXSDK() {
  if (nxLoaded) return 1;
  // The loader needs both paths and a bound application before it tries anything.
  if (nxLibPath.empty() || nxUserPath.empty() || !sApp) return 0;
  SetNXLibPath(nxAppId, nxAppKey, nxLibPath, nxUserPath);
  (void)configOr<unsigned>("fs/pcdn_log_level", 2);
  (void)configTextOr("fs/pcdn_config_str", "");
  RADO_ERROR("NXInit LoadNX failed.");
  RADO_INFO("[RADO]NXInit %d", 0);
  return 0;
}

int PcdnModule::loadOrbPcdn() {
  if (orbLoaded) return 1;
  if (orbLibPath.empty() || !sApp) return 0;
  RADO_INFO("SetOrbPcdnLibPath %s", orbLibPath.c_str());
  pcdn_path = orbLibPath;
  (void)configOr<unsigned>("fs/pcdn_log_level", 2);
  RADO_ERROR("loadOrbPcdn failed.");
  RADO_INFO("[RADO]loadOrb:%d", 0);
  return 0;
}

int32_t PcdnModule::openNXTask(const std::string& url, int64_t fileSize,
                               const std::string& fileHash, uint32_t bitrate) {
  // A zero size or an empty hash fails here, before the switch is checked.
  if (url.empty() || fileSize == 0 || fileHash.empty()) {
    RADO_ERROR("[RADO]open param err: %s, %lld, %s", redactQuery(url).c_str(),
               static_cast<long long>(fileSize), fileHash.c_str());
    return -1;
  }
  if (configOr<unsigned>("fs/pcdn_switch", 0) != 1) return -1;
  // Tasks are shared by file hash. Reopening clears closeTime, so a task closed to ref 0 with a
  // close time comes back with ref 1 and closeTime 0.
  for (auto& [id, t] : tasks) {
    if (t.fileHash != fileHash) continue;
    t.closeTime = 0;
    ++t.refCount;
    RADO_INFO("[RADO]open nxTaskId duplicated: %d, ref:%d", id, t.refCount);
    return id;
  }
  const std::string sdkUrl = getExtraIdUrl(url, fileSize, fileHash);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The trace id is the current time in microseconds, written as decimal.
  const std::string traceId =
      std::to_string(static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec));
  pcdnNotInited("NXOpenTask");
  const int32_t id = -1;
  RADO_INFO("[RADO]open nxTaskId: %d, fileSize: %lld, url:%s, bitrate:%d, traceId:%s", id,
            static_cast<long long>(fileSize), redactQuery(sdkUrl).c_str(),
            static_cast<int>(bitrate), traceId.c_str());
  RADO_ERROR("[RADO]open task failed");
  return -1;
}

int PcdnModule::requestNXData(int32_t nxTaskId, int64_t offset, int64_t length, uint16_t blkid,
                              int32_t& reqId) {
  auto it = tasks.find(nxTaskId);
  // The range is recorded for any known task with offset at least 0 and length above 0, before the
  // checks below, so it is recorded even when the request is then refused.
  if (it != tasks.end() && offset >= 0 && length > 0)
    it->second.requested +=
        heavy::range(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  // Every refusal returns 1: an unknown id, an id of 0 or below, or a task in state 2.
  if (nxTaskId <= 0 || it == tasks.end() || it->second.state == 2) {
    RADO_DEBUG("[RADO]taskState error, nxTaskId:%d", nxTaskId);
    return 1;
  }
  if (it->second.failedBlocks.count(blkid)) {
    RADO_WARN("[RADO]nxTaskId:%d, bldId:%u state error", nxTaskId, blkid);
    RADO_DEBUG("[RADO]taskState error, nxTaskId:%d", nxTaskId);
    return 1;
  }
  // A task that is not ready is refused only when fs/pcdn_check_ready is 1.
  if (it->second.state != 1 && configOr<unsigned>("fs/pcdn_check_ready", 0) == 1) {
    RADO_DEBUG("[RADO]nxTaskId:%d not ready", nxTaskId);
    return 1;
  }
  pcdnNotInited("NXAddReq");
  RADO_ERROR("[RADO]nxTaskId:%d, NXAddReq error", nxTaskId);
  reqId = -1;
  return 1;
}

void PcdnModule::closeNXTask(int32_t nxTaskId) {
  // -1 is the id a failed open hands out, so it is ignored without a warning.
  if (nxTaskId == -1) return;
  auto it = tasks.find(nxTaskId);
  if (it == tasks.end()) {
    RADO_WARN("[RADO]not found nxTask:%d", nxTaskId);
    return;
  }
  NxTaskInfo& t = it->second;
  // A count already at 0 is logged and left there rather than wrapping; the entry itself stays in
  // the map so openNXTask can revive it.
  if (t.refCount == 0) {
    RADO_ERROR("NXTaskInfo ref already 0");
  } else if (--t.refCount == 0) {
    t.closeTime = time::currentSecond();
  }
  RADO_INFO("[RADO]close nxTask:%d, ref:%d, ts:%.2lf", nxTaskId, t.refCount, t.closeTime);
}

void PcdnModule::setNXTaskBlkError(int32_t nxTaskId, uint16_t blkid) {
  auto it = tasks.find(nxTaskId);
  // Once marked, that block is refused by requestNXData; a task in state 2 takes no marks.
  if (it != tasks.end() && it->second.state != 2) it->second.failedBlocks.insert(blkid);
}

void PcdnModule::onNXReady(int32_t nxTaskId, int64_t fileSize, int32_t chunkSize) {
  auto it = tasks.find(nxTaskId);
  if (it == tasks.end()) return;
  // On a size mismatch the state stays as it was, so with fs/pcdn_check_ready at 1 the task keeps
  // refusing requests.
  if (it->second.fileSize != fileSize) {
    RADO_ERROR("[RADO]file size mismatch error: %lld, %lld, %s", static_cast<long long>(fileSize),
               static_cast<long long>(it->second.fileSize), it->second.text1.c_str());
    return;
  }
  RADO_INFO("[RADO]onNXReady taskId:%d, fileSize:%lld, chunk_size:%d", nxTaskId,
            static_cast<long long>(fileSize), chunkSize);
  it->second.state = 1;
}

std::string PcdnModule::getVp2pUrl(const std::string& u, cache::Resource*) const {
  if (u.size() < 10) return std::string();
  const size_t scheme = u.find("://");
  const size_t hostPos = scheme == std::string::npos ? std::string::npos : scheme + 3;
  const size_t pathPos = hostPos == std::string::npos ? std::string::npos : u.find('/', hostPos);
  // An empty host (pathPos == hostPos), a missing "://" or no '/' after the host gives an empty
  // result.
  if (hostPos == std::string::npos || pathPos == std::string::npos || pathPos == hostPos) {
    RADO_WARN("[RADO]hostPos:%zu, pathPos:%zu", hostPos, pathPos);
    return std::string();
  }
  std::string out = u.substr(0, hostPos);
  out += configTextOr("fs/pcdn_host", kDefaultPcdnHost);
  out += u.substr(pathPos);
  const size_t query = u.find('?', pathPos);
  // The separator depends on whether the original URL had a query.
  out += query != std::string::npos ? "&" : "?";
  const std::string path =
      u.substr(pathPos + 1, (query == std::string::npos ? u.size() : query) - pathPos - 1);
  auto endsWith = [&](const char* s) {
    const std::string e = s;
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  // The path excludes its leading '/' and the query; files ending in ".pzm" or ".pzv" are the pz
  // files.
  const bool pzFile = path.size() >= 5 && (endsWith(".pzm") || endsWith(".pzv"));
  std::string origin = u.substr(hostPos, pathPos - hostPos);
  // Brackets are removed, and otherwise the last ':' starts a port, so "h:81" gives "h".
  if (origin.find('[') != std::string::npos) {
    const size_t close = origin.find(']');
    if (close != std::string::npos) origin = origin.substr(1, close - 1);
  } else if (const size_t colon = origin.rfind(':'); colon != std::string::npos) {
    origin = origin.substr(0, colon);
  }
  // For pz files on an IP literal host, the origin is named by fs/obb_host instead.
  if (pzFile && pcdnIsIpLiteral(origin)) origin = configTextOr("fs/obb_host", kDefaultObbHost);
  out += "origin=" + origin;
  // The first "fromtag=" anywhere in the output has its value replaced up to the next '&':
  // "fromtag=1" becomes "fromtag=9012" with the default setting.
  const size_t tag = out.find("fromtag=");
  if (tag != std::string::npos) {
    const size_t from = tag + 8;
    const size_t end = out.find('&', from);
    out.replace(from, (end == std::string::npos ? out.size() : end) - from,
                std::to_string(configOr<unsigned>("fs/vp2p_pcdn_tag", 9012)));
  }
  return out;
}

// Example: "u?a=1" with size 5 and id "x" becomes
// "u?a=1&dec_resource_id=x&dec_resource_file_size=5".
std::string PcdnModule::getExtraIdUrl(const std::string& u, int64_t fileSize,
                                      const std::string& id) {
  std::string out = u;
  out += u.find('?') != std::string::npos ? "&" : "?";
  out += "dec_resource_id=" + id + "&dec_resource_file_size=" + std::to_string(fileSize);
  return out;
}

// When several kinds are up, NX wins, then Orb, then vp2p, then xcdn.
int32_t PcdnModule::activeKind() const {
  if (nxLoaded) return kPcdnNx;
  if (orbLoaded) return kPcdnOrb;
  if (vp2pEnabled) return kPcdnVp2p;
  if (xcdnEnabled) return kPcdnXcdn;
  return kPcdnNone;
}

}  // namespace p2p::rado::pcdn
