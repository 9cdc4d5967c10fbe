#pragma once

// NMBMemoryPressure: the machine's low-memory warnings, from which the
// environment module raises its memory-warning notice.
//
// Linux has no such notice for applications; this watch reads MemTotal and
// MemAvailable from /proc/meminfo (every kernel since 3.14 has both, unlike
// /proc/pressure/memory, which needs PSI) every few seconds and raises one
// warning when the available memory falls below the low mark: 5 % of the
// total, at least 64 MiB. It raises the next one only after the available
// memory rose above twice the mark, so a machine that stays low is warned
// once. The source of the samples can be replaced (tests).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace crashkit {

class NMBMemoryPressure {
 public:
  struct Sample {
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;
  };
  using Source = std::function<std::optional<Sample>()>;

  static NMBMemoryPressure& shared();

  // The fields of a /proc/meminfo text; none when one is missing.
  static std::optional<Sample> parseMeminfo(const std::string& text);
  static std::optional<Sample> readProcMeminfo();
  static uint64_t lowMark(uint64_t totalBytes);

  // Judges one sample: true when it raises a warning (which is then told
  // to the environment module).
  bool sample(const Sample& s);

  // Samples the source every intervalMs on a thread of its own.
  void start(int intervalMs = 2000);
  void stop();
  void setSource(Source source);

 private:
  ~NMBMemoryPressure() = delete;
  NMBMemoryPressure() = default;
  void run(int intervalMs);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool low_ = false;
  bool sourceFailed_ = false;
  Source source_ = readProcMeminfo;
  std::thread thread_;
};

}  // namespace crashkit
