// The operation log: record text, unsent records, the save timer and the resend.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "log/lr_log.h"
#include "service_env.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

using namespace svc;
using Json = nlohmann::ordered_json;

namespace {

// The file where unsent records are saved.
QString statFile() {
  return FileUtil::appCacheDirectory() + "/stat/statInfo.json";
}

// Returns an empty string when the file cannot be opened, so "empty" covers both a missing file
// and an empty one.
QString readStat() {
  QFile f(statFile());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

size_t received() {
  return logRecords().size();
}

// True once no log post is waiting for an answer; waits use it so the counts are settled.
bool idle() {
  return LRLog::postsInFlight() == 0;
}

}  // namespace

class LRLogTest : public ServiceTest {
 protected:
  // Deletes the saved-record file and the log faults so the next test starts with nothing pending.
  void TearDown() override {
    QFile::remove(statFile());
    env().log->clearFaults();
    ServiceTest::TearDown();
  }
};

// The record has 17 '|'-separated fields. mid(5, size - 6) strips the 5-character "2%09<" prefix
// and the closing ">".
TEST_F(LRLogTest, RecordText) {
  const QString r = LRLog::buildRecord("LIR_X", Json::object(), "2024-03-05 09:15:02");
  EXPECT_TRUE(r.startsWith(
      "2%09<SRC:dodadovud_mac_1.2.0|ACT:LIR_X|PROD:dodadovud|FROM:dodadovud_mac_1.2.0_dmg|"))
      << r.toStdString();
  EXPECT_TRUE(r.endsWith("|UI:-1|NE_TYPE:WIFI|IS_VIP:false>")) << r.toStdString();
  EXPECT_NE(r.indexOf("|VER:1.2.0|VER_CODE:120|BUILD_NO:54|PLAT:mac|DEV:TestBook|"), -1)
      << r.toStdString();
  EXPECT_NE(r.indexOf("|CT:2024-03-05 09:15:02|"), -1);
  EXPECT_NE(r.indexOf("|U:dev-0001|"), -1);
  EXPECT_EQ(r.mid(5, r.size() - 6).split('|').size(), 17);

  // Each key comes with a leading "|". Values are written as JSON scalars, strings without quotes
  // and null as "null", in insertion order.
  EXPECT_EQ(LRLog::fieldsText(Json{{"STYPE", 1}, {"ok", true}, {"none", nullptr}, {"t", "a b"}}),
            "|STYPE:1|ok:true|none:null|t:a b");
}

TEST_F(LRLogTest, ThreeFailedPostsMakeOneSaveThenASuccessResendsOnePerSecond) {
  // The first three posts fail. Each record stays unsent, and the save timer starts with the first
  // failure and is not restarted by later ones.
  env().log->setFault({{"path", "/music.yl"}, {"status", 500}, {"times", 3}});
  LRLog::sendMsg("LIR_A");
  ASSERT_TRUE(spinUntil([] { return LRLog::unsentRecords().size() == 1 && idle(); }));
  testClock().advance(10000);
  LRLog::sendMsg("LIR_B");
  ASSERT_TRUE(spinUntil([] { return LRLog::unsentRecords().size() == 2 && idle(); }));
  testClock().advance(10000);
  LRLog::sendMsg("LIR_C");
  ASSERT_TRUE(spinUntil([] { return LRLog::unsentRecords().size() == 3 && idle(); }));
  EXPECT_TRUE(LRLog::saveTimerPending());
  EXPECT_TRUE(readStat().isEmpty());

  // 20,000 ms have already passed since the first failure, so this leaves the timer 1 ms short.
  // The last 1 ms writes all three records into one dated entry.
  testClock().advance(LRLog::kSaveDelayMs - 20000 - 1);
  EXPECT_TRUE(readStat().isEmpty()) << "the one timer started with the first failure";
  testClock().advance(1);
  ASSERT_TRUE(spinUntil([] { return !readStat().isEmpty(); }));
  const Json saved = JsonReader::parse(readStat().toStdString());
  ASSERT_EQ(saved["data"].size(), 1u);
  EXPECT_EQ(saved["data"][0]["date"], testClock().now().toString("yyyy-MM-dd").toStdString());
  const Json& msgs = saved["data"][0]["msg"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_NE(msgs[0].get<std::string>().find("ACT:LIR_A|"), std::string::npos);
  EXPECT_NE(msgs[1].get<std::string>().find("ACT:LIR_B|"), std::string::npos);
  EXPECT_NE(msgs[2].get<std::string>().find("ACT:LIR_C|"), std::string::npos);
  EXPECT_TRUE(LRLog::unsentRecords().isEmpty());
  EXPECT_FALSE(LRLog::saveTimerPending());

  // The service is back: the saved records are taken from the file and
  // resent, one per second.
  LRLog::sendMsg("LIR_D");
  ASSERT_TRUE(
      spinUntil([] { return received() == 1 && idle() && LRLog::unsentRecords().size() == 3; }));
  EXPECT_FALSE(QFile::exists(statFile()));
  // n is the number of records received. Each resend tick lets exactly one more record arrive, and
  // none arrives 1 ms before the tick.
  for (size_t n = 2; n <= 4; ++n) {
    testClock().advance(LRLog::kResendTickMs - 1);
    EXPECT_EQ(received(), n - 1);
    testClock().advance(1);
    ASSERT_TRUE(spinUntil([&] { return received() == n && idle(); }))
        << n << " unsent " << LRLog::unsentRecords().size() << " timers "
        << AppClock::pendingTimers() << " received " << received();
  }
  const json got = logRecords();
  EXPECT_NE(got[0].get<std::string>().find("ACT:LIR_D|"), std::string::npos);
  EXPECT_NE(got[1].get<std::string>().find("ACT:LIR_A|"), std::string::npos);
  EXPECT_NE(got[3].get<std::string>().find("ACT:LIR_C|"), std::string::npos);
  EXPECT_TRUE(LRLog::unsentRecords().isEmpty());
}

TEST_F(LRLogTest, ASuccessCancelsAPendingSave) {
  // A success while a save is pending cancels the save. The one failed record is resent a tick
  // later, and after the full save delay no file with content exists.
  env().log->setFault({{"path", "/music.yl"}, {"status", 500}, {"times", 1}});
  LRLog::sendMsg("LIR_A");
  ASSERT_TRUE(spinUntil([] { return LRLog::unsentRecords().size() == 1 && idle(); }));
  EXPECT_TRUE(LRLog::saveTimerPending());
  LRLog::sendMsg("LIR_B");
  ASSERT_TRUE(spinUntil([] { return received() == 1 && idle(); }));
  EXPECT_FALSE(LRLog::saveTimerPending());
  testClock().advance(LRLog::kResendTickMs);
  ASSERT_TRUE(spinUntil([] { return received() == 2 && idle(); }));
  testClock().advance(LRLog::kSaveDelayMs);
  EXPECT_FALSE(QFile::exists(statFile()) && !readStat().isEmpty());
}

// The log post's query carries uid but no token.
TEST_F(LRLogTest, TheLogPostCarriesNoToken) {
  LRLog::sendMsg("LIR_A");
  ASSERT_TRUE(spinUntil([] { return received() == 1 && idle(); }));
  const json posts = env().log->requests("/music.yl");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0]["query"].contains("uid"));
  EXPECT_FALSE(posts[0]["query"].contains("token"));
}

