#pragma once

// The kit's error value: domain "com.zentra.nimbra.error", an integer code
// (100 data manager, 104 keychain, 105 jobs, else the failing library's
// status) and a description.

#include <cstdint>
#include <string>

namespace crashkit {

struct NMBError {
  std::string domain = "com.zentra.nimbra.error";
  int64_t code = 100;
  std::string description;
};

}  // namespace crashkit
