#include "rado/cache/Resource.h"

#include <filesystem>

#include "Application.h"
#include "rado/cache/Context.h"
#include "rado/file.h"
#include "rado/kad/Blocklist.h"
#include "rado/nan/Master.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

// Whether path lies strictly inside root, judged on the normalised texts and
// on the real location of path's parent (a linked parent folder must not
// lead outside).
bool inside(const std::string& path, const std::string& root) {
  namespace fs = std::filesystem;
  if (root.empty() || path.empty()) return false;
  std::error_code ec;
  fs::path p = fs::path(path).lexically_normal();
  fs::path r = fs::path(root).lexically_normal();
  auto rel = p.lexically_relative(r);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
  fs::path realParent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return false;
  fs::path realRoot = fs::weakly_canonical(r, ec);
  if (ec) return false;
  auto realRel = (realParent / p.filename()).lexically_relative(realRoot);
  return !realRel.empty() && realRel != "." && *realRel.begin() != "..";
}

}  // namespace

Resource::Resource() {
  lastAccessTime = static_cast<uint64_t>(time::currentMilliSecond());
}

Resource::~Resource() {
  destroy();
}

int Resource::init() {
  master = new nan::Master(this);
  master->stamp("Master");
  blocklist = new kad::Blocklist;
  blocklist->stamp("Blocklist");
  blocklist->start(base ? base : p2p::kEngine);
  return 0;
}

int Resource::destroy() {
  delete master;
  master = nullptr;
  for (auto& entry : blocks) delete entry.second;
  blocks.clear();
  delete blocklist;
  blocklist = nullptr;
  if (stat) {
    kStat.close(statResid_);
    stat = nullptr;
  }
  return MultiObservable<Resource>::destroy();
}

int Resource::prepare() {
  if (!owner) {
    RADO_WARN("cache context is null!");
    return 1;
  }
  if (stat) kStat.close(statResid_);
  statResid_ = resid;
  stat = kStat.open(resid);
  stat->upload = master && master->role() == nan::kDepositor;
  stat->resid = resid;
  base = owner->base();
  if (dir.empty() && dataPath.empty()) setPath(owner->dutyDir + "/" + resid);
  return 0;
}

void Resource::setPath(const std::string& directory, const std::string& fullPath,
                       const std::string& propertyPath) {
  dir = directory;
  dataPath = fullPath.empty() ? directory + "/" + resid : fullPath;
  if (propertyPath.find(".property") != std::string::npos) {
    propertyPath_ = propertyPath;
  } else {
    propertyPath_ = std::filesystem::path(dataPath).parent_path().string() + "/.property";
  }
}

void Resource::checkIO(uint32_t) {
  // Neither a memory cache nor an open data file is held without blocks.
}

void Resource::reqDismiss(DismissCallback done, uint64_t* opid) {
  if (opid) *opid = 0;
  std::string why;
  if (!owner) {
    why = "no cache context";
  } else if (!isSafeResid(resid)) {
    why = "unsafe resource id";
  } else if (!inside(dir, owner->dutyDir)) {
    why = "directory " + dir + " lies outside the cache";
  }
  if (!why.empty()) {
    RADO_WARN("[RADO]%p, resource:%s dismiss refused: %s.", static_cast<void*>(this), resid.c_str(),
              why.c_str());
    if (done) done(1, why);
    return;
  }
  int rc = dismiss(dir);
  if (rc != 0) {
    RADO_WARN("[RADO]%p, resource:%s dismiss of %s left files behind.", static_cast<void*>(this),
              resid.c_str(), dir.c_str());
  }
  if (done) done(rc, rc == 0 ? std::string() : "could not remove every file of " + dir);
}

int64_t Resource::diskCacheBytes() const {
  return 0;
}

}  // namespace p2p::rado::cache
