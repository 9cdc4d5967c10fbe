#include "rado/cache/PeerResourceManager.h"

namespace p2p::rado::cache {

int PeerResourceManager::init(event_base* base) {
  base_ = base;
  return 0;
}

int PeerResourceManager::destroy() {
  own_.clear();
  base_ = nullptr;
  return Object::destroy();
}

void PeerResourceManager::fillRess(const std::set<std::string>& digests) {
  own_.insert(digests.begin(), digests.end());
}

void PeerResourceManager::notifyResChanged(const std::string& digest, bool added) {
  if (added) {
    own_.insert(digest);
  } else {
    own_.erase(digest);
  }
}

}  // namespace p2p::rado::cache
