#pragma once

// The service hosts of a test engine's configuration (hp.conf), every one on
// loopback: a test engine asks no name server and sends no datagram outside
// the machine. Without them the engine asks its built-in hosts (the maker's
// services, the NAT-detection server and its fallback address).
//
// The list itself is testing/loopback_hosts.json, which the benchmarks, the
// swarm rig and the demo read too (testing/loopback_hosts.py), so that a new
// host key is added in one place.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>

#include "testing_dirs.h"

namespace meshloadtest {

namespace loopback_hosts_detail {

inline nlohmann::json readObject(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

// Sets what `into` lacks from `defaults`, object by object.
inline void fill(nlohmann::json& into, const nlohmann::json& defaults) {
  for (const auto& [key, value] : defaults.items()) {
    if (value.is_object()) {
      if (!into.contains(key) || !into[key].is_object()) into[key] = nlohmann::json::object();
      fill(into[key], value);
    } else if (!into.contains(key)) {
      into[key] = value;
    }
  }
}

}  // namespace loopback_hosts_detail

// The whole list ({"fs": {...}, "live": {...}}). A list that cannot be read
// ends the test program: an engine without it would ask the deployment.
inline nlohmann::json loopbackHosts() {
  const std::string path = lirra::testing::testingDir() + "/loopback_hosts.json";
  nlohmann::json list = loopback_hosts_detail::readObject(path);
  list.erase("//");
  if (!list.contains("fs") || !list["fs"].is_object() || list["fs"].empty()) {
    std::fprintf(stderr, "no service hosts in %s\n", path.c_str());
    std::abort();
  }
  return list;
}

// Where nothing listens: requests to these hosts fail at once, on loopback.
inline nlohmann::json loopbackServiceHosts() {
  return loopbackHosts()["fs"];
}

// Merges the list into <filesDir>/hp.conf before an engine starts there (the
// folder is made): keys the file has stay, so a test's own hosts win.
// "fs/update_time" becomes 1 where it is 0 or missing: while it is 0 the
// engine's built-in defaults replace the NAT-detection keys.
inline void writeLoopbackHosts(const std::string& filesDir) {
  std::error_code ec;
  std::filesystem::create_directories(filesDir, ec);
  const std::string path = filesDir + "/hp.conf";
  nlohmann::json conf = loopback_hosts_detail::readObject(path);
  loopback_hosts_detail::fill(conf, loopbackHosts());
  nlohmann::json& fs = conf["fs"];
  if (!fs.contains("update_time") || fs["update_time"] == 0) fs["update_time"] = 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << conf.dump();
}

}  // namespace meshloadtest
