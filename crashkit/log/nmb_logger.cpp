/*
 * Turns logging calls into NMBLogMessage records and passes them, on one serial queue, to each
 * logger in a shared list, so the dispatcher's calls reach the loggers one at a time and in call
 * order. A level is checked against the threshold before formatting and again in the queued task,
 * so a threshold raised or urgent mode set meanwhile still holds queued messages back. The list is
 * changed only by tasks on the same queue, ordering adds and removals after messages already
 * posted. NMBDFTLogger keeps a bounded trail and republishes it to the crash texts as it changes.
 */
#include "log/nmb_logger.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <semaphore>

#include "crash/nmb_crash_texts.h"
#include "env/nmb_helper.h"
#include "jobs/nmb_serial_queue.h"

namespace crashkit {

namespace {

// Urgent mode lives outside the state made on first use: the crash
// handler switches it on, where nothing may be allocated or started.
std::atomic<bool> gUrgent{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct NMBLoggerState {
  // A message passes when its level is at most the threshold; 0 turns all but urgent messages off.
  std::atomic<unsigned> threshold{2};
  std::atomic<bool> userLog{false};
  std::mutex listMutex;  // the list is changed and read on the queue only
  std::vector<NMBLoggerInfo> loggers;
  // At most 1000 messages wait on the queue; the 1001st caller of log blocks in acquire until a
  // task has run and released its permit.
  std::counting_semaphore<1000> permits{1000};
  NMBSerialQueue queue{"nimbra.logging"};

  NMBLoggerState() {
    loggers.reserve(4);
    loggers.push_back({NMBDFTLogger::defaultLogger(), 2});
  }
};

NMBLoggerState& nmbLoggerState() {
  static NMBLoggerState* state = new NMBLoggerState();  // lives until exit
  return *state;
}

void nmbAddLoggerToQueue(const std::shared_ptr<NMBAbstraceLogger>& logger) {
  auto& st = nmbLoggerState();
  {
    std::lock_guard lock(st.listMutex);
    st.loggers.push_back({logger, st.threshold.load()});
  }
  logger->didAddLogger();
}

}  // namespace

std::string nmbFormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first vsnprintf on a copy measures the text, since a va_list can be used only once; the
  // second writes into a buffer with room for the terminating zero, which is then cut off.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error (negative result) or an empty text gives an empty string.
  if (n <= 0) return {};
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(size_t(n));
  return out;
}

// ---- messages ----

NMBLogMessage::NMBLogMessage(std::string message_, unsigned level_, const char* file_,
                             const char* function_, unsigned line_, std::optional<std::string> tag_)
    : message(std::move(message_)), level(level_), line(line_), tag(std::move(tag_)) {
  if (file_) {
    file = file_;
    std::string name = *file;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // Keeps the name without directory or last extension: src/net/socket.cpp gives socket.
    if (dot != std::string::npos) name = name.substr(0, dot);
    fileName = name;
  }
  if (function_) function = function_;
  processId = std::to_string(::getpid());
  threadId = std::to_string(long(::syscall(SYS_gettid)));
  char name[32] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) threadName = name;
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  const time_t now = tv.tv_sec;
  localtime_r(&now, &timestamp);
  // Local time to the second plus milliseconds from the same gettimeofday reading, so both parts
  // agree.
  milliseconds = long(tv.tv_usec / 1000);
}

const char* NMBLogMessage::logLevelName() const {
  switch (level) {
    case 1:
      return "E";
    case 2:
      return "W";
    case 4:
      return "I";
    case 8:
      return "D";
    case 16:
      return "V";
    case 32:
      return "E";
    default:
      return "U";
  }
}

const char* NMBLogMessage::logLevelFullName() const {
  switch (level) {
    case 1:
      return "Error";
    case 2:
      return "Warning";
    case 4:
      return "Info";
    case 8:
      return "Debug";
    case 16:
      return "Verbose";
    default:
      return "Unknown";
  }
}

std::string NMBLogMessage::logTag() const {
  if (tag) return *tag;
  if (fileName) return *fileName;
  return "NMBLog";
}

// ---- the in-memory trail ----

