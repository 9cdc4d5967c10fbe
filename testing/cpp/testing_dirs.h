#pragma once

#include <string>

namespace lirra::testing {

// Where this checkout and its build are. The folders are compiled into one
// small source file, so that the rest of the tests compile to the same
// objects in every checkout and a compiler cache serves them all.

// The source folder of the test equipment (fakes, CA script, fixtures).
std::string testingDir();
// The top of the source tree.
std::string sourceDir();
// The top of the build tree.
std::string binaryDir();
// The program's shipped settings file (host/lirra-settings.ini).
std::string hostSettingsFile();

}  // namespace lirra::testing
