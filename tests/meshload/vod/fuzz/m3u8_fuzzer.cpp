// Feeds arbitrary playlist texts (an origin's answer) to the M3U8 parser:
// it never reads past its input, a parse that ends with 0 holds only
// absolute http(s) URIs and at most kMaxEntries entries, and a refused one
// says why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vod/M3U8Parser.h"

namespace {

bool absoluteHttp(const std::string& uri) {
  return uri.compare(0, 7, "http://") == 0 || uri.compare(0, 8, "https://") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  p2p::vod::hls::M3U8Parser parser;
  parser.reset();
  const int32_t rc = parser.parse(text, "http://cdn.example/live/index.m3u8?tok=1");
  if (rc != 0 && rc != 1) std::abort();
  if (rc == 1) {
    if (parser.error.empty()) std::abort();
    return 0;
  }
  if (parser.segments.size() + parser.streams.size() > p2p::vod::hls::M3U8Parser::kMaxEntries)
    std::abort();
  for (const auto& [index, seg] : parser.segments) {
    if (!absoluteHttp(seg.uri)) std::abort();
    if (index != seg.index) std::abort();
  }
  for (const auto& s : parser.streams) {
    if (!absoluteHttp(s.uri)) std::abort();
  }
  return 0;
}
