#pragma once

// NMBDataManager: the kit's one store.
//
// Key-value store in two halves: values kept for the process only (memory)
// and values also written to disk (storage). Reads look at memory first.
// Every persisted save writes the whole storage map, as one archive
// (records/nmb_archive.h), to <data>/com.zentra.nimbra/v1/NMBDataManager/
// SettingData/nimbra-data-keyValueStorage; successive saves reach the file
// in the order of the saves, so the file ends up holding the newest map.
//
// Record files: one folder per persistence type under the same root, file
// names "nimbra-data-..." (types 2, 4 and 5 have one fixed file each, so a
// newly stored record replaces the one before). Files are written
// atomically (temporary file, sync, rename): after a crash or a kill the
// file holds the old or the new record, never a broken one. Folders are
// made with mode 0700, files 0600 (they hold user, device and key-value
// data). Only paths holding "nimbra-data-" are read or deleted, and file
// names taken from the store must be plain names (no "/").
//
// Old layouts: on the first missing folder of a process, folders named
// "com.zentra.nimbra*" found under the data folder (hidden entries skipped,
// at most kOldFolderDepth levels deep) are removed, except the kit's own
// top folder "com.zentra.nimbra" and everything in it. The walk never
// follows a symbolic link, so it never leaves the data folder.
//
// Threads: any thread may call. The maps are guarded by a reader-writer
// lock (reads side by side, changes alone); file work runs on the serial
// queue "com.zentra.nimbra.persistenceQueue"; subscriber calls and the
// callbacks of persisted saves run on "com.zentra.nimbra.keyValueSubscriptionQueue".
// persistObj and the waiting fetches block until the file queue is empty;
// never call them from a file callback. At process exit the queues finish
// what was posted.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "jobs/nmb_error.h"
#include "jobs/nmb_serial_queue.h"
#include "records/nmb_value.h"

namespace crashkit {

class NMBDataManagerSubscriber {
 public:
  virtual ~NMBDataManagerSubscriber() = default;
  virtual void dataManagerNotifyValue(const NMBValue& value, const std::string& key) = 0;
};

// NMBDataManagerKVOModel.
struct NMBDataManagerKVOModel {
  std::string key;
  std::vector<std::shared_ptr<NMBDataManagerSubscriber>> subscribers;  // a set by identity
  std::string description() const;
};

enum NMBPersistenceType : int {
  kNMBPersistenceDefault = 0,
  kNMBPersistenceSetting = 1,
  kNMBPersistenceCrash = 2,
  kNMBPersistenceKeyValue = 3,
  kNMBPersistenceBlock = 4,
  kNMBPersistenceAnalytics = 5,
  kNMBPersistenceHotfix = 6,
  kNMBPersistenceGray = 7,
};

class NMBDataManager {
 public:
  static constexpr int kOldFolderDepth = 4;
  using Completion = std::function<void(std::optional<NMBError>)>;
  using FileCompletion = std::function<void(const std::string& fileName, bool ok)>;
  using FetchCompletion = std::function<void(const NMBValue& value, bool ok)>;

  static NMBDataManager& sharedManager();
  NMBDataManager();
  ~NMBDataManager();

  // Key-value store. A none value removes the key from the addressed half.
  void saveValue(const NMBValue& value, const std::string& key, bool persistence,
                 Completion completion = {});
  void saveValue(const NMBValue& value, const std::string& key) { saveValue(value, key, false); }
  void persistValue(const NMBValue& value, const std::string& key) { saveValue(value, key, true); }
  void batchSave(const NMBValue& dict, bool persistence, Completion completion = {});
  NMBValue fetchValueForKey(const std::string& key);
  void fetchValueForKey(const std::string& key,
                        std::function<void(const NMBValue&, std::optional<NMBError>)> completion);
  std::string fetchStringForKey(const std::string& key);
  void clearKeyValueCache();
  void clearKeyValueStorage();
  // The storage map as the file holds it (none when missing or no map).
  std::optional<NMBValue> savedKeyValueStorage();

