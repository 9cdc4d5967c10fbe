/*
 * Builds the header and status-line texts of the version and the two range types.
 */
#include "http/http_types.h"

namespace p2p::http {

std::string Version::toString() const {
  return "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
}

// Example: {100, 0} gives "bytes=100-" and {0, 499} gives "bytes=0-499".
std::string Range::toString() const {
  std::string s = "bytes=" + std::to_string(first) + "-";
  if (last != 0) s += std::to_string(last);
  return s;
}

std::string ContentRange::toString() const {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

}  // namespace p2p::http
