// Feeds arbitrary bodies to the inflate loop (gzip and zlib wrappers) and to
// content decoding. The first byte picks the wrapper.

#include <cstddef>
#include <cstdint>

#include "framework/Buffer.h"
#include "http/compress.h"
#include "http/content_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool gzip = (data[0] & 1) == 0;
  const unsigned char* body = data + 1;
  size_t len = size - 1;

  size_t total = 0;
  int64_t n = p2p::http::compress::inflateBlocks(
      gzip ? p2p::http::compress::kGzipWindowBits : p2p::http::compress::kZlibWindowBits, body, len,
      [&](const unsigned char*, size_t blockLen) { total += blockLen; });
  if (n >= 0 && static_cast<size_t>(n) != total) __builtin_trap();
  if (total > p2p::http::compress::kMaxInflated) __builtin_trap();

  // Decoding holds the output; keep it to inputs that cannot inflate past a
  // few megabytes per run.
  if (len <= 2048) {
    p2p::Buffer b;
    b.add(body, len);
    int rc = p2p::http::decode(gzip ? "gzip" : "deflate", b);
    if (rc != 0 && (rc != 12 || b.length() != len)) __builtin_trap();
  }
  return 0;
}
