/*
 * Formats the kit's own diagnostic lines with a level prefix and sends each to the installed sink,
 * or to standard error with a newline added when no sink is set. Debug lines are dropped while the
 * debug switch is off. One mutex guards the sink, so installing a sink and writing through it
 * never overlap.
 */
#include "log/nmb_platform_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace crashkit {

namespace {

std::atomic<bool> gNmbDebug{false};
std::mutex gNmbSinkMutex;
NMBPlatformSink& nmbSink() {
  static auto* sink = new NMBPlatformSink();  // never destroyed
  return *sink;
}

const char* nmbPrefix(NMBPlatformLevel level) {
  switch (level) {
    case NMBPlatformLevel::Error:
      return "[Nimbra][Error] ";
    case NMBPlatformLevel::Warning:
      return "[Nimbra][Warning] ";
    case NMBPlatformLevel::Info:
      return "[Nimbra][Info] ";
    case NMBPlatformLevel::Debug:
      return "[Nimbra][Debug] ";
  }
  return "[Nimbra] ";
}

}  // namespace

void nmbPlatformLog(NMBPlatformLevel level, std::string_view text) {
  if (level == NMBPlatformLevel::Debug && !gNmbDebug.load(std::memory_order_relaxed)) return;
  std::string line = nmbPrefix(level);
  line.append(text);
  std::lock_guard lock(gNmbSinkMutex);
  // An empty std::function tests false, so installing an empty sink sends lines back to standard
  // error.
  if (nmbSink()) {
    nmbSink()(level, line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void nmbSetDebugLogging(bool on) {
  gNmbDebug.store(on);
}

bool nmbDebugLogging() {
  return gNmbDebug.load();
}

void nmbSetPlatformSink(NMBPlatformSink sink) {
  std::lock_guard lock(gNmbSinkMutex);
  nmbSink() = std::move(sink);
}

}  // namespace crashkit