TEST_F(LRLogTest, TestEnvironmentDropsRecordsUnlessDebugLog) {
  // With k_env "test", a record is dropped: nothing is posted and nothing is kept.
  syncAwait(SpUtil::setString("k_env", "test"));
  LRLog::sendMsg("LIR_DROPPED");
  EXPECT_EQ(LRLog::postsInFlight(), 0);
  EXPECT_TRUE(LRLog::unsentRecords().isEmpty());
  syncAwait(SpUtil::remove("k_env"));
}

TEST_F(LRLogTest, AdvertisingRecords) {
  Json a{{"ENTRYINPAGE", "recommended_search_block"}};
  // Keys that are already given are kept; the record for a carries SUBTYPE recommended_tips after
  // its ENTRYINPAGE.
  ZelAdLRLog::sendMsg(a);
  Json b{{"SUBTYPE", "mask_banner"}};
  // Missing ADTYPE and ENTRYINPAGE defaults are filled into the caller's own object, as the check
  // on b shows.
  ZelAdLRLog::sendMsg(b);
  EXPECT_EQ(
      b,
      (Json{{"SUBTYPE", "mask_banner"}, {"ADTYPE", "display_ad"}, {"ENTRYINPAGE", "discovery"}}));
  ASSERT_TRUE(spinUntil([] { return received() == 2 && idle(); }));
  const json got = logRecords();
  std::string all = got[0].get<std::string>() + got[1].get<std::string>();
  EXPECT_NE(
      all.find("ACT:AD_LOG|ENTRYINPAGE:recommended_search_block|SUBTYPE:recommended_tips|PROD:"),
      std::string::npos);
}

