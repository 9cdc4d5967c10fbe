// The cache context's eviction: one cache tag is kept within its limits,
// either by removing resources here (lowest grade first, or least recently
// used first for the tags of fs/local_lru_clean_list) or by asking the
// maker's judge service which to remove and how to grade the others.
//
// Limits of a check: with fs/user_set_space 1 the host's storage limit of
// the tag is the high watermark and fs/low_charge_rate of it the low one;
// otherwise the configured watermarks apply, replaced by the first entry of
// fs/new_charge_space whose "less_disk" exceeds the free disk space.
// Above the high watermark (or above the low one in LRU mode) resources go
// here until the bytes fall to the low watermark; between the two the judge
// decides.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <zlib.h>
#include <climits>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/logger.h"
#include "http/auth/oauth_mac_token.h"
#include "http/compress.h"
#include "http/request.h"
#include "http/response.h"
#include "net/net.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/cache/proto_grade.h"
#include "rado/file.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/heavy/PropertyFile.h"
#include "rado/kad/Node.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

// Used by p2pServiceHost when fs/p2p_server is not configured.
constexpr const char* kDefaultP2pServer = "p2p.lirramusic.com";

// Each byte becomes two lowercase hex digits, high nibble first; for example, the byte 0x3A gives
// "3a", so the output is twice the input's length.
std::string hexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Walks the chain through each request's next and returns the response of the last request in it.
// With a single request this is req->response itself.
http::Response* lastResponse(http::Request* req) {
  http::Response* resp = req->response;
  for (http::Request* r = req; r; r = r->next) resp = r->response;
  return resp;
}

}  // namespace

std::string p2pServiceHost() {
  return configTextOr("fs/p2p_server", kDefaultP2pServer);
}

// Returns 0 when root is unset or statvfs fails. Callers treat 0 as "unknown" rather than "disk
// full".
uint64_t Context::availableBytes() const {
  struct statvfs vfs {};
  if (root.empty() || ::statvfs(root.c_str(), &vfs) != 0) return 0;
  // Free blocks available to the process, times the fragment size. For example, 1,000,000 blocks
  // of 4096 bytes give 4,096,000,000 bytes.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// Appends to cacheSpaces in the order the entries appear, and checkCache takes the first match. An
// empty or unparsable text, or a missing "space_list_mb" array, adds nothing.
void Context::parseCacheSpaces(const std::string& text) {
  if (text.empty()) return;
  std::string_view view(text);
  // Drops this three-byte prefix when present, so that the parser sees the JSON text itself.
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  // The non-throwing form of parse: bad JSON yields a discarded value instead of an exception.
  const nlohmann::json root = nlohmann::json::parse(view, nullptr, false);
  if (root.is_discarded()) {
    RADO_ERROR("new charge space parse error :%s", text.c_str());
    return;
  }
  if (!root.is_object()) return;
  auto list = root.find("space_list_mb");
  if (list == root.end() || !list->is_array()) return;
  // Reads a positive megabyte number and converts it to bytes; 1.5 gives 1572864. Missing,
  // non-numeric, zero, negative, NaN or out-of-range values fail.
  auto bytesOf = [](const nlohmann::json& item, const char* key, uint64_t& out) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_number()) return false;
    const double mb = it->get<double>();
    if (!(mb > 0)) return false;
    const double bytes = mb * 1048576.0;
    // Keeps the later cast to uint64_t within that type's range.
    if (bytes >= 1.8446744073709552e19) return false;
    out = static_cast<uint64_t>(bytes);
    return out != 0;
  };
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    CacheSpace space;
    // An entry missing any of the three values is skipped whole, so a CacheSpace is never
    // half-filled.
    if (!bytesOf(item, "less_disk", space.lessDisk) ||
        !bytesOf(item, "high_cache", space.highCache) ||
        !bytesOf(item, "low_cache", space.lowCache)) {
      continue;
    }
    cacheSpaces.push_back(space);
  }
}

