#include "net/punch/Dig.h"

#include <cstdlib>

#include "Config.h"
#include "net/Peer.h"

namespace p2p::net::punch {

uint32_t drawToken() {
  uint32_t token = 0;
  arc4random_buf(&token, sizeof token);
  return token == 0 ? 1 : token;
}

uint32_t newToken(std::map<std::string, uint32_t>& tokens, const std::string& remoteName) {
  const uint32_t token = drawToken();
  tokens[remoteName] = token;
  return token;
}

char agentGroup(uint8_t netType) {
  switch (natTypeOf(netType)) {
    case 2:
      return 'F';
    case 3:
    case 4:
      return 'R';
    case 5:
    case 6:
      return 'S';
    default:
      return 'U';
  }
}

AgentKey agentKey(uint8_t localNetType, uint8_t remoteNetType) {
  const char a = agentGroup(localNetType);
  const char b = agentGroup(remoteNetType);
  if (a == 'U' || b == 'U') return {"net/punch_agent_other", 1};
  // The table is symmetric: order the pair F < R < S.
  auto rank = [](char g) { return g == 'F' ? 0 : g == 'R' ? 1 : 2; };
  const int lo = rank(a) < rank(b) ? rank(a) : rank(b);
  const int hi = rank(a) < rank(b) ? rank(b) : rank(a);
  static const AgentKey kTable[3][3] = {
      {{"net/punch_agent_ff", 0}, {"net/punch_agent_fr", 0}, {"net/punch_agent_fs", 0}},
      {{"net/punch_agent_fr", 0}, {"net/punch_agent_rr", 0}, {"net/punch_agent_rs", 1}},
      {{"net/punch_agent_fs", 0}, {"net/punch_agent_rs", 1}, {"net/punch_agent_other", 1}},
  };
  return kTable[lo][hi];
}

bool punchesAgentLevel(uint8_t localNetType, uint8_t remoteNetType) {
  const AgentKey k = agentKey(localNetType, remoteNetType);
  return configOr<unsigned>(k.key, k.def) == 1;
}

}  // namespace p2p::net::punch
