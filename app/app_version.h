#pragma once

namespace lirra {

// The App module's version as the service and the reports see it.
const char* appVersion();

}  // namespace lirra
