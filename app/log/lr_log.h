#pragma once

// LRLog: the App's statistics records and local log lines.
//
// Statistics records. sendMsg(act, fields) builds one record text
//   2%09<SRC:..|ACT:<act>|k:v..|PROD:..|FROM:..|VER:..|VER_CODE:..|BUILD_NO:..|
//   PLAT:..|DEV:..|OSV:..|CT:..|CIP:..|U:..|UUID:..|UI:..|NE_TYPE:..|IS_VIP:..>
// and posts it, UTF-8 then Base64, as the whole body of POST <log host>/music.yl
// (plain HTTP; the login token is not sent there). In the test environment a
// record is dropped unless the preference "debug_log" is set.
// A post without an answer (transport failure or a status outside 200..299)
// puts the record on the unsent list and arms one 60-second save timer, which
// moves the list into <cache>/stat/statInfo.json ({"data": [{"date":
// "yyyy-MM-dd", "msg": [records...]}]}, one entry per day). A post answered
// 200 cancels a pending save and resends the unsent records, one per second
// (one ticker at a time);
// records saved to the file earlier in this run are taken back from it first.
// 10 s after init() the file of an earlier run is taken in the same way.
//
// Local log lines. logInfo/logError(tag, sub, msg) write
//   "<tag>/<sub> [<function>:<line>] <msg>"
// (info lines cut to 2000 characters) through the file logger, which
// startFileLogger() starts on the log folder. Never pass a secret, a token or
// a signed URL: the log folder is uploaded with user feedback.
//
// Timers run on AppClock. Thread rule: App thread only.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <source_location>

#include <QCoroTask>
#include <nlohmann/json.hpp>

class LRLog {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr qint64 kSaveDelayMs = 60000;
  static constexpr qint64 kResendTickMs = 1000;

  // Schedules the start record (1 s), the unsent-file resend (10 s) and the
  // second start record about one day later. Returns at once.
  static void init();

  // fields: a JSON object; values are written in their plain text form.
  static void sendMsg(const QString& act, const Json& fields = Json::object(),
                      std::optional<QString> clientTime = std::nullopt);
  static void sendH5Msg(const QString& act, const Json& fields, const QString& prod);

  static void logInfo(const QString& tag, const QString& sub, const QString& msg,
                      std::source_location where = std::source_location::current());
  static void logError(const QString& tag, const QString& sub, const QString& msg,
                       std::source_location where = std::source_location::current());
  static void logWarn(std::source_location where = std::source_location::current());
  static void userClick();

  // Starts writing local lines to <folder>/lirra.log and routes the App's
  // early log entry points (lrLogInfo/lrLogError) there.
  static void startFileLogger(const QString& folder);
  static QString logFilePath();
  // The file logger also prints every line it writes to the console (the
  // launch argument "showConsole").
  static void setShowConsole(bool show);

  // The record text for act and fields, without sending it.
  static QString buildRecord(const QString& act, const Json& fields, const QString& clientTime,
                             const QString& prod = QStringLiteral("dodadovud"));
  // "|k:v" for every entry, in order.
  static QString fieldsText(const Json& fields);

  // Tests: the unsent list, posts still running, a pending save timer.
  static QStringList unsentRecords();
  static int postsInFlight();
  static bool saveTimerPending();
  static void resetForTesting();

 private:
  static void deliver(QString record);
  static QCoro::Task<> sendRecord(QString record);
  static QCoro::Task<> resendAll();
  static QCoro::Task<> takeFileRecords();
  static QCoro::Task<> saveToFile();
  static void tick();
  static void writeLine(const QString& level, const QString& line);
};

// ZelAdLRLog: completes an advertising record by the page that showed it and
// sends it as "AD_LOG". The map is changed in place.
class ZelAdLRLog {
 public:
  using Json = nlohmann::ordered_json;
  // The free-play model's current all-day offer (watched, needWatch), or
  // none; set by the free-play model.
  static void setAllDayOfferSource(
      std::function<std::optional<std::pair<qint64, qint64>>()> source);
  static void sendMsg(Json& fields);
};
