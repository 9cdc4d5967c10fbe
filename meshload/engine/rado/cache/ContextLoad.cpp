// The cache context's loading of what already lies on disk (batched at
// start, on demand for a request), and the host's cache size and clearing.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "Application.h"
#include "Config.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/file.h"
#include "rado/heavy/PropertyFile.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

// Every entry of path except "." and ".." as table[name] = path/name.
void listInto(const std::string& path, std::map<std::string, std::string>& table) {
  // A directory that cannot be opened leaves table untouched. Entries are added to what table
  // already holds; loadAllCaches clears it first.
  DIR* dir = file::utf8opendir(path.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    table[entry->d_name] = path + "/" + entry->d_name;
  }
  ::closedir(dir);
}

// opened tells the caller whether the directory could be read; an unreadable one yields an empty
// list.
std::vector<std::string> entriesOf(const std::string& path, bool* opened) {
  std::vector<std::string> out;
  DIR* dir = file::utf8opendir(path.c_str());
  *opened = dir != nullptr;
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    out.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return out;
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return file::utf8stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return file::utf8stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the property at path records no written byte (or there is none):
// false for one that cannot be read.
bool claimsNoBytes(const std::string& path) {
  // An Init return of 2 answers true at once, and any other non-zero return answers false. With 0,
  // both the clip's downloadedSize and every downloaded range's length must be zero; a single
  // range of length 1 makes it false.
  heavy::PropertyFile prop;
  const int ret = prop.Init(path.c_str());
  if (ret == 2) return true;
  if (ret != 0) return false;
  const heavy::ClipInfo* clip = prop.clip();
  if (!clip || clip->downloadedSize != 0) return false;
  for (const heavy::range& r : prop.GetDownloadedRanges()) {
    if (r.length != 0) return false;
  }
  return true;
}

// A tag for which wholeCache holds matches every resource; any other tag must equal the resource's
// tag exactly.
bool tagMatches(const std::string& tag, const std::string& resourceTag) {
  return Context::wholeCache(tag) || tag == resourceTag;
}

}  // namespace

// libevent callback of loadRoutine; arg is the Context.
void Context::onLoadCaches(evutil_socket_t, short, void* arg) {
  static_cast<Context*>(arg)->runLoadCaches();
}

// Starts loading from scratch by refilling both pending maps. Own entries come from dutyDir.
// External ones come from hp_dp_file beside the data directory: /a/b/data gives /a/b/hp_dp_file.
// The first batch then runs at once.
void Context::loadAllCaches() {
  ownPending.clear();
  externalPending.clear();
  if (!dutyDir.empty()) listInto(dutyDir, ownPending);
  const std::string data = dataDirectory();
  if (!data.empty()) {
    const std::string source = std::filesystem::path(data).parent_path().string() + "/hp_dp_file";
    listInto(source, externalPending);
  }
  runLoadCaches();
}

// Loads one batch per call. The first call with an event base creates the persistent timer, and
// each tick repeats the call until both pending maps are empty. Then the timer is freed and
// newEvolve runs.
void Context::runLoadCaches() {
  if (!loadRoutine && base_) {
    RADO_INFO("%p, loadCache new interval timer", static_cast<void*>(this));
    // The interval fs/load_cache_interval (default 2.0 s) is split into seconds and microseconds,
    // so 2.5 gives {2, 500000}. A value of 0 or less becomes 1 µs.
    const double period = kConfig ? kConfig->as<double>("fs/load_cache_interval", 2.0) : 2.0;
    const double whole = std::floor(period > 0 ? period : 0);
    timeval tv{static_cast<time_t>(whole), static_cast<suseconds_t>((period - whole) * 1e6)};
    // libevent does not re-arm a persistent timer of period 0.
    if (period <= 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) tv = timeval{0, 1};
    loadRoutine = event_new(base_, -1, EV_PERSIST, &Context::onLoadCaches, this);
    event_add(loadRoutine, &tv);
    // event_active also queues one tick right away, on top of the batch this call loads.
    event_active(loadRoutine, EV_TIMEOUT, 1);
  }
  // A batch takes up to fs/each_load_cache_nums names (default 50), own names first. Because it is
  // a set, a name in both maps counts once. With 30 own names, 40 external names and the default
  // limit, all 30 own and the first 20 external names load.
  auto limit = [] { return kConfig ? kConfig->as<uint32_t>("fs/each_load_cache_nums", 50) : 50u; };
  std::set<std::string> batch;
  for (const auto& entry : ownPending) {
    if (batch.size() >= limit()) break;
    batch.insert(entry.first);
  }
  for (const auto& entry : externalPending) {
    if (batch.size() >= limit()) break;
    batch.insert(entry.first);
  }
  // loadCacheRes erases each name from its pending map, which is what lets the maps empty. A name
  // pending in both maps loads as own first, and its external entry stays for a later batch.
  for (const std::string& name : batch) loadCacheRes(name);
  if (ownPending.empty() && externalPending.empty()) {
    RADO_INFO("%p, loadCache all cache loaded.", static_cast<void*>(this));
    freeTimer(loadRoutine);
    newEvolve();
  }
}

