/*
 * Shared utilities: clock readings and their formatting, server-corrected timestamps, random
 * UUIDs, checks on NMBValue contents, a tracer check read from /proc, and parent-process details.
 * Each function stands alone. Only the debugger flag and the UUID generator's mutex and random
 * device persist between calls.
 */
#include "env/nmb_helper.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_files.h"

namespace crashkit {

int64_t NMBHelper::currentTimeStamp() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A stored delta that is not a number leaves ms unchanged. For example, ms 1000 with a stored -250
// gives 750.
int64_t NMBHelper::fixedTimestamp(int64_t ms, const NMBValue& storedDelta) {
  if (!storedDelta.isNumber()) return ms;
  return ms + storedDelta.num().asInt64();
}

int64_t NMBHelper::fixedTimestamp(int64_t ms) {
  return fixedTimestamp(
      ms, NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.timedelta"));
}

std::string NMBHelper::generateUUID() {
  // The random device and its mutex are never freed, and the mutex serializes draws from the one
  // device across threads.
  static auto* m = new std::mutex();
  static auto* device = new std::random_device();
  uint8_t b[16];
  {
    std::lock_guard lock(*m);
    // Four 32-bit draws fill the 16 bytes, each one spread low byte first.
    for (int i = 0; i < 16; i += 4) {
      const uint32_t r = (*device)();
      for (int k = 0; k < 4; ++k) b[i + k] = uint8_t(r >> (8 * k));
    }
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

bool NMBHelper::isEmptyString(const NMBValue& v) {
  return !v.isText() || v.str().empty();
}

bool NMBHelper::isDebuggerAttached(const std::string& procStatus) {
  std::istringstream in(procStatus);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) != 0) continue;
    const long pid = std::strtol(line.c_str() + 10, nullptr, 10);
    return pid > 0;
  }
  return false;
}

bool NMBHelper::isDebuggerAttached() {
  // Read on the first call and cached, so a tracer attached later is not noticed.
  static const bool attached = [] {
    std::optional<std::string> status = nmbReadFile("/proc/self/status");
    return status && isDebuggerAttached(*status);
  }();
  return attached;
}

std::string NMBHelper::componentInfos(const NMBValue& dict) {
  std::string out;
  if (!dict.isMap()) return out;
  for (const auto& [k, v] : dict.entries()) out += "[" + k.describe() + "," + v.describe() + "] ";
  return out;
}

pid_t NMBHelper::getProcessId() {
  return ::getpid();
}

pid_t NMBHelper::getParentProcessId() {
  return ::getppid();
}

std::string NMBHelper::getParentProcessName() {
  std::optional<std::string> comm = nmbReadFile("/proc/" + std::to_string(::getppid()) + "/comm");
  if (!comm) return {};
  std::string name = comm->substr(0, comm->find('\n'));
  return name.substr(0, 16);
}

// For an offset of 19800 s: w = -330, h = -5, r = -30, zone 530, printed "+0530". For -12600 s: w
// = 210, h = 3, r = 30, printed "-0330". Adding the offset before gmtime_r yields the local
// wall-clock fields.
std::string NMBHelper::fullTimeMsStr(int64_t epochUs, long gmtOffsetSeconds) {
  // Zone: w minutes west of Greenwich, printed as -(100 h + r) with h = w/60
  // and r = w - 60 h, both truncated towards zero.
  const long w = -gmtOffsetSeconds / 60;
  const long h = w / 60;
  const long r = w - 60 * h;
  const long zone = -(100 * h + r);
  const time_t local = time_t(epochUs / 1000000 + gmtOffsetSeconds);
  struct tm t {};
  gmtime_r(&local, &t);
  char out[64];
  std::snprintf(out, sizeof out, "%d-%02d-%02d %02d:%02d:%02d.%03d %+05ld", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                int((epochUs % 1000000) / 1000), zone);
  return out;
}

std::string NMBHelper::getFullTimeMsStr() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm t {};
  const time_t now = tv.tv_sec;
  localtime_r(&now, &t);
  // tm_gmtoff from localtime_r includes any daylight-saving shift in force now.
  return fullTimeMsStr(int64_t(tv.tv_sec) * 1000000 + tv.tv_usec, t.tm_gmtoff);
}

std::string NMBHelper::getFullTimeStrBy(double seconds) {
  // Fractions of a second are truncated.
  const auto when = time_t(seconds);
  struct tm t {};
  localtime_r(&when, &t);
  char out[48];
  std::snprintf(out, sizeof out, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

}  // namespace crashkit
