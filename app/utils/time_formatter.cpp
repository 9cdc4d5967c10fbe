/*
 * Renders dates from a list of tokens: each known token becomes one part of the date or time, and
 * any other token is copied as literal text. It also turns epoch milliseconds into a yyyy-mm-dd
 * day, turns a duration into an mm:ss progress label, and computes today's local midnight from
 * AppClock in milliseconds or seconds.
 */
#include "utils/time_formatter.h"

#include <QTimeZone>
#include <cstdlib>

#include "utils/app_clock.h"

namespace {

QString pad(qint64 v, int digits) {
  return QString::number(v).rightJustified(digits, QLatin1Char('0'));
}

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kMonthsZh[] = {"正月", "二月", "三月", "四月", "五月", "六月",
                           "七月", "八月", "九月", "十月", "冬月", "腊月"};
const char* kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                       "Friday", "Saturday", "Sunday"};
const char* kDaysShort[] = {"Mon", "Tue", "Wed", "Thur", "Fri", "Sat", "Sun"};
const char* kDaysZh[] = {"星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日"};
const char* kDaysZhShort[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

}  // namespace

QString formatDate(const QDateTime& time, const QStringList& formats) {
  const QDate d = time.date();
  const QTime t = time.time();
  const bool utc = time.timeSpec() == Qt::UTC;
  QString out;
  for (const QString& tok : formats) {
    // Hours 0 and 12 show as 12 on the 12-hour clock, and 13 shows as 1.
    const int h12 = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    if (tok == "yyyy")
      out += pad(d.year(), 4);
    else if (tok == "yy")
      out += pad(d.year() % 100, 2);
    else if (tok == "mm")
      out += pad(d.month(), 2);
    else if (tok == "m")
      out += QString::number(d.month());
    else if (tok == "MM")
      out += kMonths[d.month() - 1];
    else if (tok == "M")
      out += kMonthsShort[d.month() - 1];
    else if (tok == "MM_ZH")
      out += QString::fromUtf8(kMonthsZh[d.month() - 1]);
    else if (tok == "dd")
      out += pad(d.day(), 2);
    else if (tok == "d")
      out += QString::number(d.day());
    else if (tok == "w")
      out += QString::number((d.day() + 7) / 7);
    else if (tok == "W" || tok == "WW") {
      // Week of the year counts whole days since 1 January. 1 January gives 0 days and week 1, and
      // 8 January gives 7 days and week 2.
      const qint64 days = QDate(d.year(), 1, 1).daysTo(d);
      const qint64 w = (days + 7) / 7;
      out += tok == "W" ? QString::number(w) : pad(w, 2);
    } else if (tok == "EEEE_EN")
      out += kDays[d.dayOfWeek() - 1];
    else if (tok == "EE_EN")
      out += kDaysShort[d.dayOfWeek() - 1];
    else if (tok == "EEEE_ZH")
      out += QString::fromUtf8(kDaysZh[d.dayOfWeek() - 1]);
    else if (tok == "EE_ZH")
      out += QString::fromUtf8(kDaysZhShort[d.dayOfWeek() - 1]);
    else if (tok == "HH")
      out += pad(t.hour(), 2);
    else if (tok == "H")
      out += QString::number(t.hour());
    else if (tok == "hh")
      out += pad(h12, 2);
    else if (tok == "h")
      out += QString::number(h12);
    else if (tok == "am")
      out += t.hour() > 11 ? "PM" : "AM";
    else if (tok == "am_ZH")
      out += QString::fromUtf8(t.hour() > 11 ? "下午" : "上午");
    else if (tok == "nn")
      out += pad(t.minute(), 2);
    else if (tok == "n")
      out += QString::number(t.minute());
    else if (tok == "ss")
      out += pad(t.second(), 2);
    else if (tok == "s")
      out += QString::number(t.second());
    else if (tok == "SSS")
      out += pad(t.msec(), 3);
    else if (tok == "S")
      out += QString::number(t.msec());
    else if (tok == "uuu")
      out += "000";  // QDateTime holds no microseconds
    else if (tok == "u")
      out += "0";
    else if (tok == "z") {
      // The offset is in minutes and written as +HHMM. An offset of +330 gives "+0530", and a zero
      // offset gives "Z".
      const int offsetMin = time.offsetFromUtc() / 60;
      if (utc || offsetMin == 0) {
        out += "Z";
      } else {
        const int a = std::abs(offsetMin);
        out += (offsetMin < 0 ? "-" : "+") + pad((a / 60) % 24, 2) + pad(a % 60, 2);
      }
    } else if (tok == "Z")
      out += utc ? QStringLiteral("UTC") : time.timeZoneAbbreviation();
    else
      out += tok;
  }
  return out;
}

QString formatDateByMs(qint64 ms) {
  // Values outside this range fall back to 0, which is the epoch day.
  if (ms < 0 || ms > 8640000000000000LL) ms = 0;
  return formatDate(QDateTime::fromMSecsSinceEpoch(ms), {"yyyy", "-", "mm", "-", "dd"});
}

QString formatProgressStr(qint64 ms) {
  // The sign is dropped and hours wrap away. For example, 3,725,000 ms is 3725 s, which shows as
  // "02:05".
  const qint64 total = std::llabs(ms) / 1000;
  return pad((total / 60) % 60, 2) + ":" + pad(total % 60, 2);
}

qint64 midNightMillisecondsSinceEpoch() {
  const QDateTime now = AppClock::now();
  // Midnight is taken at the start of AppClock's current date, in local time.
  return QDateTime(now.date(), QTime(0, 0)).toMSecsSinceEpoch();
}

// The result is whole seconds, found by integer division of the millisecond value.
qint64 midNightTimestamp() {
  return midNightMillisecondsSinceEpoch() / 1000;
}