  // Subscriptions.
  bool addSubscriber(const std::shared_ptr<NMBDataManagerSubscriber>& s, const std::string& key);
  // Without a key (empty): from every key.
  bool removeSubscriber(const std::shared_ptr<NMBDataManagerSubscriber>& s,
                        const std::string& key = {});
  bool isSubscriber(const std::shared_ptr<NMBDataManagerSubscriber>& s, const std::string& key);
  bool isKeySubscriped(const std::string& key);
  std::optional<NMBDataManagerKVOModel> kvoModelForKey(const std::string& key);
  void notifySubscribersForValue(const NMBValue& value, const std::string& key);

  // Record files.
  void persistObj(const NMBValue& obj, int type, bool notify, FileCompletion completion = {});
  void persistData(const NMBValue& bytes, int type, bool notify, FileCompletion completion = {});
  NMBValue fetchObjWithKey(const std::string& key, int type);
  void fetchObjWithKey(const std::string& key, int type, bool notify, FetchCompletion completion);
  NMBValue fetchObjFromFileWithFileName(const std::string& name, int type);
  void fetchObjFromFileWithFileName(const std::string& name, int type, bool notify,
                                    FetchCompletion completion);
  void deleteFileWithKey(const std::string& key, int type, bool notify,
                         FileCompletion completion = {});
  void deleteFileAtPath(const std::string& path);
  std::optional<std::string> dataAtPath(const std::string& path);

  std::string fileNameForPersitenceType(int type);
  std::string folderPathForPersistenceType(int type);
  std::string nimbraRootFilePath();
  void createFolderAtPathIfNeeded(const std::string& path);
  void createApplicationSupportDirectoryIfNeeded();
  void removeOldFolder();
  // Paths of the files in the type's folder; none when it is empty or
  // cannot be read.
  std::optional<std::vector<std::string>> allFileURLWithPriority(int type);
  std::optional<std::vector<std::string>> allCrashFileURL() { return allFileURLWithPriority(2); }
  std::optional<std::vector<std::string>> allFilesExceptCrash() {
    return allFileURLWithPriority(0);
  }
  std::string crashLogDirectoryPath() { return folderPathForPersistenceType(2); }
  void deleteAllFilesExceptCrash();
  void deleteAllCrashFiles();

  static NMBError errorWithDescription(const std::string& text);

  // Called with true or false after a file write when a caller asked for
  // notifications and the type is not 2 ("NimbraPersistenceSuccessNotification"
  // and "NimbraPersistenceFailNotification"); no caller asks for them yet.
  void setPersistenceNotifier(std::function<void(bool)> notifier);

  // Blocks until the file queue has run everything posted (tests, exit).
  void waitUntilIdle();

 private:
  NMBValue::Map& storage();  // under kvMutex_ (write)
  NMBValue::Map loadStorage();
  void writeStorageLocked();
  void sendDataSavedNotificationSuccess(bool ok);
  std::string applicationSupport() const;
  static bool plainFileName(const std::string& name);

  std::shared_mutex kvMutex_;
  NMBValue::Map cache_;
  std::optional<NMBValue::Map> storage_;
  std::mutex subsMutex_;
  std::vector<NMBDataManagerKVOModel> kvoModels_;
  std::mutex folderMutex_;
  bool rootChecked_ = false;
  std::set<int> folderChecked_;
  std::once_flag oldFolderOnce_;
  std::mutex notifierMutex_;
  std::function<void(bool)> notifier_;
  // Last members: destroyed first, so that queued work still sees the rest.
  NMBSerialQueue subscriptionQueue_{"com.zentra.nimbra.keyValueSubscriptionQueue"};
  NMBSerialQueue fileQueue_{"com.zentra.nimbra.persistenceQueue"};
};

}  // namespace crashkit
