// Alias table of virtual-host names (process-wide, read only here).
#pragma once

#include <string>

namespace p2p::http::srvname {

// The name the table maps `name` to, or `name` itself.
std::string alias(const std::string& name);

}  // namespace p2p::http::srvname
