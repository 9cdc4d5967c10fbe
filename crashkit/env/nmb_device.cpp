/*
 * Gathers facts about the machine and the process for crash records from Linux files under /proc,
 * /sys and /etc, and from uname, statvfs, getrusage and the locale variables. NMBDevice is one
 * process-wide object reached through currentDevice(). Its identifier, ZUVI, hardware model,
 * kernel release and architecture are computed on first request and cached in optionals under one
 * mutex. The static queries recompute on every call. Each is split into a reader of the file and a
 * pure parser of its text, so the parsing can be tested without the files.
 */
#include "env/nmb_device.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "env/nmb_helper.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_files.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

// Removes trailing newlines, NUL bytes and spaces, then leading spaces only, so a value read with
// a closing newline or NUL comes back bare.
std::string nmbTrim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Reads up to wanted dot-separated numbers from the start of text and always prints three, with 0
// for missing ones. "22.04" gives "22.4.0" (leading zeros vanish), "6.5.0-14-generic" stops at the
// dash and gives "6.5.0", and text with no leading digit gives "0.0.0".
std::string nmbFirstNumbers(const std::string& text, int wanted) {
  int parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (i < text.size() && n < wanted) {
    if (text[i] < '0' || text[i] > '9') break;
    long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v < 100000000)
      v = v * 10 + (text[i++] - '0');
    parts[n++] = int(v);
    if (i < text.size() && text[i] == '.')
      ++i;
    else
      break;
  }
  char out[48];
  std::snprintf(out, sizeof out, "%d.%d.%d", parts[0], parts[1], parts[2]);
  return out;
}

std::string nmbUname(bool machine) {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return machine ? u.machine : u.release;
}

}  // namespace

// Allocated once and never deleted, so the object stays valid for code that runs during process
// exit.
NMBDevice& NMBDevice::currentDevice() {
  static NMBDevice* device = new NMBDevice();  // never destroyed
  return *device;
}

// idfv() always returns empty, so this always yields a fresh UUID.
std::string NMBDevice::generateDeviceID() {
  const std::string vendor = idfv();
  return vendor.empty() ? NMBHelper::generateUUID() : vendor;
}

// Tries the cached value first, then the stored key, then a newly generated ID that is persisted.
// The firstInstallation flag is saved only on that generating path.
std::string NMBDevice::deviceIdentifier() {
  // Held for the whole call, so concurrent first callers produce and persist a single ID.
  std::lock_guard lock(mutex_);
  if (deviceIdentifier_) return *deviceIdentifier_;
  auto& dm = NMBDataManager::sharedManager();
  NMBValue stored = dm.fetchValueForKey("com.zentra.nimbra.deviceid");
  std::string id = stored.isText() ? stored.str() : std::string();
  if (stored.isNull()) {
    id = generateDeviceID();
    dm.persistValue(NMBValue::text(id), "com.zentra.nimbra.deviceid");
    dm.saveValue(NMBValue::boolean(true), "com.zentra.nimbra.firstInstallation");
  }
  deviceIdentifier_ = id;
  nmbLogDebug("_deviceIdentifier = " + id);
  return id;
}

std::string NMBDevice::zUVI() {
  std::lock_guard lock(mutex_);
  // Read from storage once and cached. Later calls return the cached text until setZUVI replaces
  // it.
  if (!zuvi_) zuvi_ = NMBDataManager::sharedManager().fetchStringForKey("com.zentra.nimbra.zuvi");
  return *zuvi_;
}

void NMBDevice::setZUVI(const std::string& zuvi) {
  std::lock_guard lock(mutex_);
  if (zuvi_ && *zuvi_ == zuvi) return;
  zuvi_ = zuvi;
  // An empty value is cached but not persisted, so the stored one is left in place for the next
  // run.
  if (!zuvi.empty())
    NMBDataManager::sharedManager().persistValue(NMBValue::text(zuvi), "com.zentra.nimbra.zuvi");
}

bool NMBDevice::developmentDevice() const {
  std::lock_guard lock(mutex_);
  return developmentDevice_;
}

void NMBDevice::setDevelopmentDevice(bool on) {
  std::lock_guard lock(mutex_);
  developmentDevice_ = on;
}

