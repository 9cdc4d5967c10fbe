#pragma once

// The kit's own diagnostic lines ("[Nimbra][Error] ...", "[Nimbra][Warning]
// ...", "[Nimbra][Info] ...", "[Nimbra][Debug] ..."): the platform log is the
// program's standard error, which the console capture keeps for crash
// reports (log/nmb_console_log.h) and the session's journal receives.
// Debug lines are written only while the kit's debug switch is on.
//
// Never pass a secret (keys, passwords, tokens) to these functions.

#include <functional>
#include <string>
#include <string_view>

namespace crashkit {

enum class NMBPlatformLevel { Error, Warning, Info, Debug };

void nmbPlatformLog(NMBPlatformLevel level, std::string_view text);
inline void nmbLogError(std::string_view t) {
  nmbPlatformLog(NMBPlatformLevel::Error, t);
}
inline void nmbLogWarning(std::string_view t) {
  nmbPlatformLog(NMBPlatformLevel::Warning, t);
}
inline void nmbLogInfo(std::string_view t) {
  nmbPlatformLog(NMBPlatformLevel::Info, t);
}
inline void nmbLogDebug(std::string_view t) {
  nmbPlatformLog(NMBPlatformLevel::Debug, t);
}

// The kit's debug switch (off until the kit start turns it on).
void nmbSetDebugLogging(bool on);
bool nmbDebugLogging();

// Where the lines go (standard error when none is set); tests install a
// sink that gathers them. The sink gets the whole line without newline.
using NMBPlatformSink = std::function<void(NMBPlatformLevel, const std::string&)>;
void nmbSetPlatformSink(NMBPlatformSink sink);

}  // namespace crashkit
