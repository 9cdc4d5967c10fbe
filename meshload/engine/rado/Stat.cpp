/*
 * Keeps one statistics record per resource id with a user count: open counts a user and creates a
 * zeroed record if absent, close erases both at zero.
 */
#include "rado/Stat.h"

namespace p2p::rado {

thread_local Stat kStat;

Stat::Resource* Stat::open(const std::string& resid) {
  ++users_[resid];
  return &resources_[resid];
}

void Stat::close(const std::string& resid) {
  auto it = users_.find(resid);
  if (it == users_.end()) return;
  // A close for an unknown id is ignored; the record survives until its last user closes.
  if (--it->second > 0) return;
  users_.erase(it);
  resources_.erase(resid);
}

Stat::Resource* Stat::find(const std::string& resid) {
  auto it = resources_.find(resid);
  return it == resources_.end() ? nullptr : &it->second;
}

}  // namespace p2p::rado
