#pragma once

// The service hosts of a test engine's configuration ("fs/..." of hp.conf),
// every one on loopback: a test engine asks no name server and sends no
// datagram outside the machine. Without them the engine asks its built-in
// hosts (the maker's services, the NAT-detection server and its fallback
// address).

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>

namespace meshloadtest {

// Where nothing listens: requests to these hosts fail at once, on loopback.
inline nlohmann::json loopbackServiceHosts() {
  const std::string none = "127.0.0.1:1";
  return {{"hp_server", none},
          {"xcdn_server", none},
          {"p2p_server", none},
          {"config_server", none},
          {"report_server", none},
          {"prepush_server", none},
          {"ipv6_server", "[::1]:1"},
          {"stun_server", "127.0.0.1"},
          {"default_stun_ip", "127.0.0.1"},
          {"stun_port", 1}};
}

// Merges loopbackServiceHosts() into <filesDir>/hp.conf before an engine
// starts there (the folder is made): keys the file has stay, so a test's
// own hosts win. "fs/update_time" becomes 1 where it is 0 or missing: while
// it is 0 the engine's built-in defaults replace the NAT-detection keys.
inline void writeLoopbackHosts(const std::string& filesDir) {
  std::error_code ec;
  std::filesystem::create_directories(filesDir, ec);
  const std::string path = filesDir + "/hp.conf";
  nlohmann::json conf = nlohmann::json::object();
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      conf = nlohmann::json::parse(text.str(), nullptr, false);
      if (!conf.is_object()) conf = nlohmann::json::object();
    }
  }
  nlohmann::json& fs = conf["fs"];
  if (!fs.is_object()) fs = nlohmann::json::object();
  const nlohmann::json hosts = loopbackServiceHosts();
  for (const auto& [key, value] : hosts.items()) {
    if (!fs.contains(key)) fs[key] = value;
  }
  if (!fs.contains("update_time") || fs["update_time"] == 0) fs["update_time"] = 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << conf.dump();
}

}  // namespace meshloadtest
