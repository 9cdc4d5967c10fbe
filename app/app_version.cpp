#include "app_version.h"

namespace lirra {

// The App module's version as the service and the reports see it.
const char* appVersion() {
  return "1.0.0";
}

}  // namespace lirra
