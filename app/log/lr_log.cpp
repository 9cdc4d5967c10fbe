/*
 * Builds the App's statistics records and the local log lines. A record is posted through the
 * installed poster; a post without an answer joins the shared unsent list, which one delayed save
 * moves into a day-keyed JSON file, and a post answered 200 first takes that file back and then
 * starts the single ticker that resends the list one record per tick. Local lines are stamped,
 * escaped and written under a mutex to a file that rotates at a size bound, with Qt's messages
 * routed into the same writer. Advertising records get fields filled in from their entry page
 * before they go out as ordinary records.
 */
#include "log/lr_log.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QRandomGenerator>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "config/global_config.h"
#include "config/net_state_info.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"
#include "utils/generate_utils.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

namespace {

using Json = nlohmann::ordered_json;

// State shared by the statistics path: the posts, the save timer and the resend ticker all read
// and change it on the App thread.
struct LogState {
  QStringList failed;                // the unsent list
  std::optional<quint64> saveTimer;  // the pending 60 s save
  int resendChains = 0;              // running 1 s resend ticker (0 or 1)
  // Incremented when a post starts and decremented once it has finished or thrown; only the test
  // accessor reads it.
  int postsInFlight = 0;
  LRLog::Poster poster;
  LRLog::Account account;
  QObject context;  // owner of the timers
};

// A function-local static, so it is created on first use.
LogState& st() {
  static LogState s;
  return s;
}

// Goes through AppClock, so a clock that tests control also moves the record times and the day
// keys.
QString localNow(const char* pattern) {
  return QDateTime::fromMSecsSinceEpoch(AppClock::nowMs()).toString(QString::fromLatin1(pattern));
}

// Strings come out without quotes, null as "null" and booleans as "true"/"false". Numbers, arrays
// and objects are dumped as JSON, so {"STYPE":1,"NET":2} gives "|STYPE:1|NET:2".
QString plainText(const Json& v) {
  if (v.is_null()) return QStringLiteral("null");
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return QString::fromStdString(JsonReader::dump(v));
}

// Also drops a return type: "QCoro::Task<> LRLog::sendRecord(QString)" becomes "LRLog::sendRecord"
// after the cut at the parenthesis and at the last space.
QString functionName(const std::source_location& where) {
  // "void Foo::bar(int)" -> "Foo::bar"
  QString f = QString::fromUtf8(where.function_name());
  const int paren = f.indexOf(QLatin1Char('('));
  if (paren >= 0) f.truncate(paren);
  const int space = f.lastIndexOf(QLatin1Char(' '));
  return space >= 0 ? f.mid(space + 1) : f;
}

// For example "stat/post [LRLog::sendRecord:<line>] no poster for the log service".
QString localLine(const QString& tag, const QString& sub, const QString& msg,
                  const std::source_location& where) {
  return tag + QLatin1Char('/') + sub + QLatin1Char(' ') + QLatin1Char('[') + functionName(where) +
         QLatin1Char(':') + QString::number(where.line()) + QStringLiteral("] ") + msg;
}

}  // namespace

// ------------------------------------------------------------------ records

QString LRLog::fieldsText(const Json& fields) {
  QString out;
  // A non-object such as an array or null gives the empty text, so the ACT part is only the act
  // name.
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end(); ++it)
    out += QLatin1Char('|') + QString::fromStdString(it.key()) + QLatin1Char(':') +
           plainText(it.value());
  return out;
}

