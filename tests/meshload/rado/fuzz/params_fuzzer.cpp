// Feeds arbitrary loopback URLs through the request parameter helpers: the
// origin URL rebuilt from a request must never be a local address, and a
// resource id handed out must always be of the safe form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "http/url.h"
#include "rado/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first NUL (if any) splits the URL from the virtual-host name.
  std::string vhost;
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    vhost = text.substr(nul + 1);
    text.resize(nul);
  }
  p2p::http::Request req;
  req.setUrl(text);
  size_t q = text.find('?');
  if (q != std::string::npos) p2p::http::Url::parseQuery(text.c_str() + q + 1, req.query);

  std::string origin = p2p::rado::cdnUrl(&req, vhost);
  auto it = req.query.find("xhost");
  if (it != req.query.end() && !origin.empty() && p2p::rado::checkOriginHost(it->second) != 0)
    std::abort();
  std::string resid = p2p::rado::xresidOf(&req, vhost);
  if (!resid.empty() && !p2p::rado::isSafeResid(resid)) std::abort();
  p2p::rado::xresidWithUrl("app", text);
  p2p::rado::SupportUrlPaths(vhost, text);
  return 0;
}
