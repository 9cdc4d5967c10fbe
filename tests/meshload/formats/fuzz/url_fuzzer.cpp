// Feeds arbitrary text to the URL parser, then through the virtual-host
// rewrite, redirect references, the query parser and the URI decoder.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first NUL (if any) splits the URL from a redirect location.
  std::string location;
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    location = text.substr(nul + 1);
    text.resize(nul);
  }
  std::map<std::string, std::string> params;
  p2p::http::Url::parseQuery(text.c_str(), params);
  p2p::http::Url::decodeUri(text);

  auto url = p2p::http::Url::parse(text);
  if (!url) url = p2p::http::Url::parse(p2p::http::Url::decodeUri(text));
  if (!url) return 0;
  url->reference(location);
  url->port();
  url->origin(location.substr(0, 8));
  url->reference(location);
  url->host();
  url->path();
  return 0;
}
