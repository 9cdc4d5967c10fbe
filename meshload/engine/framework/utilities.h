#pragma once

// Small helpers shared by the whole engine library: text splitting, random
// and derived identifiers, wall-clock time, Base64, HMAC-SHA256 and a
// case-insensitive string order.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace p2p {

namespace util {

// Cuts text at every occurrence of sep (non-empty), left to right. Pieces
// before an occurrence are kept even when empty; the remainder after the last
// occurrence only when non-empty. An empty text gives no piece.
std::vector<std::string> split(const std::string& text, const std::string& sep);

// 16 bytes from the kernel's random source (getrandom) as 32 lowercase hex
// characters.
std::string genGUID();

// The 22-character URL-safe Base64 (no padding) of a 16-byte block: bytes 0-7
// the number text read as a signed 64-bit decimal, big-endian; bytes 8-15 the
// first 16 characters of hex read two at a time (zero when hex is shorter).
std::string genUUID(const std::string& number, const std::string& hex);

// Fills len bytes from getrandom(2); false when the kernel refused.
bool randomBytes(void* out, size_t len);

}  // namespace util

namespace time {

// Local time "%Y-%m-%d %H:%M:%S.uuuuuu".
std::string currentTime();
// Seconds since the epoch with microseconds as fraction.
double currentSecond();
// Seconds * 1000 + microseconds / 1000.
int64_t currentMilliSecond();

// The same three forms of a given moment.
std::string formatTime(const timeval& tv);
double toSecond(const timeval& tv);
int64_t toMilliSecond(const timeval& tv);

}  // namespace time

namespace base64 {

extern const char base64_url_alphabet[];

// Standard Base64 ("+", "/", "=" padding) of the whole input.
std::string encode(const std::string& bytes);

}  // namespace base64

namespace hmac {

// Raw 32-byte HMAC-SHA256 of data under key; 32 zero bytes when a step fails.
std::string SHA256Bytes(const unsigned char* key, size_t keyLen, const unsigned char* data,
                        size_t dataLen);

}  // namespace hmac

// Case-insensitive less-than, the key order of every header map: the first
// differing lower-cased character decides, a prefix orders first.
struct NoCaseCompare {
  bool operator()(const std::string& a, const std::string& b) const;
};

}  // namespace p2p
