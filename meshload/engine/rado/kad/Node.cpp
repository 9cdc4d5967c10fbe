#include "rado/kad/Node.h"

#include <vector>

#include "Config.h"
#include "framework/utilities.h"
#include "net/base62.h"
#include "net/net.h"
#include "rado/rado_log.h"

namespace p2p::rado::kad {

thread_local Node* kMyself = nullptr;

bool decodeNodeId(const std::string& text, Node::Id& id) {
  return net::base62::decode(text, id.data(), id.size());
}

Node Node::parse(const std::string& nodeName, int32_t sourceType) {
  Node n;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dash = nodeName.find('-', start);
    parts.push_back(nodeName.substr(start, dash == std::string::npos ? dash : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
    if (parts.size() > 3) break;  // already too many: no need to split further
  }
  if (parts.size() < 2 || parts.size() > 3) {
    RADO_WARN("[RADO]invalid node source:%s", nodeName.c_str());
    return n;
  }
  if (!decodeNodeId(parts[0], n.id)) {
    RADO_WARN("[RADO]node id decode error\xEF\xBC\x8Csource:%s, str:%s", nodeName.c_str(),
              parts[0].c_str());
    n.id = Id{};
    return n;
  }
  n.name = nodeName;
  n.ipv4PeerName = parts[1];
  n.ipv6PeerName = parts.size() == 3 ? parts[2] : std::string();
  n.lastSeen = 0;
  n.sourceType = sourceType;
  n.parsed_ = true;
  return n;
}

bool Node::isUseIPv6() const {
  if (!parsed_) return ipv6_;
  return !ipv6PeerName.empty() && net::kMyself6 && !net::kMyself6->name().empty() &&
         configOr<int>("fs/useIPv6", 1) != 0;
}

std::string Node::nodeIdText() const {
  return nodeId.empty() ? std::string() : base64::encode(nodeId);
}

std::string Node::nodeIdPart() const {
  size_t dash = name.find('-');
  if (dash == std::string::npos) return std::string();
  return name.substr(0, dash);
}

int Node::similarity(const Node& other) const {
  for (size_t i = 0; i < id.size(); ++i) {
    uint8_t x = id[i] ^ other.id[i];
    if (x == 0) continue;
    int bits = 0;
    while ((x & 0x80) == 0) {
      x = static_cast<uint8_t>(x << 1);
      ++bits;
    }
    return static_cast<int>(i) * 8 + bits;
  }
  return 160;
}

}  // namespace p2p::rado::kad
