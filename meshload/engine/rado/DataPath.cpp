#include "rado/DataPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "framework/utilities.h"
#include "rado/file.h"
#include "rado/rado_log.h"

namespace p2p::rado::datapath {

namespace {

namespace fs = std::filesystem;

bool dataPathBelow(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing "" of "/a/b/"
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool dataPathStrictlyBelow(const fs::path& path, const fs::path& root) {
  return path != root && dataPathBelow(path, root);
}

// The canonical form of an absolute folder, or empty.
fs::path dataPathFolder(const std::string& dir) {
  if (dir.empty() || !fs::path(dir).is_absolute()) return {};
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) return {};
  return c;
}

// A name the engine keeps at the top of its files or cache folder.
bool isEngineFileName(const std::string& name) {
  return name.empty() || name[0] == '.' || name.rfind("hp.conf", 0) == 0 ||
         name.rfind("uuid1", 0) == 0;
}

struct DataPathFolders {
  std::vector<fs::path> roots;  // download folders
  std::vector<fs::path> own;    // the engine's folders: nothing below them
  std::vector<fs::path> tops;   // folders whose engine names are refused
};

DataPathFolders dataPathFolders() {
  DataPathFolders f;
  fs::path files, cache;
  if (kApp) {
    files = dataPathFolder(kApp->filesDir);
    cache = dataPathFolder(kApp->cacheDir);
  }
  if (!cache.empty()) f.roots.push_back(cache);
  if (const fs::path host = dataPathFolder(GlobalInfo::GetInstance()->cacheDir()); !host.empty())
    f.roots.push_back(host);
  const std::string extra = configTextOr("fs/download_roots", "");
  for (const std::string& r : util::split(extra, ";")) {
    if (const fs::path c = dataPathFolder(r); !c.empty()) f.roots.push_back(c);
  }
  // A files folder of its own (hp.conf and the store) is no download
  // folder; one shared with the cache folder keeps only its names.
  if (!files.empty() && files != cache) f.own.push_back(files);
  for (const fs::path& d : {files, cache}) {
    if (d.empty()) continue;
    f.own.push_back(d / ".hpfs");
    f.tops.push_back(d);
  }
  return f;
}

}  // namespace

int check(const std::string& path, std::string* why) {
  auto refuse = [why](const std::string& reason) {
    if (why) *why = reason;
    return 403;
  };
  const fs::path p(path);
  if (!p.is_absolute()) return refuse("data path is not absolute");
  std::error_code ec;
  const fs::path canon = fs::weakly_canonical(p, ec);
  if (ec) return refuse("data path cannot be made canonical: " + ec.message());
  const DataPathFolders f = dataPathFolders();
  bool inRoot = false;
  for (const fs::path& root : f.roots) inRoot = inRoot || dataPathStrictlyBelow(canon, root);
  if (!inRoot) return refuse("data path lies outside the download folders");
  for (const fs::path& own : f.own) {
    if (dataPathBelow(canon, own)) return refuse("data path lies in the engine's own folder");
  }
  const std::string name = canon.filename().string();
  for (const fs::path& top : f.tops) {
    if (canon.parent_path() == top && isEngineFileName(name))
      return refuse("data path names one of the engine's files");
  }
  if (name.rfind(".property", 0) == 0) return refuse("data path names a property file");
  return 0;
}

int checkWithSideFiles(const std::string& path, std::string* why) {
  for (const char* suffix : {"", ".hpt", ".meta"}) {
    const int status = check(path + suffix, why);
    if (status != 0) return status;
  }
  return 0;
}

FILE* openForCaller(const std::string& path, const char* mode, bool exclusive) {
  FILE* f = file::fopenNoFollow(path.c_str(), mode, exclusive);
  if (!f) return nullptr;
  // Where the file really is: the folders on the way are the caller's.
  std::error_code ec;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fileno(f)), ec);
  std::string why;
  if (ec || check(real.string(), &why) != 0) {
    RADO_WARN("[RADO]caller's file %s refused after open: %s", path.c_str(),
              ec ? ec.message().c_str() : why.c_str());
    std::fclose(f);
    if (exclusive) ::unlink(path.c_str());
    errno = EACCES;
    return nullptr;
  }
  return f;
}

}  // namespace p2p::rado::datapath
