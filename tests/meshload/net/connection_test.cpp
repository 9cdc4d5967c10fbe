// The peer connection: one per peer name, refused for names that do not
// stand for a usable peer; the choice of the path that carries the stream
// as punch workers succeed and fail; the hand-over to waiting paths.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "defer.h"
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
    ch->address = Address::fromText("127.0.0.1", static_cast<uint16_t>(port - 2000));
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

namespace p2p::net {
namespace {

// The network context's entry points on an engine whose IPv4 identity is
// ready (set by hand: agent and outer on loopback).
class ContextEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
    kMaster->local = Address::fromText("127.0.0.1", 0);
    ASSERT_EQ(kMaster->prepare(), 0);
    kMyself->addCharacter(Address::fromText("127.0.0.1", 3478), 63, 0x80);
    kMyself->addCharacter(Address::fromText("127.0.0.1", 4100), 62, 0x00);
    kMyself->info.netType = 0x00;
    ASSERT_TRUE(kMyself->addressesValid());
    name_ = nameOf("127.0.0.1", 3478, "127.0.0.1", 4200, 0x00);
  }
  void TearDown() override {
    net::destroy();
    p2p::defer::process();
    app_.reset();
  }
  std::unique_ptr<SyncApplication> app_;
  std::string name_;
};

TEST_F(ContextEntries, ConnectStartsOnceAndTheEventsKeepTheBooks) {
  Connection* c = kContext->connect(name_, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state(), Connection::Prepared);
  EXPECT_EQ(c->puncher()->encryptionVersion, 3);
  ASSERT_EQ(c->puncher()->running.size(), 1u) << "punching towards the outer address";
  EXPECT_EQ(kStat->connections, 1u);
  EXPECT_EQ(kContext->connect(name_, 3), c) << "in progress: the same, not dug again";
  EXPECT_EQ(c->puncher()->running.size(), 1u);
  EXPECT_EQ(kStat->punchV4.attempts, 1u);
  EXPECT_EQ(kContext->find(name_), c);
  EXPECT_EQ(kContext->find(nameOf("127.0.0.1", 3478, "127.0.0.1", 4300, 0x00)), nullptr)
      << "find never creates";

  // "disconnect" leaves the table only; "terminate" deletes (once the
  // connection's own dispatch is over).
  c->trigger("disconnect");
  EXPECT_EQ(kContext->connections->count(name_), 0u);
  EXPECT_EQ(kStat->connections, 0u);
  const size_t before = p2p::defer::pending();
  c->trigger("terminate");
  EXPECT_EQ(p2p::defer::pending(), before + 1);
  p2p::defer::process();
}

// Openings with new identities make passive connections up to a bound per
// source address and one in total, refused before anything is made; a
// connection that has gone frees its place.
TEST_F(ContextEntries, PassiveConnectionsStillPunchingAreBounded) {
  p2p::Buffer packet;
  const Address aim = Address::fromText("2001:db8::9", 1);  // the reply stops early
  const Address stranger = Address::fromText("198.51.100.20", 5000);
  std::vector<std::string> names;
  for (uint16_t k = 0; k < Context::kMaxPassivePerSource + 4; ++k) {
    names.push_back(nameOf("198.51.100.1", 3478, "198.51.100.20", 10000 + k, 0x00));
    kContext->accept(names.back(), aim, packet, 0,
                     Address::fromText("198.51.100.20", static_cast<uint16_t>(5000 + k)));
  }
  EXPECT_EQ(kContext->connections->size(), Context::kMaxPassivePerSource)
      << "one source address, whatever its ports";
  EXPECT_EQ(kContext->accept(names.back(), aim, packet, 0, stranger), 1);
  // A known identity is not a new connection: still taken.
  EXPECT_EQ(kContext->accept(names.front(), aim, packet, 0, stranger), 0);

  // Through the node's own relay agent only the total counts.
  uint16_t port = 20000;
  while (kContext->connections->size() < Context::kMaxPassive + 10) {
    const std::string n = nameOf("198.51.100.1", 3478, "203.0.113.5", port++, 0x00);
    if (kContext->accept(n, aim, packet, 0, Address::fromText("127.0.0.1", 3478), true) == 1) break;
  }
  EXPECT_EQ(kContext->connections->size(), Context::kMaxPassive);
  EXPECT_EQ(kContext->accept(nameOf("198.51.100.1", 3478, "192.0.2.1", 1, 0x00), aim, packet, 0,
                             Address::fromText("192.0.2.1", 1)),
            1)
      << "a fresh source, but the total is reached";

  // One goes: its place is free again.
  Connection* gone = kContext->connections->at(names.front());
  gone->trigger("disconnect");
  gone->trigger("terminate");
  p2p::defer::process();
  EXPECT_EQ(kContext->accept(nameOf("198.51.100.1", 3478, "192.0.2.1", 1, 0x00), aim, packet, 0,
                             Address::fromText("192.0.2.1", 1)),
            0);
}

