/*
 * Runs a background thread that writes the process's memory figures to one file every period,
 * replacing the file through a temporary file and rename. The first start of a run first keeps the
 * previous run's last snapshot. Enable and disable flip a flag under the mutex and then start or
 * stop the thread outside it. stop moves the thread out of the lock before joining, so run can
 * take the lock again to see the stop.
 */
#include "monitors/nmb_memory_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "env/nmb_device.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_files.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

NMBMemoryMonitorManager& NMBMemoryMonitorManager::sharedManager() {
  static auto* shared = new NMBMemoryMonitorManager;  // used until the process ends
  return *shared;
}

bool NMBMemoryMonitorManager::enableModule() {
  {
    std::lock_guard lock(mutex_);
    if (enabled_) return true;
    enabled_ = true;
  }
  start();
  return true;
}

bool NMBMemoryMonitorManager::disableModule() {
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return true;
    enabled_ = false;
  }
  stop();
  return true;
}

bool NMBMemoryMonitorManager::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

double NMBMemoryMonitorManager::dumpMemoryInterval() const {
  std::lock_guard lock(mutex_);
  return intervalMs_;
}

void NMBMemoryMonitorManager::setDumpMemoryInterval(double ms) {
  std::lock_guard lock(mutex_);
  // At least 1 ms: a zero period would be a busy loop.
  intervalMs_ = ms >= 1.0 ? ms : 1.0;
}

void NMBMemoryMonitorManager::setFolder(std::string folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

void NMBMemoryMonitorManager::resetForNewRun() {
  std::lock_guard lock(mutex_);
  tookPrevious_ = false;
  previous_.reset();
  written_ = 0;
}

std::string NMBMemoryMonitorManager::snapshotPath() const {
  std::string folder;
  {
    std::lock_guard lock(mutex_);
    folder = folder_;
  }
  // An empty folder means the kit's root folder.
  if (folder.empty()) folder = NMBDataManager::sharedManager().nimbraRootFilePath();
  return folder + "/memoryinfo";
}

std::optional<std::string> NMBMemoryMonitorManager::previousRunSnapshot() const {
  std::lock_guard lock(mutex_);
  return previous_;
}

unsigned NMBMemoryMonitorManager::snapshotsWritten() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void NMBMemoryMonitorManager::start() {
  // The path is taken before locking because snapshotPath locks the same non-recursive mutex.
  const std::string path = snapshotPath();
  std::lock_guard lock(mutex_);
  if (running_) return;
  // Only the first start of a run reads the old file, so a restart after stop never picks up this
  // run's own snapshot. An empty file counts as no snapshot.
  if (!tookPrevious_) {
    tookPrevious_ = true;
    previous_ = nmbReadFile(path);
    if (previous_ && previous_->empty()) previous_.reset();
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void NMBMemoryMonitorManager::stop() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    // The thread is joined outside the lock. Joining under it would deadlock, because run must
    // relock to see running_ cleared.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
  nmbLogDebug("MemoryMonitorThread is canceled");
}

bool NMBMemoryMonitorManager::writeSnapshot(const std::string& text) {
  const std::string path = snapshotPath();
  const size_t slash = path.rfind('/');
  // The temporary file sits in the same folder, so the POSIX rename replaces the snapshot in one
  // step and a reader sees either the old file or the new one whole.
  const std::string tmp = path.substr(0, slash + 1) + kNmbTempPrefix + "memoryinfo";
  nmbMakeFolders(path.substr(0, slash));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // An interrupted write is retried. A zero result or any other error stops the loop, and the
    // short file is deleted below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(fd);
  if (off != text.size() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void NMBMemoryMonitorManager::run() {
  bool reported = false;
  std::unique_lock lock(mutex_);
  while (running_) {
    lock.unlock();
    // The first snapshot at once, then one a period.
    const std::optional<std::string> text = NMBDevice::getProcessMemoryInfo();
    const bool ok = text && writeSnapshot(*text);
    if (!ok && !reported) {
      reported = true;  // once a run: the log is not flooded every period
      nmbLogError(std::string("memory snapshot not written to ") + snapshotPath() + ": " +
                  (text ? std::strerror(errno) : "no memory figures"));
    }
    lock.lock();
    if (ok) ++written_;
    // The wait ends early when stop clears running_ and notifies; the predicate guards against
    // spurious wakes. The interval is read on each pass, so a new interval applies from the next
    // period.
    wake_.wait_for(lock, std::chrono::duration<double, std::milli>(intervalMs_),
                   [this] { return !running_; });
  }
}

}  // namespace crashkit
