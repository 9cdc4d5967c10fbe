#include "net/base62.h"

#include <algorithm>

namespace p2p::net::base62 {

const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string encode(unsigned char* bytes, size_t length) {
  if (length == 0) return std::string();
  std::string digits;
  size_t start = 0;
  while (start < length && bytes[start] == 0) ++start;
  while (start < length) {
    unsigned remainder = 0;
    for (size_t i = start; i < length; ++i) {
      unsigned v = (remainder << 8) | bytes[i];
      bytes[i] = static_cast<unsigned char>(v / 62);
      remainder = v % 62;
    }
    digits.push_back(kDigits[remainder]);
    while (start < length && bytes[start] == 0) ++start;
  }
  if (digits.empty()) digits.push_back(kDigits[0]);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace p2p::net::base62
