#pragma once

// p2p::rado::heavy::DownloadFile: the disk side of one cached resource: its
// data file, its ".property" side file and the bookkeeping of which byte
// ranges are on disk. Each resource owns exactly one.
//
// A download file lives on the engine thread that owns its resource. Every
// file operation goes to the engine's disk thread (or MD5 thread) as a
// command with a request record (ASYNC_FILE_DATA) and comes back later on
// the engine thread through the completion function given at the start; the
// record's address is the operation id. Each started operation ends in
// exactly one completion, unless Cancel succeeded for it or its start call
// returned non-zero.
//
// Two range sets: m_rqReqWrite holds every range handed to the disk thread
// for writing (also while queued), and reads are allowed only inside one of
// its elements; m_rqWrited holds the ranges whose write completed, and only
// those reach the property file. A restarted engine therefore finds exactly
// the bytes that were confirmed written.
//
// Start codes: 0 started (for a write also: nothing to do), 201300 invalid
// request, 201301 no usable disk (or MD5) thread, 201302 the post failed.
// Completion codes: 0 success, 1 failure (m_lastError holds the system
// error text), 2 cancelled (never reaches the owner), 3 cancelled by Close
// before the disk thread ran it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/Buffer.h"
#include "framework/function.h"
#include "rado/heavy/PropertyFile.h"
#include "rado/heavy/RangeQueue.h"

namespace p2p::rado::heavy {

// m_errCode values.
inline constexpr uint32_t FS_OP_SUCCESS = 0;
inline constexpr uint32_t FS_OP_FAILED = 1;
inline constexpr uint32_t FS_OP_CANCELED = 2;
// Passed only by Close to a completion function, never stored in a record.
inline constexpr int FS_OP_PRECANCELED = 3;

// Start codes of the Async*Impl calls.
inline constexpr int kFileOpInvalid = 201300;
inline constexpr int kFileOpNoThread = 201301;
inline constexpr int kFileOpPostFailed = 201302;

// The request record of one file operation. While its command is queued or
// running, the disk thread writes m_errCode, m_errInfo and m_readBuf and
// reads the rest; the owner may set m_canceled at any moment, which is why
// it is atomic. The record is freed on the owner's engine thread.
struct ASYNC_FILE_DATA {
  // (result, download file, this record); runs on the owner's engine thread.
  using Callback = p2p::function<void(int, void*, const void*)>;

  std::string m_errInfo;
  std::string m_filePath;
  int64_t m_pos = 0;
  int64_t m_offset = 0;
  uint32_t m_errCode = 0;
  p2p::Buffer m_writeBuf;
  p2p::Buffer m_readBuf;
  Callback m_callback;
  void* m_object = nullptr;
  void* m_userData = nullptr;
  std::atomic<bool> m_canceled{false};
  bool m_flush = false;
  // Writes only: a missing folder of the data file is made (a download
  // file's own folder); otherwise the write fails.
  bool m_makeFolder = false;
  // Writes only: the result the disk thread gave (-1 until it ran), shared
  // with the last property write of a download file that went before the
  // write's completion came back.
  std::shared_ptr<std::atomic<int>> m_outcome;
  // Set on the owner's thread when the download file went while the write
  // was queued: the write still runs, its completion only frees the record.
  bool m_detached = false;
};

// A write still queued when its download file went, and the result it will
// have.
struct DetachedWrite {
  range bytes;
  std::shared_ptr<std::atomic<int>> outcome;
};

// Shared by a download file and the property writes it queued on the disk
// thread: Reset bumps the generation (under the lock) as it deletes the
// property file, so that no queued write brings stale ranges back.
struct PropertySlot {
  std::mutex lock;
  uint64_t generation = 0;
};

class DownloadFile {
 public:
  // Wall-clock milliseconds; tests give their own.
  using Clock = p2p::function<int64_t()>;

  DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  // Close(true): every pending operation hears result 3; queued writes still
  // reach the data file, and the last property counts those that succeed.
  ~DownloadFile();

  // Reads the property file (at m_proFilePath, or ".property" beside the
  // data file) and restores the written ranges. False for an unreadable
  // property file, and for a data file shorter than the end of its last
  // written range (the state is then reset and the property file deleted).
  bool LoadFromPath(const std::string& dataPath);

