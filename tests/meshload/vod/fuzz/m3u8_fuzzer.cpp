// Feeds arbitrary playlist texts (an origin's answer) to the M3U8 parser and
// then to the HLS server's answer path, as a player's playlist request gets
// it: the parse, the check of every reference, and the rewriting of every
// entry and tag URI to the loopback server, for a player and for a task of
// the download interface (header "ZORV"). The parser never reads past its
// input, a parse that ends with 0 holds only absolute http(s) URIs and at
// most kMaxEntries entries, and a refused one says why; the server answers
// a playlist it refuses with 500, one it takes with the origin's status, a
// Content-Length that is its body's and, for a player, every entry on the
// loopback server.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "vod/HlsServer.h"
#include "vod/M3U8Parser.h"

namespace {

const char kUrl[] = "http://cdn.example/live/index.m3u8?tok=1";

bool absoluteHttp(const std::string& uri) {
  return uri.compare(0, 7, "http://") == 0 || uri.compare(0, 8, "https://") == 0;
}

void checkParser(const std::string& text) {
  p2p::vod::hls::M3U8Parser parser;
  parser.reset();
  const int32_t rc = parser.parse(text, kUrl);
  if (rc != 0 && rc != 1) std::abort();
  if (rc == 1) {
    if (parser.error.empty()) std::abort();
    return;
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
}

// The server's answer to a player's playlist request whose origin answered
// text.
void checkServer(const std::string& text, bool task) {
  using namespace p2p::http;
  p2p::vod::HlsServer hls;
  hls.init();
  Request player;
  player.direction = 0;
  player.query["xhost"] = "cdn.example";
  if (task) player.setHeader("ZORV", "1");
  Request origin;
  origin.response->status = 200;
  origin.response->body.add(text);
  hls.handleM3u8Resp(kUrl, "fuzzres", 0, &player, player.response, origin.response, false);
  Response* res = player.response;
  const std::string body = buf::toString(res->body);
  const std::string* length = res->header("Content-Length");
  if (!length || *length != std::to_string(body.size())) std::abort();
  if (res->status == 500) return;
  if (res->status != 200) std::abort();
  if (task) return;
  // Every entry line of the answer names the loopback server.
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == '#') continue;
    if (line.compare(lead, 17, "http://127.0.0.1:") != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkParser(text);
  checkServer(text, false);
  checkServer(text, true);
  return 0;
}
