#include "framework/utilities.h"

#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace p2p {

namespace util {

std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  if (text.empty() || sep.empty()) {
    if (!text.empty()) parts.push_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

bool randomBytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string genGUID() {
  unsigned char bytes[16] = {0};
  // getrandom without flags blocks until the pool is ready and then never
  // fails for 16 bytes; a refusal would leave the zero block.
  randomBytes(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string genUUID(const std::string& number, const std::string& hex) {
  unsigned char block[16] = {0};
  const long long value = std::strtoll(number.c_str(), nullptr, 10);
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  if (hex.size() >= 16) {
    for (int i = 0; i < 8; ++i) {
      const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
      block[8 + i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16) & 0xFF);
    }
  }
  std::string out;
  out.reserve(22);
  // 128 bits: 21 full sextets, then the last 2 bits followed by four zeros.
  for (int bit = 0; bit < 128; bit += 6) {
    unsigned v = 0;
    for (int k = 0; k < 6; ++k) {
      const int b = bit + k;
      v <<= 1;
      if (b < 128 && (block[b / 8] >> (7 - b % 8)) & 1) v |= 1;
    }
    out.push_back(base64::base64_url_alphabet[v]);
  }
  return out;
}

}  // namespace util

namespace time {

std::string formatTime(const timeval& tv) {
  char buf[64] = {0};
  struct tm local {};
  const time_t secs = tv.tv_sec;
  if (localtime_r(&secs, &local) != nullptr) {
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ".%06u", static_cast<unsigned>(tv.tv_usec));
  } else {
    std::snprintf(buf, sizeof buf, "%.u%06u", static_cast<unsigned>(tv.tv_sec),
                  static_cast<unsigned>(tv.tv_usec));
  }
  return buf;
}

double toSecond(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

int64_t toMilliSecond(const timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

static timeval now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

std::string currentTime() {
  return formatTime(now());
}
double currentSecond() {
  return toSecond(now());
}
int64_t currentMilliSecond() {
  return toMilliSecond(now());
}

}  // namespace time

namespace base64 {

const char base64_url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::string& bytes) {
  if (bytes.empty()) return {};
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t need = 0;
  mbedtls_base64_encode(nullptr, 0, &need, src, bytes.size());
  std::string out(need, '\0');
  size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, src,
                            bytes.size()) != 0) {
    return {};
  }
  out.resize(written);  // the asked length counts the terminating zero
  return out;
}

}  // namespace base64

namespace hmac {

std::string SHA256Bytes(const unsigned char* key, size_t keyLen, const unsigned char* data,
                        size_t dataLen) {
  std::string out(32, '\0');
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  bool ok = info != nullptr && mbedtls_md_setup(&ctx, info, 1) == 0 &&
            mbedtls_md_hmac_starts(&ctx, key, keyLen) == 0 &&
            mbedtls_md_hmac_update(&ctx, data, dataLen) == 0 &&
            mbedtls_md_hmac_finish(&ctx, reinterpret_cast<unsigned char*>(out.data())) == 0;
  mbedtls_md_free(&ctx);
  if (!ok) out.assign(32, '\0');
  return out;
}

}  // namespace hmac

// Each character is taken as signed, as the C library's tolower sees a plain
// char here; bytes above 0x7F are left as they are (tolower would leave them
// unchanged in the C locale) without passing a negative value to tolower.
static int lowerSigned(char c) {
  const int v = static_cast<signed char>(c);
  return v >= 0 ? std::tolower(v) : v;
}

bool NoCaseCompare::operator()(const std::string& a, const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const int x = lowerSigned(a[i]);
    const int y = lowerSigned(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace p2p
