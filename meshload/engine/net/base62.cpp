#include "net/base62.h"

#include <algorithm>
#include <cstring>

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

namespace {

int digitOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return -1;
}

}  // namespace

bool decode(const std::string& text, unsigned char* out, size_t length) {
  std::memset(out, 0, length);
  for (char c : text) {
    const int d = digitOf(c);
    if (d < 0) return false;
    unsigned carry = static_cast<unsigned>(d);
    for (size_t i = length; i-- > 0;) {
      const unsigned v = out[i] * 62u + carry;
      out[i] = static_cast<unsigned char>(v & 0xFF);
      carry = v >> 8;
    }
    if (carry != 0) return false;
  }
  return true;
}

}  // namespace p2p::net::base62
