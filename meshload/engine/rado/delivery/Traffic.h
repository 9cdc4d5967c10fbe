#pragma once

// p2p::rado::delivery::Traffic: one delivery of a resource to a consumer,
// as far as the cache context reads it: the resource it is attached to.

#include "framework/Object.h"

namespace p2p::rado::cache {
class Resource;
}

namespace p2p::rado::delivery {

class Traffic : public Object {
 public:
  cache::Resource* resource = nullptr;
};

}  // namespace p2p::rado::delivery