TEST_F(LRLogTest, LocalLinesAreCutAt2000Characters) {
  QTemporaryDir dir;
  LRLog::startFileLogger(dir.path() + "/lrlog");
  // A 2001-character message is cut to 2000 characters in the file.
  LRLog::logInfo("tag", "sub", QString(2001, 'x'));
  QFile f(LRLog::logFilePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString line = QString::fromUtf8(f.readAll()).trimmed();
  EXPECT_NE(line.indexOf("tag/sub ["), -1);
  EXPECT_NE(line.indexOf(QString(2000, 'x')), -1);
  EXPECT_EQ(line.indexOf(QString(2001, 'x')), -1);
}

// The local log file: one file kept open, every line flushed at once, Qt's
// messages and debug prints in it with their callers, bounded by rotation.
class LocalLogFile : public LRLogTest {
 protected:
  // The logger starts in the temporary directory before the handler is installed, so Qt messages
  // have a file to go to.
  void SetUp() override {
    LRLogTest::SetUp();
    LRLog::startFileLogger(dir.path() + "/lrlog");
    LRLog::installMessageHandler();
  }
  void TearDown() override {
    // Qt's default handler is put back first, so messages raised while the logger stops go to the
    // default output.
    qInstallMessageHandler(nullptr);
    LRLog::stopFileLogger();
    LRLogTest::TearDown();
  }
  // Reads the whole file, or returns an empty string if it cannot be opened.
  static QString text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QTemporaryDir dir;
};

// A free function, so the caller written to the file is this function's name.
void printFromHere() {
  debugPrint("printed here");
}

TEST_F(LocalLogFile, QtMessagesAndDebugPrintsReachTheFileWithTheirCallers) {
  // The sink passes the source_location on, so the line names the function that printed.
  setDebugPrintSink([](const QString& t, const std::source_location& where) {
    LRLog::logInfo("debugPrint", "", t, where);
  });
  qDebug() << "a debug line";
  qInfo("an info line");
  qWarning("a warning line");
  qCritical("a critical line");
  QLoggingCategory category("lirra.test");
  qCWarning(category) << "a category line";
  printFromHere();
  setDebugPrintSink({});

  // Nothing is buffered: the lines are in the file while it is open.
  const QStringList lines = text(LRLog::logFilePath()).split('\n', Qt::SkipEmptyParts);
  auto lineWith = [&](const QString& needle) {
    for (const QString& l : lines)
      if (l.contains(needle)) return l;
    return QString();
  };
  struct Case {
    const char* message;
    const char* level;
    const char* tag;
  };
  // The levels map to single letters: debug D, info I, warning W, critical E. The tag is "qt/"
  // plus the category name (empty for the default), and the caller's function name follows with a
  // colon.
  for (const Case& c :
       {Case{"a debug line", " D ", "qt/ ["}, Case{"an info line", " I ", "qt/ ["},
        Case{"a warning line", " W ", "qt/ ["}, Case{"a critical line", " E ", "qt/ ["},
        Case{"a category line", " W ", "qt/lirra.test ["}}) {
    const QString l = lineWith(c.message);
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(l.contains(c.level)) << l.toStdString();
    EXPECT_TRUE(l.contains(
        QString(c.tag) +
        "LocalLogFile_QtMessagesAndDebugPrintsReachTheFileWithTheirCallers_Test::TestBody:"))
        << l.toStdString();
  }
  const QString printed = lineWith("printed here");
  EXPECT_TRUE(printed.contains(" I debugPrint/ [printFromHere:")) << printed.toStdString();
}

TEST_F(LocalLogFile, TheFileIsBoundedAndKeepsTheNewestLines) {
  const QString path = LRLog::logFilePath();
  const QString line(1000, 'x');
  // perFile lines of 1000 characters fill one file. Writing 2 * perFile + 50 forces at least two
  // rotations, and only one older ".1" file is kept.
  const int perFile = int(LRLog::kMaxLogFileBytes / 1000);
  for (int i = 0; i < 2 * perFile + 50; ++i) LRLog::logInfo("fill", QString::number(i), line);
  LRLog::logInfo("fill", "last", "the newest line");
  EXPECT_LE(QFileInfo(path).size(), LRLog::kMaxLogFileBytes);
  EXPECT_LE(QFileInfo(path + ".1").size(), LRLog::kMaxLogFileBytes);
  EXPECT_GT(QFileInfo(path + ".1").size(), LRLog::kMaxLogFileBytes / 2);
  EXPECT_FALSE(QFileInfo::exists(path + ".2")) << "one older file, no more";
  EXPECT_TRUE(text(path).contains("fill/last [") && text(path).contains("the newest line"));
  EXPECT_FALSE(text(path + ".1").contains("fill/0 [")) << "the oldest lines are gone";
  EXPECT_EQ(QDir(dir.path() + "/lrlog").entryList(QDir::Files).size(), 2);
}

TEST_F(LocalLogFile, LinesOfOtherThreadsAreWhole) {
  // Two threads write 200 warnings each. All 400 lines must match the whole pattern, so no line is
  // mixed with another.
  QThread* a = QThread::create([] {
    for (int i = 0; i < 200; ++i) qWarning("thread-a %d", i);
  });
  QThread* b = QThread::create([] {
    for (int i = 0; i < 200; ++i) qWarning("thread-b %d", i);
  });
  a->start();
  b->start();
  a->wait();
  b->wait();
  delete a;
  delete b;
  int whole = 0;
  for (const QString& l : text(LRLog::logFilePath()).split('\n', Qt::SkipEmptyParts))
    if (l.contains(QRegularExpression(" W qt/ \\[.*:\\d+\\] thread-[ab] \\d+$"))) ++whole;
  EXPECT_EQ(whole, 400);
}

TEST_F(LocalLogFile, OutsideTextCannotForgeLinesOrFloodTheFile) {
  // A song name as a hostile service sent it: line breaks, NUL, ESC.
  const QString name = QStringLiteral("晴天\r\n2026-01-01 00:00:00.000 E forged/line [x:1] pwned") +
                       QChar(0) + QStringLiteral("\x1b[2J") + QChar(0x2028) + QStringLiteral("end");
  qInfo().noquote() << "Add recommend list:" << name;
  // A 2 MB picture address.
  const QString address = QStringLiteral("data:image/png;base64,") + QString(2 << 20, 'A');
  // Each 2 MB address is cut at kMaxLineChars with a "more]" marker. Four such lines stay under 64
  // KiB, so no rotation pushes out the earlier lines.
  for (int i = 0; i < 4; ++i) qWarning().noquote() << "ImageLoadView: refused" << address;

  const QString all = text(LRLog::logFilePath());
  const QStringList lines = all.split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 5) << "one line per message";
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(
      "晴天\\r\\n2026-01-01 00:00:00.000 E forged/line [x:1] pwned\\x00\\x1b[2J\\u2028end")))
      << lines[0].toStdString();
  EXPECT_FALSE(all.contains(QChar(0)) || all.contains(QChar(0x1b)) || all.contains('\r'));
  for (int i = 1; i < 5; ++i) {
    EXPECT_LE(lines[i].size(), LRLog::kMaxLineChars + 64);
    EXPECT_TRUE(lines[i].contains(QStringLiteral("more]"))) << "the cut is marked";
  }
  EXPECT_LT(QFileInfo(LRLog::logFilePath()).size(), 64 * 1024) << "the history stays";
}