// Loads one pending entry and registers the resource. It returns the resource now registered under
// the id, whether new or existing. It returns null when the name is pending in neither map, the
// entry is rejected, or the entry held nothing.
Resource* Context::loadCacheRes(const std::string& name) {
  bool self = true;
  std::string path;
  if (auto it = ownPending.find(name); it != ownPending.end()) {
    path = it->second;
    ownPending.erase(it);
    RADO_DEBUG("Context loadCacheRes resid:%s self res. %s", name.c_str(), path.c_str());
  } else if (auto ext = externalPending.find(name); ext != externalPending.end()) {
    self = false;
    path = ext->second;
    externalPending.erase(ext);
    RADO_DEBUG("Context loadCacheRes resid:%s ext res. %s", name.c_str(), path.c_str());
  } else {
    return nullptr;
  }
  if (path.empty()) return nullptr;
  const uint8_t external = self ? 0 : 1;
  std::string resid = name;

  // A rejected own entry is removed from disk through dismiss; a rejected external entry is left
  // where it is.
  auto fail = [&]() -> Resource* {
    if (self) {
      RADO_WARN("Context loadCacheRes resid:%s dismiss error res. %s", name.c_str(), path.c_str());
      dismiss(path);
    }
    return nullptr;
  };

  // Any path containing ".property" is treated as a bare property file with its data file beside
  // it; any other path is a resource folder.
  const bool propertyForm = path.find(".property") != std::string::npos;
  // The folder of an own resource already registered (one that waits for
  // its first write has no files yet) belongs to that resource: it is
  // neither loaded again nor removed as broken.
  if (self && !propertyForm) {
    if (auto it = registry.find(resid);
        it != registry.end() && it->second && it->second->external == 0) {
      RADO_DEBUG("Context loadCacheRes resid:%s registered. %s", name.c_str(), path.c_str());
      return it->second;
    }
  }
  std::string dataFile;
  if (propertyForm) {
    heavy::PropertyFile prop;
    const int ret = prop.Init(path.c_str());
    if (ret != 0 && ret != 2) {
      RADO_WARN("Context loadCacheRes proFile Init ret=[%d], errInfo=[%s], proFilePath=[%s].", ret,
                std::strerror(errno), path.c_str());
      return fail();
    }
    // In this form the id comes from the property, not from the file name.
    resid = prop.property().nameText();
    std::string clipName;
    // Only a property with exactly one clip names a data file. Any other count leaves clipName
    // empty, and the entry then fails as missing its data file.
    if (prop.property().clipInfos.size() != 1) {
      RADO_WARN("profile %s clipInfos size not 1!!", path.c_str());
    } else {
      const heavy::ClipInfo& clip = prop.property().clipInfos.front();
      clipName.assign(clip.clipName, std::min(clip.clipNameLength, heavy::ClipInfo::kNameCapacity));
    }
    // The id becomes a registry key and a cache path, so it passes the
    // check of a request's id; the clip name must stay in this directory.
    if (!isSafeResid(resid) || clipName.find('/') != std::string::npos || clipName == "." ||
        clipName == "..") {
      RADO_WARN("Context loadCacheRes refused an unsafe resource id or clip name. %s",
                path.c_str());
      return fail();
    }
    dataFile = std::filesystem::path(path).parent_path().string() + "/" + clipName;
    struct stat st {};
    if (clipName.empty() || file::utf8stat(dataFile.c_str(), &st) != 0) {
      RADO_WARN("Context loadCacheRes data file not exist. resPath:%s", dataFile.c_str());
      return fail();
    }
    // A .cfg file next to the data file rejects the entry.
    if (isRegular(dataFile + ".cfg")) {
      RADO_WARN("Context loadCacheRes error resid:%s, config valid. ignore. %s", resid.c_str(),
                (dataFile + ".cfg").c_str());
      return fail();
    }
  } else {
    if (!isSafeResid(resid)) {
      RADO_WARN("Context loadCacheRes error resid:%s, Dir not valid. %s", resid.c_str(),
                path.c_str());
      return fail();
    }
    if (!isDirectory(path)) {
      RADO_WARN("Context loadCacheRes error resid:%s, Dir not valid. %s", resid.c_str(),
                path.c_str());
      return fail();
    }
    // A folder keeps its data in a file named after the id, beside its .property and any .cfg side
    // file.
    const std::string data = path + "/" + resid;
    // Only own folders are removed here. An external folder without a data file fails below
    // without being touched.
    if (self && !isRegular(data) && claimsNoBytes(path + "/.property")) {
      // A resource that never got a byte (a pre-play the player never
      // read) leaves only its side files: nothing is lost.
      RADO_INFO("Context loadCacheRes resid:%s holds no bytes: removed. %s", resid.c_str(),
                path.c_str());
      dismiss(path);
      return nullptr;
    }
    if (!isRegular(data)) {
      RADO_WARN("Context loadCacheRes error resid:%s, file not valid. %s", resid.c_str(),
                data.c_str());
      return fail();
    }
    if (!isRegular(path + "/.property")) {
      RADO_WARN("Context loadCacheRes error resid:%s, property not valid. %s", resid.c_str(),
                (path + "/.property").c_str());
      return fail();
    }
    if (isRegular(path + "/.cfg")) {
      RADO_WARN("Context loadCacheRes error resid resid:%s, config valid. ignore. %s",
                resid.c_str(), (path + "/.cfg").c_str());
      return fail();
    }
  }

  // An existing own resource, or an existing resource of the same kind, is returned as it is. Only
  // an external resource met by an own entry can be replaced.
  if (auto it = registry.find(resid); it != registry.end() && it->second) {
    Resource* existing = it->second;
    if (existing->external == 0 || existing->external == external) {
      RADO_WARN("Context loadCacheRes resid:%s exist res. %s", resid.c_str(), path.c_str());
      return existing;
    }
    // An external resource that a reader still holds is kept: freeing it
    // would leave that reader with a dangling pointer. The own entry stays
    // on disk for the next start.
    if (existing->userCount > 0 || hasTraffic(resid)) {
      RADO_WARN("Context loadCacheRes resid:%s ext res in use, own res not loaded. %s",
                resid.c_str(), path.c_str());
      return existing;
    }
    // The external resource is exited, dropped from the registry and deleted, and the own entry is
    // then loaded in its place.
    RADO_WARN("Context loadCacheRes resid:%s remove exist res. %s", resid.c_str(), path.c_str());
    exit(existing, true);
    registry.erase(it);
    delete existing;
  }

  auto* res = Object::create<Resource>("Resource");
  res->resid = resid;
  res->owner = this;
  res->external = external;  // before setPath: an external side file is only read
  if (propertyForm) {
    res->setPath(std::string(), dataFile, path);
  } else {
    res->setPath(path);
  }
  // A resource that fails to load or has no blocks is deleted without being registered. For an own
  // entry, fail also dismisses its folder.
  if (!res->loadResFromDisk() || res->blocks.empty()) {
    RADO_INFO("Context loadCacheRes error. resid:%s from disk %s", resid.c_str(), path.c_str());
    delete res;
    return fail();
  }
  res->prepare();
  registry[resid] = res;
  initLocalResource(res);
  return res;
}