// An identity that names an address the node must not aim at (its agent or
// outer address) is refused before a connection is made, on both entries.
TEST_F(ContextEntries, IdentitiesNamingRefusedAddressesAreRefused) {
  p2p::Buffer packet;
  const Address publicAim = Address::fromText("203.0.113.1", 4100);
  const Address loopbackAim = Address::fromText("127.0.0.1", 4100);
  setLocalNetworks({{Address::fromText("192.168.7.1", 0), 24}});
  struct Case {
    const char* agent;
    const char* outer;
    bool nodeOnLoopback;
    bool taken;
  } cases[] = {
      {"198.51.100.1", "203.0.113.9", false, true},
      {"198.51.100.1", "192.168.7.30", false, true},  // the node's own network
      {"198.51.100.1", "10.9.9.9", false, false},     // a private network elsewhere
      {"198.51.100.1", "127.0.0.1", false, false},
      {"127.0.0.1", "203.0.113.9", false, false},
      {"198.51.100.1", "169.254.3.3", false, false},
      {"198.51.100.1", "224.0.0.9", false, false},
      {"127.0.0.1", "127.0.0.1", true, true},  // a node on loopback
  };
  uint16_t port = 30000;
  for (const Case& c : cases) {
    const std::string name = nameOf(c.agent, 3478, c.outer, port++, 0x00);
    SCOPED_TRACE(std::string(c.agent) + " / " + c.outer);
    const size_t before = kContext->connections->size();
    const int32_t r = kContext->accept(name, c.nodeOnLoopback ? loopbackAim : publicAim, packet, 0);
    EXPECT_EQ(r == 1, !c.taken);
    EXPECT_EQ(kContext->connections->size(), before + (c.taken ? 1 : 0));
  }
  // The node's own identity is on loopback here: connect takes loopback
  // names, not a private network elsewhere.
  EXPECT_EQ(kContext->connect(nameOf("127.0.0.1", 3478, "10.9.9.9", 1, 0x00), 0), nullptr);
  // The local setting opens every address.
  ASSERT_EQ(kConfig->produce("fs"), 0);
  ASSERT_EQ(kConfig->set("fs/allow_private_xhost", 1), 0);
  EXPECT_EQ(
      kContext->accept(nameOf("198.51.100.1", 3478, "10.9.9.9", 2, 0x00), publicAim, packet, 0), 0);
  setLocalNetworks({});
}

TEST_F(ContextEntries, RefusalsOfTheGuards) {
  // An IPv6 name (31 characters or more) asks the IPv6 identity, not ready.
  Peer v6(AF_INET6);
  v6.addCharacter(Address::fromText("2001:db8::1", 3478), 63, 0x80);
  v6.addCharacter(Address::fromText("2001:db8::2", 4000), 62, 0x00);
  v6.info.netType = 0x00;
  const std::string name6 = v6.name();
  ASSERT_GE(name6.size(), 31u);
  EXPECT_EQ(kContext->connect(name6, 0), nullptr);
  EXPECT_EQ(kContext->connections->count(name6), 0u);
  // accept takes the IPv4 identity whatever the name: it gets past the
  // guard (and stops at the reply: no local character for the aim).
  p2p::Buffer packet;
  EXPECT_EQ(kContext->accept(name6, Address::fromText("2001:db8::9", 1), packet, 0), 0);
  EXPECT_EQ(kContext->connections->count(name6), 1u);

  // A waiting path of the name refuses all three.
  Connection* c = kContext->connect(name_, 0);
  ASSERT_NE(c, nullptr);
  XNTPBus template_(kMaster, Address::fromText("127.0.0.1", 4200));
  auto* wait = new WaitBus(kMaster, &template_, name_);
  kWaitBuses->insert(wait);
  EXPECT_EQ(kContext->connect(name_, 0), nullptr);
  EXPECT_EQ(kContext->find(name_), nullptr);
  EXPECT_EQ(kContext->accept(name_, Address::fromText("127.0.0.1", 4100), packet, 0), 1);

  // A failed connection is unusable.
  kWaitBuses->erase(wait);
  delete wait;
  for (auto& e : std::map<Address, punch::Worker*>(c->puncher()->running))
    e.second->error(1, "punch timeout");
  ASSERT_EQ(c->state(), Connection::Failed);
  EXPECT_EQ(kContext->find(name_), nullptr);
  p2p::defer::process();  // the failure's "terminate" deleted it
  EXPECT_EQ(kContext->connections->count(name_), 0u);

  kContext->destroy();
  EXPECT_EQ(kContext->connect(name_, 0), nullptr) << "after destroy";
  EXPECT_EQ(kContext->find(name_), nullptr);
}

}  // namespace
}  // namespace p2p::net
