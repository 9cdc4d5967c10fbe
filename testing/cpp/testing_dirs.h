#pragma once

#include <string>

namespace lirra::testing {

// The source folder of the test equipment (fakes, CA script, fixtures).
std::string testingDir();

}  // namespace lirra::testing
