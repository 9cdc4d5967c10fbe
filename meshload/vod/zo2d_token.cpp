#include "vod/zo2d_token.h"

#include <cstdint>
#include <random>

namespace p2p::zo2d {

const std::string& ownTaskToken() {
  static const std::string token = [] {
    std::random_device rd;
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 4; ++i) {
      uint32_t word = rd();
      for (int j = 0; j < 8; ++j, word >>= 4) t.push_back(kHex[word & 15]);
    }
    return t;
  }();
  return token;
}

bool isOwnTaskToken(const std::string& value) {
  const std::string& token = ownTaskToken();
  if (value.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(value[i] ^ token[i]);
  }
  return diff == 0;
}

}  // namespace p2p::zo2d
