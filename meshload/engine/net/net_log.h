// Logging helpers of the peer network: debug texts (hexadecimal dumps,
// addresses) are built only while the "net" module logs at debug level.
#pragma once

#include <cstddef>
#include <string>

#include "framework/logger.h"

namespace p2p::net {

inline bool netDebug() {
  return logger::canLog("net", 0);
}

inline std::string hexOf(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 0xF]);
  }
  return s;
}

inline std::string hexOf(const std::string& s) {
  return hexOf(s.data(), s.size());
}

}  // namespace p2p::net
