#pragma once

// Where a C++ exception was thrown. Every throw of the process passes the
// C++ runtime's __cxa_throw; this layer stands in front of it, records the
// thrower's stack (the last 16 throws of the process, keyed by the thrown
// object) and hands on to the runtime's own. An error caught far away (a
// coroutine's error rethrown where it is awaited, a guarded timer) can then
// be reported with the stack of its throw.
//
// Thread rule: any thread.

#include <exception>

#include <QString>

namespace throw_site {
// The stack of the throw of error, one frame per line (the innermost
// first); empty when it is not among the recent throws (overtaken by many
// later ones).
QString stackOf(const std::exception_ptr& error);
}  // namespace throw_site
