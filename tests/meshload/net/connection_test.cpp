// The peer connection: one per peer name, refused for names that do not
// stand for a usable peer; the choice of the path that carries the stream
// as punch workers succeed and fail; the hand-over to waiting paths.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "net/Address.h"
#include "net/Bus.h"
#include "net/Connection.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/punch/Puncher.h"
#include "net/punch/Worker.h"
#include "net/xntp/Transmission.h"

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
  ASSERT_NE(a->puncher(), nullptr);
  EXPECT_FALSE(a->isV6());

  // A leading zero digit decodes to the same bytes but is not the peer's own
  // text; a name of an undetected NAT, garbage and the empty text are no peers.
  for (const std::string& bad : {"0" + name, nameOf("10.0.0.2", 3478, "198.51.100.7", 4000, 0x80),
                                 std::string("!!"), std::string()}) {
    EXPECT_EQ(Connection::of(bad), nullptr) << bad;
  }
  EXPECT_EQ(table.size(), 1u);
}

// A prepared connection on a real engine thread, with punch workers made
// by hand: each one "wins" a path on the main socket and raises the events
// its states would.
class ConnectionPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
    kMaster->local = Address::fromText("127.0.0.1", 0);
    ASSERT_EQ(kMaster->prepare(), 0);
    name_ = nameOf("127.0.0.1", 3478, "127.0.0.1", 4000, 0x20);
    c_ = Connection::of(name_);
    ASSERT_NE(c_, nullptr);
    for (const char* e : {"contacted", "connected", "complete", "disconnect", "terminate"})
      c_->on(
          e, [this, e](Connection*) { events_.push_back(e); }, &owner_);
    c_->on(
        "error",
        [this](Connection* c) { events_.push_back("error " + std::to_string(c->lastErrorCode())); },
        &owner_);
    ASSERT_EQ(c_->prepare(), 0);
    EXPECT_EQ(c_->state(), Connection::Prepared);
  }
  void TearDown() override {
    if (kConnections) kConnections->erase(name_);
    delete c_;
    net::destroy();
    app_.reset();
  }
  // A running worker of the puncher on a local character of `level`, whose
  // won path leads to 127.0.0.1:port.
  punch::Worker* worker(int8_t level, uint16_t port) {
    auto ch = std::make_unique<Character>();
    ch->level = level;
    ch->address = Address::fromText("127.0.0.1", static_cast<uint16_t>(5000 + level));
    punch::Worker* w = punch::Worker::create();
    w->source = ch.get();
    w->status = punch::Worker::Running;
    w->puncher = c_->puncher();
    w->winningBus = new XNTPBus(kMaster, Address::fromText("127.0.0.1", port));
    c_->puncher()->running[ch->address] = w;
    c_->puncher()->current = w;
    c_->puncher()->trigger("new_worker");
    characters_.push_back(std::move(ch));
    return w;
  }
  bool keptAlive(uint16_t port) const {
    return kMaster->watchers.count(Address::fromText("127.0.0.1", port)) != 0;
  }

  std::unique_ptr<SyncApplication> app_;
  std::string name_;
  Connection* c_ = nullptr;
  std::vector<std::string> events_;
  std::vector<std::unique_ptr<Character>> characters_;
  p2p::Object owner_;
};

TEST_F(ConnectionPaths, TheAgentLevelContactsAndABetterLevelConnects) {
  punch::Worker* agent = worker(63, 7063);
  agent->trigger("syn_acked");
  EXPECT_EQ(events_, (std::vector<std::string>{"contacted"})) << "relayed: not connected";
  EXPECT_EQ(c_->state(), Connection::Contacted);
  EXPECT_EQ(agent->status, punch::Worker::Established);
  EXPECT_EQ(c_->currentBus(), agent->winningBus) << "the stream goes through the agent path";
  EXPECT_EQ(c_->currentLevel(), 63);
  EXPECT_FALSE(keptAlive(7063)) << "no keep-alive on the relayed path";
  EXPECT_TRUE(c_->transmission()->sendHook) << "the transmission can send";

  punch::Worker* outer = worker(62, 7062);
  outer->trigger("syn_acked");
  EXPECT_EQ(events_, (std::vector<std::string>{"contacted", "connected"}));
  EXPECT_EQ(c_->state(), Connection::Connected);
  EXPECT_EQ(c_->currentBus(), outer->winningBus) << "the better level takes over";
  EXPECT_EQ(c_->currentLevel(), 62);
  EXPECT_TRUE(keptAlive(7062)) << "the direct path's NAT mapping is kept open";
  EXPECT_EQ(c_->buses().size(), 2u) << "the agent path still receives";
  EXPECT_EQ(kStat->punchV4.successes, 1u);

  // A worse level later changes nothing.
  punch::Worker* again = worker(63, 7064);
  again->trigger("syn_acked");
  EXPECT_EQ(c_->currentBus(), outer->winningBus);
  EXPECT_EQ(c_->state(), Connection::Connected);
}

TEST_F(ConnectionPaths, TheLastFailingWorkerEndsTheConnection) {
  punch::Worker* outer = worker(62, 7062);
  punch::Worker* agent = worker(63, 7063);
  outer->error(1, "punch timeout");
  EXPECT_EQ(events_, (std::vector<std::string>{"error 12"})) << "only the agent level is left";
  EXPECT_EQ(c_->state(), Connection::DirectFailure);
  agent->error(1, "punch timeout");
  EXPECT_EQ(events_, (std::vector<std::string>{"error 12", "error 12", "error 13", "complete",
                                               "disconnect", "terminate"}));
  EXPECT_EQ(c_->state(), Connection::Failed);
  EXPECT_EQ(c_->lastErrorMessage(), "connect failure");
  EXPECT_EQ(c_->puncher()->finished.size(), 2u);
}

TEST_F(ConnectionPaths, WaitingHandsEveryPathToAWaitingPath) {
  punch::Worker* outer = worker(62, 7062);
  outer->trigger("syn_rcvd");
  outer->trigger("syn_acked");
  punch::Worker* agent = worker(63, 7063);
  agent->trigger("syn_rcvd");
  ASSERT_EQ(c_->buses().size(), 2u);
  // Both directions end: the peer's FIN arrived, this side's FIN is taken
  // back by a reset here (the same "waiting" as the graceful end).
  c_->transmission()->reset(xntp::ResetBy::Peer);
  EXPECT_TRUE(c_->buses().empty());
  EXPECT_EQ(c_->currentBus(), nullptr);
  ASSERT_EQ(kWaitBuses->size(), 2u);
  std::set<std::string> aims;
  for (Bus* b : *kWaitBuses) {
    auto* w = static_cast<WaitBus*>(b);
    EXPECT_EQ(w->peerName, name_);
    aims.insert(w->aim.toString());
  }
  EXPECT_EQ(aims, (std::set<std::string>{"127.0.0.1:7062", "127.0.0.1:7063"}));
  EXPECT_EQ(events_.back(), "terminate") << "a reset from the peer ends the connection";
}

}  // namespace
}  // namespace p2p::net
