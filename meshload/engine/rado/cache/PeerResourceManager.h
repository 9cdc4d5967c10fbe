#pragma once

// p2p::rado::cache::PeerResourceManager: the set of resource ids (raw
// 16-byte MD5 digests) that the node announces to its connected peers.
// The cache context creates it, the haystack index fills it and resources
// report single changes. Announcing the set to peers belongs to the peer
// mesh.

#include <event2/event.h>

#include <set>
#include <string>

#include "framework/Object.h"

namespace p2p::rado::cache {

class PeerResourceManager : public Object {
 public:
  using Object::init;
  // Takes the engine's loop. 0.
  int init(event_base* base);
  int destroy() override;

  // Adds the digests to the node's own set.
  void fillRess(const std::set<std::string>& digests);
  // Records one digest as added to or removed from the set.
  void notifyResChanged(const std::string& digest, bool added);

  const std::set<std::string>& ownRess() const { return own_; }
  event_base* base() const { return base_; }

 private:
  event_base* base_ = nullptr;
  std::set<std::string> own_;
};

}  // namespace p2p::rado::cache
