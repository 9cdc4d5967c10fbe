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
//   "<time> <level> <tag>/<sub> [<function>:<line>] <msg>"
// (info lines cut to 2000 characters; function and line of the caller)
// through the file logger, which startFileLogger() starts on the log folder.
// Every line is one line of the file whatever it holds: control characters
// (CR, LF, NUL, ESC, ..., also Unicode's line separators) are written as
// escapes ("\n", "\x1b", "\u2028"), so that a song name or a service
// message cannot forge lines or terminal output, and a line keeps at most
// kMaxLineChars characters (then "...[N more]"), so that one long address
// cannot push the history out of the file.
// The file stays open and every line is flushed; when a line would take it
// past kMaxLogFileBytes it becomes "lirra.log.1" (replacing the older one)
// and a new "lirra.log" starts, so the folder holds at most twice the bound.
// installMessageHandler() routes Qt's message log (qDebug ... qCritical, and
// every logging category) into the same file as "qt/<category> [..] <msg>".
// Never pass a secret, a token or a signed URL: the log folder is uploaded
// with user feedback.
//
// Timers run on AppClock. Thread rule: App thread only, except
// writeLocalLine() (and so Qt messages), which any thread may call.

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

  // How a record reaches the log service: the base URL, the proxy rule and
  // the whole body in; the response's HTTP status out, or none when no
  // response came (a transport failure or a status the client rejects).
  // The service client installs it (installLogPoster(), http/log_poster.h),
  // the start-up runs that; without one records stay on the unsent list.
  using Poster =
      std::function<QCoro::Task<std::optional<int>>(QString baseUrl, QString proxy, QString body)>;
  static void setPoster(Poster poster);
  // The UI and IS_VIP fields: the account model installs itself when it
  // becomes the current one. Without one: -1 and false.
  struct Account {
    std::function<qint64()> userId;
    std::function<bool()> isVip;
  };
  static void setAccount(Account account);

  static constexpr qint64 kSaveDelayMs = 60000;
  static constexpr qint64 kResendTickMs = 1000;
  static constexpr qint64 kMaxLogFileBytes = 4 * 1024 * 1024;
  static constexpr int kMaxLineChars = 4096;

  // A line as the file gets it: control characters escaped, at most
  // kMaxLineChars characters of it kept.
  static QString safeLine(const QString& line);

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
  // Flushes and closes the file (at exit); later lines go to the console.
  static void stopFileLogger();
  static QString logFilePath();
  // Qt's message handler into the local log (the main window's start-up).
  static void installMessageHandler();
  // One stamped line at a level ("D", "I", "W", "E", "F"); any thread.
  static void writeLocalLine(const QString& level, const QString& line);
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