  void SetFileSize(int64_t size);
  // A fixed block size (the explicit list is dropped); size <= 0 is refused.
  void SetBlockSize(int64_t size);
  void SetBlockRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges);
  std::vector<std::pair<int64_t, int64_t>> GetBlockRanges() const;
  void SetFileMD5(const std::string& md5);
  void SetExtInfo(const std::string& info);
  // The resource's grade, written to the property file at once when it
  // changes (a restart reads it back).
  void SetGrade(int64_t grade);

  // Puts [offset, offset + size) of the data file into out as a file
  // segment: no byte is read or copied here; a plain socket's output sends
  // it with sendfile when its turn comes. Only ranges whose writes completed
  // (m_rqWrited: on disk, the bytes the property file claims) qualify. The
  // segment holds a descriptor of its own, opened now, so a data file
  // removed meanwhile (the cache evicting the resource) still sends the
  // bytes it held. out gets the "drains to a descriptor" flag: its content
  // may only be moved whole (never copied out, split or referenced) into a
  // socket's output. 0, or kFileOpInvalid (logged) when the range does not
  // qualify or the file cannot be opened.
  int FileSegment(int64_t offset, size_t size, p2p::Buffer& out);
  int AsyncReadImpl(uint64_t& opid, void* object, int64_t offset, size_t size, void* userData,
                    ASYNC_FILE_DATA::Callback callback);
  // Queues a copy of bytes (the caller's buffer is left as it was).
  int AsyncWriteImpl(uint64_t& opid, void* object, p2p::Buffer& bytes, int64_t offset,
                     ASYNC_FILE_DATA::Callback callback);
  // Resets the state and removes the data file's directory, which must lie
  // below m_cacheRoot.
  int AsyncDismissImpl(uint64_t& opid, void* object, ASYNC_FILE_DATA::Callback callback);
  int AsyncCalcMD5Impl(uint64_t& opid, void* object, ASYNC_FILE_DATA::Callback callback);
  // 0 found and cancelled (no completion reaches the owner), 1 not found.
  int Cancel(uint64_t opid);

  void addWritedRange(int64_t offset, int64_t length);
  // The bytes stay in the data file but no longer count as cached.
  void DisCached(int64_t offset, int64_t length);
  // Flushes the data file and then writes the property file, both on the
  // disk thread in the order of the writes queued before: the property
  // claims only bytes that reached the disk. Without a disk thread the
  // property is written at once (no write of this file can be in flight).
  void SyncFile();
  // The same, and the property also claims each of the writes that the disk
  // thread completes before it.
  void SyncFile(const std::vector<DetachedWrite>& claimIfWritten);
  // Closes the data file after expireMs without access.
  void CheckIO(uint64_t expireMs);
  // cancelPending: every pending operation hears result 3 now; queued reads
  // and the rest are cancelled, queued writes still run (see the destructor).
  void Close(bool cancelPending);
  void Reset();

  static void AsyncCloseCallback(int result, void* file, const void* record);
  static void AsyncFlushCallback(int result, void* file, const void* record);

  // Completion functions for an owner class T: they do the download file's
  // bookkeeping and then call the owner's method.
  template <class T, void (T::*M)(int, int64_t, p2p::Buffer&, void*)>
  static void AsyncReadCallback(int result, void* file, const void* record);
  template <class T, void (T::*M)(int, int64_t, int64_t)>
  static void AsyncWriteCallback(int result, void* file, const void* record);
  template <class T, void (T::*M)(int)>
  static void AsyncDismissCallback(int result, void* file, const void* record);
  template <class T, void (T::*M)(int, const std::string&)>
  static void AsyncCalcMD5Callback(int result, void* file, const void* record);

  // The operations started and not yet completed or cancelled.
  const std::set<uint64_t>& pendingOperations() const { return m_opidSet; }
  // Whether [offset, offset + length) lies inside one element of set.
  static bool insideOne(const RangeQueue& set, uint64_t offset, uint64_t length);

  std::string m_lastError;
  std::string m_filePath;
  std::string m_proFilePath;
  std::string m_name;
  std::string m_mime;
  std::string m_cacheTag;
  std::string m_fileMD5;
  std::string m_extInfo;
  int64_t m_grade = 0;
  int64_t m_fileSize = 0;
  int64_t m_blockSize = 0;
  int64_t m_downloadSize = 0;
  std::vector<range> m_blockRanges;
  RangeQueue m_rqWrited;
  RangeQueue m_rqReqWrite;
  PropertyFile m_property;
  uint64_t m_lastSyncTime = 0;
  uint64_t m_lastAccTime = 0;
  std::set<uint64_t> m_opidSet;