QString LRLog::buildRecord(const QString& act, const Json& fields, const QString& clientTime,
                           const QString& prod) {
  // The preferences are read on every call, so a change to them shows in the next record.
  const QString platform = SpUtil::getString(QStringLiteral("platform"), QStringLiteral("win"));
  const QString version = SpUtil::getString(QStringLiteral("version"), QStringLiteral("1.0.0"));
  // With the defaults this is "dodadovud_win_1.0.0"; FROM adds the channel, for example
  // "dodadovud_win_1.0.0_pelto".
  const QString src = QStringLiteral("dodadovud_") + platform + QLatin1Char('_') + version;
  QString verCode = version;
  // "1.0.0" gives VER_CODE "100".
  verCode.remove(QLatin1Char('.'));
  QString netType = NetStateInfo::strNetType().toUpper();
  QStringList parts = {
      QStringLiteral("SRC:") + src,
      QStringLiteral("ACT:") + act + fieldsText(fields),
      QStringLiteral("PROD:") + prod,
      QStringLiteral("FROM:") + src + QLatin1Char('_') +
          SpUtil::getString(QStringLiteral("channel"), QStringLiteral("pelto")),
      QStringLiteral("VER:") + version,
      QStringLiteral("VER_CODE:") + verCode,
      QStringLiteral("BUILD_NO:") +
          SpUtil::getString(QStringLiteral("buildNumber"), QStringLiteral("54")),
      QStringLiteral("PLAT:") + platform,
      QStringLiteral("DEV:") + SpUtil::getString(QStringLiteral("brand"), QStringLiteral("1.0.0")),
      QStringLiteral("OSV:") + SpUtil::getString(QStringLiteral("OSV"), QStringLiteral("0")),
      QStringLiteral("CT:") + clientTime,
      QStringLiteral("CIP:") + NetStateInfo::ipAddress(),
      QStringLiteral("U:") + SpUtil::getString(QStringLiteral("dev_id"), QStringLiteral("0")),
      QStringLiteral("UUID:") + SpUtil::getString(QStringLiteral("UUID"), QStringLiteral("0")),
      QStringLiteral("UI:") + QString::number(st().account.userId ? st().account.userId() : -1),
      QStringLiteral("NE_TYPE:") + netType,
      QStringLiteral("IS_VIP:") + ((st().account.isVip && st().account.isVip())
                                       ? QStringLiteral("true")
                                       : QStringLiteral("false")),
  };
  return QStringLiteral("2%09<") + parts.join(QLatin1Char('|')) + QLatin1Char('>');
}

void LRLog::sendMsg(const QString& act, const Json& fields, std::optional<QString> clientTime) {
  // Without a given time the record gets the full local date and time; sendH5Msg uses the date
  // only.
  const QString ct = clientTime ? *clientTime : localNow("yyyy-MM-dd HH:mm:ss");
  const QString record = buildRecord(act, fields, ct);
  deliver(record);
  logInfo(QStringLiteral("stat"), act, record);
}

void LRLog::sendH5Msg(const QString& act, const Json& fields, const QString& prod) {
  const QString record = buildRecord(act, fields, localNow("yyyy-MM-dd"), prod);
  deliver(record);
  // The local line's sub is the literal "act" and not the act's name.
  logInfo(QStringLiteral("stat"), QStringLiteral("act"), record);
}

void LRLog::deliver(QString record) {
  // In the test environment without "debug_log" the record is dropped: it is neither posted nor
  // put on the unsent list.
  if (SpUtil::getString(QStringLiteral("k_env")) == QLatin1String("test") &&
      !SpUtil::getBool(QStringLiteral("debug_log")))
    return;
  // The task is not awaited: deliver returns without waiting for the answer, and the rest of
  // sendRecord updates the shared state when the post ends.
  sendRecord(std::move(record));
}

QCoro::Task<> LRLog::sendRecord(QString record) {
  ++st().postsInFlight;
  // Stays empty when there is no poster or the post throws, so both cases are handled like a post
  // without an answer.
  std::optional<int> status;
  try {
    const bool debug = SpUtil::getBool(QStringLiteral("debug_log"));
    const QString baseUrl = BuildSettings::value(debug ? QStringLiteral("log/testBaseUrl")
                                                       : QStringLiteral("log/baseUrl"));
    if (st().poster) {
      auto post = st().poster(baseUrl, GlobalConfig::proxyData(), base64Encode(record));
      status = co_await std::move(post);
    } else {
      // Kept on the unsent list until a poster is there.
      logError(QStringLiteral("stat"), QStringLiteral("post"),
               QStringLiteral("no poster for the log service"));
    }
  } catch (const std::exception& e) {
    logError(QStringLiteral("stat"), QStringLiteral("post"), QString::fromUtf8(e.what()));
  }
  --st().postsInFlight;

  auto& s = st();
  // Only one save timer is armed at a time. Failures at 0 s and 30 s both join the list and are
  // saved together by the timer armed at 0 s.
  if (!status) {
    s.failed.append(record);
    if (!s.saveTimer)
      s.saveTimer = AppClock::singleShot(kSaveDelayMs, &s.context, [] {
        st().saveTimer.reset();
        saveToFile();
      });
  } else if (*status == 200) {
    if (s.saveTimer) {
      AppClock::cancel(*s.saveTimer);
      s.saveTimer.reset();
    }
    resendAll();
  }
}

