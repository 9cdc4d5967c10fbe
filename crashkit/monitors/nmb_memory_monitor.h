#pragma once

// NMBMemoryMonitorManager: every 400 ms (dumpMemoryInterval) a snapshot of
// the process's memory figures (NMBDevice::getProcessMemoryInfo: footprint
// from /proc/self/status, virtual size, faults, times) is written to its
// own small file, "<kit root>/memoryinfo" (0600, replaced by rename), so
// that the last one before a kill survives it. A kill keeps what the page
// cache holds, so the file is not synced: two fsyncs every 400 ms would
// cost more than they protect.
//
// At its start the monitor first keeps the previous run's last snapshot
// (previousRunSnapshot), before its own first one replaces it: the
// unexpected-exit report of the previous run carries that one.
//
// The monitor runs on its own thread; start and stop may be called from
// any thread; stop waits for the thread to end.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace crashkit {

class NMBMemoryMonitorManager {
 public:
  static NMBMemoryMonitorManager& sharedManager();

  bool enableModule();
  bool disableModule();
  bool isEnabled() const;

  void start();
  void stop();
  double dumpMemoryInterval() const;
  void setDumpMemoryInterval(double ms);

  // The file of the snapshots.
  std::string snapshotPath() const;
  // The previous run's last snapshot, read when this run's monitor
  // started; none when there was none (or the monitor never ran).
  std::optional<std::string> previousRunSnapshot() const;
  // Snapshots written by this run (tests).
  unsigned snapshotsWritten() const;

  // Tests: where the file goes; forgets the previous run's snapshot.
  void setFolder(std::string folder);
  void resetForNewRun();

 private:
  void run();
  bool writeSnapshot(const std::string& text);
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool enabled_ = false;
  bool running_ = false;
  bool tookPrevious_ = false;
  double intervalMs_ = 400.0;
  unsigned written_ = 0;
  std::string folder_;
  std::optional<std::string> previous_;
};

}  // namespace crashkit