// Returns 0 when no time can be found; warn only controls the log line.
uint64_t Context::resLastAccTime(Resource* res, bool warn) {
  uint64_t t = 0;
  if (res->downloadFile) {
    heavy::PropertyFile& prop = res->downloadFile->m_property;
    // The clip's time is used only when there is exactly one clip; a non-positive value counts as
    // unknown.
    if (prop.property().clipInfos.size() == 1) {
      const int64_t clip = prop.property().clipInfos.front().lastAccessTime;
      t = clip > 0 ? static_cast<uint64_t>(clip) : 0;
    } else {
      RADO_WARN("profile %s clipInfos size not 1!!", prop.path() ? prop.path() : "");
    }
    // A nonzero m_lastAccTime overrides the clip time, scaled down by 1000. For example,
    // 1700000000123 becomes 1700000000.
    if (res->downloadFile->m_lastAccTime != 0) t = res->downloadFile->m_lastAccTime / 1000;
  }
  int retStat = 0;
  // Falls back to the resource directory's st_ctime when the download file gave nothing.
  if (t == 0) {
    struct stat st {};
    retStat = file::utf8stat(res->dir.c_str(), &st);
    if (retStat == 0 && st.st_ctime > 0) t = static_cast<uint64_t>(st.st_ctime);
  }
  if (t == 0 && warn) {
    RADO_WARN(
        "[RADO]%p, checkCache resource can not get access time. resid:%s, retStat:%d, "
        "lastAccTime:%llu",
        static_cast<void*>(this), res->resid.c_str(), retStat, 0ULL);
  }
  return t;
}

