#include "framework/LocalPropertyManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "AtomicFile.h"
#include "Config.h"
#include "framework/logger.h"

namespace p2p {

LocalPropertyManager* kLocalProManager = nullptr;

namespace {

bool radoDebug() {
  return logger::canLog("rado", 0);
}
bool radoInfo() {
  return logger::canLog("rado", 2);
}

int32_t utcDiffHour() {
  return configOr<int>("fs/utc_diff_hour", 8);
}

// A cap in bytes; 0 means none.
uint64_t capBytes(const char* path, unsigned long long defMiB) {
  return static_cast<uint64_t>(configOr<unsigned long long>(path, defMiB)) << 20;
}

bool over(uint64_t total, uint64_t cap) {
  return cap != 0 && total > cap;
}

uint64_t sum(const std::vector<int64_t>& days) {
  return std::accumulate(days.begin(), days.end(), uint64_t(0),
                         [](uint64_t a, int64_t b) { return a + static_cast<uint64_t>(b); });
}

// An error number for a failure that left errno clear.
int errorNumber(int fallback) {
  return errno ? errno : fallback;
}

}  // namespace

struct LocalPropertyManager::Side {
  int64_t& lastDay;
  std::vector<int64_t>& week;
  std::vector<int64_t>& month;
};

LocalPropertyManager::Side LocalPropertyManager::side(bool upload) {
  if (upload) return Side{record_.lastUploadDayTime, record_.uploadsByDay7, record_.uploadsByDay30};
  return Side{record_.lastPrepushDayTime, record_.prepushsByDay7, record_.prepushsByDay30};
}

LocalPropertyManager::LocalPropertyManager(std::string path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

LocalPropertyManager::~LocalPropertyManager() = default;

void LocalPropertyManager::create(const std::string& cacheDir) {
  if (configOr<unsigned int>("fs/enable_local_property", 0) != 1) return;
  release();
  kLocalProManager = new LocalPropertyManager(cacheDir + "/" + kFileName);
  kLocalProManager->LoadFile();
}

void LocalPropertyManager::release() {
  delete kLocalProManager;
  kLocalProManager = nullptr;
}

uint64_t LocalPropertyManager::dayOf(const timeval& now, int32_t utcDiffHour) {
  // The shift is a 32-bit number of seconds, as the stored day numbers were
  // always computed.
  int32_t shift = static_cast<int32_t>(static_cast<int64_t>(utcDiffHour) * 3600);
  double t = static_cast<double>(now.tv_sec) + now.tv_usec / 1e6 + shift;
  if (t < 0) t = 0;
  return static_cast<uint64_t>(t / 86400);
}

uint64_t LocalPropertyManager::getCurDay() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return dayOf(now, utcDiffHour());
}

uint64_t LocalPropertyManager::curDay() const {
  if (!clock_) return getCurDay();
  return dayOf(clock_(), utcDiffHour());
}

int LocalPropertyManager::LoadFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadLocked();
}

int LocalPropertyManager::loadLocked() {
  if (loaded_) return 0;
  int result = 0;
  if (path_.empty()) {
    result = EINVAL;
  } else if (FILE* f = std::fopen(path_.c_str(), "rb")) {
    struct stat st {};
    errno = 0;
    if (fstat(fileno(f), &st) != 0 || st.st_size <= 0 || st.st_size >= kMaxFileSize) {
      result = errno;
    } else {
      std::vector<char> data(static_cast<size_t>(st.st_size));
      size_t got = std::fread(data.data(), 1, data.size(), f);
      if (got != data.size()) {
        if (logger::canLog("rado", 0))
          logger::error(
              "[RADO]load local property from %s failed !!! fread size not match. sz:%.0lf "
              "ret:%.0lf error:%s",
              path_.c_str(), static_cast<double>(data.size()), static_cast<double>(got),
              std::strerror(errno));
      } else {
        try {
          kor::VekInputStream<kor::BufferReader> is(data.data(), data.size());
          record_.readFrom(is);
          if (radoInfo())
            logger::info("[RADO]load local property from %s ok, lastUploadDayTime:%lld",
                         path_.c_str(), static_cast<long long>(record_.lastUploadDayTime));
        } catch (const kor::VekException& e) {
          if (radoDebug())
            logger::error("[RADO]load local property from %s failed !!! error: %s, msg: %s",
                          path_.c_str(), std::strerror(errno), e.what());
          result = errorNumber(EINVAL);
        } catch (const std::exception&) {
          if (radoDebug())
            logger::error("[RADO]load local property from %s failed !!! error: %s", path_.c_str(),
                          std::strerror(errno));
          result = errorNumber(EINVAL);
        }
      }
    }
    std::fclose(f);
  } else {
    result = errno;
    if (errno != ENOENT && radoInfo())
      logger::info("[RADO]open local property %s failed !!! error:%s", path_.c_str(),
                   std::strerror(errno));
  }
  rollOnLoad(curDay());
  return result;
}

