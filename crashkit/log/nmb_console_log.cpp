/*
 * Replaces file descriptor 2 with a pipe, keeps the lines read from it, and merges them with the
 * dated lines of the App's log file. install sets up the pipe and starts nmbReaderLoop, which
 * copies each chunk to the saved original stderr and feeds nmbTakeBytes to split it into
 * NMBConsoleLog entries under the state's mutex. sync and the exit hook poll the pipe and the busy
 * flag to learn when the reader has caught up. The state is one heap object that is never freed,
 * so the reader thread and the exit hook can still reach it after static destructors have run.
 */
#include "log/nmb_console_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "log/nmb_logger.h"

namespace crashkit {

namespace {

double nmbNow() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

std::string nmbProcessName() {
  const char* n = program_invocation_short_name;
  return n && *n ? n : "<UnnamedApp>";
}

struct NMBCaptureState {
  std::mutex mutex;
  std::condition_variable progress;
  std::deque<NMBConsoleLog> lines;
  std::string partial;
  // IDs rise by one per line and lines leave only from the front, so the first kept ID minus one
  // counts the lines dropped.
  int64_t nextId = 1;
  uint64_t bytesIn = 0;
  int original = -1;  // the original stderr
  int readEnd = -1;
  std::atomic<bool> installed{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> busy{false};  // between a read and its lines taken
  std::thread reader;
  double start = nmbNow();
  std::mutex sourceMutex;
  std::function<std::string()> appLogSource;
};

// A copy of NMBCaptureState::original that a signal handler may read.
std::atomic<int> gOriginalStderr{-1};

NMBCaptureState& nmbCapture() {
  static NMBCaptureState* state = new NMBCaptureState();  // lives until exit
  return *state;
}

void nmbTakeLine(NMBCaptureState& st, std::string text) {
  // Only the newest kMaxLines are kept: the 401st line pushes out the oldest.
  if (text.size() > NMBConsoleCapture::kMaxLineBytes) text.resize(NMBConsoleCapture::kMaxLineBytes);
  NMBConsoleLog log;
  log.date = nmbNow();
  log.sender = nmbProcessName();
  log.messageText = std::move(text);
  log.messageID = st.nextId++;
  log.PID = std::to_string(::getpid());
  st.lines.push_back(std::move(log));
  while (st.lines.size() > NMBConsoleCapture::kMaxLines) st.lines.pop_front();
}

void nmbTakeBytes(NMBCaptureState& st, const char* p, size_t n) {
  std::lock_guard lock(st.mutex);
  st.bytesIn += n;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      nmbTakeLine(st, std::move(st.partial));
      st.partial.clear();
    } else if (st.partial.size() < NMBConsoleCapture::kMaxLineBytes) {
      // Bytes past kMaxLineBytes are dropped until the next newline, so a 40000-byte line keeps
      // its first 32768 bytes.
      st.partial.push_back(p[i]);
    }
  }
  st.progress.notify_all();
}

void nmbPassOn(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the original stderr is gone: keep capturing
    }
    p += w;
    n -= size_t(w);
  }
}

void nmbReaderLoop(NMBCaptureState& st) {
  char buf[16384];
  while (true) {
    struct pollfd pfd {
      st.readEnd, POLLIN, 0
    };
    // The 200 ms timeout lets the loop notice the stopping flag; once stopping, a zero timeout
    // ends the loop as soon as the pipe is empty.
    const int ready = ::poll(&pfd, 1, st.stopping ? 0 : 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (st.stopping) return;
      continue;
    }
    // busy is set before read and cleared only after the bytes are in lines, so sync never sees an
    // empty pipe while a chunk is still between the two.
    st.busy = true;
    const ssize_t n = ::read(st.readEnd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      st.busy = false;
      continue;
    }
    if (n <= 0) {
      st.busy = false;
      return;
    }
    nmbPassOn(st.original, buf, size_t(n));
    nmbTakeBytes(st, buf, size_t(n));
    st.busy = false;
    st.progress.notify_all();
  }
}

