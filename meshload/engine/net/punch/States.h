// p2p::net::punch states: the decisions of one punch attempt as tables,
// free of sockets and timers, so that both ends of a punch can be checked
// against each other under a test's own clock.
//
// An attempt walks through 21 states. The first one follows from the NAT
// classes of the two characters (the agent level always goes through the
// relay), every state resends its packet on a timer (0.5 s, doubled up to
// 1 s, three times) until the answer it waits for arrives, and two active
// sides whose openings cross agree on which one gives way by the address
// order both of them know.
#pragma once

#include <cstdint>

#include "net/Address.h"

namespace p2p::net {

struct Character;

namespace punch {

enum class State : uint8_t {
  Init = 0,
  Awake = 1,
  Infrom = 2,
  Reflect = 3,
  Attack = 4,
  Collision = 5,
  Predict = 6,  // no transition leads to it
  Blind = 7,
  Bet = 8,
  Syn = 9,
  RSyn = 10,
  Echo = 11,
  TEcho = 12,
  Confirm = 13,
  TConfirm = 14,
  Acked = 15,
  TAcked = 16,
  Wait = 17,
  BetWait = 18,
  Probe = 19,
  TSyn = 20,
};
constexpr int kStateCount = 21;

// How a state's packet leaves: with the token (and the full set in the
// first state of an attempt) through the forward path, the token alone
// through the direct path, or bare port probes.
enum class Via : uint8_t { None, Forward, Send, Bare };

struct StateInfo {
  const char* name;       // "Init"
  const char* className;  // "InitState"
  uint16_t msgType;       // what it sends on entry and on each resend; 0 none
  Via via;
  bool timer;         // resends on the 0.5 s timer
  const char* event;  // raised on entry: "syn_rcvd", "syn_acked" or null
};

// Null for a number above 20.
const StateInfo* stateInfo(int number);
inline const StateInfo& stateInfo(State s) {
  return *stateInfo(static_cast<int>(s));
}
// Reflect sends the opening on the active side.
uint16_t actionType(State s, bool active);

// The NAT class of a NAT type byte: 0 FullCone, 1 RestrictedCone, Unknown
// or Blocked, 2 PortRestrictedCone, 3 Dynamic, 4 Symmetric.
uint8_t natClass(uint8_t netType);

// Rows: the node's own class; columns: the remote class.
extern const State kInitDestState[5][5];
extern const State kAwakeDestState[5][5];

// Init: TSyn towards the agent level (63), else by the Init table.
State firstState(uint8_t sourceNetType, uint8_t targetNetType, int8_t targetLevel);
// Awake on a peer's opening: by the Awake table.
State awakeState(uint8_t sourceNetType, uint8_t targetNetType);

// The resend timer of a state: the next interval and the resends left.
struct Resend {
  int64_t timeoutUs = 500000;
  uint32_t retryTimes = 3;
  // Init's: no timer.
  static Resend none() { return Resend{0, 0}; }
  bool armed() const { return timeoutUs != 0; }
  // The timer fired. true: resend now and re-arm with `timeoutUs` (doubled,
  // at most 1 s); false: the attempt fails with "punch timeout".
  bool fire();
};

// What a state does with an accepted or refused message type.
struct Facts {
  uint8_t sourceNetType = 0;
  uint8_t targetNetType = 0;
  bool active = false;        // the worker's mode is 0
  bool firstInQueue = false;  // first in the WaitGroup's attack or bet queue
  bool lockFree = false;      // the WaitGroup's lockState is 0
};

struct Result {
  bool accepted = false;  // the answer the state waited for: its timer goes
  bool enter = false;     // go on to `next`
  State next = State::Init;
  uint16_t reply = 0;  // a packet sent back at once (forward or send as the state does)
};

Result onResult(State s, uint16_t type, const Facts& facts);

// The knock on the node's own NAT (Reflect and RSyn): the TTL to send with,
// or -1 when Reflect may not knock towards a Dynamic target (TTL 0 or
// "net/knock_dynamic" 0). A TTL of 0 (255 hops, unknown) is sent as 5.
int knockTTL(uint8_t gatewayHops, bool reflect, bool targetDynamic, int knockDynamic);

// Simultaneous open: whether the node's own side gives way. The agent
// addresses decide, and the characters' addresses when the agents are equal;
// the side whose address comes first in the address order gives way.
bool givesWay(const Address& ownAgent, const Address& remoteAgent, const Address& source,
              const Address& target);

// What `receive` does before the state's own answer.
enum class Crossing : uint8_t {
  Dispatch,       // on to the state's onResult
  BecomePassive,  // store the peer's token, back to Awake as the passive side, re-deliver
};
Crossing crossing(int entered, int mode, uint16_t type, bool ownGivesWay, uint32_t storedToken,
                  uint32_t workerToken);

}  // namespace punch
}  // namespace p2p::net
