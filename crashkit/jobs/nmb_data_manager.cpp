/*
 * Stores the kit's data in memory and on disk. It keeps a key-value map split into a memory-only
 * cache and a persistent half, which is loaded from one archive file on first use and rewritten on
 * every persistent save. Subscribers of a key are notified on a subscription queue after each
 * save. Each type of data file lives in its own folder under the application-support root and is
 * written and read on a file queue. Persistent key-value writes also go through persistData, so
 * the file queue receives the storage archives in the order of the saves. Folders are made when
 * first needed, and the first time one is missing, older kit folders are removed once.
 */
#include "jobs/nmb_data_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "env/nmb_helper.h"
#include "jobs/nmb_files.h"
#include "log/nmb_platform_log.h"
#include "records/nmb_archive.h"
#include "records/nmb_vek_object.h"

namespace crashkit {

namespace {

constexpr const char* kNmbDataMarker = "nimbra-data-";
constexpr const char* kNmbTopFolder = "com.zentra.nimbra";

// Types 1 and 3 share SettingData, so the key-value storage file (type 3) sits beside the settings
// file; an unknown type such as 9 goes to OtherData.
const char* nmbFolderOf(int type) {
  switch (type) {
    case 0:
      return "Data";
    case 1:
    case 3:
      return "SettingData";
    case 2:
      return "CrashData";
    case 4:
      return "BlockData";
    case 5:
      return "AnalyticsData";
    case 6:
      return "HotfixData";
    case 7:
      return "GrayData";
    default:
      return "OtherData";
  }
}

// A value's text for the debug log: records show only their class (a
// stored strategy carries cipher keys).
std::string nmbLoggable(const NMBValue& v) {
  if (v.isRecord()) return "<" + v.rec()->vekClass().name() + ">";
  if (v.isText() || v.isNumber()) return v.describe();
  if (v.isBytes()) return "<" + std::to_string(v.str().size()) + " bytes>";
  return v.isList() ? "<list>" : v.isMap() ? "<map>" : "null";
}

// Walks the folder fd (depth levels left), collecting the paths (relative
// to the data folder) of folders named com.zentra.nimbra*; never enters a
// link, a hidden entry or a collected folder.
bool nmbCollectOld(int fd, const std::string& rel, int depth, bool top,
                   std::vector<std::string>& found, std::string& err) {
  // nmbCollectOld always consumes fd: on success closedir closes it, and on failure it is closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    err = std::string(std::strerror(errno)) + " (" + rel + ")";
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder report as a link, so the S_ISDIR test skips it.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    // Any folder whose name begins with the top folder's name is collected and not entered. Only
    // the exact name at the top level is spared, because that is the live folder; the same name
    // one level down is collected.
    if (name.rfind(kNmbTopFolder, 0) == 0) {
      if (!(top && name == kNmbTopFolder)) found.push_back(path);
      continue;
    }
    // depth counts levels: with depth 1 only this folder's entries are looked at and nothing is
    // entered.
    if (depth <= 1) continue;
    // O_NOFOLLOW refuses a link here even if the entry changed after the fstatat check.
    const int child =
        ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A failure to open a folder or in a deeper walk stops the whole walk. The paths found so far
    // stay in found, and the caller still removes them.
    if (child < 0) {
      err = std::string(std::strerror(errno)) + " (" + path + ")";
      ok = false;
      break;
    }
    if (!nmbCollectOld(child, path, depth - 1, false, found, err)) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

std::string NMBDataManagerKVOModel::description() const {
  std::string set = "{(";
  for (size_t i = 0; i < subscribers.size(); ++i) {
    char buf[32];
    // Lists each subscriber as a pointer address, with a comma between them.
    std::snprintf(buf, sizeof buf, "%s%p", i ? ", " : "", static_cast<void*>(subscribers[i].get()));
    set += buf;
  }
  return "key:" + key + "\nSubscriber:\n" + set + ")}";
}

NMBDataManager& NMBDataManager::sharedManager() {
  // Never destroyed: the kit's other threads may still store or read while
  // the process exits. At exit the writes already queued reach the disk.
  static NMBDataManager* manager = [] {
    auto* m = new NMBDataManager();
    // Registered once, inside the initializer. At exit it waits for queued file and subscription
    // work.
    std::atexit([] { NMBDataManager::sharedManager().waitUntilIdle(); });
    return m;
  }();
  return *manager;
}

NMBDataManager::NMBDataManager() {
  // When neither data-folder variable is set, this only logs, and later folder lookups return
  // empty paths.
  createApplicationSupportDirectoryIfNeeded();
}

NMBDataManager::~NMBDataManager() = default;

NMBError NMBDataManager::errorWithDescription(const std::string& text) {
  // Every error here has code 100, and empty text becomes "unknown error".
  return NMBError{"com.zentra.nimbra.error", 100, text.empty() ? "unknown error" : text};
}

std::string NMBDataManager::applicationSupport() const {
  return nmbApplicationSupportDirectory();
}

bool NMBDataManager::plainFileName(const std::string& name) {
  // Rejects names that could leave the type's folder; "../x" fails on its slash, and "." and ".."
  // fail by name.
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// ---- key-value store ----

NMBValue::Map NMBDataManager::loadStorage() {
  // A missing, unreadable or non-map file gives an empty map. Each loaded entry is logged, with
  // records masked.
  std::optional<NMBValue> saved = savedKeyValueStorage();
  if (!saved) return {};
  for (const auto& [k, v] : saved->entries())
    nmbLogDebug("savedKV key:" + k.describe() + ", value:" + nmbLoggable(v));
  return saved->entries();
}

std::optional<NMBValue> NMBDataManager::savedKeyValueStorage() {
  // Resolving the folder also creates it when needed.
  const std::string path = folderPathForPersistenceType(3) + "/" + fileNameForPersitenceType(3);
  std::optional<std::string> data = dataAtPath(path);
  if (!data) return std::nullopt;
  std::optional<NMBValue> v = nmbUnarchive(*data);
  if (!v || !v->isMap()) return std::nullopt;
  return v;
}

NMBValue::Map& NMBDataManager::storage() {
  // Loads on first use by assigning storage_, so callers must hold kvMutex_ exclusively.
  if (!storage_) storage_ = loadStorage();
  return *storage_;
}

// The caller holds kvMutex_ exclusively and storage_ is already loaded.
void NMBDataManager::writeStorageLocked() {
  // Archived and queued under the write lock: the file queue gets the maps
  // in the order of the saves.
  std::optional<std::string> archive = nmbArchive(NMBValue::map(*storage_));
  if (!archive) {
    nmbLogError("error while writing data : the storage map cannot be archived");
    return;
  }
  persistData(NMBValue::bytes(std::move(*archive)), 3, false);
}

void NMBDataManager::saveValue(const NMBValue& value, const std::string& key, bool persistence,
                               Completion completion) {
  // An empty key is rejected, and the completion is called at once.
  if (key.empty()) {
    if (completion) completion(errorWithDescription("invalid arguments"));
    return;
  }
  {
    std::unique_lock lock(kvMutex_);
    // The flag picks one half: the file-backed storage or the memory-only cache. The other half is
    // left alone, so a key can be in both, and fetchValueForKey returns the cache's value first.
    NMBValue::Map& half = persistence ? storage() : cache_;
    const NMBValue k = NMBValue::text(key);
    // A null value removes the first entry with the key instead of storing null.
    if (value.isNull()) {
      for (auto it = half.begin(); it != half.end(); ++it) {
        if (it->first == k) {
          half.erase(it);
          break;
        }
      }
    } else {
      NMBValue::put(half, k, value);
    }
    // Even a removal rewrites the whole storage file.
    if (persistence) writeStorageLocked();
  }
  if (completion) {
    // A persistent completion runs on the subscription queue, before the file write is known to
    // have finished. A cache-only completion runs on the caller's thread.
    if (persistence)
      subscriptionQueue_.post([completion] { completion(std::nullopt); });
    else
      completion(std::nullopt);
  }
  // Subscribers are notified outside the lock, and a removal is announced with the null value.
  notifySubscribersForValue(value, key);
}

void NMBDataManager::batchSave(const NMBValue& dict, bool persistence, Completion completion) {
  if (!dict.isMap()) {
    if (completion) completion(errorWithDescription("dict must be NSDictionary"));
    return;
  }
  std::vector<std::pair<std::string, NMBValue>> stored;
  {
    std::unique_lock lock(kvMutex_);
    NMBValue::Map& half = persistence ? storage() : cache_;
    for (const auto& [k, v] : dict.entries()) {
      // Non-text and empty keys are skipped. Unlike saveValue, a null value is handed to put
      // instead of removing the key.
      if (!k.isText() || k.str().empty()) continue;
      NMBValue::put(half, k, v);
      stored.emplace_back(k.str(), v);
    }
    if (persistence) writeStorageLocked();
  }
  // Notifications follow the order of the dictionary's entries, after the lock is released.
  for (const auto& [k, v] : stored) notifySubscribersForValue(v, k);
  if (completion) completion(std::nullopt);
}

NMBValue NMBDataManager::fetchValueForKey(const std::string& key) {
  if (key.empty()) return {};
  const NMBValue k = NMBValue::text(key);
  {
    // A shared lock is enough while storage is loaded. The cache is searched first, and a miss in
    // loaded storage returns null without taking the write lock.
    std::shared_lock lock(kvMutex_);
    for (const auto& e : cache_)
      if (e.first == k) return e.second;
    if (storage_) {
      for (const auto& e : *storage_)
        if (e.first == k) return e.second;
      return {};
    }
  }
  // First use of the storage: loaded under the write lock.
  std::unique_lock lock(kvMutex_);
  for (const auto& e : storage())
    if (e.first == k) return e.second;
  return {};
}

void NMBDataManager::fetchValueForKey(
    const std::string& key,
    std::function<void(const NMBValue&, std::optional<NMBError>)> completion) {
  if (!completion) return;
  if (key.empty()) {
    completion({}, errorWithDescription("invalid arguments"));
    return;
  }
  // The completion runs at once on the caller's thread.
  completion(fetchValueForKey(key), std::nullopt);
}

std::string NMBDataManager::fetchStringForKey(const std::string& key) {
  const NMBValue v = fetchValueForKey(key);
  return v.isText() ? v.str() : std::string();
}

void NMBDataManager::clearKeyValueCache() {
  std::unique_lock lock(kvMutex_);
  cache_.clear();
}

void NMBDataManager::clearKeyValueStorage() {
  {
    std::unique_lock lock(kvMutex_);
    // An empty map marked as loaded, so the next fetch does not read the file that is about to be
    // removed.
    storage_.reset();
    storage_.emplace();
  }
  // Waits for queued storage writes, so none of them recreates the file after the unlink.
  fileQueue_.waitUntilEmpty();
  ::unlink((folderPathForPersistenceType(3) + "/" + fileNameForPersitenceType(3)).c_str());
}

// ---- subscriptions ----

bool NMBDataManager::addSubscriber(const std::shared_ptr<NMBDataManagerSubscriber>& s,
                                   const std::string& key) {
  // A null subscriber or an empty key is rejected.
  if (!s || key.empty()) return false;
  std::lock_guard lock(subsMutex_);
  for (auto& model : kvoModels_) {
    if (model.key != key) continue;
    // Adding the same subscriber twice changes nothing and still returns true.
    for (const auto& held : model.subscribers)
      if (held == s) return true;
    model.subscribers.push_back(s);
    return true;
  }
  kvoModels_.push_back({key, {s}});
  return true;
}

bool NMBDataManager::removeSubscriber(const std::shared_ptr<NMBDataManagerSubscriber>& s,
                                      const std::string& key) {
  if (!s) return false;
  bool answer = false;
  {
    std::lock_guard lock(subsMutex_);
    auto drop = [&](NMBDataManagerKVOModel& m) { std::erase(m.subscribers, s); };
    // An empty key removes the subscriber from every key. A named key removes it from only the
    // first model with that key, and returns false when no model has that key.
    if (key.empty()) {
      for (auto& m : kvoModels_) drop(m);
      answer = true;
    } else {
      for (auto& m : kvoModels_) {
        if (m.key == key) {
          drop(m);
          answer = true;
          break;
        }
      }
    }
    // Models left without subscribers are dropped, so notifySubscribersForValue skips those keys.
    std::erase_if(kvoModels_, [](const auto& m) { return m.subscribers.empty(); });
  }
  nmbLogDebug("remove subscriber");
  return answer;
}

std::optional<NMBDataManagerKVOModel> NMBDataManager::kvoModelForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(subsMutex_);
  // Returns a copy, so callers go through the subscribers outside subsMutex_.
  for (const auto& m : kvoModels_)
    if (m.key == key) return m;
  return std::nullopt;
}

bool NMBDataManager::isSubscriber(const std::shared_ptr<NMBDataManagerSubscriber>& s,
                                  const std::string& key) {
  auto model = kvoModelForKey(key);
  if (!model) return false;
  for (const auto& held : model->subscribers)
    if (held == s) return true;
  return false;
}

bool NMBDataManager::isKeySubscriped(const std::string& key) {
  return kvoModelForKey(key).has_value();
}

void NMBDataManager::notifySubscribersForValue(const NMBValue& value, const std::string& key) {
  if (key.empty()) return;
  auto model = kvoModelForKey(key);
  if (!model) return;
  // The list is captured when posted: a subscriber added later misses this value, and one removed
  // afterwards still gets it.
  subscriptionQueue_.post([subscribers = model->subscribers, value, key] {
    for (const auto& s : subscribers) s->dataManagerNotifyValue(value, key);
  });
}

// ---- files ----

std::string NMBDataManager::fileNameForPersitenceType(int type) {
  const std::string prefix = kNmbDataMarker;
  // Types 1 to 5 have fixed names, so a new write replaces the earlier file. Types 6, 7 and any
  // other type get a new UUID on every call, so each write makes a new file.
  switch (type) {
    case 1:
      return prefix + "settings";
    case 2:
      return prefix + "CrashData";
    case 3:
      return prefix + "keyValueStorage";
    case 4:
      return prefix + "BlockData";
    case 5:
      return prefix + "AnalyticsData";
    case 6:
      return prefix + "Hotfix-" + NMBHelper::generateUUID();
    case 7:
      return prefix + "Gray-" + NMBHelper::generateUUID();
    default:
      return prefix + "default-" + NMBHelper::generateUUID();
  }
}

std::string NMBDataManager::nimbraRootFilePath() {
  const std::string support = applicationSupport();
  if (support.empty()) return {};
  // The root ends in a slash, so a folder's path is the root followed by its name.
  const std::string root = support + "/" + kNmbTopFolder + "/v1/NMBDataManager/";
  nmbLogDebug("Nimbra RootFilePath " + root);
  return root;
}

std::string NMBDataManager::folderPathForPersistenceType(int type) {
  const std::string root = nimbraRootFilePath();
  if (root.empty()) return {};
  const std::string folder = root + nmbFolderOf(type);
  std::lock_guard lock(folderMutex_);
  // The root is checked once per manager. A type's folder is checked on every call, but its stale
  // temporaries are removed only the first time that type is seen.
  if (!rootChecked_) {
    createFolderAtPathIfNeeded(root);
    rootChecked_ = true;
  }
  createFolderAtPathIfNeeded(folder);
  if (folderChecked_.insert(type).second) nmbRemoveStaleTemporaries(folder);
  return folder;
}

void NMBDataManager::createFolderAtPathIfNeeded(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  // lstat counts any existing entry, even a file or a link, as present, so nothing is created over
  // it.
  if (::lstat(path.c_str(), &st) == 0) return;
  // Old kit folders are removed before the first folder is created; call_once limits this to one
  // run.
  removeOldFolder();
  std::string err;
  if (!nmbMakeFolders(path, &err))
    nmbLogDebug("Error while creating folder at: " + path + ", with error: " + err);
}

void NMBDataManager::createApplicationSupportDirectoryIfNeeded() {
  const std::string support = applicationSupport();
  if (support.empty()) {
    nmbLogError("no user data folder (neither XDG_DATA_HOME nor HOME is set)");
    return;
  }
  struct stat st {};
  // stat follows links, so a link to an existing folder counts as present.
  if (::stat(support.c_str(), &st) == 0) return;
  std::string err;
  if (!nmbMakeFolders(support, &err)) nmbLogError(err);
}

void NMBDataManager::removeOldFolder() {
  std::call_once(oldFolderOnce_, [this] {
    nmbLogDebug("remove old folder");
    const std::string support = applicationSupport();
    if (support.empty()) return;
    const int fd = ::open(support.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> found;
    std::string err;
    // The walk gets a duplicate because it consumes its descriptor, while fd is still needed for
    // the removals.
    if (!nmbCollectOld(::dup(fd), "", kOldFolderDepth, true, found, err))
      nmbLogDebug("[Error] " + err);
    for (const std::string& rel : found) {
      // Removed relative to its parent, opened without following links.
      const size_t slash = rel.rfind('/');
      // Top-level entries are removed relative to fd. Nested ones first open their parent without
      // following links; if that open fails, only the failure is logged.
      int parent = fd;
      bool opened = false;
      if (slash != std::string::npos) {
        parent = ::openat(fd, rel.substr(0, slash).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        opened = true;
      }
      std::string removeErr;
      const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      if (parent >= 0 && nmbRemoveTreeAt(parent, name, &removeErr))
        nmbLogDebug("Removed item at url: " + support + "/" + rel);
      else
        nmbLogDebug("remove old folder error : " + removeErr);
      if (opened && parent >= 0) ::close(parent);
    }
    ::close(fd);
    nmbLogDebug("remove old folder done");
  });
}

void NMBDataManager::persistObj(const NMBValue& obj, int type, bool notify,
                                FileCompletion completion) {
  std::optional<std::string> bytes;
  // Bytes are stored as they are and other values are archived; a null value, or one that cannot
  // be archived, fails at once.
  if (obj.isBytes())
    bytes = obj.str();
  else if (!obj.isNull())
    bytes = nmbArchive(obj);
  if (!bytes) {
    if (completion) completion({}, false);
    // Type 2 never sends the saved notification, on success or failure.
    if (notify && type != 2) sendDataSavedNotificationSuccess(false);
    return;
  }
  // Waits until earlier writes finish before queueing this one. The write itself still runs on the
  // file queue, and the completion is called from there.
  fileQueue_.waitUntilEmpty();
  persistData(NMBValue::bytes(std::move(*bytes)), type, notify, std::move(completion));
}

void NMBDataManager::persistData(const NMBValue& bytes, int type, bool notify,
                                 FileCompletion completion) {
  if (!bytes.isBytes()) {
    if (completion) {
      nmbLogError("Unable to write data");
      completion("", false);
    }
    if (notify && type != 2) sendDataSavedNotificationSuccess(false);
    return;
  }
  // The name is chosen on the caller's thread, and the completion gets the same name, so a type 6
  // or 7 write reports the new UUID it used.
  const std::string name = fileNameForPersitenceType(type);
  fileQueue_.post([this, bytes, type, notify, name, completion = std::move(completion)] {
    const std::string folder = folderPathForPersistenceType(type);
    std::string err;
    const bool ok =
        !folder.empty() && nmbWriteFileAtomically(folder + "/" + name, bytes.str(), &err);
    if (!ok) nmbLogError("error while writing data : " + (folder.empty() ? "no data folder" : err));
    if (completion) completion(name, ok);
    if (notify && type != 2) sendDataSavedNotificationSuccess(ok);
  });
}

NMBValue NMBDataManager::fetchObjFromFileWithFileName(const std::string& name, int type) {
  if (!plainFileName(name)) return {};
  NMBValue result;
  // The task fills result by reference on the file queue. The wait below keeps result alive until
  // the task has run, and any earlier queued writes land before this read.
  fileQueue_.post([&, name, type] {
    std::optional<std::string> data = dataAtPath(folderPathForPersistenceType(type) + "/" + name);
    if (!data) return;
    if (std::optional<NMBValue> v = nmbUnarchive(*data)) result = *v;
  });
  fileQueue_.waitUntilEmpty();
  return result;
}

void NMBDataManager::fetchObjFromFileWithFileName(const std::string& name, int type, bool,
                                                  FetchCompletion completion) {
  if (!completion) return;
  if (!plainFileName(name)) {
    completion({}, false);
    return;
  }
  // The completion runs on the file queue, and the bool argument plays no part.
  fileQueue_.post([this, name, type, completion] {
    std::optional<std::string> data = dataAtPath(folderPathForPersistenceType(type) + "/" + name);
    std::optional<NMBValue> v = data ? nmbUnarchive(*data) : std::nullopt;
    if (v)
      completion(*v, true);
    else
      completion({}, false);
  });
}

NMBValue NMBDataManager::fetchObjWithKey(const std::string& key, int type) {
  // The key holds a file name; an unset or non-text value means there is no file.
  const std::string name = fetchStringForKey(key);
  if (name.empty()) return {};
  return fetchObjFromFileWithFileName(name, type);
}

void NMBDataManager::fetchObjWithKey(const std::string& key, int type, bool notify,
                                     FetchCompletion completion) {
  const std::string name = fetchStringForKey(key);
  if (name.empty()) {
    if (completion) completion({}, false);
    return;
  }
  fetchObjFromFileWithFileName(name, type, notify, std::move(completion));
}

void NMBDataManager::deleteFileWithKey(const std::string& key, int type, bool,
                                       FileCompletion completion) {
  const std::string name = fetchStringForKey(key);
  // An unset key, or a name that is not plain, fails before anything is queued.
  if (!plainFileName(name)) {
    if (completion) completion({}, false);
    return;
  }
  // The key keeps its value: the next record of the type reuses the name.
  deleteFileAtPath(folderPathForPersistenceType(type) + "/" + name);
}

void NMBDataManager::deleteFileAtPath(const std::string& path) {
  fileQueue_.post([path] {
    // Deletes only paths that contain the data marker; since the folders lack it, the file name
    // must carry it.
    if (path.find(kNmbDataMarker) == std::string::npos) {
      nmbLogDebug("Empty path, so nothing can be deleted");
      return;
    }
    struct stat st {};
    // A file that is already gone is skipped without a log line.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (::unlink(path.c_str()) != 0)
      nmbLogDebug("Error when deleting file at path " + path + " " + std::strerror(errno));
    else
      nmbLogDebug("Successfully deleted file at path " + path);
  });
}

std::optional<std::string> NMBDataManager::dataAtPath(const std::string& path) {
  // The same marker check keeps reads to the kit's data files.
  if (path.find(kNmbDataMarker) == std::string::npos) return std::nullopt;
  return nmbReadFile(path);
}

// Lists every non-hidden entry, subfolders included, in the order readdir gives them; a missing or
// empty folder gives none.
std::optional<std::vector<std::string>> NMBDataManager::allFileURLWithPriority(int type) {
  const std::string folder = folderPathForPersistenceType(type);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> files;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    files.push_back(folder + "/" + e->d_name);
  }
  ::closedir(dir);
  if (files.empty()) return std::nullopt;
  return files;
}

void NMBDataManager::deleteAllFilesExceptCrash() {
  const std::string root = nimbraRootFilePath();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Removes the whole Data folder. Clearing the checked mark makes the next lookup of type 0
  // create it again and clean its temporaries.
  nmbRemoveTreeAt(fd, "Data");
  ::close(fd);
  std::lock_guard lock(folderMutex_);
  folderChecked_.erase(0);
}

void NMBDataManager::deleteAllCrashFiles() {
  const std::string root = nimbraRootFilePath();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Removes the CrashData folder the same way, and resets the check of type 2.
  nmbRemoveTreeAt(fd, "CrashData");
  ::close(fd);
  std::lock_guard lock(folderMutex_);
  folderChecked_.erase(2);
}

void NMBDataManager::setPersistenceNotifier(std::function<void(bool)> notifier) {
  std::lock_guard lock(notifierMutex_);
  notifier_ = std::move(notifier);
}

void NMBDataManager::sendDataSavedNotificationSuccess(bool ok) {
  std::function<void(bool)> notifier;
  {
    std::lock_guard lock(notifierMutex_);
    // Copied under the lock and called outside it, so a notifier can call setPersistenceNotifier
    // without deadlocking.
    notifier = notifier_;
  }
  if (notifier) notifier(ok);
}

void NMBDataManager::waitUntilIdle() {
  // The file queue is drained first, so subscription tasks posted by file work are waited for as
  // well.
  fileQueue_.waitUntilEmpty();
  subscriptionQueue_.waitUntilEmpty();
}

}  // namespace crashkit
