// Test equipment of the peer HTTP tests: a virtual host "files.h" that
// serves peers one generated body at GET /body, whole (200) or for a
// "Range: bytes=a-b" / "bytes=a-" (206), written in 32 KiB pieces as the
// stream drains (the watermarks' "writable"), as the file service writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "http/entity.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/stream.h"

namespace p2p::http::peertest {

inline std::string generatedBody(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) % 256);
  return s;
}

// `content` outlives the host.
inline Server* filesHost(const std::string* content) {
  auto* files = new Server();
  files->name = "files.h";
  files->setPeerReachable(true);
  files->get(EqualMatch("/body"), [content](Request* req, Response* res) {
    const auto size = static_cast<int64_t>(content->size());
    int64_t first = 0, last = size - 1;
    const std::string* range = req->header("Range");
    if (range && range->rfind("bytes=", 0) == 0) {
      const std::string spec = range->substr(6);
      const size_t dash = spec.find('-');
      first = std::stoll(spec.substr(0, dash));
      if (dash + 1 < spec.size()) last = std::stoll(spec.substr(dash + 1));
      res->status = 206;
      res->setHeader("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size));
    } else {
      res->status = 200;
    }
    res->setHeader("Content-Length", std::to_string(last - first + 1));
    res->serveContent(kContentLength);
    res->make();
    auto next = std::make_shared<int64_t>(first);
    // "writable" may come from inside a write: the position moves first.
    auto more = [content, res, next, last]() {
      while (*next <= last && res->stream && res->stream->queuedOutput() < 256 * 1024) {
        const int64_t at = *next;
        const int64_t n = std::min<int64_t>(32 * 1024, last - at + 1);
        *next += n;
        res->write(content->data() + at, static_cast<size_t>(n));
      }
      if (*next > last && !res->finished) res->close();
    };
    res->setWatermark(64 * 1024, 512 * 1024);
    res->on("writable", [more](Response*) { more(); });
    more();
  });
  return files;
}

}  // namespace p2p::http::peertest