void nmbRestoreAtExit() {
  auto& st = nmbCapture();
  if (!st.installed) return;
  std::fflush(stderr);
  // The original stderr back on fd 2, then the reader passes on what is
  // still queued in the pipe and ends.
  ::dup2(st.original, 2);
  st.stopping = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  if (st.reader.joinable()) {
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd pfd {
        st.readEnd, POLLIN, 0
      };
      if (::poll(&pfd, 1, 0) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Detached so exit never waits for the thread; the state it uses is never freed.
    st.reader.detach();
  }
  st.installed = false;
}

// Local time stamps "yyyy-MM-dd HH:mm:ss.zzz" to seconds since 1970.
bool nmbParseStamp(const std::string& s, double& out) {
  int Y, M, D, h, m, sec, ms;
  if (s.size() < 23 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &Y, &M, &D, &h, &m, &sec, &ms) != 7)
    return false;
  struct tm t {};
  t.tm_year = Y - 1900;
  t.tm_mon = M - 1;
  t.tm_mday = D;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  const time_t when = ::mktime(&t);
  if (when == time_t(-1)) return false;
  out = double(when) + ms / 1000.0;
  return true;
}

}  // namespace

bool NMBConsoleCapture::install() {
  auto& st = nmbCapture();
  static std::mutex once;
  std::lock_guard lock(once);
  if (st.installed) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Copies the current stderr to a new descriptor numbered 3 or above, so the saved copy cannot
  // land on 0 to 2.
  const int original = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (original < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // Flushes stdio's buffer first so text written before install goes to the old stderr, not into
  // the pipe.
  std::fflush(stderr);
  if (::dup2(fds[1], 2) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(original);
    return false;
  }
  ::close(fds[1]);
  st.original = original;
  // Also stored in an atomic int so originalStderr can be read from a signal handler without
  // taking the state's locks.
  gOriginalStderr.store(original);
  st.readEnd = fds[0];
  st.installed = true;
  st.reader = std::thread([&st] { nmbReaderLoop(st); });
  std::atexit(nmbRestoreAtExit);
  return true;
}

int NMBConsoleCapture::originalStderr() {
  return gOriginalStderr.load();
}

bool NMBConsoleCapture::installed() {
  return nmbCapture().installed;
}

std::vector<NMBConsoleLog> NMBConsoleCapture::messages() {
  auto& st = nmbCapture();
  std::lock_guard lock(st.mutex);
  return {st.lines.begin(), st.lines.end()};
}

void NMBConsoleCapture::sync() {
  auto& st = nmbCapture();
  if (!st.installed) return;
  std::fflush(stderr);
  // Everything written before now is in the pipe: done once the pipe is
  // empty and the reader has taken in what it read last.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(st.mutex);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd pfd {
      st.readEnd, POLLIN, 0
    };
    // Done when poll finds nothing to read and no chunk is between read and nmbTakeBytes;
    // otherwise waits up to 5 ms for the reader's notify and checks again.
    if (::poll(&pfd, 1, 0) == 0 && !st.busy) return;
    st.progress.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void NMBConsoleLog::setAppLogFileSource(std::function<std::string()> source) {
  auto& st = nmbCapture();
  std::lock_guard lock(st.sourceMutex);
  st.appLogSource = std::move(source);
}

std::vector<NMBConsoleLog> NMBConsoleLog::parseAppLog(const std::string& text, double notBefore,
                                                      const std::string& sender) {
  std::vector<NMBConsoleLog> out;
  std::istringstream in(text);
  std::string line;
  const std::string pid = std::to_string(::getpid());
  while (std::getline(in, line)) {
    double when = 0;
    // The 1 ms slack keeps lines stamped just before notBefore: 99.9995 against 100 passes, since
    // 100.0005 is not below 100.
    if (!nmbParseStamp(line, when) || when + 0.001 < notBefore) continue;
    NMBConsoleLog log;
    log.date = when;
    log.sender = sender;
    // Drops the 23-character stamp and the character after it; a line of 24 characters or fewer
    // gives an empty text.
    log.messageText = line.substr(line.size() > 24 ? 24 : line.size());
    log.PID = pid;
    out.push_back(std::move(log));
  }
  return out;
}

std::vector<NMBConsoleLog> NMBConsoleLog::allLogMessagesForCurrentProcess() {
  auto& st = nmbCapture();
  std::vector<NMBConsoleLog> all = NMBConsoleCapture::messages();
  std::function<std::string()> source;
  {
    std::lock_guard lock(st.sourceMutex);
    // The source is copied out and called without sourceMutex held, so a source that calls
    // setAppLogFileSource cannot deadlock.
    source = st.appLogSource;
  }
  const std::string path = source ? source() : std::string();
  if (!path.empty()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const off_t size = ::lseek(fd, 0, SEEK_END);
      // Reads only the last kAppLogTailBytes: a 300 KiB file is read from offset 307200 - 262144 =
      // 45056. A failed lseek gives -1, so the tail stays empty.
      const off_t from = size > off_t(NMBConsoleCapture::kAppLogTailBytes)
                             ? size - off_t(NMBConsoleCapture::kAppLogTailBytes)
                             : 0;
      std::string tail(size_t(size > from ? size - from : 0), '\0');
      const ssize_t n = tail.empty() ? 0 : ::pread(fd, tail.data(), tail.size(), from);
      ::close(fd);
      tail.resize(n > 0 ? size_t(n) : 0);
      // The first line of a cut tail may be partial.
      if (from > 0)
        tail.erase(0, tail.find('\n') == std::string::npos ? tail.size() : tail.find('\n') + 1);
      auto appLines = parseAppLog(tail, std::floor(st.start), nmbProcessName());
      all.insert(all.end(), appLines.begin(), appLines.end());
    }
  }
  // stable_sort keeps captured lines ahead of App lines with the same date, and each source's own
  // order among equal dates.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.date < b.date; });
  return all;
}

