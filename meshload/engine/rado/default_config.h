#pragma once

#include <string>

// The built-in default set of the configuration module "fs": 33 keys that
// the media file service merges into the engine's configuration while it
// prepares, unless the configuration service has filled the module already
// ("fs/update_time" not 0, a negative value included). Keys outside the set
// are read with the fall-back that each reader names.

namespace p2p::rado {

// The JSON text of the set (a line break, the object with one key per line,
// a line break).
extern const char kDefaultFsConfig[];

// Makes the module "fs" exist and, while "fs/update_time" is 0, merges the
// set into it (bound variables follow, the configuration file is written).
// 0 after a merge, 1 when the configuration service's values were kept or
// the engine has no configuration.
int applyDefaultConfig();

// The maker's report service (flow and job reports) and its pre-push
// service: host names, or host:port, from "fs/report_server" and
// "fs/prepush_server" of the calling engine's configuration.
std::string reportServerHost();
std::string prePushServerHost();

}  // namespace p2p::rado
