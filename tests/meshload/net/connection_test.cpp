// The peer connection: one per peer name, refused for names that do not
// stand for a usable peer.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/Address.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/net.h"

namespace p2p::net {
namespace {

std::string nameOf(const char* agent, uint16_t agentPort, const char* outer, uint16_t outerPort,
                   uint8_t nat) {
  Peer p(AF_INET);
  p.addCharacter(Address::fromText(agent, agentPort), 63, 0x80);
  p.addCharacter(Address::fromText(outer, outerPort), 62, nat);
  p.info.netType = nat;
  return p.name();
}

struct ConnectionTable : ::testing::Test {
  void SetUp() override { kConnections = &table; }
  void TearDown() override {
    for (auto& e : table) delete e.second;
    table.clear();
    kConnections = nullptr;
  }
  std::map<std::string, Connection*> table;
};

TEST_F(ConnectionTable, OneConnectionPerNameAndNoneForUnusableNames) {
  const std::string name = nameOf("10.0.0.2", 3478, "198.51.100.7", 4000, 0x20);
  ASSERT_FALSE(name.empty());
  Connection* a = Connection::of(name);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Connection::of(name), a);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table[name], a);
  EXPECT_EQ(a->state(), Connection::New);
  EXPECT_EQ(a->currentLevel(), Connection::kNoLevel);
  EXPECT_EQ(a->currentBus(), nullptr);
  ASSERT_NE(a->peer(), nullptr);
  EXPECT_EQ(a->peer()->name(), name);
  ASSERT_NE(a->transmission(), nullptr);
  EXPECT_FALSE(a->isV6());

  // A leading zero digit decodes to the same bytes but is not the peer's own
  // text; a name of an undetected NAT, garbage and the empty text are no peers.
  for (const std::string& bad : {"0" + name, nameOf("10.0.0.2", 3478, "198.51.100.7", 4000, 0x80),
                                 std::string("!!"), std::string()}) {
    EXPECT_EQ(Connection::of(bad), nullptr) << bad;
  }
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace p2p::net
