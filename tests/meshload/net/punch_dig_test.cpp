// The starting decisions of a puncher: the token and the agent level.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Application.h"
#include "Config.h"
#include "net/punch/Dig.h"

namespace p2p::net::punch {
namespace {

TEST(PunchDig, TokensAreFreshAndNeverZero) {
  std::map<std::string, uint32_t> tokens{{"peerB", 7}};
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    const uint32_t t = newToken(tokens, "peerB");
    EXPECT_NE(t, 0u);
    EXPECT_EQ(tokens.at("peerB"), t);
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 60u);  // 32 random bits: repeats are all but impossible
  EXPECT_EQ(tokens.size(), 1u);
}

TEST(PunchDig, AgentLevelDecisionTable) {
  constexpr uint8_t F = 0x20, R = 0x24, P = 0x26, D = 0x25, S = 0x30, U = 0x80, B = 0x40;
  struct Case {
    uint8_t local, remote;
    const char* key;
    bool agent;
  };
  const Case cases[] = {
      {F, F, "net/punch_agent_ff", false},   {F, R, "net/punch_agent_fr", false},
      {P, F, "net/punch_agent_fr", false},   {F, S, "net/punch_agent_fs", false},
      {D, F, "net/punch_agent_fs", false},   {R, P, "net/punch_agent_rr", false},
      {S, P, "net/punch_agent_rs", true},    {R, D, "net/punch_agent_rs", true},
      {S, S, "net/punch_agent_other", true}, {F, U, "net/punch_agent_other", true},
      {B, F, "net/punch_agent_other", true},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(agentKey(c.local, c.remote).key, c.key) << int(c.local) << "/" << int(c.remote);
    EXPECT_EQ(punchesAgentLevel(c.local, c.remote), c.agent) << c.key;
  }

  // Only the value 1 counts.
  std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
  ASSERT_NE(kConfig, nullptr);
  kConfig->produce("net");
  kConfig->set<int>("net/punch_agent_ff", 1);
  EXPECT_TRUE(punchesAgentLevel(F, F));
  kConfig->set<int>("net/punch_agent_ff", 2);
  EXPECT_FALSE(punchesAgentLevel(F, F));
  kConfig->set<int>("net/punch_agent_rs", 0);
  EXPECT_FALSE(punchesAgentLevel(S, R));
}

}  // namespace
}  // namespace p2p::net::punch
