/*
 * Keeps a JSON index of cached resources in two groups, duty.backupRess and duty.originRess. Each
 * entry holds a hash, hash type, file path, last visit time in seconds and task mode. init reads
 * the index and may arm a periodic check. add records an entry, evicts the least recently visited
 * past each group's limit and writes the file back through writeFileAtomically; find, get and
 * remove look entries up or drop them. Backup entries lose their file with them, but only inside
 * the data directory. Changes reach the peer manager as the MD5 of the id, and the periodic check
 * prunes entries whose file vanished and hands peers the full set.
 */
#include "rado/cache/HaystackCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "AtomicFile.h"
#include "Config.h"
#include "framework/utilities.h"
#include "rado/HashCalculator.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/file.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

// A number of the index as a 64-bit integer: fractions cut, values beyond
// the range held at its ends, NaN as 0. The index is outside input: no cast
// may see a value it cannot hold.
int64_t wholeNumberOf(const HaystackCache::Json& v) {
  // For example, 3.9 gives 3, -2.5 gives -2, and unsigned 2^64-1 gives INT64_MAX.
  if (!v.is_number()) return 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  const double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // 9.2233720368547758e18 is 2^63, the first double beyond the int64 range. Infinities are caught
  // by the same two tests.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// A missing or non-numeric visit, or an entry that is not an object, reads as 0. Such entries sort
// as oldest and are evicted first.
int64_t visitOf(const HaystackCache::Json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("visit");
  if (it == entry.end()) return 0;
  return wholeNumberOf(*it);
}

std::string textOf(const HaystackCache::Json& entry, const char* key) {
  if (!entry.is_object()) return std::string();
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Peers know resources by the MD5 digest of their id, in the form finishWithBytes returns.
std::string md5Bytes(const std::string& text) {
  Md5Calculator md5;
  md5.update(text.data(), text.size());
  return md5.finishWithBytes();
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return file::utf8stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

HaystackCache::~HaystackCache() {
  if (checkTimer_) {
    event_del(checkTimer_);
    event_free(checkTimer_);
    checkTimer_ = nullptr;
  }
}

// The now hook, when set, replaces the wall clock; otherwise milliseconds are cut to whole
// seconds.
int64_t HaystackCache::nowSeconds() const {
  return now ? now() : time::currentMilliSecond() / 1000;
}

// Returns true for any non-empty path, even if the index stays unused. The data directory is the
// folder that holds the index file, and only files under it are ever deleted.
bool HaystackCache::init(const std::string& path) {
  if (path.empty()) return false;
  path_ = path;
  dataDir_ = std::filesystem::path(path).parent_path().string();
  // A writer that crashed before its rename left its temporary file.
  if (const int stale = removeStaleTemporaries(path)) {
    RADO_INFO("[RADO]haystack index %s: %d temporary files of an earlier run removed", path.c_str(),
              stale);
  }
  // A delay of 0 (the default) checks at once and never again. A delay of 30 skips the first check
  // and, if the index has entries and there is an event base, checks every 30 s.
  const uint32_t delay = configOr<unsigned int>("fs/haystack_init_delay", 0);
  if (_load(delay == 0) && delay != 0 && base && !checkTimer_) {
    checkTimer_ = event_new(base, -1, EV_PERSIST, &HaystackCache::onCheck, this);
    timeval tv{static_cast<time_t>(delay), 0};
    event_add(checkTimer_, &tv);
  }
  return true;
}

void HaystackCache::onCheck(evutil_socket_t, short, void* arg) {
  static_cast<HaystackCache*>(arg)->checkTick();
}

// Drops entries whose file is gone and saves, then gives the peer manager the MD5 of every id left
// in both groups.
void HaystackCache::checkTick() {
  _checkRess(backup_);
  _checkRess(origin_);
  _save();
  std::set<std::string> all;
  _getRessSet(backup_, all);
  _getRessSet(origin_, all);
  if (peers) peers->fillRess(all);
}

// A missing or unreadable file reads as empty text and becomes an empty object without a warning.
// backup_ and origin_ point into doc_, so they are reset on each load. The methods that need them
// do nothing while either is null.
bool HaystackCache::_load(bool checkNow) {
  std::string text;
  {
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    }
  }
  std::string_view view(text);
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  doc_ = Json::parse(view, nullptr, false);
  if (doc_.is_discarded()) {
    if (!text.empty())
      RADO_WARN("[RADO]haystack index %s unreadable; it starts empty.", path_.c_str());
    doc_ = Json::object();
  }
  backup_ = origin_ = nullptr;
  if (!doc_.is_object()) {
    RADO_WARN("[RADO]haystack index %s is not an object; the index stays unused.", path_.c_str());
    return false;
  }
  // ensure turns a missing or null member into an object. A member of another type is kept and
  // yields null; a "duty" string, for example, leaves both groups unused.
  auto ensure = [](Json& parent, const char* key) -> Json* {
    if (!parent.contains(key) || parent[key].is_null()) parent[key] = Json::object();
    Json& member = parent[key];
    return member.is_object() ? &member : nullptr;
  };
  if (Json* duty = ensure(doc_, "duty")) {
    // Both members first: adding a member may move its siblings.
    ensure(*duty, "backupRess");
    ensure(*duty, "originRess");
    backup_ = (*duty)["backupRess"].is_object() ? &(*duty)["backupRess"] : nullptr;
    origin_ = (*duty)["originRess"].is_object() ? &(*duty)["originRess"] : nullptr;
  }
  if (checkNow) checkTick();
  // True only when either group holds entries, which is what init needs before it arms the timer.
  return (backup_ && !backup_->empty()) || (origin_ && !origin_->empty());
}

void HaystackCache::_save() {
  if (path_.empty() || doc_.is_discarded()) return;
  // The dump is compact, and invalid UTF-8 in strings is replaced rather than thrown on.
  const std::string text = doc_.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!writeFileAtomically(path_, text, true)) {
    RADO_WARN("[RADO]haystack index %s not written.", path_.c_str());
  }
}

// Both paths go through weakly_canonical, so ".." steps and symlinks in existing parts cannot lead
// outside. The file must lie strictly inside. With /a/data, the path /a/data/f passes, /a/data
// itself fails the length test, and /a/data2/f fails the '/' test.
bool HaystackCache::underDataDir(const std::string& file) const {
  if (dataDir_.empty() || file.empty()) return false;
  std::error_code ec;
  const auto dir = std::filesystem::weakly_canonical(dataDir_, ec);
  if (ec) return false;
  const auto target = std::filesystem::weakly_canonical(file, ec);
  if (ec) return false;
  const std::string d = dir.string(), t = target.string();
  return t.size() > d.size() + 1 && t.compare(0, d.size(), d) == 0 && t[d.size()] == '/';
}

void HaystackCache::deleteOwnedFile(const std::string& file) {
  if (file.empty()) return;
  if (!underDataDir(file)) {
    RADO_WARN("[RADO]haystack keeps %s: it lies outside the data directory.", file.c_str());
    return;
  }
  // A file that is already gone (ENOENT) draws no warning.
  if (file::utf8remove(file.c_str()) != 0 && errno != ENOENT) {
    RADO_WARN("[RADO]haystack could not remove %s: %s", file.c_str(), std::strerror(errno));
  }
}

// Needs both groups, a non-empty id, hash and path, and a non-zero hash type. reportStale_ is set
// so the next report list is rebuilt. Eviction runs before the save, so the file holds the trimmed
// index.
void HaystackCache::add(const std::string& resid, const std::string& hash, int hashType,
                        const std::string& path, bool backup, int taskMode) {
  if (!backup_ || !origin_ || resid.empty() || hash.empty() || path.empty() || hashType == 0) {
    return;
  }
  if (backup && !underDataDir(path)) {
    RADO_WARN("[RADO]haystack refused %s for %s: a backup file lies in the data directory.",
              path.c_str(), resid.c_str());
    return;
  }
  reportStale_ = true;
  _addRes(backup ? *backup_ : *origin_, resid, hash, hashType, path, taskMode);
  _eliminate();
  _save();
}

// An existing object entry is overwritten, with its visit set to now.
void HaystackCache::_addRes(Json& group, const std::string& resid, const std::string& hash,
                            int hashType, const std::string& path, int taskMode) {
  if (!group.contains(resid)) group[resid] = Json::object();
  Json& entry = group[resid];
  if (entry.is_object()) {
    entry["hash"] = hash;
    entry["hashtype"] = hashType;
    entry["path"] = path;
    entry["visit"] = nowSeconds();
    entry["taskmode"] = taskMode;
  }
  _onResChanged(resid, true);
}

void HaystackCache::_eliminate() {
  _eliminateRess(backup_, configOr<unsigned int>("fs/haystack_cache_backup", 15), true);
  _eliminateRess(origin_, configOr<unsigned int>("fs/haystack_cache_origin", 40), false);
}

// The limits are fs/haystack_cache_backup (15) and fs/haystack_cache_origin (40), and null members
// are not candidates. A stable sort by ascending visit keeps ties in index order. Once over the
// limit, a group is cut to limit-2: 16 backup entries against 15 drop the 3 oldest. A limit below
// 3 cuts to the limit itself. Dropped backup entries lose their file too.
void HaystackCache::_eliminateRess(Json* group, uint32_t limit, bool backup) {
  if (!group || group->size() <= limit) return;
  VisitList candidates;
  for (auto it = group->begin(); it != group->end(); ++it) {
    if (!it->is_null()) candidates.emplace_back(it.key(), visitOf(*it));
  }
  if (candidates.size() <= limit) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  const size_t keep = limit >= 3 ? limit - 2 : limit;
  const size_t drop = candidates.size() - keep;
  for (size_t i = 0; i < drop; ++i) {
    const std::string& resid = candidates[i].first;
    auto it = group->find(resid);
    if (it == group->end()) continue;
    if (backup) deleteOwnedFile(textOf(*it, "path"));
    _onResChanged(resid, false);
    group->erase(resid);
  }
}

// Searches backup before origin, and the stored hash must equal hash exactly. An entry with an
// empty path falls through to the next group. The visit time is left alone.
std::string HaystackCache::find(const std::string& resid, const std::string& hash) const {
  if (!backup_ || !origin_ || resid.empty()) return std::string();
  for (const Json* group : {backup_, origin_}) {
    auto it = group->find(resid);
    if (it == group->end() || !it->is_object()) continue;
    if (textOf(*it, "hash") != hash) continue;
    const std::string path = textOf(*it, "path");
    if (!path.empty()) return path;
  }
  return std::string();
}

// Sets the visit to now, in memory until the next save, so lookups protect an entry from eviction.
// hashType and hash end up with the values of the last entry examined; with no entry they are left
// as given.
std::string HaystackCache::get(const std::string& resid, int& hashType, std::string& hash) {
  if (!backup_ || !origin_ || resid.empty()) return std::string();
  for (Json* group : {backup_, origin_}) {
    auto it = group->find(resid);
    if (it == group->end() || !it->is_object()) continue;
    (*it)["visit"] = nowSeconds();
    auto type = it->find("hashtype");
    const int64_t t = type != it->end() ? wholeNumberOf(*type) : 0;
    // A type outside the int range names no hash type.
    hashType = t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max()
                   ? static_cast<int>(t)
                   : 0;
    hash = textOf(*it, "hash");
    const std::string path = textOf(*it, "path");
    if (!path.empty()) return path;
  }
  return std::string();
}

// An id in both groups loses only its backup entry. For a backup entry, the stored file is
// deleted, and only when the caller passes a path; with an empty path just the entry goes. An
// unknown id saves nothing and notifies no one.
void HaystackCache::remove(const std::string& resid, const std::string& path) {
  if (!backup_ || !origin_ || resid.empty()) return;
  if (auto it = backup_->find(resid); it != backup_->end()) {
    const std::string stored = textOf(*it, "path");
    if (!path.empty()) {
      if (path != stored) {
        RADO_WARN("[RADO]haystack remove of %s names %s, not its file; only its file goes.",
                  resid.c_str(), path.c_str());
      }
      deleteOwnedFile(stored);
    }
    backup_->erase(resid);
  } else if (origin_->contains(resid)) {
    origin_->erase(resid);
  } else {
    return;
  }
  reportStale_ = true;
  _save();
  _onResChanged(resid, false);
}

void HaystackCache::_onResChanged(const std::string& resid, bool added) {
  if (peers) peers->notifyResChanged(md5Bytes(resid), added);
}

// Keys are gathered first and erased after the loop, since erasing would break the iteration.
// Entries with an empty key, a non-object value or a path that is not a regular file go, without
// any peer notification.
void HaystackCache::_checkRess(Json* group) {
  if (!group) return;
  std::vector<std::string> gone;
  for (auto it = group->begin(); it != group->end(); ++it) {
    const std::string path = textOf(*it, "path");
    if (it.key().empty() || !it->is_object() || path.empty() || !isRegularFile(path)) {
      gone.push_back(it.key());
    }
  }
  for (const std::string& key : gone) group->erase(key);
}

void HaystackCache::_getRessSet(const Json* group, std::set<std::string>& out) const {
  if (!group) return;
  for (auto it = group->begin(); it != group->end(); ++it) {
    if (!it.key().empty()) out.insert(md5Bytes(it.key()));
  }
}

// Returns up to fs/haystack_cache_report ids (default 6; 0 gives none), most recently visited
// first. They are backup entries whose taskmode is a non-zero number; with 8 such entries, the 6
// newest are returned. The set is cached until add or remove marks it stale, and it holds plain
// ids, not digests.
std::set<std::string> HaystackCache::getNeedReportRess() {
  const uint32_t n = configOr<unsigned int>("fs/haystack_cache_report", 6);
  if (n == 0) return {};
  if (reportStale_) {
    reportSet_.clear();
    VisitList collected;
    if (backup_) {
      for (auto it = backup_->begin(); it != backup_->end(); ++it) {
        if (it.key().empty() || !it->is_object() || it->empty()) continue;
        auto mode = it->find("taskmode");
        if (mode == it->end() || !mode->is_number()) continue;
        if (wholeNumberOf(*mode) == 0) continue;
        collected.emplace_back(it.key(), visitOf(*it));
      }
    }
    if (collected.size() > n) {
      std::stable_sort(collected.begin(), collected.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      collected.resize(n);
    }
    for (const auto& [resid, visit] : collected) reportSet_.insert(resid);
    reportStale_ = false;
  }
  return reportSet_;
}

// Every member counts; the visit of a non-object reads as 0.
HaystackCache::VisitList HaystackCache::visits(const Json& group) {
  VisitList out;
  if (!group.is_object()) return out;
  for (auto it = group.begin(); it != group.end(); ++it) out.emplace_back(it.key(), visitOf(*it));
  return out;
}

// Oldest visit first. std::sort leaves the order of equal visits unspecified.
HaystackCache::VisitList HaystackCache::eliminationOrder(const Json& group) {
  VisitList out = visits(group);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// Newest visit first, with ties again in no set order.
HaystackCache::VisitList HaystackCache::reportOrder(const Json& group) {
  VisitList out = visits(group);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace p2p::rado::cache
