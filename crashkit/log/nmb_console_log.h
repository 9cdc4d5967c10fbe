#pragma once

// The console log reader: the process's own recent console messages for a
// crash report ("consolelog.txt"). Linux has no per-process system log that
// a program may query without rights, so the messages come from two sources
// of the program itself, merged in time order:
//   - its standard error, captured by NMBConsoleCapture (a pipe in place of
//     file descriptor 2; a thread passes every byte on to the original
//     stderr and keeps the last kMaxLines lines, each cut at kMaxLineBytes);
//   - the App's log file (the path comes from a source the host installs):
//     its lines of this run, read from at most the last kAppLogTailBytes of
//     the file.
//
// logs(): the newest 200 messages at most, then, from the newest back, as
// many as fit in 30000 characters, joined oldest first with CR LF.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace crashkit {

struct NMBConsoleLog {
  double date = 0;  // seconds since 1970
  std::string sender;
  std::string messageText;
  int64_t messageID = 0;
  std::string PID;

  // "<yyyy-MM-dd HH:mm:ss.SSS> <sender>[<pid>]: <text>" in local time.
  static std::string logContent(const NMBConsoleLog& log);
  static std::vector<NMBConsoleLog> allLogMessagesForCurrentProcess();
  static std::string logs();
  // The trail rule over given messages (oldest first).
  static std::string logsFrom(const std::vector<NMBConsoleLog>& messages);
  // Messages whose text form contains the text, ignoring ASCII case.
  static std::vector<NMBConsoleLog> searchResultOfLog(const std::string& text);

  // Where the App's log file is (asked at each read; empty: none).
  static void setAppLogFileSource(std::function<std::string()> source);
  // The lines of an App log text (lines "yyyy-MM-dd HH:mm:ss.zzz ...")
  // stamped at or after notBefore (seconds since 1970, local time stamps).
  static std::vector<NMBConsoleLog> parseAppLog(const std::string& text, double notBefore,
                                                const std::string& sender);
};

class NMBConsoleCapture {
 public:
  static constexpr size_t kMaxLines = 400;
  static constexpr size_t kMaxLineBytes = 32768;
  static constexpr size_t kAppLogTailBytes = 256 * 1024;

  // Puts the pipe in place of stderr once per process; false when it
  // cannot (stderr stays as it was). At exit the original stderr comes back
  // and what is still in the pipe is passed on (for at most 200 ms).
  static bool install();
  static bool installed();
  // The standard error the capture replaced (a descriptor of this
  // process), or -1 without a capture. Signal-safe: a crash handler hands
  // it to a program it starts, since the pipe ends with this process.
  static int originalStderr();
  // The captured lines, oldest first.
  static std::vector<NMBConsoleLog> messages();
  // Waits until everything written to stderr before the call has been
  // taken in (for at most 1 s).
  static void sync();
};

}  // namespace crashkit
