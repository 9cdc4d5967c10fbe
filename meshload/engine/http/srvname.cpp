/*
 * Maps a virtual-host name through a process-wide alias table, and returns the name unchanged when
 * the table holds no entry for it.
 */
#include "http/srvname.h"

#include <map>
#include <mutex>

namespace p2p::http::srvname {

static std::map<std::string, std::string>& table() {
  static std::map<std::string, std::string> kTable;  // no entries are added
  return kTable;
}

std::string alias(const std::string& name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? name : it->second;
}

}  // namespace p2p::http::srvname
