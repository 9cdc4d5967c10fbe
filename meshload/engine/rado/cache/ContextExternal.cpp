// External caches: folders outside the cache root that hold resources in
// this cache's own form (resource directories, or loose ".property" files
// beside their data files). A merge moves them into the duty directory
// under a cache tag, so that they become own resources; a load registers
// them where they lie, as external resources.
//
// A merge never loses data, also when the process dies in the middle:
//  - a resource directory gets the cache tag in its side file and, on the
//    same file system, is renamed into place in one step;
//  - anything else is first built in a staging directory inside the duty
//    directory ("." + id + ".merge": hard links, or copies flushed to disk
//    when the source lies on another file system), renamed into place in
//    one step, and only then are the source files removed. A staging
//    directory left by a crash is no valid resource and is removed by the
//    next load; its sources are still there.
// Only what was moved leaves the source, and the source folder itself goes
// (with fs/delete_merge_path 1) only when nothing is left in it. A source
// that is the cache root, lies inside it or holds it is refused.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "Config.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/file.h"
#include "rado/heavy/PropertyFile.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  struct stat st {};
  return file::utf8stat(path.c_str(), &st) == 0;
}

bool isRegularEntry(const std::string& path) {
  struct stat st {};
  return file::utf8stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A copy of a regular file, flushed to disk; false (nothing left at dst)
// on any failure.
bool copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

// A hard link when both lie on one file system, else a flushed copy.
bool linkOrCopy(const std::string& src, const std::string& dst) {
  if (::link(src.c_str(), dst.c_str()) == 0) return true;
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) return false;
  return copyFile(src, dst);
}

// The regular files of a flat resource directory into dst (created). False
// when anything else is in it or a file could not be taken.
bool stageTree(const std::string& src, const std::string& dst) {
  if (::mkdir(dst.c_str(), 0755) != 0) return false;
  DIR* dir = file::utf8opendir(src.c_str());
  if (!dir) return false;
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string from = src + "/" + entry->d_name;
    if (!isRegularEntry(from) || !linkOrCopy(from, dst + "/" + entry->d_name)) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  if (ok) syncPath(dst);
  return ok;
}

// Writes the cache tag into the side file at path (created with defaults
// when it does not exist); 0 or the side file's error.
int writeTag(const std::string& path, const std::string& tag,
             const heavy::VideoProperty* from = nullptr) {
  heavy::PropertyFile prop;
  const int ret = prop.Init(path.c_str());
  if (ret != 0 && ret != 2) return ret;
  if (from) prop.property() = *from;
  prop.property().cacheTag = tag;
  return prop.SyncFile();
}

bool safeFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether a and b are one path, or one lies inside the other.
bool overlaps(const std::string& a, const std::string& b) {
  std::error_code ec;
  const std::string ca = fs::weakly_canonical(a, ec).string();
  if (ec) return true;
  const std::string cb = fs::weakly_canonical(b, ec).string();
  if (ec) return true;
  auto inside = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (outer.back() == '/' || inner[outer.size()] == '/');
  };
  return ca == cb || inside(ca, cb) || inside(cb, ca);
}

}  // namespace

