#include "rado/default_config.h"

#include "Config.h"
#include "rado/rado_log.h"

namespace p2p::rado {

// "stun_server" and "default_stun_ip" name the deployment's NAT-detection
// server and its address for when the name does not resolve; 203.0.113.10
// is a documentation address that stands in until the deployment has one.
const char kDefaultFsConfig[] = R"(
{
    "download": 1,
    "upload": 1,
    "ncharge_resource": 5,
    "ncharge_vod_resource": 3,
    "evolve_period": 1800,
    "nan_evolve_period": 10,
    "global_max_upload": 2,
    "local_max_upload": 1000,
    "low_water": 10,
    "high_water": 100,
    "p2p_concurrent_num": 3,
    "cdn_concurrent_num": 1,
    "p2p_ttfb": 1,
    "p2p_timeout": 20,
    "cdn_timeout": 30,
    "inbound_ratio": 2,
    "keep_poor_neighbor": 1,
    "poor_neighbor_num": 1,
    "stuck_time": 3,
    "cdn_interval": 60,
    "disable_cdn_threshold": 0.7,
    "enable_cdn_threshold": 0.8,
    "optimistic_headcount": 1,
    "similary_weight": 1.0,
    "speed_weight": 1.0,
    "p2p_window": 2,
    "urgent_cdn": 1,
    "p2p_when_cdn": 1,
    "stun_server": "stun.lirramusic.com",
    "stun_port": 3478,
    "default_stun_ip": "203.0.113.10",
    "relay_when_cdn": 0,
    "node_expire_time": 300
}
)";

int applyDefaultConfig() {
  if (!kConfig) {
    RADO_ERROR("[RADO]no configuration on this engine: the fs defaults are not applied");
    return 1;
  }
  kConfig->produce("fs");
  if (kConfig->as<int>("fs/update_time", 0) != 0) return 1;
  if (kConfig->update("fs", kDefaultFsConfig) != 0) {
    RADO_ERROR("[RADO]the built-in fs defaults did not parse");
    return 1;
  }
  return 0;
}

std::string reportServerHost() {
  return kConfig ? kConfig->asString("fs/report_server", "report.lirramusic.com")
                 : std::string("report.lirramusic.com");
}

std::string prePushServerHost() {
  return kConfig ? kConfig->asString("fs/prepush_server", "pn.lirramusic.com")
                 : std::string("pn.lirramusic.com");
}

}  // namespace p2p::rado