// Returns true when resources were handed to exit here, or when a judge request is in flight or
// was attempted. It returns false when nothing was needed or nothing could be removed.
bool Context::checkCache(const std::string& cacheTag, Resource* current) {
  RADO_DEBUG("[RADO]%p, checkCache begin. cacheTag = %s", static_cast<void*>(this),
             cacheTag.c_str());
  const bool whole = wholeCache(cacheTag);
  GlobalInfo* info = GlobalInfo::GetInstance();
  const int64_t userLimit = whole ? info->defaultStorageLimit() : info->storageLimit(cacheTag);
  // An absent key counts as 1.
  const bool userSetSpace = configOr<uint32_t>("fs/user_set_space", 1) == 1;
  // Decided before the walk over every resource, which runs at each play's
  // start and would count for nothing.
  if (userSetSpace && userLimit <= 0) {
    RADO_DEBUG("[RADO]%p, checkCache user not setted space.", static_cast<void*>(this));
    return false;
  }
  std::vector<Resource*> candidates;
  for (auto& entry : registry) {
    Resource* res = entry.second;
    // For the whole cache every registered resource is a candidate; otherwise only those with a
    // matching cacheTag are.
    if (res && (whole || res->cacheTag == cacheTag)) candidates.push_back(res);
  }
  const std::string lruList = configTextOr("fs/local_lru_clean_list", "");
  // A plain substring search of the list for the tag, or "default" for the whole cache, or "all".
  const bool useLocalLru =
      lruList.find(whole ? std::string("default") : cacheTag) != std::string::npos ||
      lruList.find("all") != std::string::npos;

  int64_t curResources = 0;
  int64_t totalCacheBytes = 0;
  for (Resource* res : candidates) {
    // Exited and external resources count toward neither the resource count nor the byte total.
    if (res->exited || res->external) continue;
    ++curResources;
    totalCacheBytes += static_cast<int64_t>(res->diskCacheBytes());
  }
  RADO_DEBUG("[RADO]%p, checkCache begin. curResources:%lld, totalCacheBytes:%lld",
             static_cast<void*>(this), static_cast<long long>(curResources),
             static_cast<long long>(totalCacheBytes));

  int64_t lowChargeResources = 0, lowSpace = 0, highChargeResources = 0, highSpace = 0;
  if (userSetSpace) {
    const double rate = configOr<double>("fs/low_charge_rate", 0.9);
    // With the default rate of 0.9 this gives 4500 resources, and with a userLimit of 10 GiB,
    // lowSpace is 9 GiB.
    lowChargeResources = static_cast<int64_t>(rate * 5000.0);
    lowSpace = static_cast<int64_t>(rate * static_cast<double>(userLimit));
    highChargeResources = 5000;
    highSpace = userLimit;
  } else {
    lowChargeResources = static_cast<int64_t>(configOr<long long>("fs/low_charge_resources", 1000));
    highChargeResources =
        static_cast<int64_t>(configOr<long long>("fs/high_charge_resources", 1500));
    // The defaults are 4096 and 5120 MiB, i.e. 4 GiB and 5 GiB.
    lowSpace = static_cast<int64_t>(configOr<uint32_t>("fs/low_charge_space", 4096)) * 1048576;
    highSpace = static_cast<int64_t>(configOr<uint32_t>("fs/high_charge_space", 5120)) * 1048576;
    // Parsed once: later calls reuse cacheSpaces. When the config gives no valid entry, it is
    // parsed again on each call.
    if (cacheSpaces.empty()) parseCacheSpaces(configTextOr("fs/new_charge_space", ""));
    if (!cacheSpaces.empty()) {
      const uint64_t available = availableBytes();
      if (available != 0) {
        for (const CacheSpace& space : cacheSpaces) {
          // With entries whose lessDisk is 10 GiB and then 50 GiB, and 20 GiB free, the first is
          // skipped and the second's watermarks apply. If no entry exceeds the free space, the
          // configured ones stay.
          if (space.lessDisk > available) {
            highSpace = static_cast<int64_t>(space.highCache);
            lowSpace = static_cast<int64_t>(space.lowCache);
            break;
          }
        }
      }
      RADO_DEBUG(
          "[RADO]%p, checkCache space. curResources:%lld, totalCacheBytes:%lld, "
          "availableBytes:%llu, highSpace:%lld, lowSpace:%lld",
          static_cast<void*>(this), static_cast<long long>(curResources),
          static_cast<long long>(totalCacheBytes), static_cast<unsigned long long>(available),
          static_cast<long long>(highSpace), static_cast<long long>(lowSpace));
    }
  }

  // Both the count and the bytes must be within the low limits. Too many resources alone still
  // leads on, to the judge.
  if (curResources <= lowChargeResources && totalCacheBytes <= lowSpace) {
    RADO_DEBUG(
        "[RADO]%p, checkCache resource and space are valid. low_charge_resources:%lld, "
        "low_charge_space:%lld. ",
        static_cast<void*>(this), static_cast<long long>(lowChargeResources),
        static_cast<long long>(lowSpace));
    return false;
  }
  // Negative when only the resource count is over its limit; then no local removal happens.
  int64_t removeSpace = totalCacheBytes - lowSpace;
  // Local removal happens at or above the high watermark, or above the low one when LRU mode
  // applies.
  if (totalCacheBytes >= highSpace || (totalCacheBytes > lowSpace && useLocalLru)) {
    RADO_INFO(
        "[RADO]%p, checkCache resource or space highest. high_charge_space:%lld, "
        "removeSpace:%lld",
        static_cast<void*>(this), static_cast<long long>(highSpace),
        static_cast<long long>(removeSpace));
    std::vector<Resource*> left = candidates;
    bool removed = false;
    // For example, with 5000 MB cached and a low watermark of 4500 MB, 500 MB must go. Removing
    // 300 MB leaves 200, and a further 250 MB brings it to 0 and ends the loop.
    while (removeSpace > 0) {
      const uint64_t now = static_cast<uint64_t>(::time(nullptr));
      Resource* best = nullptr;
      // Any grade below this wins. bestTime starting at now means that, in LRU mode, only
      // resources accessed before now qualify.
      int64_t bestGrade = 2147483647;
      uint64_t bestTime = now;
      size_t bestIndex = 0;
      for (size_t i = 0; i < left.size(); ++i) {
        Resource* res = left[i];
        if (res->external) continue;
        // Called before the exited and current checks, so a warning may be logged for resources
        // that are then skipped.
        const uint64_t accessed = resLastAccTime(res, true);
        if (res->exited || res == current) continue;
        // LRU mode compares access time only. Otherwise the lowest grade wins, and the oldest
        // access breaks ties. An unknown time of 0 counts as the oldest.
        const bool better = useLocalLru ? accessed < bestTime
                                        : (res->grade < bestGrade ||
                                           (res->grade == bestGrade && accessed < bestTime));
        if (!better) continue;
        best = res;
        bestIndex = i;
        bestGrade = res->grade;
        bestTime = accessed;
      }
      // Stops when nothing removable is left, even if removeSpace is still positive.
      if (!best) break;
      const uint64_t bytes = best->diskCacheBytes();
      RADO_INFO(
          "[RADO]%p, checkCache finded remove resource. resid:%s, resBytes:%zu, resGrade:%lld, "
          "resLastAccTime:%llu",
          static_cast<void*>(this), best->resid.c_str(), static_cast<size_t>(bytes),
          static_cast<long long>(best->grade), static_cast<unsigned long long>(bestTime));
      if (removeSpace > static_cast<int64_t>(bytes)) {
        removeSpace -= static_cast<int64_t>(bytes);
      } else {
        removeSpace = 0;
      }
      // Erased from left so that the next pass cannot pick it again, before it is handed to exit.
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(bestIndex));
      exit(best, false);
      removed = true;
    }
    return removed;
  }
  // Between the watermarks, LRU mode does nothing and never asks the judge.
  if (useLocalLru) {
    RADO_DEBUG("[RADO]%p, checkCache use local lru clean.", static_cast<void*>(this));
    return false;
  }

  RADO_DEBUG(
      "[RADO]%p, checkCache resource or space need to clean from server. "
      "low_charge_resources:%lld, low_charge_space:%lld. ",
      static_cast<void*>(this), static_cast<long long>(lowChargeResources),
      static_cast<long long>(lowSpace));
  // Only one judge request at a time; a pending one counts as handled.
  if (judgeRequest) {
    RADO_WARN("[RADO]%p, checkCache judge requesting. ", static_cast<void*>(this));
    return true;
  }
  proto_grade::JudgeReq req;
  if (kApp) {
    req.strAppID = kApp->appId;
    req.strUniqueID = kApp->uniqueId;
  }
  if (kad::kMyself) req.strNodeID = kad::kMyself->nodeIdText();
  req.iMaxResources = static_cast<int32_t>(highChargeResources);
  req.lMaxCacheBytes = highSpace;
  req.lAvailableBytes = static_cast<int64_t>(availableBytes());
  req.iNatType = net::kMyself ? static_cast<int32_t>(net::kMyself->natType()) : 0;
  for (Resource* res : candidates) {
    // Resources for which hasTraffic holds are left out, so the judge cannot name them for
    // removal.
    if (res->exited || res->external || hasTraffic(res->resid)) continue;
    proto_grade::Res item;
    item.strResID = res->resid;
    item.lFileSize = res->fileSize;
    item.lCacheBytes = static_cast<int64_t>(res->diskCacheBytes());
    item.strMime = res->mime;
    item.lLastAccess = static_cast<int64_t>(resLastAccTime(res, false));
    req.vecRes.push_back(std::move(item));
  }
  std::string body;
  // When the request cannot be encoded within its bound, nothing is sent; the return is still
  // true.
  if (!proto_grade::encodeBounded(req, body)) {
    RADO_WARN("[RADO]%p, checkCache judge request of %zu resources does not fit; not sent.",
              static_cast<void*>(this), req.vecRes.size());
    return true;
  }
  doJudgeRequest(body, false);
  return true;
}

