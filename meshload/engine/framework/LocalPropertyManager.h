#pragma once

// p2p::LocalPropertyManager: per-day byte totals of uploads to peers and of
// pre-push downloads over the last 7 and 30 days, kept in ".localpro" in the
// cache directory so that they survive restarts, and the answer whether a
// further upload or pre-push fits under the configured caps.
//
// Days are counted from Unix time shifted by "fs/utc_diff_hour" (default 8:
// a day starts at 16:00 UTC). Settings are read from the calling engine's
// tree (p2p::kConfig) at every use; without one, the defaults apply:
//
//   fs/check_overflow_upload   1       0: CanUpload always true
//   fs/max_day_upload_mb       102400  caps in MiB; 0 = no cap
//   fs/max_week_upload_mb      512000
//   fs/max_mon_upload_mb       1536000
//   fs/check_overflow_prepush  1       0: CanPrepush always true
//   fs/max_day_prepush_mb      500
//   fs/max_week_prepush_mb     3072
//   fs/max_mon_prepush_mb      12288
//
// The first use loads the file once and clears the days that passed while
// the process did not run; later uses clear only the current day's entry
// when the day changed. The file is written only by SyncFile, whole, through
// a temporary file renamed over it.
//
// Threads: one manager serves the main and the pre-push engines; every
// operation takes the manager's mutex. kLocalProManager is set and cleared
// by the cache's file service on the main engine, before the pre-push
// engine starts and after it stopped.

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "framework/LocalProperty.h"

namespace p2p {

class LocalPropertyManager {
 public:
  // The time source; gettimeofday when empty.
  using Clock = std::function<timeval()>;

  static constexpr const char* kFileName = ".localpro";
  // Files of this size or more are not read.
  static constexpr long kMaxFileSize = 1048576;

  explicit LocalPropertyManager(std::string path, Clock clock = {});
  virtual ~LocalPropertyManager();
  LocalPropertyManager(const LocalPropertyManager&) = delete;
  LocalPropertyManager& operator=(const LocalPropertyManager&) = delete;

  // When "fs/enable_local_property" is 1: replaces kLocalProManager by a new
  // manager of cacheDir + "/.localpro" and loads it. Otherwise leaves it.
  static void create(const std::string& cacheDir);
  // Deletes kLocalProManager without writing the file, and clears it.
  static void release();

  // The day number of now: (Unix time + utc_diff_hour * 3600) / 86400,
  // clamped below at 0.
  static uint64_t getCurDay();
  static uint64_t dayOf(const timeval& now, int32_t utcDiffHour);

  // Reads the file once (later calls answer 0 at once) and rolls the days.
  // 0, 22 for an empty path, or the C library's error number.
  int LoadFile();
  // Writes the record when it changed: 0, 22 for an empty path, or an error
  // number (the record then stays marked as changed).
  int SyncFile();

  void AddUploadBytes(uint64_t bytes);
  // Today's, the 7-day and the 30-day uploads all within their caps.
  bool CanUpload();
  void AddPrepushBytes(uint64_t bytes);
  // Whether the pre-push totals plus bytes (about to be fetched) fit.
  bool CanPrepush(uint64_t bytes);

  // A copy of the record, for the flow reporter.
  LocalProperty property() const;
  uint64_t todayUploads() const;
  uint64_t weekUploads() const;
  uint64_t monthUploads() const;
  uint64_t todayPrepushs() const;

  const std::string& path() const { return path_; }
  bool loaded() const;
  bool changed() const;

 private:
  struct Side;
  uint64_t curDay() const;
  int loadLocked();
  void rollOnLoad(uint64_t now);
  void rollOnUse(bool upload, uint64_t now);
  Side side(bool upload);

  mutable std::mutex mutex_;
  std::string path_;
  Clock clock_;
  LocalProperty record_;
  bool loaded_ = false;
  bool changed_ = false;
};

// The process's manager; null unless the feature is switched on.
extern LocalPropertyManager* kLocalProManager;

}  // namespace p2p