std::string NMBConsoleLog::logContent(const NMBConsoleLog& log) {
  const auto secs = time_t(log.date);
  struct tm t {};
  localtime_r(&secs, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                int((log.date - double(secs)) * 1000) % 1000);
  return std::string(stamp) + " " + log.sender + "[" + log.PID + "]: " + log.messageText;
}

std::string NMBConsoleLog::logsFrom(const std::vector<NMBConsoleLog>& messages) {
  if (messages.empty()) return {};
  // Looks at the newest 200 messages at most, walking back from the newest until the next would go
  // over 30000 characters; e.g. with messages of 200 characters each, 150 fit.
  const size_t from = messages.size() > 200 ? messages.size() - 200 : 0;
  std::vector<std::string> gathered;
  size_t total = 0;
  for (size_t i = messages.size(); i-- > from;) {
    std::string text = logContent(messages[i]);
    const size_t n = NMBDFTLogger::characters(text);
    if (total + n > 30000) break;
    total += n;
    gathered.push_back(std::move(text));
  }
  std::string out;
  // gathered is newest first, so it is joined backwards to put the oldest first, with CR LF only
  // between lines.
  for (size_t i = gathered.size(); i-- > 0;) {
    out += gathered[i];
    if (i) out += "\r\n";
  }
  return out;
}

std::string NMBConsoleLog::logs() {
  return logsFrom(allLogMessagesForCurrentProcess());
}

std::vector<NMBConsoleLog> NMBConsoleLog::searchResultOfLog(const std::string& text) {
  auto lower = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  };
  const std::string wanted = lower(text);
  std::vector<NMBConsoleLog> out;
  for (const auto& m : allLogMessagesForCurrentProcess())
    if (lower(logContent(m)).find(wanted) != std::string::npos) out.push_back(m);
  return out;
}

}  // namespace crashkit
