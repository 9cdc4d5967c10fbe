/*
 * Watches system memory on a background thread and raises a low-memory warning through
 * NMBEnvironmentInfo when available memory falls below a mark. start() launches run(), which polls
 * the replaceable source at a fixed interval and passes each sample to sample(). stop() wakes the
 * thread and joins it. The mutex guards the source, the low flag, the failure flag and the stop
 * flag.
 */
#include "env/nmb_memory_pressure.h"

#include <pthread.h>

#include <fstream>
#include <sstream>

#include "env/nmb_environment_info.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

NMBMemoryPressure& NMBMemoryPressure::shared() {
  static auto* shared = new NMBMemoryPressure();  // used until the process ends
  return *shared;
}

std::optional<NMBMemoryPressure::Sample> NMBMemoryPressure::parseMeminfo(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::optional<uint64_t> total, available;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, unit;
    uint64_t value = 0;
    if (!(fields >> name >> value)) continue;
    fields >> unit;
    const uint64_t bytes = unit == "kB" ? value * 1024 : value;
    if (name == "MemTotal:") total = bytes;
    if (name == "MemAvailable:") available = bytes;
  }
  if (!total || !available || *total == 0) return std::nullopt;
  return Sample{*total, *available};
}

std::optional<NMBMemoryPressure::Sample> NMBMemoryPressure::readProcMeminfo() {
  std::ifstream in("/proc/meminfo");
  std::stringstream text;
  text << in.rdbuf();
  return parseMeminfo(text.str());
}

// The mark is 5% of total memory with a 64 MiB floor: 16 GiB gives about 819 MiB, and 1 GiB gives
// 64 MiB.
uint64_t NMBMemoryPressure::lowMark(uint64_t totalBytes) {
  return std::max<uint64_t>(totalBytes / 20, uint64_t(64) << 20);
}

bool NMBMemoryPressure::sample(const Sample& s) {
  const uint64_t mark = lowMark(s.totalBytes);
  {
    std::lock_guard lock(mutex_);
    // Once low, there is no further warning until available memory exceeds twice the mark; the
    // next drop then warns again. Only entering the low state returns true.
    if (low_) {
      if (s.availableBytes > 2 * mark) low_ = false;
      return false;
    }
    if (s.availableBytes >= mark) return false;
    low_ = true;
  }
  nmbLogInfo("low memory: " + std::to_string(s.availableBytes >> 20) + " MiB of " +
             std::to_string(s.totalBytes >> 20) + " MiB available");
  NMBEnvironmentInfo::sharedInfo()->applicationDidReceiveMemoryWarning();
  return true;
}

void NMBMemoryPressure::setSource(Source source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
  // Cleared so that a failure of the new source is logged once more.
  sourceFailed_ = false;
}

void NMBMemoryPressure::start(int intervalMs) {
  std::lock_guard lock(mutex_);
  // A second start while the thread runs is ignored. After stop() joins the thread, start can
  // launch it again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this, intervalMs] { run(intervalMs); });
}

void NMBMemoryPressure::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void NMBMemoryPressure::run(int intervalMs) {
  pthread_setname_np(pthread_self(), "nimbra.memory");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Source source = source_;
    lock.unlock();
    // The source runs without the lock, so a slow read blocks neither setSource nor stop.
    const std::optional<Sample> s = source ? source() : std::nullopt;
    if (s) sample(*s);
    lock.lock();
    if (!s && !sourceFailed_) {
      sourceFailed_ = true;
      nmbLogError("memory watch: no MemTotal and MemAvailable (no low-memory warnings)");
    }
    // The predicate lets stop() end the wait at once rather than after the full interval.
    wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stopping_; });
  }
}

}  // namespace crashkit
