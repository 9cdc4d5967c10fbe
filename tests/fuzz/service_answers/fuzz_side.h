#pragma once

// The fuzzers' stand-ins for the App's clock, logs and toasts (fuzz_side.cpp).

#include <QtGlobal>

namespace fuzz_side {
inline constexpr qint64 kStartMs = 1767225600000;  // 2026-01-01 00:00 UTC
extern qint64 nowMs;                               // AppClock::nowMs()
extern int logLines;                               // local log and catalogue lines
extern int toasts;                                 // Utils::showToast calls
}  // namespace fuzz_side

#include <cstdlib>

namespace fuzz_side {
// A harness's check: a broken promise of the reader stops the run.
inline void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace fuzz_side
