#pragma once

#include <string>
#include <vector>

namespace lirra::testing {

// Runs argv[0] (looked up in PATH when it has no slash) with the arguments
// that follow, waits for it and returns its exit status, or 128 + signal
// number when a signal ended it. Its stdout and stderr are the caller's.
// Throws std::runtime_error when it cannot be started.
int runCommand(const std::vector<std::string>& argv);

// The full path of `program` found in PATH, or "" when there is none.
// A name with a slash is returned as it is.
std::string findProgram(const std::string& program);

}  // namespace lirra::testing