bool Context::mergeExternalCache(const std::string& cacheTag, const std::string& path) {
  RADO_DEBUG("Context merge cache. cacheTag : %s, path : %s", cacheTag.c_str(), path.c_str());
  if (dutyDir.empty() || path.empty() || overlaps(path, root)) {
    RADO_ERROR("Context merge cache refused %s: it is, holds or lies in the cache root %s.",
               path.c_str(), root.c_str());
    return false;
  }
  std::map<std::string, std::string> dirs, props;
  bool opened = false;
  if (DIR* dir = file::utf8opendir(path.c_str())) {
    opened = true;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = path + "/" + name;
      struct stat st {};
      if (file::utf8stat(full.c_str(), &st) != 0) {
        RADO_WARN("Context merge cache error. fileName:%s, Dir not valid. %s", name.c_str(),
                  full.c_str());
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        dirs.emplace(name, full);
      } else if (name.find(".property") != std::string::npos) {
        props.emplace(name, full);
      }
    }
    ::closedir(dir);
  }

  // Whether the registry lets resid be merged; warns when it does not.
  auto registryAllows = [&](const std::string& resid, const std::string& source) {
    auto it = registry.find(resid);
    if (it == registry.end() || !it->second) return true;
    if (it->second->external == 0) {
      RADO_WARN("Context merge cache resid:%s exist res. %s", resid.c_str(), source.c_str());
      return false;
    }
    if (it->second->userCount > 0) {
      RADO_WARN("Context merge cache resid:%s reading res. %s", resid.c_str(), source.c_str());
      return false;
    }
    return true;
  };
  auto stagingOf = [&](const std::string& resid) {
    const std::string staging = dutyDir + "/." + resid + ".merge";
    if (exists(staging)) dismiss(staging);
    return staging;
  };

  for (const auto& [name, full] : dirs) {
    const std::string target = dutyDir + "/" + name;
    if (!isSafeResid(name)) {
      RADO_WARN("Context merge cache error. fileName:%s, Dir not valid. %s", name.c_str(),
                full.c_str());
      continue;
    }
    if (exists(target)) {
      RADO_WARN("Context merge cache self exist. filePath:%s", target.c_str());
      continue;
    }
    if (!registryAllows(name, full)) continue;
    // The tag goes into the source's side file first (written whole, or
    // not at all), so that the directory is complete whenever it moves.
    const std::string propPath = full + "/.property";
    const int ret = writeTag(propPath, cacheTag);
    if (ret != 0) {
      RADO_WARN("Context merge cache proFile Init ret=[%d], errInfo=[%s], proFilePath=[%s].", ret,
                std::strerror(ret), propPath.c_str());
      continue;
    }
    if (std::rename(full.c_str(), target.c_str()) == 0) {
      syncPath(dutyDir);
      continue;
    }
    if (errno != EXDEV) {
      RADO_WARN("Context merge cache move error. resid:%s.", name.c_str());
      continue;
    }
    // Another file system: copy, flush, put in place, then let the source go.
    const std::string staging = stagingOf(name);
    if (!stageTree(full, staging) || std::rename(staging.c_str(), target.c_str()) != 0) {
      RADO_WARN("Context merge cache move error. resid:%s.", name.c_str());
      dismiss(staging);
      continue;
    }
    syncPath(dutyDir);
    dismiss(full);
  }

  for (const auto& [name, full] : props) {
    heavy::PropertyFile prop;
    const int ret = prop.Init(full.c_str());
    if (ret != 0 && ret != 2) {
      RADO_WARN("Context merge cache proFile Init ret=[%d], errInfo=[%s], proFilePath=[%s].", ret,
                std::strerror(ret), full.c_str());
      continue;
    }
    const std::string resid = prop.property().nameText();
    // The id names a directory of the cache: it passes the request id check.
    if (!isSafeResid(resid)) {
      RADO_WARN("Context merge cache refused %s: its resource id is not valid.", full.c_str());
      continue;
    }
    const std::string target = dutyDir + "/" + resid;
    if (exists(target)) {
      RADO_WARN("Context merge cache self exist. resPath:%s", target.c_str());
      continue;
    }
    if (!registryAllows(resid, full)) continue;
    if (prop.property().clipInfos.size() != 1) {
      RADO_WARN("profile %s clipInfos size not 1!!", full.c_str());
      continue;
    }
    const heavy::ClipInfo& clip = prop.property().clipInfos.front();
    const std::string clipName(clip.clipName,
                               std::min(clip.clipNameLength, heavy::ClipInfo::kNameCapacity));
    const std::string data = path + "/" + clipName;
    if (!safeFileName(clipName) || !isRegularEntry(data)) {
      RADO_WARN("Context merge cache self not exist. resPath:%s", data.c_str());
      continue;
    }
    const std::string staging = stagingOf(resid);
    std::error_code ec;
    if (!fs::create_directories(staging, ec) || ec) {
      RADO_WARN("Context merge cache create rado resource dir=[%s] failed", staging.c_str());
      continue;
    }
    if (!linkOrCopy(data, staging + "/" + resid)) {
      RADO_WARN("Context merge cache move data error. resid:%s.", resid.c_str());
      dismiss(staging);
      continue;
    }
    if (writeTag(staging + "/.property", cacheTag, &prop.property()) != 0) {
      RADO_WARN("Context merge cache move pro error. resid:%s.", resid.c_str());
      dismiss(staging);
      continue;
    }
    const std::string cfg = data + ".cfg";
    const bool hasCfg = exists(cfg);
    if (hasCfg) {
      RADO_DEBUG("Context merge cache cfg file. cfgPath:%s", cfg.c_str());
      if (!linkOrCopy(cfg, staging + "/.cfg")) {
        RADO_WARN("Context merge cache resid:%s cfg not moved.", resid.c_str());
      }
    }
    syncPath(staging);
    if (std::rename(staging.c_str(), target.c_str()) != 0) {
      RADO_WARN("Context merge cache move error. resid:%s.", resid.c_str());
      dismiss(staging);
      continue;
    }
    syncPath(dutyDir);
    for (const std::string& moved : {data, full}) file::utf8remove(moved.c_str());
    if (hasCfg) file::utf8remove(cfg.c_str());
  }

  loadAllCaches();

  if (opened && (kConfig ? kConfig->as<unsigned int>("fs/delete_merge_path", 1) : 1u) == 1) {
    RADO_WARN("Context need dismiss merge path : %s, duty path : %s", path.c_str(),
              dutyDir.c_str());
    // Only an emptied source goes: what was not moved stays with it.
    if (::rmdir(path.c_str()) != 0) {
      RADO_WARN("Context merge path %s keeps entries that were not moved; it stays.", path.c_str());
    }
  }
  return true;
}

bool Context::loadExternalCache(const std::string& path) {
  RADO_DEBUG("Context load external cache. path : %s", path.c_str());
  DIR* dir = file::utf8opendir(path.c_str());
  if (!dir) {
    runLoadCaches();
    return true;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = path + "/" + name;
    struct stat st {};
    if (file::utf8stat(full.c_str(), &st) != 0) {
      RADO_WARN("Context loadExternalCache error. fileName:%s, file not valid. %s", name.c_str(),
                full.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode) || name.find(".property") != std::string::npos) {
      externalPending.emplace(name, full);
    }
  }
  ::closedir(dir);
  runLoadCaches();
  return true;
}

}  // namespace p2p::rado::cache
