#pragma once

// Small value types of the HTTP message model: the protocol version and the
// byte ranges of the "Range" and "Content-Range" headers with their texts,
// and the reason phrases of status codes.

#include <cstdint>
#include <string>

namespace p2p::http {

struct Version {
  int32_t major = 1;
  int32_t minor = 1;

  // "HTTP/<major>.<minor>".
  std::string toString() const;
  bool operator==(const Version&) const = default;
};

inline constexpr Version kVersion{1, 1};

// First and last byte (inclusive) of a requested range; last 0 means "to
// the end of the entity", so {0, 0} is the whole entity and the single first
// byte has no text.
struct Range {
  int64_t first = 0;
  int64_t last = 0;

  // "bytes=<first>-" and <last> when it is not 0.
  std::string toString() const;
  bool operator==(const Range&) const = default;
};

inline constexpr Range kEmptyRange{0, 0};

// The range of a partial response and the whole entity's length.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;

  // "bytes <first>-<last>/<total>".
  std::string toString() const;
  bool operator==(const ContentRange&) const = default;
};

// The reason phrase of a status code ("OK" for 200), or null with a warning
// for a code outside the table (100 and 418 have none).
const char* strHttpStatus(int code);

}  // namespace p2p::http
