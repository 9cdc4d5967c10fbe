#include "framework/logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "framework/WriterFirstMutex.h"
#include "framework/utilities.h"

namespace p2p::logger {
namespace {

struct Sinks {
  WriterFirstMutex mutex;
  Sink debug_, info_, trace_, warn_, error_;
};

Sinks& sinks() {
  static Sinks* s = new Sinks;  // outlives every engine thread at exit
  return *s;
}

struct Modules {
  WriterFirstMutex mutex;
  ModuleTable kLogModules;
};

// Made once, at first use; static initialisation is thread-safe.
Modules& table() {
  static Modules* m = new Modules;
  return *m;
}

void emit(Sink Sinks::*which, const char* fmt, va_list ap) {
  Sinks& s = sinks();
  std::shared_lock lock(s.mutex);
  const Sink& sink = s.*which;
  if (!sink) return;
  // Room for 4095 bytes including the zero: a longer text keeps 4094 characters.
  char buf[4096] = {0};
  std::vsnprintf(buf, 4095, fmt, ap);
  sink(buf);
}

}  // namespace

void set(Sink debug, Sink info, Sink trace, Sink warn, Sink error) {
  Sinks& s = sinks();
  std::unique_lock lock(s.mutex);
  s.debug_ = std::move(debug);
  s.info_ = std::move(info);
  s.trace_ = std::move(trace);
  s.warn_ = std::move(warn);
  s.error_ = std::move(error);
}

void enable(const char* module, int level) {
  if (!module) return;
  Modules& m = table();
  std::unique_lock lock(m.mutex);
  m.kLogModules[module] = level;
}

void disable(const char* module) {
  enable(module, kDisabled);
}

bool canLog(const char* module, int level) {
  if (!module) return false;
  Modules& m = table();
  std::shared_lock lock(m.mutex);
  auto it = m.kLogModules.find(module);
  if (it == m.kLogModules.end() || it->second < 0) return false;
  return it->second <= level;
}

void applyModuleList(const std::string& list, int level) {
  for (const std::string& name : util::split(list, ";")) {
    if (name.empty()) continue;
    if (level == kDisabled) {
      disable(name.c_str());
    } else {
      enable(name.c_str(), level);
    }
  }
}

ModuleTable modules() {
  Modules& m = table();
  std::shared_lock lock(m.mutex);
  return m.kLogModules;
}

void resetModules() {
  Modules& m = table();
  std::unique_lock lock(m.mutex);
  m.kLogModules.clear();
}

#define P2P_LOG_LEVEL(name, member) \
  void name(const char* fmt, ...) { \
    va_list ap;                     \
    va_start(ap, fmt);              \
    emit(&Sinks::member, fmt, ap);  \
    va_end(ap);                     \
  }

P2P_LOG_LEVEL(debug, debug_)
P2P_LOG_LEVEL(info, info_)
P2P_LOG_LEVEL(warn, warn_)
P2P_LOG_LEVEL(error, error_)

#undef P2P_LOG_LEVEL

}  // namespace p2p::logger