void Context::doJudgeRequest(const std::string& body, bool viaTcp) {
  if (judgeRequest) {
    RADO_WARN("[RADO]%p, doJudgeRequest judge requesting. ", static_cast<void*>(this));
    return;
  }
  http::Request* req = nullptr;
  bool relayed = false;
  // The plx relay is tried first only when enabled and this is not the TCP retry.
  if (!viaTcp && configOr<uint32_t>("fs/enable_plx_request", 0) == 1) {
    req = http::Request::with("plx");
    relayed = req != nullptr;
  }
  if (!req) {
    req = http::Request::with("tcp");
    if (!req) {
      RADO_ERROR("[RADO]%p, judge request could not be made.", static_cast<void*>(this));
      return;
    }
    req->maxResumeTime = 3;
  }
  // Set before the handlers are attached. The handlers compare their req against it, so callbacks
  // from a stale request are ignored.
  judgeRequest = req;
  http::compress::setGzipBody(*req, body);
  RADO_DEBUG("[RADO]checkCache judge body:%s", hexOf(body).c_str());
  req->method = http::kPost;
  req->setUrl("https://" + p2pServiceHost() + "/grade/api/v3/judge");
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->response->timeout = timeval{4, 0};
  req->setHeader("Content-Type", "application/octet-stream");
  req->setHeader("Accept-Encoding", "gzip");
  // Both handlers capture this and req; judgeComplete deletes req, ending its use.
  req->response->on("success", [this, req](http::Response*) { judgeSuccess(req); });
  // body and relayed are captured by value for the TCP retry in judgeComplete.
  req->response->on("complete", [this, req, body, relayed](http::Response*) {
    judgeComplete(req, body, relayed);
  });
  if (req->execute() != 0) {
    RADO_WARN("[RADO]%p, judge request did not start.", static_cast<void*>(this));
  }
}

