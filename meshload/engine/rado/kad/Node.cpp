#include "rado/kad/Node.h"

#include "framework/utilities.h"

namespace p2p::rado::kad {

thread_local Node* kMyself = nullptr;

std::string Node::nodeIdText() const {
  return nodeId.empty() ? std::string() : base64::encode(nodeId);
}

}  // namespace p2p::rado::kad
