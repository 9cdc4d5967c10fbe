#pragma once

// NMBDevice: what the machine is, from the Linux sources in place of the
// platform's system controls:
//   hardwareModel      /sys/devices/virtual/dmi/id/product_name, else
//                      /proc/device-tree/model
//   systemVersion      os-release VERSION_ID as "major.minor.patch"
//                      (missing parts 0; the kernel's numbers without one)
//   systemVersionCode  the kernel release (uname), the system's build
//   cpuArch            the machine (uname) as an architecture name
//   disk figures       statvfs of the documents folder / the home folder
//   memory figures     /proc/meminfo (free = MemFree + Inactive)
//   footprint          /proc/self/status RssAnon + RssShmem + VmSwap
//   boot time          /proc/stat btime
//   country            the locale of LC_ALL, LC_MESSAGES or LANG
// Every query that fails gives "", "0", 0 or none; nothing throws.
//
// The device identifier: the host's (stored in memory under
// "com.zentra.nimbra.deviceid" at start) wins; else the one persisted by an
// earlier run; else a new upper-case UUID, persisted, with
// "com.zentra.nimbra.firstInstallation" true in memory. Computed once per
// process.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace crashkit {

class NMBDevice {
 public:
  static NMBDevice& currentDevice();

  std::string deviceIdentifier();
  static std::string generateDeviceID();
  static std::string idfv() { return {}; }
  std::string zUVI();
  void setZUVI(const std::string& zuvi);
  bool developmentDevice() const;
  void setDevelopmentDevice(bool on);

  std::string hardwareModel();
  std::string systemVersionCode();
  std::string cpuArch();
  std::string fullSystemVersion();
  static std::string systemVersion();
  static std::string freeDiskSpace();
  static std::string totalDiskSpace();
  static std::string freeMemeory();
  static std::string totalMemeory();
  static uint64_t getFootPrint();
  static std::optional<std::string> getProcessMemoryInfo();
  static bool isJailBreak() { return false; }
  // "true" or "false" as the crash record reports it.
  static const char* jailbrokenText() { return isJailBreak() ? "true" : "false"; }
  static std::optional<int64_t> systemBootTime();
  static std::string countryCode();

  // Pure parts, for tests.
  static std::string versionFromOsRelease(const std::string& osRelease,
                                          const std::string& kernelRelease);
  static std::optional<uint64_t> meminfoBytes(const std::string& meminfo, const std::string& key);
  static uint64_t footprintFromStatus(const std::string& status);
  static std::optional<int64_t> bootTimeFromStat(const std::string& stat);
  static std::string countryFromLocale(const std::string& locale);
  static std::string archName(const std::string& machine);
  static std::string memoryInfoText(double timestamp, uint64_t footprint, uint64_t virtualBytes,
                                    int64_t faults, int64_t pageIns, int64_t cowFaults,
                                    int64_t userSeconds, int64_t systemSeconds);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> deviceIdentifier_, zuvi_, hardwareModel_, systemVersionCode_, cpuArch_;
  bool developmentDevice_ = false;
};

}  // namespace crashkit