void LocalPropertyManager::rollOnLoad(uint64_t now) {
  for (bool upload : {true, false}) {
    Side s = side(upload);
    if (s.lastDay < 0 || static_cast<uint64_t>(s.lastDay) > now) s.lastDay = 0;
    uint64_t last = static_cast<uint64_t>(s.lastDay);
    uint64_t gap = now - last;
    for (uint64_t i = 1; i <= gap && i <= LocalProperty::kWeekDays; ++i)
      s.week[(last + i) % LocalProperty::kWeekDays] = 0;
    for (uint64_t i = 1; i <= gap && i <= LocalProperty::kMonthDays; ++i)
      s.month[(last + i) % LocalProperty::kMonthDays] = 0;
    s.lastDay = static_cast<int64_t>(now);
  }
  changed_ = true;
  loaded_ = true;
}

void LocalPropertyManager::rollOnUse(bool upload, uint64_t now) {
  Side s = side(upload);
  if (s.lastDay != 0 && static_cast<uint64_t>(s.lastDay) != now) {
    s.week[now % LocalProperty::kWeekDays] = 0;
    s.month[now % LocalProperty::kMonthDays] = 0;
    changed_ = true;
  }
  s.lastDay = static_cast<int64_t>(now);
}

int LocalPropertyManager::SyncFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return EINVAL;
  if (!changed_) return 0;
  kor::VekOutputStream<kor::BufferWriter> os;
  try {
    record_.writeTo(os);
  } catch (const kor::VekException& e) {
    if (radoDebug())
      logger::error("[RADO]save local property to %s failed !!! error:%s", path_.c_str(), e.what());
    return errorNumber(EINVAL);
  }
  errno = 0;
  if (!writeFileAtomically(path_, os.str())) {
    int err = errorNumber(EIO);
    if (radoDebug())
      logger::error("[RADO]write local property to %s failed !!! error:%s", path_.c_str(),
                    std::strerror(err));
    return err;
  }
  changed_ = false;
  return 0;
}

void LocalPropertyManager::AddUploadBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  uint64_t now = curDay();
  changed_ = true;
  rollOnUse(true, now);
  auto& day = record_.uploadsByDay7[now % LocalProperty::kWeekDays];
  day = static_cast<int64_t>(static_cast<uint64_t>(day) + bytes);
  record_.uploadsByDay30[now % LocalProperty::kMonthDays] = day;
  if (radoDebug())
    logger::debug(
        "[RADO]LocalPropertyManager::AddUploadBytes bytes:%llu curDayUploads:%llu, "
        "curWeekUploads:%llu, "
        "curMonUploads:%llu",
        static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(day),
        static_cast<unsigned long long>(sum(record_.uploadsByDay7)),
        static_cast<unsigned long long>(sum(record_.uploadsByDay30)));
}

void LocalPropertyManager::AddPrepushBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  uint64_t now = curDay();
  changed_ = true;
  rollOnUse(false, now);
  auto& day = record_.prepushsByDay7[now % LocalProperty::kWeekDays];
  day = static_cast<int64_t>(static_cast<uint64_t>(day) + bytes);
  record_.prepushsByDay30[now % LocalProperty::kMonthDays] = day;
  if (radoDebug())
    logger::debug(
        "[RADO]LocalPropertyManager::AddPrepushBytes bytes:%llu curDayPrepushs:%llu, "
        "curWeekPrepushs:%llu, "
        "curMonPrepushs:%llu",
        static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(day),
        static_cast<unsigned long long>(sum(record_.prepushsByDay7)),
        static_cast<unsigned long long>(sum(record_.prepushsByDay30)));
}

