#pragma once

// p2p::rado::nan::Master: the peer mesh of one cached resource. Its role
// says what the node does with the resource among its peers: 0 Depositor
// (seeds it), 1 Visitor (downloads it), 2 leaving the mesh.
//
// The frame of the mesh: the resource it belongs to and the role it is in.
// Peer exchange is added by the mesh itself.

#include "framework/Object.h"

namespace p2p::rado::cache {
class Resource;
}

namespace p2p::rado::nan {

enum Role : int { kDepositor = 0, kVisitor = 1, kLeaving = 2 };

class Master : public Object {
 public:
  Master() = default;
  explicit Master(cache::Resource* res) : resource(res) {}

  // Switches to role 0, 1 or 2; 0, or 1 (nothing changed) for another value.
  int enterRole(int role);
  int role() const { return role_; }

  cache::Resource* resource = nullptr;

 private:
  // A new mesh visits until the cache boots the resource.
  int role_ = kVisitor;
};

}  // namespace p2p::rado::nan