  // Dismissal deletes only below this folder (the cache's resource root).
  std::string m_cacheRoot;
  // The property file belongs to an external cache: it is read, never
  // written nor deleted (Reset and SyncFile leave it as it is).
  bool m_foreignProperty = false;
  Clock now;

 private:
  enum class Kind { kRead, kWrite, kDismiss, kMD5 };
  // What a completion does next.
  enum class Step { kNothing, kPreCancel, kCallOwner };
  // The shared bookkeeping of the completion functions.
  static Step settle(Kind kind, int result, void* file, const void* record);
  static void freeRecord(const void* record);
  static void logReadEnd(const void* record);
  static void logMD5End(int result, const void* record);

  uint64_t nowMs() const;
  void syncClip();
  // Writes the property bytes now, unless a reset made the generation
  // newer.
  void writePropertyNow(const std::string& bytes);
  // Notes the property as it stands as already on disk (or not worth
  // writing: a load that failed leaves nothing to record).
  void notePropertyKept();

  std::shared_ptr<PropertySlot> m_slot = std::make_shared<PropertySlot>();
  // The property bytes last handed to the disk thread, and under which
  // generation: an unchanged property is not written again.
  std::string m_postedProperty;
  uint64_t m_postedGeneration = 0;
  bool m_posted = false;
  void removeRange(uint64_t offset, uint64_t length);
};

template <class T, void (T::*M)(int, int64_t, p2p::Buffer&, void*)>
void DownloadFile::AsyncReadCallback(int result, void* file, const void* record) {
  const Step step = settle(Kind::kRead, result, file, record);
  if (step == Step::kNothing) return;
  auto* d = const_cast<ASYNC_FILE_DATA*>(static_cast<const ASYNC_FILE_DATA*>(record));
  T* owner = static_cast<T*>(d->m_object);
  if (step == Step::kPreCancel) {
    if (owner) (owner->*M)(FS_OP_PRECANCELED, d->m_offset, d->m_readBuf, d->m_userData);
    return;
  }
  logReadEnd(record);
  if (owner) (owner->*M)(result, d->m_offset, d->m_readBuf, d->m_userData);
  freeRecord(record);
}

template <class T, void (T::*M)(int, int64_t, int64_t)>
void DownloadFile::AsyncWriteCallback(int result, void* file, const void* record) {
  const Step step = settle(Kind::kWrite, result, file, record);
  if (step == Step::kNothing) return;
  auto* d = const_cast<ASYNC_FILE_DATA*>(static_cast<const ASYNC_FILE_DATA*>(record));
  T* owner = static_cast<T*>(d->m_object);
  const auto length = static_cast<int64_t>(d->m_writeBuf.length());
  if (step == Step::kPreCancel) {
    if (owner) (owner->*M)(FS_OP_PRECANCELED, d->m_offset, length);
    return;
  }
  if (owner) (owner->*M)(result, d->m_offset, length);
  freeRecord(record);
}

template <class T, void (T::*M)(int)>
void DownloadFile::AsyncDismissCallback(int result, void* file, const void* record) {
  const Step step = settle(Kind::kDismiss, result, file, record);
  if (step == Step::kNothing) return;
  auto* d = static_cast<const ASYNC_FILE_DATA*>(record);
  T* owner = static_cast<T*>(d->m_object);
  if (step == Step::kPreCancel) {
    if (owner) (owner->*M)(FS_OP_PRECANCELED);
    return;
  }
  if (owner) (owner->*M)(result);
  freeRecord(record);
}

template <class T, void (T::*M)(int, const std::string&)>
void DownloadFile::AsyncCalcMD5Callback(int result, void* file, const void* record) {
  const Step step = settle(Kind::kMD5, result, file, record);
  if (step == Step::kNothing) return;
  auto* d = static_cast<const ASYNC_FILE_DATA*>(record);
  T* owner = static_cast<T*>(d->m_object);
  const std::string md5 = d->m_readBuf.toString();
  if (step == Step::kPreCancel) {
    if (owner) (owner->*M)(FS_OP_PRECANCELED, md5);
    return;
  }
  logMD5End(result, record);
  if (owner) (owner->*M)(result, md5);
  freeRecord(record);
}

}  // namespace p2p::rado::heavy