// Moves every record of every day in the file to the end of the unsent list, then deletes the
// file. The list only grows once the whole file has been read, so a file with a wrong type
// anywhere stays untouched and nothing is taken from it.
QCoro::Task<> LRLog::takeFileRecords() {
  auto& files = FileUtil::getInstance();
  const auto text = co_await files.readDataFromFile();
  // A missing or blank file leaves the list as it is.
  if (!text || text->trimmed().isEmpty()) co_return;
  QStringList taken;
  try {
    const Json info = JsonReader::parseObject(text->toStdString());
    if (const Json* data = JsonReader::optArray(info, "data"))
      for (const Json& day : *data)
        if (const Json* msgs = JsonReader::optArray(JsonReader::requireObject(day), "msg"))
          for (const Json& m : *msgs) taken.append(JsonReader::as<QString>(m, "msg"));
  } catch (const std::exception&) {
    // A file that cannot be read is left for a later start.
    co_return;
  }
  st().failed.append(taken);
  co_await files.deleteDataFile();
}

QCoro::Task<> LRLog::resendAll() {
  // Records that the save timer moved into the file during this run are
  // nowhere else: take them back before the file goes.
  co_await takeFileRecords();
  // One ticker drains the list: every resent record that succeeds would
  // otherwise start another, and the rate would double each second.
  if (st().failed.isEmpty() || st().resendChains > 0) co_return;
  ++st().resendChains;
  AppClock::singleShot(kResendTickMs, &st().context, &LRLog::tick);
}

// Each tick takes the oldest record and delivers it. If that post fails again, the record goes
// back onto the end of the list and arms the save timer. If it succeeds, its own resendAll only
// reads the file, because the chain guard is already held.
void LRLog::tick() {
  auto& s = st();
  if (s.failed.isEmpty()) {
    --s.resendChains;
    return;
  }
  const QString record = s.failed.takeFirst();
  deliver(record);
  AppClock::singleShot(kResendTickMs, &s.context, &LRLog::tick);
}

// Adds the whole unsent list to today's entry in the file and clears the list. Entries of earlier
// days stay under their own dates.
QCoro::Task<> LRLog::saveToFile() {
  auto& s = st();
  if (s.failed.isEmpty()) co_return;
  try {
    auto& files = FileUtil::getInstance();
    const auto text = co_await files.readDataFromFile();
    const std::string today = localNow("yyyy-MM-dd").toStdString();
    Json info;
    // A missing or blank file starts as {"data":[{"date":today,"msg":[]}]}.
    if (!text || text->trimmed().isEmpty())
      info = Json{{"data", Json::array({Json{{"date", today}, {"msg", Json::array()}}})}};
    else
      info = JsonReader::parseObject(text->toStdString());
    // A "data" that is not an array is replaced by an empty array, which drops whatever it held.
    if (!info.contains("data") || !info["data"].is_array()) info["data"] = Json::array();
    Json* entry = nullptr;
    for (Json& day : info["data"])
      if (day.is_object() && day.value("date", "") == today) {
        entry = &day;
        break;
      }
    if (!entry) {
      info["data"].push_back(Json{{"date", today}, {"msg", Json::array()}});
      entry = &info["data"].back();
    }
    if (!(*entry)["msg"].is_array()) (*entry)["msg"] = Json::array();
    // The copy matters because the write suspends and new failures can join the list meanwhile. On
    // a failed write the saved records go back in front of those, so the oldest stay first.
    const QStringList moved = s.failed;
    for (const QString& r : moved) (*entry)["msg"].push_back(r.toStdString());
    s.failed.clear();
    const auto written =
        co_await files.writeDataToFile(QString::fromStdString(JsonReader::dump(info)));
    if (!written) {
      // Keep the records rather than lose them with a failed write.
      s.failed = moved + s.failed;
      logError(QStringLiteral("stat"), QStringLiteral("save"),
               QStringLiteral("statInfo.json write failed"));
    }
  } catch (const std::exception& e) {
    logError(QStringLiteral("stat"), QStringLiteral("save"), QString::fromUtf8(e.what()));
  }
}

