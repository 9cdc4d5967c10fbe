#pragma once

// p2p::logger: the engine's log lines go to the host's sinks; the library
// writes no log file of its own.
//
// Five sinks (debug, info, trace, warn, error) and a process-wide table of
// module levels: 0 debug, 1 trace, 2 info, 3 warn, -1 disabled. A call site
// asks canLog(module, level) before it formats a gated text; the formatting
// functions themselves do not consult the table. Nothing is ever sent to the
// trace sink.
//
// Thread rules: every engine thread logs; sinks are called on the logging
// thread, so a host sink must accept concurrent calls and must not call set().
// The table and the sinks are guarded by reader-writer locks that let a
// waiting writer in first, so the host and the cache's evolve timer may change
// them while other engines log, and a change never waits for the logging to
// stop. A sink must not log through this logger.

#include <map>
#include <string>

#include "framework/function.h"

namespace p2p::logger {

using Sink = function<void(const char*)>;

enum Level : int { kDebug = 0, kTrace = 1, kInfo = 2, kWarn = 3, kDisabled = -1 };

// Byte-for-byte (case-sensitive) module names.
struct Comparer {
  bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};
using ModuleTable = std::map<std::string, int, Comparer>;

// Replaces each sink by a copy of its argument; an empty argument clears it.
void set(Sink debug, Sink info, Sink trace, Sink warn, Sink error);

// Sets the module's level, adding the module when absent.
void enable(const char* module, int level);
// Sets the module's level to -1, adding the module when absent.
void disable(const char* module);
// False for an absent or disabled module; else true when the module's level
// is at most the asked level.
bool canLog(const char* module, int level);

// Applies a list of module names separated by ";" (empty names skipped):
// enable each at level, or disable each when level is kDisabled.
void applyModuleList(const std::string& list, int level);

// A copy of the module table (for tests and diagnostics).
ModuleTable modules();
// Empties the module table (for tests).
void resetModules();

// Formats into a 4096-byte stack buffer (texts longer than 4094 characters
// are cut) and hands the text to the level's sink; with no sink, nothing is
// formatted.
void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace p2p::logger
