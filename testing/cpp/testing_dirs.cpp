#include "testing_dirs.h"

namespace lirra::testing {

std::string testingDir() {
  return LIRRA_TESTING_DIR;
}

}  // namespace lirra::testing
