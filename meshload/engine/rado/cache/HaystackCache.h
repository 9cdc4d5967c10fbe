#pragma once

// p2p::rado::cache::HaystackCache: the index (".haystack", beside the cache
// root in the engine's data directory) of whole small files that peers may
// fetch in one piece, verified by a whole-file hash.
//
// The index file is one compact JSON document:
//   {"duty":{"backupRess":{<resid>:{"hash":..,"hashtype":n,"path":..,
//            "visit":seconds,"taskmode":n},...},"originRess":{...}}}
// Files of the backup group belong to the index: they are deleted when
// their entry falls out of the group (the least visited go first once a
// group passes its limit) or is removed. Files of the origin group are never
// deleted. A resource id may sit in both groups; lookups prefer the backup
// group. The peer resource-set manager hears every added or removed id (as
// the raw MD5 of its text) and gets the whole set after each check.
//
// Safety: the index deletes only paths that it stored itself, and only when
// they lie under the engine's data directory; a backup entry whose file lies
// elsewhere is refused. The file is written to a temporary file, flushed to
// disk and renamed over the index, so a crash never leaves half an index.

#include <event2/event.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/function.h"

namespace p2p::rado::cache {

class PeerResourceManager;

class HaystackCache {
 public:
  using Json = nlohmann::ordered_json;
  // (resource id, visit)
  using VisitList = std::vector<std::pair<std::string, int64_t>>;
  // Wall-clock seconds; tests give their own.
  using Clock = p2p::function<int64_t()>;

  HaystackCache() = default;
  ~HaystackCache();
  HaystackCache(const HaystackCache&) = delete;
  HaystackCache& operator=(const HaystackCache&) = delete;

  // Loads the index at path (false only for an empty path). With
  // fs/haystack_init_delay 0 the entries are checked at once; otherwise,
  // when the index holds any entry, a timer checks them every that many
  // seconds.
  bool init(const std::string& path);
  // Creates or updates an entry, trims both groups, writes the file.
  // Ignored without both groups, with an empty resid, hash or path, with
  // hash type 0, and for a backup file outside the data directory.
  void add(const std::string& resid, const std::string& hash, int hashType, const std::string& path,
           bool backup, int taskMode);
  // The path of resid's entry whose hash equals hash; empty when none.
  std::string find(const std::string& resid, const std::string& hash) const;
  // resid's entry (hash type, hash, path), refreshing its visit time in
  // memory; empty path when there is none.
  std::string get(const std::string& resid, int& hashType, std::string& hash);
  // Drops resid's entry; a backup entry's stored file goes with it. The
  // caller's path is only compared: a path that is not the stored one is
  // logged and not deleted.
  void remove(const std::string& resid, const std::string& path);
  // The reportable backup entries (task mode not 0), the newest
  // fs/haystack_cache_report of them.
  std::set<std::string> getNeedReportRess();

  // The periodic check: drops entries whose file is gone, writes the index
  // and hands the whole set to the peer resource-set manager.
  void checkTick();

  // The entries of a group as (resource id, visit): "visit" truncated
  // toward zero to a signed 64-bit value (clamped at its ends), 0 when it
  // is missing or not a number. A group that is not an object gives none.
  static VisitList visits(const Json& group);
  // Ascending by visit: the entries that trimming drops first.
  static VisitList eliminationOrder(const Json& group);
  // Descending by visit: the entries that are reported first.
  static VisitList reportOrder(const Json& group);

  const Json& document() const { return doc_; }
  event* checkTimer() const { return checkTimer_; }
  const std::string& path() const { return path_; }

  event_base* base = nullptr;
  PeerResourceManager* peers = nullptr;
  Clock now;

 private:
  static void onCheck(evutil_socket_t, short, void* arg);
  bool _load(bool checkNow);
  void _save();
  void _addRes(Json& group, const std::string& resid, const std::string& hash, int hashType,
               const std::string& path, int taskMode);
  void _eliminate();
  void _eliminateRess(Json* group, uint32_t limit, bool backup);
  void _checkRess(Json* group);
  void _getRessSet(const Json* group, std::set<std::string>& out) const;
  void _onResChanged(const std::string& resid, bool added);
  // Deletes a stored backup file when it lies under the data directory.
  void deleteOwnedFile(const std::string& file);
  bool underDataDir(const std::string& file) const;
  int64_t nowSeconds() const;

  std::string path_;
  std::string dataDir_;
  event* checkTimer_ = nullptr;
  Json doc_;
  Json* backup_ = nullptr;
  Json* origin_ = nullptr;
  std::set<std::string> reportSet_;
  bool reportStale_ = true;
};

}  // namespace p2p::rado::cache
