#pragma once

// The kit's logging framework: the dispatcher NMBLogger filters messages by
// level and hands each accepted one, on the serial queue "nimbra.logging",
// to its loggers in order; at most 1000 messages wait for delivery (the next
// caller blocks until one is delivered). Loggers:
//   NMBDFTLogger  the in-memory trail ("nimbralog.txt" of crash reports):
//                 fewer than 30000 characters (UTF-16 units, as the
//                 platform counts) and at most 200 lines after an append;
//                 lines joined with 0x01 CR LF
//   NMBSTDLogger  standard output (when a debugger is attached)
//   NMBASLLogger  the system log: syslog(3) with the process name, which
//                 the journal receives (the platform's ASL has no Linux
//                 counterpart that needs no rights)
// NimbraLog is the host's entry. Nothing secret may be logged through it.
//
// Levels: 1 Error, 2 Warning, 4 Info, 8 Debug, 16 Verbose, 32 urgent
// (always accepted). A message of level L passes a threshold t when t != 0
// and L <= t; in urgent mode only level 32 passes.
//
// Delivery runs every logger on the logging queue's thread, one message at
// a time, so a logger never sees two messages at once.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace crashkit {

enum NMBLogLevel : unsigned {
  kNMBLogError = 1,
  kNMBLogWarning = 2,
  kNMBLogInfo = 4,
  kNMBLogDebug = 8,
  kNMBLogVerbose = 16,
  kNMBLogUrgent = 32,
};

struct NMBLogMessage {
  NMBLogMessage(std::string message, unsigned level, const char* file, const char* function,
                unsigned line, std::optional<std::string> tag);

  std::string message;
  unsigned level = 0;
  std::optional<std::string> file;
  std::optional<std::string> fileName;  // last path component, before its last "."
  std::optional<std::string> function;
  unsigned line = 0;
  std::optional<std::string> tag;
  std::string processId;
  std::string threadId;
  std::optional<std::string> threadName;
  struct tm timestamp {};
  long milliseconds = 0;

  const char* logLevelName() const;
  const char* logLevelFullName() const;
  std::string logTag() const;
};

class NMBAbstraceLogger {
 public:
  virtual ~NMBAbstraceLogger() = default;
  virtual std::string loggerName() const = 0;
  virtual void logMessage(const NMBLogMessage& message) = 0;
  virtual void didAddLogger() {}
  virtual void willRemoveLogger() {}
};

struct NMBLoggerInfo {
  std::shared_ptr<NMBAbstraceLogger> logger;
  unsigned level = 0;  // the threshold when the logger was added
};

class NMBDFTLogger : public NMBAbstraceLogger {
 public:
  static constexpr size_t kMaxCharacters = 30000;
  static constexpr size_t kMaxLines = 200;
  static std::shared_ptr<NMBDFTLogger> defaultLogger();
  std::string loggerName() const override { return "nimbra.logging.logger"; }
  void logMessage(const NMBLogMessage& message) override;
  void addLog(const std::string& line);
  std::string logs() const;
  // Empties the trail (tests).
  void clear();
  // Gives the crash handler a copy of the trail (crash/nmb_crash_texts.h);
  // every change does so.
  void publish() const {
    std::lock_guard lock(mutex_);
    publishLocked();
  }
  // A text's length as the platform counts it (UTF-16 units).
  static size_t characters(const std::string& utf8);

 private:
  void publishLocked() const;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, size_t>> lines_;
  size_t total_ = 0;
};

class NMBSTDLogger : public NMBAbstraceLogger {
 public:
  static std::shared_ptr<NMBSTDLogger> defaultLogger();
  std::string loggerName() const override { return "nimbra.logging.stdlogger"; }
  void logMessage(const NMBLogMessage& message) override;
  std::string printMessage(const NMBLogMessage& message) const;  // the line written

 private:
  std::string processName_ = "<UnnamedApp>";
  std::string processId_;
  friend std::shared_ptr<NMBSTDLogger> makeNmbStdLogger();
};

class NMBASLLogger : public NMBAbstraceLogger {
 public:
  static std::shared_ptr<NMBASLLogger> defaultLogger();
  std::string loggerName() const override { return "nimbra.logging.asllogger"; }
  void logMessage(const NMBLogMessage& message) override;
  // The system-log level ("3", "4", "5") and text of a message.
  static std::pair<int, std::string> levelAndText(const NMBLogMessage& message);
};

class NMBLogger {
 public:
  static void setLogLevel(unsigned level);
  static unsigned logLevel();
  // Lock-free and without allocation: the crash handler calls it.
  static void setLogUrgentMode(bool on);
  static void setUserLogActivied(bool on);
  static bool isLogUserActivied();
  static bool isLoggable(unsigned level);
  static void initLogger(unsigned threshold, bool printStdout);
  static void level(unsigned level, const char* file, const char* function, unsigned line,
                    const std::optional<std::string>& tag, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  static void log(const std::string& message, unsigned level, const char* file,
                  const char* function, unsigned line, const std::optional<std::string>& tag);
  static void addLogger(const std::shared_ptr<NMBAbstraceLogger>& logger);
  static void removeLogger(const std::shared_ptr<NMBAbstraceLogger>& logger);
  static void removeAllLoggers();
  // The trail's text while the user-log flag is set; none otherwise.
  static std::optional<std::string> logs();
  // Blocks until every queued message and list change has been handled.
  static void flush();
  static std::vector<NMBLoggerInfo> loggers();
};

// A printf format into a string (no fixed buffer).
std::string nmbFormatV(const char* format, va_list args);

class NimbraLog {
 public:
  // Public level (0-5) to the internal one: 0 0, 1 1, 2 2, 3 4, 4 8, 5 16,
  // above 5 16.
  static unsigned convert(unsigned publicLevel);
  static void initLogger(unsigned publicLevel, bool consolePrint);
  static void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void levelLogs(unsigned publicLevel, const std::string& text);
  static void levelLog(unsigned publicLevel, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  static void levelTagLog(unsigned publicLevel, const std::string& tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
};

}  // namespace crashkit

extern "C" {
void NimbraLogLevel(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void NimbraLogLevelV(unsigned level, const char* format, va_list args);
}