// metaReady is set before the boot; getMeta then runs with an empty string, no callback and no
// headers.
void Context::initLocalResource(Resource* res) {
  if (!res) return;
  res->metaReady = true;
  _boot(res, false);
  res->getMeta(std::string(), nullptr, HeaderMap());
}

// Sums the bytes of own resources in dutyDir whose tag matches, and returns 0 when the directory
// cannot be read. Registered resources count their diskCacheBytes unless exited or external.
// Unloaded folders count the downloadedSize of their single clip from .property.
int64_t Context::getAllCacheSize(const std::string& cacheTag) {
  RADO_DEBUG("Context get all cache size %s.", cacheTag.c_str());
  bool opened = false;
  int64_t total = 0;
  for (const std::string& name : entriesOf(dutyDir, &opened)) {
    const std::string full = dutyDir + "/" + name;
    auto it = registry.find(name);
    if (it != registry.end() && it->second) {
      Resource* res = it->second;
      if (tagMatches(cacheTag, res->cacheTag) && !res->exited && res->external == 0) {
        total += static_cast<int64_t>(res->diskCacheBytes());
      }
      continue;
    }
    RADO_INFO("Context get all cache size. cal unload resource %s", full.c_str());
    heavy::PropertyFile prop;
    const std::string propPath = full + "/.property";
    const int ret = prop.Init(propPath.c_str());
    // A folder whose Init returns neither 0 nor 2 is skipped. A property with other than one clip
    // counts 0.
    if (ret != 0 && ret != 2) continue;
    if (!tagMatches(cacheTag, prop.property().cacheTag)) continue;
    int64_t size = 0;
    if (prop.property().clipInfos.size() != 1) {
      RADO_WARN("profile %s clipInfos size not 1!!", propPath.c_str());
    } else {
      size = prop.property().clipInfos.front().downloadedSize;
    }
    RADO_DEBUG(
        "Context get all cache size proFile Init ret=[%d], errInfo=[%s], proFilePath=[%s] "
        "cacheTag=[%s] downsize=%lld",
        ret, std::strerror(errno), propPath.c_str(), cacheTag.c_str(),
        static_cast<long long>(size));
    total += size;
  }
  return total;
}

