#pragma once

// Gzip compression and decompression of the kit's request and answer
// bodies (zlib, gzip framing: window size 31). Decompression is capped:
// an answer that inflates beyond the cap (16 MiB by default) fails instead
// of filling memory, as does a stream that ends early or carries trailing
// bytes after its end.

#include <cstddef>
#include <optional>
#include <string>

#include "jobs/nmb_error.h"

namespace crashkit {

inline constexpr size_t kNmbMaxInflatedBytes = 16 * 1024 * 1024;

// Empty input is returned unchanged. Errors: "Failed deflateInit",
// "Error deflating payload" (code: zlib's status).
std::optional<std::string> nmbGzipCompress(const std::string& in, NMBError* error = nullptr,
                                           int level = -1, int windowBits = 31, int memLevel = 8);
// Empty input is returned unchanged. Errors: "Failed inflateInit",
// "Error inflating payload" (code: zlib's status), "Inflated payload too
// large" (code: Z_MEM_ERROR) beyond maxOutput.
std::optional<std::string> nmbGzipDecompress(const std::string& in, NMBError* error = nullptr,
                                             int windowBits = 31,
                                             size_t maxOutput = kNmbMaxInflatedBytes);

}  // namespace crashkit