void Context::judgeSuccess(http::Request* req) {
  if (req != judgeRequest) return;
  http::Response* resp = lastResponse(req);
  RADO_DEBUG("[RADO]%p, checkCache judge success, status:%d", static_cast<void*>(this),
             resp->status);
  // Any status other than 200, an undecodable body or a nonzero iRet leaves all resources as they
  // were.
  if (resp->status != 200) return;
  proto_grade::JudgeRsp rsp;
  if (!proto_grade::decode(resp->body.toString(), rsp)) return;
  if (rsp.iRet != 0) {
    RADO_WARN("[RADO]%p, checkCache judge answered ret:%d, msg:%s; nothing changes.",
              static_cast<void*>(this), rsp.iRet, rsp.strMsg.c_str());
    return;
  }
  // Removals skip ids that are unknown, already exited, or now have traffic.
  for (const proto_grade::Item& item : rsp.vecRemove) {
    auto it = registry.find(item.strResID);
    if (it == registry.end() || !it->second) continue;
    Resource* res = it->second;
    if (res->exited || hasTraffic(res->resid)) continue;
    exit(res, false);
  }
  // Grades are written both to the resource and to its download file, if it has one.
  for (const proto_grade::Item& item : rsp.vecGrade) {
    auto it = registry.find(item.strResID);
    if (it == registry.end() || !it->second) continue;
    Resource* res = it->second;
    const int64_t grade = static_cast<int64_t>(item.iGrade);
    res->grade = grade;
    if (res->downloadFile) res->downloadFile->SetGrade(grade);
  }
}

void Context::judgeComplete(http::Request* req, const std::string& body, bool relayed) {
  if (req != judgeRequest) return;
  const int status = lastResponse(req)->status;
  RADO_DEBUG("[RADO]%p, checkCache judge complete, status:%d", static_cast<void*>(this), status);
  // Cleared before the retry below, which would otherwise be refused as a request already in
  // flight.
  judgeRequest = nullptr;
  p2p::defer::del(req);
  // A failed relayed request is retried once over TCP. The retry passes viaTcp as true, so it
  // never relays again.
  if (relayed && status != 200) doJudgeRequest(body, true);
}

}  // namespace p2p::rado::cache

namespace proto_grade {

// Any VekException while reading yields false and a warning, never a partially trusted answer.
bool decode(const std::string& bytes, JudgeRsp& rsp) {
  try {
    kor::VekInputStream<kor::MapBufferReader> is(bytes.data(), bytes.size());
    rsp.readFrom(is);
    return true;
  } catch (const kor::VekException& e) {
    RADO_WARN("[RADO]checkCache judge answer not understood: %s", e.what());
    return false;
  }
}

}  // namespace proto_grade