std::string NMBDevice::hardwareModel() {
  std::lock_guard lock(mutex_);
  // The DMI product name is tried first and the device-tree model only when the first is missing
  // or blank. An empty result is cached too, so neither file is read again.
  if (!hardwareModel_) {
    std::string model;
    if (auto dmi = nmbReadFile("/sys/devices/virtual/dmi/id/product_name")) model = nmbTrim(*dmi);
    if (model.empty())
      if (auto dt = nmbReadFile("/proc/device-tree/model")) model = nmbTrim(*dt);
    hardwareModel_ = model;
  }
  return *hardwareModel_;
}

std::string NMBDevice::systemVersionCode() {
  std::lock_guard lock(mutex_);
  if (!systemVersionCode_) systemVersionCode_ = nmbUname(false);
  return *systemVersionCode_;
}

// Maps amd64 to x86_64, aarch64 to arm64, any four-letter i?86 such as i686 to i386, and any
// armv7-prefixed name such as armv7l to armv7. Any other name passes through unchanged.
std::string NMBDevice::archName(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "i386";
  if (machine.rfind("armv7", 0) == 0) return "armv7";
  return machine;
}

std::string NMBDevice::cpuArch() {
  std::lock_guard lock(mutex_);
  if (!cpuArch_) cpuArch_ = archName(nmbUname(true));
  return *cpuArch_;
}

// Takes the first VERSION_ID line whose value, after one pair of enclosing quotes is removed,
// starts with a digit: VERSION_ID="12" gives "12.0.0". With no such line the kernel release is
// parsed instead, so "6.1.0-18-amd64" gives "6.1.0".
std::string NMBDevice::versionFromOsRelease(const std::string& osRelease,
                                            const std::string& kernelRelease) {
  std::istringstream in(osRelease);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    if (!v.empty() && v[0] >= '0' && v[0] <= '9') return nmbFirstNumbers(v, 3);
  }
  return nmbFirstNumbers(kernelRelease, 3);
}

// /usr/lib/os-release is read only when /etc/os-release cannot be. With neither, the empty text
// sends the parser straight to the kernel release.
std::string NMBDevice::systemVersion() {
  std::optional<std::string> osr = nmbReadFile("/etc/os-release");
  if (!osr) osr = nmbReadFile("/usr/lib/os-release");
  return versionFromOsRelease(osr.value_or(""), nmbUname(false));
}

std::string NMBDevice::fullSystemVersion() {
  return systemVersion() + " (" + systemVersionCode() + ")";
}

// Counts bytes available to unprivileged users (f_bavail) on the filesystem of $HOME/Documents, or
// of $HOME when that folder cannot be queried. Returns "0" without HOME or when both calls fail.
std::string NMBDevice::freeDiskSpace() {
  const char* home = std::getenv("HOME");
  if (!home) return "0";
  std::string docs = std::string(home) + "/Documents";
  struct statvfs s {};
  if (::statvfs(docs.c_str(), &s) != 0 && ::statvfs(home, &s) != 0) return "0";
  return std::to_string(uint64_t(s.f_bavail) * s.f_frsize);
}

std::string NMBDevice::totalDiskSpace() {
  const char* home = std::getenv("HOME");
  struct statvfs s {};
  if (!home || ::statvfs(home, &s) != 0) return "0";
  return std::to_string(uint64_t(s.f_blocks) * s.f_frsize);
}

// Matches key plus a colon at the start of a line, so "Inactive" matches "Inactive:" but not
// "Inactive(anon):". strtoull skips the spaces and stops at the kB unit, and the result is
// multiplied by 1024. The first match wins, and a missing key gives none.
std::optional<uint64_t> NMBDevice::meminfoBytes(const std::string& meminfo,
                                                const std::string& key) {
  std::istringstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    const unsigned long long kb = std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return uint64_t(kb) * 1024;
  }
  return std::nullopt;
}

// Free memory is MemFree plus Inactive. Returns empty text, not "0", when the file or either key
// is missing.
std::string NMBDevice::freeMemeory() {
  std::optional<std::string> mi = nmbReadFile("/proc/meminfo");
  if (!mi) return {};
  auto free = meminfoBytes(*mi, "MemFree");
  auto inactive = meminfoBytes(*mi, "Inactive");
  if (!free || !inactive) return {};
  return std::to_string(*free + *inactive);
}

