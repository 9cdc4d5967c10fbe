/*
 * Formats Vek error texts printf-style into a 256-byte stack buffer; longer texts are cut to 255
 * characters.
 */
#include "framework/VekException.h"

#include <cstdarg>
#include <cstdio>

namespace kor {

std::string vekFormat(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A formatting failure gives an empty text, not an exception.
  if (n < 0) return std::string();
  // vsnprintf returns the full would-be length, so n = 300 keeps only the 255 bytes written before
  // the terminator.
  return std::string(buf,
                     static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace kor
