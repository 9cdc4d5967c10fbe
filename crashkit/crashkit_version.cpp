/*
 * Both functions return fixed string literals with static storage.
 */
#include "crashkit_version.h"

namespace crashkit {

const char* version() {
  return "1.0.0";
}

const char* userFriendlyVersion() {
  return "1.0.0-OA";
}

}  // namespace crashkit