std::shared_ptr<NMBDFTLogger> NMBDFTLogger::defaultLogger() {
  // Heap-held and never freed, so the logger outlives static destruction while queue tasks may
  // still use it.
  static auto* logger = new std::shared_ptr<NMBDFTLogger>(std::make_shared<NMBDFTLogger>());
  return *logger;
}

size_t NMBDFTLogger::characters(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    // Counts UTF-16 units: every byte that is not a continuation byte starts a code point, and a
    // lead byte of 0xF0 or above counts twice; e.g. ASCII a is 1, a 2-byte é is 1, a 4-byte
    // sequence is 2.
    if ((c & 0xC0) != 0x80) ++n;  // a code point starts
    if (c >= 0xF0) ++n;           // outside the BMP: two UTF-16 units
  }
  return n;
}

void NMBDFTLogger::logMessage(const NMBLogMessage& m) {
  char time[64];
  std::snprintf(time, sizeof time, "%.2d-%.2d %.2d:%.2d:%.2d.%.3ld", m.timestamp.tm_mon + 1,
                m.timestamp.tm_mday, m.timestamp.tm_hour, m.timestamp.tm_min, m.timestamp.tm_sec,
                m.milliseconds);
  addLog(std::string(time) + " " + m.processId + " - " + m.logLevelName() + " " + m.logTag() +
         ": " + m.message);
}

void NMBDFTLogger::addLog(const std::string& line) {
  std::lock_guard lock(mutex_);
  const size_t n = characters(line);
  // Drops the oldest lines until the new one fits; the test is >=, so the total stays strictly
  // under kMaxCharacters.
  if (total_ + n >= kMaxCharacters) {
    while (total_ + n >= kMaxCharacters && !lines_.empty()) {
      total_ -= lines_.front().second;
      lines_.pop_front();
    }
    // A single line of the limit or more never fits: dropped.
    if (total_ + n >= kMaxCharacters) return;
  }
  lines_.emplace_back(line, n);
  total_ += n;
  if (lines_.size() > kMaxLines) {
    // Over kMaxLines a fifth of the lines go at once, so the drop does not repeat on every add;
    // e.g. a list grown to 1001 lines loses 200.
    const size_t drop = lines_.size() / 5;
    for (size_t i = 0; i < drop; ++i) {
      total_ -= lines_.front().second;
      lines_.pop_front();
    }
  }
  // Republished while the lock is still held, so another add cannot publish in between.
  publishLocked();
}

void NMBDFTLogger::publishLocked() const {
  // The crash record's copy: the trail as logs() gives it, while the
  // user-log flag lets it out.
  std::string out;
  // With the user log off the published text is empty, so the crash record carries no trail.
  if (NMBLogger::isLogUserActivied())
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += "\x01\r\n";
      out += lines_[i].first;
    }
  NMBCrashTexts::publish(NMBCrashTexts::kNimbraLog, out);
}

std::string NMBDFTLogger::logs() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += "\x01\r\n";
    out += lines_[i].first;
  }
  return out;
}

void NMBDFTLogger::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  total_ = 0;
  publishLocked();
}

// ---- standard output ----

std::shared_ptr<NMBSTDLogger> makeNmbStdLogger() {
  auto logger = std::make_shared<NMBSTDLogger>();
  const char* name = program_invocation_short_name;
  if (name && *name) logger->processName_ = name;
  logger->processId_ = std::to_string(::getpid());
  return logger;
}

std::shared_ptr<NMBSTDLogger> NMBSTDLogger::defaultLogger() {
  static auto* logger = new std::shared_ptr<NMBSTDLogger>(makeNmbStdLogger());
  return *logger;
}

std::string NMBSTDLogger::printMessage(const NMBLogMessage& m) const {
  char time[64];
  std::snprintf(time, sizeof time, "%04d-%.2d-%.2d %.2d:%.2d:%.2d.%.3ld",
                m.timestamp.tm_year + 1900, m.timestamp.tm_mon + 1, m.timestamp.tm_mday,
                m.timestamp.tm_hour, m.timestamp.tm_min, m.timestamp.tm_sec, m.milliseconds);
  return std::string(time) + " " + processName_ + "[" + processId_ + ":" + m.threadId.substr(0, 8) +
         "] <" + m.logLevelFullName() + ">: [" + m.logTag() + "] " + m.message + "\n";
}