// All three timers fire once. The day-later start record is sent a single time for the run.
void LRLog::init() {
  auto& s = st();
  // NET is 1 when the network is active and 2 otherwise. STYPE is 1 for the start record and 0 for
  // the day-later one.
  auto netFlag = [] { return NetStateInfo::isNetActive() ? 1 : 2; };
  AppClock::singleShot(1000, &s.context, [netFlag] {
    sendMsg(QStringLiteral("LIR_APPSTART"), Json{{"STYPE", 1}, {"NET", netFlag()}});
  });
  // Ten seconds after start, the file left by an earlier run is taken back and resending starts.
  AppClock::singleShot(10000, &s.context, [] { resendAll(); });
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(AppClock::nowMs());
  const qint64 fraction = now.time().msec();
  // Only the milliseconds of the current second are subtracted, so the delay is about one day plus
  // one to three minutes. For 250 ms and a draw of 30 the delay is 86400000 − 250 + 60000 + 30000
  // = 86489750 ms.
  const qint64 delay =
      86400000 - fraction + 60000 + qint64(QRandomGenerator::global()->bounded(120)) * 1000;
  AppClock::singleShot(delay, &s.context, [netFlag] {
    sendMsg(QStringLiteral("LIR_APPSTART"), Json{{"STYPE", 0}, {"NET", netFlag()}});
  });
}

// ------------------------------------------------------------------ local lines

namespace {

// The open log file. Lines come from the App thread and, through Qt's message
// handler, from any other thread, so the file is used under the mutex only.
struct FileLogger {
  QMutex mutex;
  QFile file;
  QString path;
  bool showConsole = false;
};

FileLogger& fileLogger() {
  static FileLogger f;
  return f;
}

// Set while this thread writes a line: a Qt message raised by the writing
// itself goes to the console instead of back into the log.
thread_local bool tWriting = false;

// The fallback "I" covers values that none of the cases name.
QString levelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return QStringLiteral("D");
    case QtInfoMsg:
      return QStringLiteral("I");
    case QtWarningMsg:
      return QStringLiteral("W");
    case QtCriticalMsg:
      return QStringLiteral("E");
    case QtFatalMsg:
      return QStringLiteral("F");
  }
  return QStringLiteral("I");
}

// The same cut as functionName, applied to Qt's raw function text; a null function gives the empty
// text.
QString shortFunction(const char* function) {
  QString f = QString::fromUtf8(function ? function : "");
  const int paren = f.indexOf(QLatin1Char('('));
  if (paren >= 0) f.truncate(paren);
  const int space = f.lastIndexOf(QLatin1Char(' '));
  return space >= 0 ? f.mid(space + 1) : f;
}

void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  const QString category = QString::fromUtf8(context.category ? context.category : "");
  // Messages of the default category get an empty sub, as in "qt/ [MainWindow::show:<line>] text".
  const QString sub = category == QLatin1String("default") ? QString() : category;
  const QString line = QStringLiteral("qt/") + sub + QStringLiteral(" [") +
                       shortFunction(context.function) + QLatin1Char(':') +
                       QString::number(context.line) + QStringLiteral("] ") + msg;
  LRLog::writeLocalLine(levelOf(type), line);
  // The line is written and flushed before the process aborts on a fatal message.
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

