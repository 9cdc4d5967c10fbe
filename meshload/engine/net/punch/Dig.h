// What a puncher decides when it starts an attempt: a fresh token for the
// remote peer and whether the agent level (the relayed path) is punched
// besides the outer one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace p2p::net::punch {

// Four bytes of the system's random source; never 0.
uint32_t drawToken();

// Draws a token and stores it under the remote peer's name, replacing an
// older one.
uint32_t newToken(std::map<std::string, uint32_t>& tokens, const std::string& remoteName);

// The NAT group of a NAT type byte for the agent decision: 'F' FullCone,
// 'R' RestrictedCone or PortRestrictedCone, 'S' Dynamic or Symmetric, 'U'
// Unknown or Blocked.
char agentGroup(uint8_t netType);

struct AgentKey {
  const char* key;
  unsigned def;
};
// The setting that decides for a pair of NAT types, with its default.
AgentKey agentKey(uint8_t localNetType, uint8_t remoteNetType);
// Whether the agent level is punched too: the pair's setting is exactly 1.
bool punchesAgentLevel(uint8_t localNetType, uint8_t remoteNetType);

}  // namespace p2p::net::punch