bool LocalPropertyManager::CanUpload() {
  if (configOr<unsigned int>("fs/check_overflow_upload", 1) == 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  uint64_t now = curDay();
  rollOnUse(true, now);
  unsigned long long day = record_.uploadsByDay7[now % LocalProperty::kWeekDays];
  unsigned long long week = sum(record_.uploadsByDay7);
  unsigned long long month = sum(record_.uploadsByDay30);
  if (radoDebug())
    logger::debug(
        "[RADO]LocalPropertyManager::CanUpload curDayUploads:%llu, curWeekUploads:%llu, "
        "curMonUploads:%llu",
        day, week, month);
  unsigned long long dayCap = capBytes("fs/max_day_upload_mb", 102400);
  unsigned long long weekCap = capBytes("fs/max_week_upload_mb", 512000);
  unsigned long long monthCap = capBytes("fs/max_mon_upload_mb", 1536000);
  if (over(day, dayCap)) {
    if (radoDebug())
      logger::warn(
          "[RADO]LocalPropertyManager::CanUpload day overflow. curDayUploads:%llu, "
          "maxDayUploads:%llu",
          day, dayCap);
    return false;
  }
  if (over(week, weekCap)) {
    if (radoDebug())
      logger::warn(
          "[RADO]LocalPropertyManager::CanUpload week overflow. curWeekUploads:%llu, "
          "maxWeekUploads:%llu",
          week, weekCap);
    return false;
  }
  if (over(month, monthCap)) {
    if (radoDebug())
      logger::warn(
          "[RADO]LocalPropertyManager::CanUpload month overflow. curMonUploads:%llu, "
          "maxMonUploads:%llu",
          month, monthCap);
    return false;
  }
  return true;
}

bool LocalPropertyManager::CanPrepush(uint64_t bytes) {
  if (configOr<unsigned int>("fs/check_overflow_prepush", 1) == 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  uint64_t now = curDay();
  rollOnUse(false, now);
  unsigned long long day = record_.prepushsByDay7[now % LocalProperty::kWeekDays] + bytes;
  unsigned long long week = sum(record_.prepushsByDay7) + bytes;
  unsigned long long month = sum(record_.prepushsByDay30) + bytes;
  unsigned long long dayCap = capBytes("fs/max_day_prepush_mb", 500);
  unsigned long long weekCap = capBytes("fs/max_week_prepush_mb", 3072);
  unsigned long long monthCap = capBytes("fs/max_mon_prepush_mb", 12288);
  if (radoDebug())
    logger::debug(
        "[RADO]LocalPropertyManager::CanPrepush curDayPrepushs:%llu, curWeekPrepushs:%llu, "
        "curMonPrepushs:%llu, "
        "maxDayPrepushs:%llu, maxWeekPrepushs:%llu, maxMonPrepushs:%llu",
        day, week, month, dayCap, weekCap, monthCap);
  if (over(day, dayCap)) {
    if (radoDebug())
      logger::warn(
          "[RADO]LocalPropertyManager::CanPrepush day overflow. curDayPrepushs:%llu, "
          "maxDayPrepushs:%llu",
          day, dayCap);
    return false;
  }
  if (over(week, weekCap)) {
    if (radoDebug())
      logger::warn(
          "[RADO]LocalPropertyManager::CanPrepush week overflow. curWeekPrepushs:%llu, "
          "maxWeekPrepushs:%llu",
          week, weekCap);
    return false;
  }
  if (over(month, monthCap)) {
    if (radoDebug())
      logger::warn(
          "[RADO]LocalPropertyManager::CanPrepush month overflow. curMonPrepushs:%llu, "
          "maxMonPrepushs:%llu",
          month, monthCap);
    return false;
  }
  return true;
}

LocalProperty LocalPropertyManager::property() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

uint64_t LocalPropertyManager::todayUploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint64_t>(record_.uploadsByDay7[curDay() % LocalProperty::kWeekDays]);
}

uint64_t LocalPropertyManager::weekUploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sum(record_.uploadsByDay7);
}

uint64_t LocalPropertyManager::monthUploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sum(record_.uploadsByDay30);
}

uint64_t LocalPropertyManager::todayPrepushs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint64_t>(record_.prepushsByDay7[curDay() % LocalProperty::kWeekDays]);
}

bool LocalPropertyManager::loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

bool LocalPropertyManager::changed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changed_;
}

}  // namespace p2p
