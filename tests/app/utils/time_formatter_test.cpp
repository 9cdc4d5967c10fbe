#include <gtest/gtest.h>

#include "test_support.h"
#include "utils/app_clock.h"
#include "utils/time_formatter.h"

// The test runs with TZ=Asia/Shanghai (UTC+8, no summer time).
namespace {

QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

TEST(TimeFormatter, TokenTable) {
  const struct {
    QDateTime time;
    QStringList tokens;
    const char* text;
  } rows[] = {
      {local(2024, 3, 5), {"yyyy", "年", "mm", "月", "dd", "日"}, "2024年03月05日"},
      {local(2024, 3, 5, 9, 15, 2), {}, "2024-03-05 09:15:02"},
      {local(2024, 3, 5, 0, 30), {"hh", " ", "h", " ", "am", " ", "am_ZH"}, "12 12 AM 上午"},
      {local(2024, 3, 5, 13, 5), {"hh", ":", "nn"}, "01:05"},
      {local(2024, 3, 5, 11, 59), {"am"}, "AM"},
      {local(2024, 3, 5, 12, 0), {"am", "am_ZH"}, "PM下午"},
      {local(2024, 1, 1), {"W"}, "1"},
      {local(2024, 1, 7), {"W"}, "1"},
      {local(2024, 1, 8), {"W", "/", "WW"}, "2/02"},
      {local(2024, 3, 6), {"w", " ", "d", " ", "m"}, "1 6 3"},
      {local(2024, 3, 7), {"w"}, "2"},
      {local(2024, 3, 7),
       {"EEEE_EN", " ", "EE_EN", " ", "EEEE_ZH", " ", "EE_ZH"},
       "Thursday Thur 星期四 周四"},
      {local(2024, 11, 7), {"MM", " ", "M", " ", "MM_ZH"}, "November Nov 冬月"},
      {local(2009, 3, 5, 4, 3, 2, 7),
       {"yy", " ", "H", " ", "n", " ", "s", " ", "SSS", " ", "S"},
       "09 4 3 2 007 7"},
      {local(2024, 3, 5), {"z"}, "+0800"},
      {QDateTime(QDate(2024, 3, 5), QTime(1, 0), Qt::UTC), {"z", " ", "Z", " ", "HH"}, "Z UTC 01"},
      {QDateTime(QDate(2024, 3, 5), QTime(1, 0), Qt::OffsetFromUTC, -(3 * 3600 + 1800)),
       {"z"},
       "-0330"},
  };
  for (const auto& r : rows) {
    const QString got = r.tokens.isEmpty() ? formatDate(r.time) : formatDate(r.time, r.tokens);
    EXPECT_EQ(got, QString::fromUtf8(r.text)) << r.tokens.join(",").toStdString();
  }
}

TEST(TimeFormatter, DatesByMsAndProgress) {
  EXPECT_EQ(formatDateByMs(-1), "1970-01-01");
  EXPECT_EQ(formatDateByMs(8640000000000001LL), "1970-01-01");
  EXPECT_EQ(formatDateByMs(local(2024, 3, 5, 23, 59).toMSecsSinceEpoch()), "2024-03-05");
  EXPECT_EQ(formatProgressStr(59999), "00:59");
  EXPECT_EQ(formatProgressStr(60000), "01:00");
  EXPECT_EQ(formatProgressStr(187000), "03:07");
  EXPECT_EQ(formatProgressStr(3723000), "02:03");
  EXPECT_EQ(formatProgressStr(-5000), "00:05");
}

TEST(TimeFormatter, MidnightChangesExactlyAtLocalMidnight) {
  const qint64 dayStart = local(2024, 3, 5).toMSecsSinceEpoch();
  AppClock::useManualTime(dayStart + 1);
  EXPECT_EQ(midNightMillisecondsSinceEpoch(), dayStart);
  AppClock::advance(86400000 - 2);  // 23:59:59.999
  EXPECT_EQ(midNightTimestamp(), dayStart / 1000);
  AppClock::advance(1);
  EXPECT_EQ(midNightMillisecondsSinceEpoch(), dayStart + 86400000);
  AppClock::useRealTime();
}

}  // namespace
