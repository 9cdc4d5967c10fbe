// Local property counters: the ".localpro" file written, reread and rolled
// over days with an injected clock, the caps, and unreadable files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "framework/LocalPropertyManager.h"
#include "framework/logger.h"

namespace {

namespace fs = std::filesystem;
using p2p::LocalProperty;
using p2p::LocalPropertyManager;

// 2026-12-15 16:00:00 UTC: midnight in UTC+8, the first second of day 20803.
constexpr time_t kDayStart = 1797350400;
constexpr uint64_t kDay = 20803;  // % 7 == 6, % 30 == 13
constexpr uint64_t kMiB = 1 << 20;

struct Log {
  std::vector<std::string> lines;  // "<level> <text>"
};
Log& log() {
  static Log l;
  return l;
}

class LocalPropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("localpro_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / ".localpro").string();
    now_ = timeval{kDayStart, 0};
    config_.init();
    config_.produce("fs");
    p2p::kConfig = &config_;
    log().lines.clear();
    p2p::logger::enable("rado", 0);
    auto sink = [](const char* level) {
      return p2p::logger::Sink(
          [level](const char* s) { log().lines.push_back(std::string(level) + " " + s); });
    };
    p2p::logger::set(sink("debug"), sink("info"), {}, sink("warn"), sink("error"));
  }
  void TearDown() override {
    p2p::logger::set({}, {}, {}, {}, {});
    p2p::logger::resetModules();
    p2p::kConfig = nullptr;
    fs::remove_all(dir_);
  }

  LocalPropertyManager::Clock clock() {
    return [this] { return now_; };
  }
  void advanceDays(int days) { now_.tv_sec += days * 86400; }

