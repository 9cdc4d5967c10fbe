// The kit's logging framework (levels, urgent mode, the in-memory trail's
// limits, delivery and its permits) and the console log reader (the trail
// rule, captured standard error passed on to the original, the App's log
// lines of this run).
//
// The dispatcher is process-wide: the first test sees it untouched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "log/nmb_console_log.h"
#include "log/nmb_logger.h"

using namespace crashkit;
namespace fs = std::filesystem;

namespace {

std::string trail() {
  NMBLogger::flush();
  return NMBDFTLogger::defaultLogger()->logs();
}

// Holds the logging queue on its first message until released.
class GateLogger : public NMBAbstraceLogger {
 public:
  std::string loggerName() const override { return "gate"; }
  void logMessage(const NMBLogMessage& m) override {
    std::unique_lock lock(mutex);
    seen.push_back(m.message);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::vector<std::string> seen;
};

}  // namespace

TEST(KitLogging, TheTrailNeedsAUserLogCallFirst) {
  // Before any NimbraLog call: threshold 2, only the trail, and logs()
  // answers nothing even though the trail holds lines.
  EXPECT_EQ(NMBLogger::logLevel(), 2u);
  NMBLogger::log("early", kNMBLogWarning, nullptr, nullptr, 0, std::nullopt);
  NMBLogger::log("too verbose", kNMBLogInfo, nullptr, nullptr, 0, std::nullopt);
  NMBLogger::flush();
  EXPECT_NE(NMBDFTLogger::defaultLogger()->logs().find("W NMBLog: early"), std::string::npos);
  EXPECT_EQ(NMBDFTLogger::defaultLogger()->logs().find("too verbose"), std::string::npos);
  EXPECT_FALSE(NMBLogger::logs());
  NimbraLog::levelLog(0, "%s", "nothing at level 0");
  ASSERT_TRUE(NMBLogger::logs());
  EXPECT_EQ(NMBLogger::logs()->find("nothing at level 0"), std::string::npos);
}

TEST(KitLogging, LevelsUrgentModeAndThresholdZero) {
  EXPECT_EQ(NimbraLog::convert(0), 0u);
  EXPECT_EQ(NimbraLog::convert(3), 4u);
  EXPECT_EQ(NimbraLog::convert(5), 16u);
  EXPECT_EQ(NimbraLog::convert(6), 16u);
  NimbraLog::initLogger(5, false);
  NMBDFTLogger::defaultLogger()->clear();
  NimbraLog::levelLog(6, "verbose %d", 6);
  NimbraLog::levelTagLog(3, "Host", "level==%s==log==%s\n", "3", "hi");
  NimbraLog::log("plain %s", "info");
  std::string t = trail();
  EXPECT_NE(t.find(" - V NMBLog: verbose 6"), std::string::npos) << t;
  EXPECT_NE(t.find(" - I Host: level==3==log==hi\n"), std::string::npos) << t;
  EXPECT_NE(t.find(" - I NMBLog: plain info"), std::string::npos) << t;
  EXPECT_NE(t.find("\x01\r\n"), std::string::npos);

  // Urgent mode: only level 32 is delivered.
  NMBDFTLogger::defaultLogger()->clear();
  NMBLogger::setLogUrgentMode(true);
  NMBLogger::log("normal", kNMBLogError, nullptr, nullptr, 0, std::nullopt);
  NMBLogger::log("urgent", kNMBLogUrgent, nullptr, nullptr, 0, std::nullopt);
  t = trail();
  NMBLogger::setLogUrgentMode(false);
  EXPECT_EQ(t.find("normal"), std::string::npos);
  EXPECT_NE(t.find(" - E NMBLog: urgent"), std::string::npos) << t;

  // Threshold 0: no logger is left, so even urgent lines go nowhere.
  NimbraLog::initLogger(0, false);
  NMBDFTLogger::defaultLogger()->clear();
  NMBLogger::log("urgent", kNMBLogUrgent, nullptr, nullptr, 0, std::nullopt);
  EXPECT_EQ(trail(), "");
  EXPECT_TRUE(NMBLogger::loggers().empty());
}

TEST(KitLogging, TrailLimits) {
  auto dft = NMBDFTLogger::defaultLogger();
  dft->clear();
  for (int i = 0; i < 201; ++i) dft->addLog("line " + std::to_string(i));
  // 201 lines: the oldest fifth (40) goes.
  std::string t = dft->logs();
  EXPECT_EQ(t.find("line 39\x01"), std::string::npos);
  EXPECT_EQ(t.rfind("line 40\x01", 0), 0u);
  // Never 30000 characters or more: old lines make room.
  dft->clear();
  for (int i = 0; i < 4; ++i) dft->addLog(std::string(9000, char('a' + i)));
  t = dft->logs();
  EXPECT_EQ(t.find('a'), std::string::npos);
  EXPECT_EQ(t.size(), 3 * 9000u + 2 * 3);
  // Characters as the platform counts them: "晴" is one, not three bytes.
  dft->clear();
  std::string cjk;
  for (int i = 0; i < 29999; ++i) cjk += "晴";
  dft->addLog(cjk);
  EXPECT_EQ(dft->logs(), cjk);
  // A line of 30000 or more empties the trail and is dropped.
  dft->addLog(std::string(30000, 'x'));
  EXPECT_EQ(dft->logs(), "");
}

TEST(KitLogging, AMessageBelowTheThresholdAtDeliveryIsDropped) {
  NimbraLog::initLogger(5, false);
  auto gate = std::make_shared<GateLogger>();
  NMBLogger::addLogger(gate);
  NMBLogger::log("first", kNMBLogInfo, nullptr, nullptr, 0, std::nullopt);
  gate->waitEntered();
  NMBLogger::log("second", kNMBLogInfo, nullptr, nullptr, 0, std::nullopt);
  NMBLogger::setLogLevel(1);
  gate->release();
  NMBLogger::flush();
  EXPECT_EQ(gate->seen, std::vector<std::string>{"first"});
  NMBLogger::removeLogger(gate);
  NMBLogger::flush();
  EXPECT_EQ(NMBLogger::loggers().size(), 1u);
}

TEST(KitLogging, StandardOutputAndSystemLogForms) {
  NMBLogMessage m("text", kNMBLogDebug, "/src/dir/file.name.cpp", "fn", 7, std::nullopt);
  EXPECT_EQ(*m.fileName, "file.name");
  EXPECT_EQ(m.logTag(), "file.name");
  const std::string line = NMBSTDLogger::defaultLogger()->printMessage(m);
  EXPECT_NE(line.find("] <Debug>: [file.name] text\n"), std::string::npos) << line;
  EXPECT_NE(line.find("[" + std::to_string(getpid()) + ":"), std::string::npos) << line;
  struct Row {
    unsigned level;
    int sys;
    const char* text;
  };
  for (const Row& r : {Row{1, 3, "m"}, Row{2, 4, "m"}, Row{4, 4, "<Info> m"},
                       Row{8, 5, "<Debug> m"}, Row{16, 5, "<Verbose> m"}, Row{32, 5, "m"}}) {
    NMBLogMessage msg("m", r.level, nullptr, nullptr, 0, std::nullopt);
    const auto [sys, text] = NMBASLLogger::levelAndText(msg);
    EXPECT_EQ(sys, r.sys) << r.level;
    EXPECT_EQ(text, r.text) << r.level;
  }
  EXPECT_STREQ(NMBLogMessage("", 64, nullptr, nullptr, 0, std::nullopt).logLevelName(), "U");
  EXPECT_STREQ(NMBLogMessage("", 32, nullptr, nullptr, 0, std::nullopt).logLevelFullName(),
               "Unknown");
}

// ---- console log ----

TEST(KitConsoleLog, TrailOfTheNewestMessages) {
  auto messages = [](size_t count, size_t contentLength) {
    std::vector<NMBConsoleLog> out;
    for (size_t i = 0; i < count; ++i) {
      NMBConsoleLog m;
      m.date = 1700000000 + double(i);
      m.sender = "s";
      m.PID = "1";
      // "yyyy-MM-dd HH:mm:ss.SSS s[1]: " is 30 characters.
      m.messageText = std::string(contentLength - 30, char('a' + i % 26));
      out.push_back(m);
    }
    return out;
  };
  std::string t = NMBConsoleLog::logsFrom(messages(250, 100));
  EXPECT_EQ(t.size(), 200 * 100 + 199 * 2u);
  EXPECT_EQ(t.substr(30, 3), std::string(3, char('a' + 50 % 26)));
  t = NMBConsoleLog::logsFrom(messages(200, 200));
  EXPECT_EQ(t.size(), 150 * 200 + 149 * 2u);
  EXPECT_EQ(t.substr(30, 3), std::string(3, char('a' + 50 % 26)));
  EXPECT_EQ(NMBConsoleLog::logsFrom(messages(1, 30001)), "");
  EXPECT_EQ(NMBConsoleLog::logsFrom({}), "");
}

TEST(KitConsoleLog, CapturedStandardErrorAndTheAppLog) {
  // stderr goes to a file first, so that the pass-through can be seen.
  const std::string out = fs::temp_directory_path() / ("kit-stderr-" + std::to_string(getpid()));
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  ::close(file);
  ASSERT_TRUE(NMBConsoleCapture::install());
  std::fprintf(stderr, "captured line one\ncaptured ");
  std::fprintf(stderr, "line two\n");
  std::fflush(stderr);
  NMBConsoleCapture::sync();

  // The App's log: a line of an earlier run and one of this run.
  const std::string appLog = fs::temp_directory_path() / ("kit-applog-" + std::to_string(getpid()));
  char now[32];
  const time_t t = time(nullptr) + 1;
  struct tm lt {};
  localtime_r(&t, &lt);
  strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &lt);
  std::ofstream(appLog) << "2001-01-01 00:00:00.000 I old/run line\n"
                        << now << ".250 I app/main this run\n";
  NMBConsoleLog::setAppLogFileSource([appLog] { return appLog; });

  const std::string logs = NMBConsoleLog::logs();
  EXPECT_NE(logs.find("]: captured line one\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("]: captured line two"), std::string::npos) << logs;
  EXPECT_NE(logs.find("]: I app/main this run"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("old/run"), std::string::npos) << logs;
  // In time order: stderr lines first, the App line a second later.
  EXPECT_LT(logs.find("captured line two"), logs.find("app/main"));
  EXPECT_EQ(NMBConsoleLog::searchResultOfLog("CAPTURED LINE").size(), 2u);
  NMBConsoleLog::setAppLogFileSource({});
  fs::remove(appLog);

  // Everything reached the original stderr too.
  std::ifstream in(out);
  const std::string passed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(passed.find("captured line one\ncaptured line two\n"), std::string::npos) << passed;
  fs::remove(out);
  (void)saved;
}