void NMBSTDLogger::logMessage(const NMBLogMessage& m) {
  const std::string line = printMessage(m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- system log ----

std::shared_ptr<NMBASLLogger> NMBASLLogger::defaultLogger() {
  static auto* logger = new std::shared_ptr<NMBASLLogger>(std::make_shared<NMBASLLogger>());
  return *logger;
}

// Info shares LOG_WARNING, and Debug and Verbose share LOG_NOTICE, so the text gets a level prefix
// to tell them apart.
std::pair<int, std::string> NMBASLLogger::levelAndText(const NMBLogMessage& m) {
  switch (m.level) {
    case 1:
      return {LOG_ERR, m.message};
    case 2:
      return {LOG_WARNING, m.message};
    case 4:
      return {LOG_WARNING, "<Info> " + m.message};
    case 8:
      return {LOG_NOTICE, "<Debug> " + m.message};
    case 16:
      return {LOG_NOTICE, "<Verbose> " + m.message};
    default:
      return {LOG_NOTICE, m.message};
  }
}

void NMBASLLogger::logMessage(const NMBLogMessage& m) {
  const auto [level, text] = levelAndText(m);
  ::syslog(LOG_USER | level, "%s", text.c_str());
}

// ---- dispatcher ----

void NMBLogger::setLogLevel(unsigned level) {
  nmbLoggerState().threshold = level;
}
unsigned NMBLogger::logLevel() {
  return nmbLoggerState().threshold;
}
void NMBLogger::setLogUrgentMode(bool on) {
  gUrgent = on;
}
void NMBLogger::setUserLogActivied(bool on) {
  // exchange returns the previous value, so the trail is republished only when the flag really
  // changes, letting it into or shutting it out of the crash record.
  if (nmbLoggerState().userLog.exchange(on) != on) NMBDFTLogger::defaultLogger()->publish();
}
bool NMBLogger::isLogUserActivied() {
  return nmbLoggerState().userLog;
}

bool NMBLogger::isLoggable(unsigned level) {
  auto& st = nmbLoggerState();
  // kNMBLogUrgent always passes, and in urgent mode nothing else does, whatever the threshold.
  if (level == kNMBLogUrgent) return true;
  if (gUrgent) return false;
  const unsigned t = st.threshold;
  // Levels are bits: with threshold 4 (Info), 1, 2 and 4 pass, and 8 and 16 do not.
  return t != 0 && level <= t;
}

void NMBLogger::initLogger(unsigned threshold, bool printStdout) {
  setLogLevel(threshold);
  // Removal and the adds below are posted on the logging queue, so they run in this order after
  // messages already queued.
  removeAllLoggers();
  if (threshold == 0) return;
  addLogger(NMBDFTLogger::defaultLogger());
  if (printStdout) {
    // With a debugger attached messages go to stdout, otherwise to syslog.
    if (NMBHelper::isDebuggerAttached())
      addLogger(NMBSTDLogger::defaultLogger());
    else
      addLogger(NMBASLLogger::defaultLogger());
  }
}

void NMBLogger::level(unsigned level, const char* file, const char* function, unsigned line,
                      const std::optional<std::string>& tag, const char* format, ...) {
  if (!format || !isLoggable(level)) return;
  va_list args;
  va_start(args, format);
  std::string message = nmbFormatV(format, args);
  va_end(args);
  log(message, level, file, function, line, tag);
}

void NMBLogger::log(const std::string& message, unsigned level, const char* file,
                    const char* function, unsigned line, const std::optional<std::string>& tag) {
  if (!isLoggable(level)) return;
  auto m = std::make_shared<NMBLogMessage>(message, level, file, function, line, tag);
  auto& st = nmbLoggerState();
  st.permits.acquire();
  st.queue.post([m, &st] {
    // Checked again on the queue: a threshold change or urgent mode after posting still stops the
    // message.
    if (isLoggable(m->level)) {
      std::vector<NMBLoggerInfo> list;
      {
        std::lock_guard lock(st.listMutex);
        // Copied so logMessage runs without listMutex held, and callers of loggers() are not held
        // up by slow loggers.
        list = st.loggers;
      }
      for (const auto& info : list) info.logger->logMessage(*m);
    }
    // The permit goes back whether or not the message was logged.
    st.permits.release();
  });
}

void NMBLogger::addLogger(const std::shared_ptr<NMBAbstraceLogger>& logger) {
  if (!logger) return;
  nmbLoggerState().queue.post([logger] { nmbAddLoggerToQueue(logger); });
}

void NMBLogger::removeLogger(const std::shared_ptr<NMBAbstraceLogger>& logger) {
  if (!logger) return;
  auto& st = nmbLoggerState();
  st.queue.post([logger, &st] {
    std::shared_ptr<NMBAbstraceLogger> removed;
    {
      std::lock_guard lock(st.listMutex);
      for (auto it = st.loggers.begin(); it != st.loggers.end(); ++it) {
        if (it->logger == logger) {
          removed = it->logger;
          st.loggers.erase(it);
          break;
        }
      }
    }
    if (removed) removed->willRemoveLogger();
  });
}

void NMBLogger::removeAllLoggers() {
  auto& st = nmbLoggerState();
  st.queue.post([&st] {
    std::lock_guard lock(st.listMutex);
    st.loggers.clear();
  });
}

std::optional<std::string> NMBLogger::logs() {
  if (!isLogUserActivied()) return std::nullopt;
  return NMBDFTLogger::defaultLogger()->logs();
}

void NMBLogger::flush() {
  nmbLoggerState().queue.waitUntilEmpty();
}

std::vector<NMBLoggerInfo> NMBLogger::loggers() {
  auto& st = nmbLoggerState();
  std::lock_guard lock(st.listMutex);
  return st.loggers;
}

// ---- NimbraLog ----

unsigned NimbraLog::convert(unsigned publicLevel) {
  // Public levels 0 to 4 map to 0, 1, 2, 4 and 8; any higher value becomes 16 (Verbose).
  switch (publicLevel) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 8;
    default:
      return 16;
  }
}

void NimbraLog::initLogger(unsigned publicLevel, bool consolePrint) {
  // Every public entry point turns the user log on, which lets the trail into the crash record.
  NMBLogger::setUserLogActivied(true);
  NMBLogger::initLogger(convert(publicLevel), consolePrint);
}

namespace {

void nmbPublicLog(unsigned publicLevel, const std::optional<std::string>& tag, const char* format,
                  va_list args) {
  NMBLogger::setUserLogActivied(true);
  const unsigned level = NimbraLog::convert(publicLevel);
  // Level 0 is "nothing", not a level that a threshold could pass.
  if (level == 0 || !format || !NMBLogger::isLoggable(level)) return;
  // With no file given, logTag is the tag or else NMBLog.
  NMBLogger::log(nmbFormatV(format, args), level, nullptr, nullptr, 0, tag);
}

}  // namespace

void NimbraLog::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Plain log calls use public level 3, which becomes Info (4).
  nmbPublicLog(3, std::nullopt, format, args);
  va_end(args);
}

void NimbraLog::levelLogs(unsigned publicLevel, const std::string& text) {
  NMBLogger::setUserLogActivied(true);
  const unsigned level = convert(publicLevel);
  if (level == 0 || !NMBLogger::isLoggable(level)) return;
  NMBLogger::log(text, level, nullptr, nullptr, 0, std::nullopt);
}

void NimbraLog::levelLog(unsigned publicLevel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  nmbPublicLog(publicLevel, std::nullopt, format, args);
  va_end(args);
}

void NimbraLog::levelTagLog(unsigned publicLevel, const std::string& tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  nmbPublicLog(publicLevel, tag, format, args);
  va_end(args);
}

}  // namespace crashkit

extern "C" void NimbraLogLevel(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  NimbraLogLevelV(level, format, args);
  va_end(args);
}

extern "C" void NimbraLogLevelV(unsigned level, const char* format, va_list args) {
  // The message is formatted here even if levelLogs then filters the level out.
  if (level == 0 || !format) return;
  crashkit::NimbraLog::levelLogs(level, crashkit::nmbFormatV(format, args));
}