  std::string fileBytes() const {
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void writeFile(const std::string& bytes) const {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  void writeRecord(const LocalProperty& r) const {
    kor::VekOutputStream<kor::BufferWriter> os;
    r.writeTo(os);
    writeFile(os.str());
  }
  std::vector<std::string> linesWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : log().lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  fs::path dir_;
  std::string path_;
  timeval now_{};
  p2p::Config config_;
};

TEST(LocalPropertyDay, DaysStartAtTheShiftedMidnight) {
  EXPECT_EQ(LocalPropertyManager::dayOf({kDayStart - 1, 999999}, 8),
            kDay - 1);                                              // 15:59:59.999999 UTC
  EXPECT_EQ(LocalPropertyManager::dayOf({kDayStart, 0}, 8), kDay);  // 16:00:00 UTC
  EXPECT_EQ(LocalPropertyManager::dayOf({kDayStart, 0}, 0), kDay - 1);
  EXPECT_EQ(LocalPropertyManager::dayOf({kDayStart + 8 * 3600, 0}, 0), kDay);
  EXPECT_EQ(LocalPropertyManager::dayOf({100, 0}, -8), 0u);  // clamped below at 0
}

TEST_F(LocalPropertyTest, WrittenReadAndRolledAsStored) {
  {
    LocalPropertyManager m(path_, clock());
    EXPECT_EQ(m.LoadFile(), ENOENT);
    EXPECT_TRUE(log().lines.empty());  // a missing file logs nothing
    EXPECT_TRUE(m.loaded());
    EXPECT_TRUE(m.changed());  // so the first sync writes the file
    m.AddUploadBytes(300);
    EXPECT_EQ(m.SyncFile(), 0);
    EXPECT_FALSE(m.changed());
    EXPECT_EQ(m.SyncFile(), 0);  // unchanged: the file is not touched
  }
  // Six fields at top level, every one written.
  std::string want = "\x11\x51\x43";  // 1: day 20803
  want += std::string("\x29\x00\x07", 3) + std::string(6, '\x0C') +
          "\x01\x01\x2C";  // 2: day % 7 = 6 holds 300
  want += std::string("\x39\x00\x1E", 3) + std::string(13, '\x0C') + "\x01\x01\x2C" +
          std::string(16, '\x0C');
  want += "\x41\x51\x43";  // 4
  want += std::string("\x59\x00\x07", 3) + std::string(7, '\x0C');
  want += std::string("\x69\x00\x1E", 3) + std::string(30, '\x0C');
  EXPECT_EQ(fileBytes(), want);

  // Reread two days later: the two passed days are cleared, day 20803 kept.
  advanceDays(2);
  LocalPropertyManager again(path_, clock());
  EXPECT_EQ(again.LoadFile(), 0);
  EXPECT_EQ(linesWith("load local property from " + path_ + " ok, lastUploadDayTime:20803").size(),
            1u);
  LocalProperty p = again.property();
  EXPECT_EQ(p.lastUploadDayTime, int64_t(kDay + 2));
  EXPECT_EQ(p.lastPrepushDayTime, int64_t(kDay + 2));
  EXPECT_EQ(p.uploadsByDay7[6], 300);
  EXPECT_EQ(p.uploadsByDay30[13], 300);
  EXPECT_EQ(again.weekUploads(), 300u);
  EXPECT_EQ(again.todayUploads(), 0u);
  again.AddUploadBytes(5);
  EXPECT_EQ(again.todayUploads(), 5u);
  EXPECT_EQ(again.weekUploads(), 305u);
  EXPECT_EQ(again.LoadFile(), 0);  // once only
}

TEST_F(LocalPropertyTest, RollOnLoadClearsThePassedDays) {
  struct Row {
    const char* name;
    int64_t storedDay;  // relative to today
    int clearedWeek, clearedMonth;
  };
  const Row rows[] = {
      {"same day", 0, 0, 0},        {"3 days back", -3, 3, 3},         {"10 days back", -10, 7, 10},
      {"40 days back", -40, 7, 30}, {"a day in the future", 5, 7, 30}, {"never", INT64_MIN, 7, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LocalProperty stored;
    int64_t day = r.storedDay == INT64_MIN ? 0 : int64_t(kDay) + r.storedDay;
    stored.lastUploadDayTime = stored.lastPrepushDayTime = day;
    for (int i = 0; i < 7; ++i) stored.uploadsByDay7[i] = stored.prepushsByDay7[i] = 1;
    for (int i = 0; i < 30; ++i) stored.uploadsByDay30[i] = stored.prepushsByDay30[i] = 1;
    writeRecord(stored);
    LocalPropertyManager m(path_, clock());
    EXPECT_EQ(m.LoadFile(), 0);
    LocalProperty p = m.property();
    EXPECT_EQ(p.lastUploadDayTime, int64_t(kDay));
    EXPECT_EQ(p.lastPrepushDayTime, int64_t(kDay));
    EXPECT_EQ(m.weekUploads(), 7u - r.clearedWeek);
    EXPECT_EQ(m.monthUploads(), 30u - r.clearedMonth);
    EXPECT_EQ(p.prepushsByDay7, p.uploadsByDay7);
    EXPECT_EQ(p.prepushsByDay30, p.uploadsByDay30);
    if (r.storedDay == -3) {
      // Days 20801..20803 are cleared: indexes 4, 5, 6 and 11, 12, 13.
      EXPECT_EQ(p.uploadsByDay7, (std::vector<int64_t>{1, 1, 1, 1, 0, 0, 0}));
      for (int i = 0; i < 30; ++i)
        EXPECT_EQ(p.uploadsByDay30[i], (i >= 11 && i <= 13) ? 0 : 1) << i;
    }
  }
}

TEST_F(LocalPropertyTest, DayChangeWhileRunning) {
  LocalPropertyManager m(path_, clock());
  m.AddUploadBytes(100);
  m.AddPrepushBytes(7);
  advanceDays(1);
  m.AddUploadBytes(50);
  EXPECT_EQ(m.todayUploads(), 50u);
  EXPECT_EQ(m.weekUploads(), 150u);
  EXPECT_EQ(m.todayPrepushs(), 0u);
  EXPECT_TRUE(m.CanPrepush(0));  // rolls the pre-push side to the new day too
  EXPECT_EQ(m.property().prepushsByDay7[kDay % 7], 7);
  EXPECT_EQ(m.property().lastPrepushDayTime, int64_t(kDay + 1));
  // A week later the same weekday's entry starts from zero again.
  advanceDays(6);
  m.AddUploadBytes(1);
  EXPECT_EQ(m.todayUploads(), 1u);
  EXPECT_EQ(m.property().uploadsByDay7[kDay % 7], 1);
  EXPECT_EQ(m.monthUploads(), 151u);
}

TEST_F(LocalPropertyTest, UploadCaps) {
  config_.set<int>("fs/max_day_upload_mb", 1);
  config_.set<int>("fs/max_week_upload_mb", 1);
  LocalPropertyManager m(path_, clock());
  m.AddUploadBytes(kMiB);
  EXPECT_TRUE(m.CanUpload());  // equal to the cap is still allowed
  EXPECT_TRUE(linesWith("overflow").empty());
  EXPECT_EQ(linesWith("debug [RADO]LocalPropertyManager::CanUpload curDayUploads:1048576, "
                      "curWeekUploads:1048576, "
                      "curMonUploads:1048576")
                .size(),
            1u);
  m.AddUploadBytes(1);
  EXPECT_FALSE(m.CanUpload());
  // The day is checked first, although the week is over too.
  EXPECT_EQ(linesWith("overflow"),
            (std::vector<std::string>{
                "warn [RADO]LocalPropertyManager::CanUpload day overflow. curDayUploads:1048577, "
                "maxDayUploads:1048576"}));

  log().lines.clear();
  config_.set<int>("fs/max_day_upload_mb", 0);
  EXPECT_FALSE(m.CanUpload());
  EXPECT_EQ(linesWith("overflow"),
            (std::vector<std::string>{"warn [RADO]LocalPropertyManager::CanUpload week overflow. "
                                      "curWeekUploads:1048577, maxWeekUploads:1048576"}));

  config_.set<int>("fs/check_overflow_upload", 0);
  EXPECT_TRUE(m.CanUpload());
  config_.set<int>("fs/check_overflow_upload", 1);
  config_.set<int>("fs/max_week_upload_mb", 0);
  config_.set<int>("fs/max_mon_upload_mb", 0);
  log().lines.clear();
  EXPECT_TRUE(m.CanUpload());  // all caps 0: no limit, no warning
  EXPECT_TRUE(linesWith("overflow").empty());
}

TEST_F(LocalPropertyTest, PrepushCapsCountTheNextTask) {
  LocalPropertyManager m(path_, clock());
  m.AddPrepushBytes(400 * kMiB);
  EXPECT_TRUE(m.CanPrepush(100 * kMiB));  // 500 MiB: equal to the day cap
  EXPECT_FALSE(m.CanPrepush(100 * kMiB + 1));
  EXPECT_EQ(linesWith("overflow"),
            (std::vector<std::string>{"warn [RADO]LocalPropertyManager::CanPrepush day overflow. "
                                      "curDayPrepushs:524288001, maxDayPrepushs:524288000"}));
  EXPECT_EQ(
      linesWith("maxDayPrepushs:524288000, maxWeekPrepushs:3221225472, maxMonPrepushs:12884901888")
          .size(),
      2u);

  // Earlier days count for the week: 6 days of 500 MiB, then 72 MiB more
  // passes the 3072 MiB week while today's total is small.
  LocalPropertyManager w((dir_ / "week").string(), clock());
  for (int i = 0; i < 6; ++i) {
    w.AddPrepushBytes(500 * kMiB);
    advanceDays(1);
  }
  log().lines.clear();
  EXPECT_TRUE(w.CanPrepush(72 * kMiB));
  EXPECT_FALSE(w.CanPrepush(72 * kMiB + 1));
  EXPECT_EQ(linesWith("overflow").size(), 1u);
  EXPECT_NE(linesWith("overflow")[0].find("week overflow"), std::string::npos);

  config_.set<int>("fs/check_overflow_prepush", 0);
  EXPECT_TRUE(w.CanPrepush(1ull << 50));
}

TEST_F(LocalPropertyTest, UnreadableFilesStartFromZero) {
  LocalProperty shortList;
  shortList.lastUploadDayTime = int64_t(kDay);
  shortList.uploadsByDay7 = {1, 2, 3, 4, 5, 6};  // 6 entries
  kor::VekOutputStream<kor::BufferWriter> os;
  shortList.writeTo(os);
  LocalProperty full;
  full.lastUploadDayTime = int64_t(kDay);
  kor::VekOutputStream<kor::BufferWriter> whole;
  full.writeTo(whole);

  struct Row {
    const char* name;
    std::string bytes;
    const char* logged;  // part of the error line, or null for none
  };
  const Row rows[] = {
      {"empty file", "", nullptr},
      {"1048576 bytes", std::string(1048576, '\x0C'), nullptr},
      {"garbage", "\x13\x01", "failed !!! error: "},
      {"a list of 6 entries", os.str(), "msg: invalid size, tag: 2, type: 9, size: 6"},
      {"truncated after the first field", whole.str().substr(0, 3),
       "msg: require field not exist, tag: 2"},
      {"truncated inside a list", whole.str().substr(0, 8),
       "msg: invalid size, tag: 2, type: 9, size: 7"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    log().lines.clear();
    writeFile(r.bytes);
    LocalPropertyManager m(path_, clock());
    m.LoadFile();
    LocalProperty p = m.property();
    EXPECT_EQ(p.uploadsByDay7.size(), 7u);
    EXPECT_EQ(p.uploadsByDay30.size(), 30u);
    EXPECT_EQ(m.weekUploads(), 0u);
    EXPECT_EQ(m.monthUploads(), 0u);
    EXPECT_EQ(p.lastUploadDayTime, int64_t(kDay));
    auto errors = linesWith("error [RADO]load local property from " + path_ + " failed !!!");
    if (r.logged) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(r.logged), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // The next sync replaces the file with a readable one.
    EXPECT_EQ(m.SyncFile(), 0);
    LocalPropertyManager back(path_, clock());
    EXPECT_EQ(back.LoadFile(), 0);
  }
}

TEST_F(LocalPropertyTest, FailedSyncKeepsTheChange) {
  LocalPropertyManager m((dir_ / "missing-dir" / ".localpro").string(), clock());
  m.AddUploadBytes(9);
  EXPECT_EQ(m.SyncFile(), ENOENT);
  EXPECT_TRUE(m.changed());  // retried at the next report
  EXPECT_EQ(linesWith("error [RADO]write local property to").size(), 1u);
  fs::create_directories(dir_ / "missing-dir");
  EXPECT_EQ(m.SyncFile(), 0);
  EXPECT_FALSE(m.changed());

  LocalPropertyManager none("", clock());
  EXPECT_EQ(none.LoadFile(), EINVAL);
  EXPECT_EQ(none.SyncFile(), EINVAL);
}

TEST_F(LocalPropertyTest, CreatedOnlyWhenSwitchedOn) {
  LocalPropertyManager::create(dir_.string());
  EXPECT_EQ(p2p::kLocalProManager, nullptr);
  config_.set<int>("fs/enable_local_property", 1);
  LocalPropertyManager::create(dir_.string());
  ASSERT_NE(p2p::kLocalProManager, nullptr);
  EXPECT_EQ(p2p::kLocalProManager->path(), path_);
  EXPECT_TRUE(p2p::kLocalProManager->loaded());
  LocalPropertyManager::release();
  EXPECT_EQ(p2p::kLocalProManager, nullptr);
  EXPECT_FALSE(fs::exists(path_));  // stopping does not write the file
}

TEST_F(LocalPropertyTest, TwoEnginesCountTogether) {
  LocalPropertyManager m(path_, clock());
  auto work = [&] {
    p2p::kConfig = nullptr;  // an engine without its own tree uses the defaults
    for (int i = 0; i < 5000; ++i) {
      m.AddUploadBytes(1);
      m.CanUpload();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(m.todayUploads(), 10000u);
  EXPECT_EQ(m.monthUploads(), 10000u);
}

}  // namespace
