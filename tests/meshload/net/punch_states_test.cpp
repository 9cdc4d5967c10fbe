// The punch state machine's decisions as tables: the first state by the two
// NAT classes, what each state accepts, the resend schedule under a test
// clock, the knock's TTL, the simultaneous-open tie-break, and whole walks
// of two sides that hand each other the message types they send.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "net/Address.h"
#include "net/punch/Packet.h"
#include "net/punch/States.h"

namespace p2p::net::punch {
namespace {

using S = State;

// One NAT type byte per class, and the other bytes of class 1.
constexpr uint8_t kFullCone = 0x20, kRestricted = 0x24, kPortRestricted = 0x26, kDynamic = 0x25,
                  kSymmetric = 0x30, kUnknown = 0x80, kBlocked = 0x40;

TEST(PunchStates, NumbersNamesTimersAndEvents) {
  EXPECT_EQ(stateInfo(21), nullptr);
  EXPECT_EQ(stateInfo(-1), nullptr);
  EXPECT_STREQ(stateInfo(0)->className, "InitState");
  EXPECT_STREQ(stateInfo(6)->className, "PredictState");
  EXPECT_STREQ(stateInfo(20)->className, "TSynState");
  for (int n = 0; n < kStateCount; ++n) {
    const State s = static_cast<State>(n);
    const bool noTimer = s == S::Init || s == S::Predict || s == S::Confirm || s == S::TConfirm ||
                         s == S::Acked || s == S::TAcked;
    EXPECT_EQ(stateInfo(n)->timer, !noTimer) << stateInfo(n)->name;
  }
  EXPECT_EQ(actionType(S::Reflect, false), kMsgReflect);
  EXPECT_EQ(actionType(S::Reflect, true), kMsgOpen);
  EXPECT_STREQ(stateInfo(S::Echo).event, "syn_rcvd");
  EXPECT_STREQ(stateInfo(S::TConfirm).event, "syn_acked");
  EXPECT_EQ(stateInfo(S::Syn).event, nullptr);
}

TEST(PunchStates, FirstStateByTheTwoNatClasses) {
  const uint8_t byClass[5] = {kFullCone, kRestricted, kPortRestricted, kDynamic, kSymmetric};
  const S init[5][5] = {
      {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
      {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
      {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
      {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
      {S::Infrom, S::Infrom, S::Infrom, S::Infrom, S::BetWait},
  };
  const S awake[5][5] = {
      {S::Echo, S::Echo, S::Echo, S::Echo, S::Reflect},
      {S::Echo, S::Echo, S::Echo, S::Echo, S::Reflect},
      {S::Echo, S::Echo, S::Echo, S::Echo, S::Reflect},
      {S::Reflect, S::Reflect, S::Reflect, S::Reflect, S::Reflect},
      {S::Syn, S::Syn, S::Wait, S::Wait, S::BetWait},
  };
  for (int own = 0; own < 5; ++own) {
    EXPECT_EQ(natClass(byClass[own]), own);
    for (int remote = 0; remote < 5; ++remote) {
      EXPECT_EQ(firstState(byClass[own], byClass[remote], 62), init[own][remote])
          << own << "/" << remote;
      EXPECT_EQ(awakeState(byClass[own], byClass[remote]), awake[own][remote])
          << own << "/" << remote;
      // The agent level goes through the relays whatever the NATs are.
      EXPECT_EQ(firstState(byClass[own], byClass[remote], 63), S::TSyn);
    }
  }
  EXPECT_EQ(natClass(kUnknown), 1);
  EXPECT_EQ(natClass(kBlocked), 1);
  EXPECT_EQ(firstState(kUnknown, kSymmetric, 0), S::Reflect);
}

TEST(PunchStates, ResendScheduleUnderATestClock) {
  // Acts on entry, resends at 0.5, 1.5 and 2.5 s, fails at 3.5 s.
  Resend timer;
  int64_t nowUs = 0;
  std::vector<int64_t> sends = {nowUs};
  int64_t failedAt = -1;
  for (int i = 0; i < 10 && failedAt < 0; ++i) {
    ASSERT_TRUE(timer.armed());
    nowUs += timer.timeoutUs;
    if (timer.fire()) {
      sends.push_back(nowUs);
    } else {
      failedAt = nowUs;
    }
  }
  EXPECT_EQ(sends, (std::vector<int64_t>{0, 500000, 1500000, 2500000}));
  EXPECT_EQ(failedAt, 3500000);
  EXPECT_FALSE(Resend::none().armed());
  Resend init = Resend::none();
  EXPECT_FALSE(init.fire());
}

TEST(PunchStates, WhatEachStateAccepts) {
  struct Case {
    S state;
    uint16_t type;
    Facts facts;
    bool accepted;
    bool enter;
    S next;
    uint16_t reply;
  };
  const Facts cone{kFullCone, kFullCone, true, true, true};
  const Facts portToSym{kPortRestricted, kSymmetric, true, true, true};
  const Facts symToDyn{kSymmetric, kDynamic, false, false, false};
  const Facts passiveFree{kSymmetric, kSymmetric, false, false, true};
  const Facts activeFree{kSymmetric, kSymmetric, true, false, true};
  const Facts locked{kSymmetric, kSymmetric, true, false, false};
  const Case cases[] = {
      {S::Init, 0, cone, true, false, S::Init, 0},
      {S::Awake, kMsgOpen, {kDynamic, kFullCone}, true, true, S::Reflect, 0},
      {S::Awake, kMsgAgentOpen, cone, true, true, S::TEcho, 0},
      {S::Awake, kMsgAttack, cone, false, false, S::Init, 0},
      {S::Awake, 0, cone, false, false, S::Init, 0},
      {S::Infrom, kMsgReflect, cone, true, true, S::Syn, 0},
      {S::Infrom, kMsgReflect, symToDyn, true, true, S::Wait, 0},
      {S::Infrom, kMsgEcho, cone, false, false, S::Init, 0},
      {S::Reflect, kMsgSyn, cone, true, true, S::Echo, 0},
      {S::Reflect, kMsgWait, portToSym, true, true, S::Probe, 0},
      {S::Reflect, kMsgAttack, portToSym, true, true, S::Collision, 0},
      {S::Reflect, kMsgSyn, portToSym, false, false, S::Init, 0},
      {S::Attack, kMsgPortProbe, cone, true, true, S::Syn, 0},
      {S::Blind, kMsgPortProbe, cone, true, true, S::Syn, 0},
      {S::Bet, kMsgPortProbe, cone, true, true, S::Echo, 0},
      {S::Collision, kMsgSyn, cone, true, true, S::Echo, 0},
      {S::Collision, kMsgPortProbe, cone, false, false, S::Init, 0},
      {S::Syn, kMsgEcho, cone, true, true, S::Confirm, 0},
      {S::RSyn, kMsgEcho, cone, true, true, S::Confirm, 0},
      {S::Echo, kMsgConfirm, cone, true, true, S::Acked, 0},
      {S::TEcho, kMsgAgentConfirm, cone, true, true, S::TAcked, 0},
      {S::Confirm, kMsgEcho, cone, false, false, S::Init, kMsgConfirm},
      {S::Confirm, 0, cone, false, false, S::Init, kMsgConfirm},
      {S::TConfirm, kMsgAgentEcho, cone, false, false, S::Init, kMsgAgentConfirm},
      {S::Acked, 0, cone, true, false, S::Init, 0},
      {S::TAcked, kMsgSyn, cone, true, false, S::Init, 0},
      {S::Wait, kMsgProbe, portToSym, true, false, S::Init, kMsgNext},
      {S::Wait, kMsgProbe, symToDyn, true, false, S::Init, kMsgWait},
      {S::BetWait, kMsgWait, locked, true, false, S::Init, 0},
      {S::BetWait, kMsgProbe, locked, true, false, S::Init, kMsgWait},
      {S::BetWait, kMsgAttack, passiveFree, true, true, S::Blind, 0},
      {S::BetWait, kMsgAttack, activeFree, true, true, S::Bet, 0},
      {S::BetWait, kMsgAttack, locked, false, false, S::Init, 0},
      {S::Probe, kMsgNext, cone, true, false, S::Init, 0},
      {S::Probe, kMsgWait, cone, true, false, S::Init, 0},
      {S::Probe, kMsgAttack, cone, true, true, S::Collision, 0},
      {S::TSyn, kMsgAgentEcho, cone, true, true, S::TConfirm, 0},
      {S::TSyn, kMsgEcho, cone, false, false, S::Init, 0},
      {S::Predict, kMsgOpen, cone, false, false, S::Init, 0},
  };
  for (const Case& c : cases) {
    const Result r = onResult(c.state, c.type, c.facts);
    const std::string what = std::string(stateInfo(c.state).name) + " 0x" + std::to_string(c.type);
    EXPECT_EQ(r.accepted, c.accepted) << what;
    EXPECT_EQ(r.enter, c.enter) << what;
    if (c.enter) {
      EXPECT_EQ(r.next, c.next) << what;
    }
    EXPECT_EQ(r.reply, c.reply) << what;
  }
}

TEST(PunchStates, KnockTTL) {
  struct Case {
    uint8_t hops;
    bool reflect, dynamic;
    int knockDynamic;
    int ttl;
  };
  const Case cases[] = {
      {0, true, false, 1, 1},   {2, false, false, 1, 3},  {255, true, false, 1, 5},
      {255, false, true, 1, 5}, {255, true, true, 1, -1}, {3, true, true, 0, -1},
      {3, true, true, 1, 4},    {3, false, true, 0, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(knockTTL(c.hops, c.reflect, c.dynamic, c.knockDynamic), c.ttl)
        << int(c.hops) << " " << c.reflect << c.dynamic << c.knockDynamic;
}

TEST(PunchStates, SimultaneousOpenLeavesExactlyOnePassiveSide) {
  struct Side {
    const char* agent;
    uint16_t agentPort;
    const char* address;
    uint16_t port;
  };
  const std::pair<Side, Side> pairs[] = {
      {{"198.51.100.1", 3478, "203.0.113.5", 4000}, {"198.51.100.2", 3478, "203.0.113.6", 4000}},
      // Equal agents: the characters decide.
      {{"198.51.100.1", 3478, "203.0.113.5", 4000}, {"198.51.100.1", 3478, "203.0.113.6", 4000}},
      {{"198.51.100.1", 3478, "203.0.113.5", 256}, {"198.51.100.1", 3478, "203.0.113.5", 1}},
      {{"2001:db8::1", 3478, "2001:db8::5", 4000}, {"2001:db8::2", 3478, "2001:db8::6", 4000}},
      {{"10.0.0.1", 3478, "10.0.0.9", 4000}, {"2001:db8::1", 3478, "2001:db8::9", 4000}},
  };
  for (const auto& [a, b] : pairs) {
    const Address aAgent = Address::fromText(a.agent, a.agentPort);
    const Address bAgent = Address::fromText(b.agent, b.agentPort);
    const Address aAddr = Address::fromText(a.address, a.port);
    const Address bAddr = Address::fromText(b.address, b.port);
    // Each side is active in its first state (entered 2) and gets the other's opening.
    const bool aWay = givesWay(aAgent, bAgent, aAddr, bAddr);
    const bool bWay = givesWay(bAgent, aAgent, bAddr, aAddr);
    EXPECT_NE(aWay, bWay) << a.address << " / " << b.address;
    const Crossing aGets = crossing(2, 0, kMsgOpen, aWay, 1, 2);
    const Crossing bGets = crossing(2, 0, kMsgAgentOpen, bWay, 2, 1);
    EXPECT_EQ((aGets == Crossing::BecomePassive) + (bGets == Crossing::BecomePassive), 1);
  }
  // The port order takes the low-order byte first: 256 (01 00) before 1 (00 01).
  EXPECT_TRUE(givesWay(Address::fromText("198.51.100.1", 256), Address::fromText("198.51.100.1", 1),
                       Address(), Address()));
  // IPv4 from its last byte: 10.0.1.1 (last byte 1) before 10.0.0.9.
  EXPECT_TRUE(givesWay(Address::fromText("10.0.1.1", 1), Address::fromText("10.0.0.9", 1),
                       Address(), Address()));
  EXPECT_FALSE(givesWay(Address::fromText("10.0.0.9", 1), Address::fromText("10.0.1.1", 1),
                        Address(), Address()));

  struct Case {
    int entered, mode;
    uint16_t type;
    bool way;
    uint32_t stored, worker;
    Crossing want;
  };
  const Case cases[] = {
      {2, 0, kMsgOpen, true, 1, 2, Crossing::BecomePassive},
      {2, 0, kMsgOpen, false, 1, 2, Crossing::Dispatch},
      {2, 1, kMsgOpen, true, 1, 2, Crossing::Dispatch},        // already passive
      {2, 0, kMsgSyn, true, 1, 2, Crossing::Dispatch},         // not an opening
      {3, 1, kMsgOpen, false, 7, 7, Crossing::BecomePassive},  // a new handshake
      {3, 0, kMsgAgentOpen, false, 7, 8, Crossing::Dispatch},  // another attempt's token
      {1, 0, kMsgOpen, true, 7, 7, Crossing::Dispatch},
  };
  for (const Case& c : cases)
    EXPECT_EQ(crossing(c.entered, c.mode, c.type, c.way, c.stored, c.worker), c.want)
        << c.entered << " " << c.mode << " " << c.type;
}

// Two sides handing each other the message types their states send; the
// relays, NATs and paths are left out. A side in Wait is let go by its
// WaitGroup once nothing more is under way.
struct Walk {
  struct Side {
    uint8_t net = 0;
    bool active = false;
    std::vector<S> states;
    std::vector<std::string> events;
    S now() const { return states.back(); }
  };
  Side side[2];
  std::deque<std::pair<int, uint16_t>> wire;  // (to, type)

  void send(int from, uint16_t type) {
    if (type) wire.emplace_back(1 - from, type);
  }
  void enter(int who, S s) {
    Side& me = side[who];
    me.states.push_back(s);
    if (stateInfo(s).event) me.events.push_back(stateInfo(s).event);
    if (s == S::Attack) send(who, kMsgPortProbe);  // the probe of its prepare
    send(who, actionType(s, me.active));
  }
  void run(uint8_t aNet, uint8_t bNet, int8_t level) {
    side[0].net = aNet;
    side[0].active = true;
    side[1].net = bNet;
    side[1].states.push_back(S::Awake);
    enter(0, firstState(aNet, bNet, level));
    for (int step = 0; step < 64; ++step) {
      if (wire.empty()) {
        bool released = false;
        for (int who = 0; who < 2; ++who)
          if (side[who].now() == S::Wait) {
            enter(who, S::Attack);
            released = true;
          }
        if (!released) return;
        continue;
      }
      const auto [to, type] = wire.front();
      wire.pop_front();
      Side& me = side[to];
      const Facts facts{me.net, side[1 - to].net, me.active, true, true};
      const Result r = onResult(me.now(), type, facts);
      send(to, r.reply);
      if (r.enter) enter(to, r.next);
    }
    ADD_FAILURE() << "walk did not settle";
  }
};

TEST(PunchStates, WalksOfTwoSides) {
  using V = std::vector<S>;
  using E = std::vector<std::string>;
  const E acked{"syn_acked"}, both{"syn_rcvd", "syn_acked"};
  struct Case {
    const char* what;
    uint8_t a, b;
    int8_t level;
    V aStates, bStates;
    E aEvents, bEvents;
  };
  const Case cases[] = {
      {"cone/cone", kFullCone, kPortRestricted, 62, V{S::RSyn, S::Confirm},
       V{S::Awake, S::Echo, S::Acked}, acked, both},
      {"cone/dynamic", kRestricted, kDynamic, 62, V{S::Infrom, S::Syn, S::Confirm},
       V{S::Awake, S::Reflect, S::Echo, S::Acked}, acked, both},
      {"cone/symmetric", kFullCone, kSymmetric, 62, V{S::Reflect, S::Echo, S::Acked},
       V{S::Awake, S::Syn, S::Confirm}, both, acked},
      {"port-restricted/symmetric", kPortRestricted, kSymmetric, 62,
       V{S::Reflect, S::Probe, S::Collision, S::Echo, S::Acked},
       V{S::Awake, S::Wait, S::Attack, S::Syn, S::Confirm}, both, acked},
      {"symmetric/dynamic", kSymmetric, kDynamic, 62,
       V{S::Infrom, S::Wait, S::Attack, S::Syn, S::Confirm},
       V{S::Awake, S::Reflect, S::Probe, S::Collision, S::Echo, S::Acked}, acked, both},
      {"agent level", kSymmetric, kSymmetric, 63, V{S::TSyn, S::TConfirm},
       V{S::Awake, S::TEcho, S::TAcked}, acked, both},
      // Two symmetric NATs bet; the passive side's Awake takes no part.
      {"symmetric/symmetric", kSymmetric, kSymmetric, 62, V{S::BetWait}, V{S::Awake}, E{}, E{}},
  };
  for (const Case& c : cases) {
    Walk w;
    w.run(c.a, c.b, c.level);
    EXPECT_EQ(w.side[0].states, c.aStates) << c.what;
    EXPECT_EQ(w.side[1].states, c.bStates) << c.what;
    EXPECT_EQ(w.side[0].events, c.aEvents) << c.what;
    EXPECT_EQ(w.side[1].events, c.bEvents) << c.what;
  }
}

}  // namespace
}  // namespace p2p::net::punch
