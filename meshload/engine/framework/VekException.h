#pragma once

// The Vek error family. Every encoding and decoding error is one of these;
// users catch VekException around one whole record and treat the message as
// unreadable. They never cross the library's exported interface.

#include <stdexcept>
#include <string>

namespace kor {

class VekException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fixed-capacity sink is full.
class VekNotEnoughBuff : public VekException {
 public:
  using VekException::VekException;
};

// Reading past the end of the source.
class VekDecodeException : public VekException {
 public:
  using VekException::VekException;
};

// A wire type that the target does not accept, or an invalid type while
// skipping.
class VekDecodeMismatch : public VekDecodeException {
 public:
  using VekDecodeException::VekDecodeException;
};

// A required field is absent.
class VekDecodeRequireNotExist : public VekDecodeException {
 public:
  using VekDecodeException::VekDecodeException;
};

// A negative or impossible count or length, an oversized string, or nesting
// deeper than kVekMaxDepth.
class VekDecodeInvalidValue : public VekDecodeException {
 public:
  using VekDecodeException::VekDecodeException;
};

// printf-style formatting of the error texts.
std::string vekFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kor
