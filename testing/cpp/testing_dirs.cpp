#include "testing_dirs.h"

namespace lirra::testing {

std::string testingDir() {
  return LIRRA_TESTING_DIR;
}

std::string sourceDir() {
  return LIRRA_SOURCE_DIR;
}

std::string binaryDir() {
  return LIRRA_BINARY_DIR;
}

std::string hostSettingsFile() {
  return sourceDir() + "/host/lirra-settings.ini";
}

}  // namespace lirra::testing