// An empty folder does nothing. A second call closes the current file and opens the new path. If
// the open fails, later lines go to the console because the file is not open.
void LRLog::startFileLogger(const QString& folder) {
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  auto& f = fileLogger();
  {
    QMutexLocker lock(&f.mutex);
    if (f.file.isOpen()) f.file.close();
    f.path = QDir(folder).filePath(QStringLiteral("lirra.log"));
    f.file.setFileName(f.path);
    if (!f.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
      std::fprintf(stderr, "lirra.log cannot be opened: %s\n",
                   f.file.errorString().toUtf8().constData());
  }
  // The early entry points then reach this file: info and error lines go through logInfo and
  // logError (info cut to 2000 characters), and warnings are written directly at level W.
  setLocalLogSink(LocalLogSink{
      [](const QString& tag, const QString& sub, const QString& msg,
         const std::source_location& where) { logInfo(tag, sub, msg, where); },
      [](const QString& tag, const QString& sub, const QString& msg,
         const std::source_location& where) {
        writeLine(QStringLiteral("W"), localLine(tag, sub, msg, where));
      },
      [](const QString& tag, const QString& sub, const QString& msg,
         const std::source_location& where) { logError(tag, sub, msg, where); },
  });
}

void LRLog::installMessageHandler() {
  // Replaces whichever handler was installed before; that handler is not kept or called.
  qInstallMessageHandler(qtMessage);
}

void LRLog::stopFileLogger() {
  auto& f = fileLogger();
  QMutexLocker lock(&f.mutex);
  if (f.file.isOpen()) {
    f.file.flush();
    f.file.close();
  }
  // Clearing the path makes logFilePath empty afterwards; the console setting is left as it is.
  f.path.clear();
}

QString LRLog::logFilePath() {
  auto& f = fileLogger();
  QMutexLocker lock(&f.mutex);
  return f.path;
}

void LRLog::writeLine(const QString& level, const QString& line) {
  writeLocalLine(level, line);
}

// "a\nb" becomes "a\\nb", ESC becomes "\x1b" and U+0085 becomes "\x85". The cut counts input
// characters, so escapes can make the output longer than kMaxLineChars. A 5000-character line
// keeps 4096 characters and ends "...[904 more]".
QString LRLog::safeLine(const QString& line) {
  const qsizetype kept = std::min<qsizetype>(line.size(), kMaxLineChars);
  QString out;
  out.reserve(kept + 32);
  for (qsizetype i = 0; i < kept; ++i) {
    const QChar c = line.at(i);
    const char16_t u = c.unicode();
    if (u == u'\n') {
      out += QLatin1String("\\n");
    } else if (u == u'\r') {
      out += QLatin1String("\\r");
    } else if (u == u'\t') {
      out += QLatin1String("\\t");
    } else if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) {
      out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
    } else if (u == 0x2028 || u == 0x2029) {
      out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  if (kept < line.size()) out += QStringLiteral("...[%1 more]").arg(line.size() - kept);
  return out;
}

// A Qt message raised while this thread is writing, or any line written during that time, goes
// straight to stderr. Without that it would come back in here on the same thread.
void LRLog::writeLocalLine(const QString& level, const QString& line) {
  // AppClock belongs to the App thread; lines of other threads take the
  // wall clock.
  const bool appThread = QCoreApplication::instance() &&
                         QThread::currentThread() == QCoreApplication::instance()->thread();
  const qint64 now = appThread ? AppClock::nowMs() : QDateTime::currentMSecsSinceEpoch();
  const QByteArray stamped =
      (QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
       QLatin1Char(' ') + level + QLatin1Char(' ') + safeLine(line))
          .toUtf8() +
      '\n';
  auto& f = fileLogger();
  if (tWriting) {
    std::fwrite(stamped.constData(), 1, size_t(stamped.size()), stderr);
    return;
  }
  tWriting = true;
  bool console;
  {
    QMutexLocker lock(&f.mutex);
    console = f.showConsole || !f.file.isOpen();
    if (f.file.isOpen()) {
      // Keep the newest lines: at the bound the file becomes the one
      // older file and a new one starts.
      if (f.file.size() + stamped.size() > kMaxLogFileBytes) {
        f.file.close();
        const QString older = f.path + QStringLiteral(".1");
        QFile::remove(older);
        QFile::rename(f.path, older);
        f.file.setFileName(f.path);
        // If the new file cannot be opened, the line goes to the console only and later lines keep
        // failing the isOpen check.
        if (!f.file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
          console = true;
      }
      if (f.file.isOpen()) {
        f.file.write(stamped);
        f.file.flush();
      }
    }
  }
  // The console write happens outside the mutex, so it does not hold up other threads' file
  // writes.
  if (console) std::fwrite(stamped.constData(), 1, size_t(stamped.size()), stderr);
  tWriting = false;
}

void LRLog::setShowConsole(bool show) {
  auto& f = fileLogger();
  QMutexLocker lock(&f.mutex);
  f.showConsole = show;
}

void LRLog::logInfo(const QString& tag, const QString& sub, const QString& msg,
                    std::source_location where) {
  // The 2000-character cut applies to the message alone; safeLine then applies its own bound to
  // the whole line.
  writeLine(QStringLiteral("I"), localLine(tag, sub, msg.left(2000), where));
}

void LRLog::logError(const QString& tag, const QString& sub, const QString& msg,
                     std::source_location where) {
  writeLine(QStringLiteral("E"), localLine(tag, sub, msg, where));
}

void LRLog::logWarn(std::source_location where) {
  // Writes a fixed "discover/parse unknown type" warning located at the caller.
  writeLine(QStringLiteral("W"), localLine(QStringLiteral("discover"), QStringLiteral("parse"),
                                           QStringLiteral("unknown type"), where));
}

// Writes the click only to the debug output and the local log; no record goes to the log service.
void LRLog::userClick() {
  debugPrint(QStringLiteral("umeng event = P_FEEDBACK_C_SEND params = click"));
  logInfo(QStringLiteral("stat"), QStringLiteral("clk"), QStringLiteral("P_FEEDBACK_C_SEND:click"));
}

void LRLog::setPoster(Poster poster) {
  // Takes effect from the next post; a post already waiting keeps the task it was given.
  st().poster = std::move(poster);
}

void LRLog::setAccount(Account account) {
  st().account = std::move(account);
}

// ------------------------------------------------------------------ tests

QStringList LRLog::unsentRecords() {
  return st().failed;
}

int LRLog::postsInFlight() {
  return st().postsInFlight;
}

bool LRLog::saveTimerPending() {
  return st().saveTimer.has_value();
}

// Leaves the poster, the account and postsInFlight as they are.
void LRLog::resetForTesting() {
  auto& s = st();
  if (s.saveTimer) AppClock::cancel(*s.saveTimer);
  s.saveTimer.reset();
  s.failed.clear();
  s.resendChains = 0;
}

// ------------------------------------------------------------------ advertising records

namespace {
// Empty until the free-play model sets a source; while it is empty, records get null GROUP and
// NUM.
std::function<std::optional<std::pair<qint64, qint64>>()>& allDayOffer() {
  static std::function<std::optional<std::pair<qint64, qint64>>()> f;
  return f;
}
}  // namespace

void ZelAdLRLog::setAllDayOfferSource(
    std::function<std::optional<std::pair<qint64, qint64>>()> source) {
  allDayOffer() = std::move(source);
}

// Changes the caller's object in place. Entries "experimental" and "start_free_all_day" overwrite
// ADTYPE and SUBTYPE; the other entries only set SUBTYPE.
void ZelAdLRLog::sendMsg(Json& fields) {
  if (!fields.is_object()) fields = Json::object();
  const std::string entry = fields.contains("ENTRYINPAGE") && fields["ENTRYINPAGE"].is_string()
                                ? fields["ENTRYINPAGE"].get<std::string>()
                                : "";
  if (entry == "experimental" || entry == "start_free_all_day") {
    fields["ADTYPE"] = "PlayViewReward";
    fields["SUBTYPE"] = "free_all_day";
    const auto offer = allDayOffer() ? allDayOffer()() : std::nullopt;
    // The offer pair is (watched, needWatch): GROUP gets needWatch and NUM gets watched.
    fields["GROUP"] = offer ? Json(offer->second) : Json(nullptr);
    fields["NUM"] = offer ? Json(offer->first) : Json(nullptr);
  } else if (entry == "unlockDownDetailPage" || entry == "unlockDownPlaying") {
    fields["SUBTYPE"] = "onesong";
  } else if (entry == "recommended_block" || entry == "recommended_search_block") {
    fields["SUBTYPE"] = "recommended_tips";
  }
  const std::string sub = fields.contains("SUBTYPE") && fields["SUBTYPE"].is_string()
                              ? fields["SUBTYPE"].get<std::string>()
                              : "";
  // This reads SUBTYPE after the entry step, so banner defaults apply only to records whose own
  // SUBTYPE is a banner. {"SUBTYPE":"mask_banner"} gains ADTYPE "display_ad" and ENTRYINPAGE
  // "discovery", while keys already present are kept.
  if (sub == "gallery_banner" || sub == "mask_banner" || sub == "mask_little_banner") {
    if (!fields.contains("ADTYPE")) fields["ADTYPE"] = "display_ad";
    if (!fields.contains("ENTRYINPAGE")) fields["ENTRYINPAGE"] = "discovery";
  }
  LRLog::sendMsg(QStringLiteral("AD_LOG"), fields);
}