// Registered own resources that match and have not exited are exited with false, while unloaded
// folders are removed outright. With a whole-cache tag every unloaded folder goes. Otherwise a
// folder goes when its property cannot be read or its tag equals cacheTag exactly.
void Context::clearAllCache(const std::string& cacheTag) {
  RADO_DEBUG("Context clear all cache. cacheTag : %s", cacheTag.c_str());
  const bool whole = wholeCache(cacheTag);
  bool opened = false;
  for (const std::string& name : entriesOf(dutyDir, &opened)) {
    const std::string full = dutyDir + "/" + name;
    auto it = registry.find(name);
    if (it != registry.end() && it->second) {
      Resource* res = it->second;
      RADO_DEBUG("Context clear resource %s, cacheTag:%s, cacheType:%d", full.c_str(),
                 res->cacheTag.c_str(), res->external == 1 ? 1 : 0);
      if (tagMatches(cacheTag, res->cacheTag) && !res->exited && res->external == 0) {
        exit(res, false);
      }
      continue;
    }
    RADO_INFO("Context clear all cache. dismiss unload resource %s", full.c_str());
    if (whole) {
      // Erasing the name from ownPending keeps a running batch load from trying the removed
      // folder.
      ownPending.erase(name);
      dismiss(full);
      continue;
    }
    heavy::PropertyFile prop;
    const std::string propPath = full + "/.property";
    const int ret = prop.Init(propPath.c_str());
    if ((ret != 0 && ret != 2) || prop.property().cacheTag == cacheTag) {
      ownPending.erase(name);
      dismiss(full);
    } else {
      RADO_DEBUG(
          "Context clear all cache proFile Init ret=[%d], errInfo=[%s], proFilePath=[%s] "
          "cacheTag=[%s].",
          ret, std::strerror(errno), propPath.c_str(), cacheTag.c_str());
    }
  }
}

}  // namespace p2p::rado::cache
