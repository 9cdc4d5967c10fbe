/*
 * Answers the library's version text as one fixed string literal.
 */
#include "meshload_version.h"

extern "C" const char* meshload_version(void) {
  // A literal lives for the whole program, so callers may keep the pointer.
  return "1.0.0";
}