std::string NMBDevice::totalMemeory() {
  std::optional<std::string> mi = nmbReadFile("/proc/meminfo");
  auto total = mi ? meminfoBytes(*mi, "MemTotal") : std::nullopt;
  return total ? std::to_string(*total) : std::string("0");
}

uint64_t NMBDevice::footprintFromStatus(const std::string& status) {
  uint64_t sum = 0;
  for (const char* key : {"RssAnon", "RssShmem", "VmSwap"})
    sum += meminfoBytes(status, key).value_or(0);
  return sum;
}

uint64_t NMBDevice::getFootPrint() {
  std::optional<std::string> st = nmbReadFile("/proc/self/status");
  return st ? footprintFromStatus(*st) : 0;
}

std::string NMBDevice::memoryInfoText(double timestamp, uint64_t footprint, uint64_t virtualBytes,
                                      int64_t faults, int64_t pageIns, int64_t cowFaults,
                                      int64_t userSeconds, int64_t systemSeconds) {
  char buf[128];
  std::string out = "\n";
  auto line = [&](int width, const char* label, const std::string& value) {
    std::snprintf(buf, sizeof buf, "%*s : %s\n", width, label, value.c_str());
    out += buf;
  };
  std::snprintf(buf, sizeof buf, "%.0f", timestamp);
  line(37, "timestamp", buf);
  line(38, "footprint memory bytes", std::to_string(footprint));
  line(37, "virtual memory bytes", std::to_string(virtualBytes));
  line(37, "page faults", std::to_string(faults));
  line(37, "page-ins", std::to_string(pageIns));
  line(37, "copy-on-write faults", std::to_string(cowFaults));
  line(37, "user time in task", std::to_string(userSeconds));
  line(37, "system time in task", std::to_string(systemSeconds));
  return out;
}

// Page faults are minor plus major, page-ins are major faults alone, and CPU times are whole
// seconds. Returns none when the status file or getrusage fails.
std::optional<std::string> NMBDevice::getProcessMemoryInfo() {
  std::optional<std::string> st = nmbReadFile("/proc/self/status");
  struct rusage ru {};
  if (!st || ::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  const uint64_t vm = meminfoBytes(*st, "VmSize").value_or(0);
  // Linux counts no copy-on-write faults apart: reported as 0.
  return memoryInfoText(double(::time(nullptr)), footprintFromStatus(*st), vm,
                        int64_t(ru.ru_minflt + ru.ru_majflt), int64_t(ru.ru_majflt), 0,
                        int64_t(ru.ru_utime.tv_sec), int64_t(ru.ru_stime.tv_sec));
}

// Only a btime line with a positive number counts. After a btime of 0 or garbage, the search goes
// on to later lines.
std::optional<int64_t> NMBDevice::bootTimeFromStat(const std::string& stat) {
  std::istringstream in(stat);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    const long long t = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (t > 0) return int64_t(t);
  }
  return std::nullopt;
}

std::optional<int64_t> NMBDevice::systemBootTime() {
  std::optional<std::string> st = nmbReadFile("/proc/stat");
  return st ? bootTimeFromStat(*st) : std::nullopt;
}

// Returns the territory between the underscore and any codeset or modifier, accepted only as 2 or
// 3 upper-case letters or digits. "en_US.UTF-8" gives "US" and "es_419" gives "419"; "C" and
// "en_us" give empty.
std::string NMBDevice::countryFromLocale(const std::string& locale) {
  // language[_TERRITORY][.codeset][@modifier]
  const size_t us = locale.find('_');
  if (us == std::string::npos) return {};
  std::string country;
  for (size_t i = us + 1; i < locale.size() && locale[i] != '.' && locale[i] != '@'; ++i)
    country.push_back(locale[i]);
  if (country.size() < 2 || country.size() > 3) return {};
  for (char c : country)
    if ((c < 'A' || c > 'Z') && (c < '0' || c > '9')) return {};
  return country;
}

std::string NMBDevice::countryCode() {
  // The first variable that is set and non-empty decides, even when its value carries no country.
  // Later variables are then not consulted.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return countryFromLocale(v);
  }
  return {};
}

}  // namespace crashkit
