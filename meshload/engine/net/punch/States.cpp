/*
 * Holds the punch decisions as pure functions and constant tables: the state descriptions indexed
 * by State number, two 5×5 tables that map the NAT classes of both characters to a starting state,
 * and `onResult`, which turns a received message type into a Result. A worker passes its
 * circumstances in as Facts and carries out the returned Result itself, because nothing here
 * touches sockets or timers. NAT type bytes pass through natTypeOf and kClassOfNatType to the
 * classes 0 to 4 that index both tables. The resend backoff, the knock TTL and the crossing rule
 * for simultaneous openings are kept here as well.
 */
#include "net/punch/States.h"

#include "net/Peer.h"
#include "net/punch/Packet.h"

namespace p2p::net::punch {

namespace {

constexpr const char* kRcvd = "syn_rcvd";
constexpr const char* kAcked = "syn_acked";

// The row order must follow the State numbers, because stateInfo indexes this array directly.
// Init, Predict, Confirm, TConfirm, Acked and TAcked run no timer: the confirm states instead
// answer each packet as it arrives.
const StateInfo kStates[kStateCount] = {
    {"Init", "InitState", 0, Via::None, false, nullptr},
    {"Awake", "AwakeState", 0, Via::None, true, nullptr},
    {"Infrom", "InfromState", kMsgOpen, Via::Forward, true, nullptr},
    {"Reflect", "ReflectState", kMsgReflect, Via::Forward, true, nullptr},
    {"Attack", "AttackState", kMsgAttack, Via::Forward, true, nullptr},
    {"Collision", "CollisionState", kMsgPortProbe, Via::Bare, true, nullptr},
    {"Predict", "PredictState", 0, Via::None, false, nullptr},
    {"Blind", "BlindState", kMsgOpen, Via::Forward, true, nullptr},
    {"Bet", "BetState", kMsgPortProbe, Via::Bare, true, nullptr},
    {"Syn", "SynState", kMsgSyn, Via::Send, true, nullptr},
    {"RSyn", "RSynState", kMsgOpen, Via::Forward, true, nullptr},
    {"Echo", "EchoState", kMsgEcho, Via::Send, true, kRcvd},
    {"TEcho", "TEchoState", kMsgAgentEcho, Via::Forward, true, kRcvd},
    {"Confirm", "ConfirmState", kMsgConfirm, Via::Send, false, kAcked},
    {"TConfirm", "TConfirmState", kMsgAgentConfirm, Via::Forward, false, kAcked},
    {"Acked", "AckedState", 0, Via::None, false, kAcked},
    {"TAcked", "TAckedState", 0, Via::None, false, kAcked},
    {"Wait", "WaitState", kMsgWait, Via::Forward, true, nullptr},
    {"BetWait", "BetWaitState", 0, Via::None, true, nullptr},
    {"Probe", "ProbeState", kMsgProbe, Via::Forward, true, nullptr},
    {"TSyn", "TSynState", kMsgAgentOpen, Via::Forward, true, nullptr},
};

// NAT type number (Unknown, Blocked, FullCone, RestrictedCone,
// PortRestrictedCone, Dynamic, Symmetric) to class.
constexpr uint8_t kClassOfNatType[7] = {1, 1, 0, 1, 2, 3, 4};

bool portRestrictedOrDynamic(uint8_t netType) {
  const uint8_t c = natClass(netType);
  return c == 2 || c == 3;
}

bool symmetric(uint8_t netType) {
  return natClass(netType) == 4;
}

Result enter(State next, bool accepted = true) {
  Result r;
  r.accepted = accepted;
  r.enter = true;
  r.next = next;
  return r;
}

// Accepted with no transition: the state's timer stops and the worker stays in the same state.
Result taken() {
  Result r;
  r.accepted = true;
  return r;
}

// Not accepted, so the state keeps resending on its timer.
Result ignored() {
  return Result{};
}

}  // namespace

using S = State;

// For example, an own Symmetric (4) against a remote Symmetric goes to BetWait, an own FullCone
// (0) against a remote Dynamic (3) goes to Infrom, and an own FullCone against a remote Symmetric
// goes to Reflect.
const State kInitDestState[5][5] = {
    {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
    {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
    {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
    {S::RSyn, S::RSyn, S::RSyn, S::Infrom, S::Reflect},
    {S::Infrom, S::Infrom, S::Infrom, S::Infrom, S::BetWait},
};

// For example, an own Symmetric against a remote PortRestrictedCone (2) gives Wait, and an own
// Dynamic against any remote gives Reflect.
const State kAwakeDestState[5][5] = {
    {S::Echo, S::Echo, S::Echo, S::Echo, S::Reflect},
    {S::Echo, S::Echo, S::Echo, S::Echo, S::Reflect},
    {S::Echo, S::Echo, S::Echo, S::Echo, S::Reflect},
    {S::Reflect, S::Reflect, S::Reflect, S::Reflect, S::Reflect},
    {S::Syn, S::Syn, S::Wait, S::Wait, S::BetWait},
};

const StateInfo* stateInfo(int number) {
  if (number < 0 || number >= kStateCount) return nullptr;
  return &kStates[number];
}

uint16_t actionType(State s, bool active) {
  // In the table Reflect sends kMsgReflect, which is what the passive side sends; on the active
  // side Reflect sends the opening instead.
  if (s == State::Reflect && active) return kMsgOpen;
  return stateInfo(s).msgType;
}

uint8_t natClass(uint8_t netType) {
  return kClassOfNatType[natTypeOf(netType)];
}

State firstState(uint8_t sourceNetType, uint8_t targetNetType, int8_t targetLevel) {
  // The agent level always starts with TSyn, whatever the NAT classes are.
  if (targetLevel == 63) return State::TSyn;
  return kInitDestState[natClass(sourceNetType)][natClass(targetNetType)];
}

State awakeState(uint8_t sourceNetType, uint8_t targetNetType) {
  return kAwakeDestState[natClass(sourceNetType)][natClass(targetNetType)];
}

bool Resend::fire() {
  // The count is read before the decrement: with the default 3 retries the first three fires
  // return true and the fourth returns false. The timeout doubles from 0.5 s to the 1 s cap on the
  // first fire, and none()'s zero timeout stays 0.
  const uint32_t r = retryTimes;
  if (retryTimes > 0) --retryTimes;
  if (r == 0) return false;
  timeoutUs *= 2;
  if (timeoutUs >= 1000000) timeoutUs = 1000000;
  return true;
}

Result onResult(State s, uint16_t type, const Facts& f) {
  switch (s) {
    case State::Init:
      return taken();
    case State::Awake:
      if (type == kMsgOpen) return enter(awakeState(f.sourceNetType, f.targetNetType));
      if (type == kMsgAgentOpen) return enter(State::TEcho);
      return ignored();
    case State::Infrom:
      if (type != kMsgReflect) return ignored();
      // If the remote side is PortRestricted or Dynamic while the node itself is Symmetric, the
      // worker queues in Wait; otherwise it goes straight to Syn.
      return enter(portRestrictedOrDynamic(f.targetNetType) && symmetric(f.sourceNetType)
                       ? State::Wait
                       : State::Syn);
    case State::Reflect:
      // This mirrors Infrom's condition from the other end: the Symmetric remote side guesses
      // ports, so this side probes it or takes its attack.
      if (portRestrictedOrDynamic(f.sourceNetType) && symmetric(f.targetNetType)) {
        if (type == kMsgWait) return enter(State::Probe);
        if (type == kMsgAttack) return enter(State::Collision);
        return ignored();
      }
      return type == kMsgSyn ? enter(State::Echo) : ignored();
    case State::Attack:
    case State::Blind:
      return type == kMsgPortProbe ? enter(State::Syn) : ignored();
    case State::Bet:
      return type == kMsgPortProbe ? enter(State::Echo) : ignored();
    case State::Collision:
      return type == kMsgSyn ? enter(State::Echo) : ignored();
    case State::Syn:
    case State::RSyn:
      return type == kMsgEcho ? enter(State::Confirm) : ignored();
    case State::Echo:
      return type == kMsgConfirm ? enter(State::Acked) : ignored();
    case State::TEcho:
      return type == kMsgAgentConfirm ? enter(State::TAcked) : ignored();
    case State::Confirm:
    case State::TConfirm: {
      // The state does not accept the packet or move on, but it resends its own confirmation for
      // every packet that arrives.
      Result r;
      r.reply = stateInfo(s).msgType;  // every packet gets the confirmation again
      return r;
    }
    case State::Acked:
    case State::TAcked:
      return taken();
    case State::Wait:
      if (type != kMsgProbe) return ignored();
      {
        Result r = taken();
        // Only the peer first in the WaitGroup's queue is told to go next; every other one is told
        // to keep waiting.
        r.reply = f.firstInQueue ? kMsgNext : kMsgWait;
        return r;
      }
    case State::BetWait:
      if (type == kMsgWait) return taken();
      if (type == kMsgProbe) {
        Result r = taken();
        r.reply = kMsgWait;
        return r;
      }
      // An attack is taken only while the WaitGroup is unlocked: the active side moves to Bet and
      // the passive side to Blind.
      if (type == kMsgAttack && f.lockFree) return enter(f.active ? State::Bet : State::Blind);
      return ignored();
    case State::Probe:
      if (type == kMsgWait || type == kMsgNext) return taken();
      return type == kMsgAttack ? enter(State::Collision) : ignored();
    case State::TSyn:
      return type == kMsgAgentEcho ? enter(State::TConfirm) : ignored();
    case State::Predict:
      return ignored();
  }
  // Reached only for a value outside the enumerators.
  return ignored();
}

int knockTTL(uint8_t gatewayHops, bool reflect, bool targetDynamic, int knockDynamic) {
  // Computed in eight bits, so 255 hops wraps around to 0. For example, 3 hops gives TTL 4, and
  // 255 hops gives 5 unless Reflect is knocking towards a Dynamic target, which gives -1.
  const uint8_t ttl = static_cast<uint8_t>(gatewayHops + 1);
  if (reflect && targetDynamic && (ttl == 0 || knockDynamic == 0)) return -1;
  return ttl == 0 ? 5 : ttl;
}

bool givesWay(const Address& ownAgent, const Address& remoteAgent, const Address& source,
              const Address& target) {
  // The agent addresses are compared first and the characters only when the agents are equal; true
  // means the node's own address is the smaller one.
  if (ownAgent == remoteAgent) return source < target;
  return ownAgent < remoteAgent;
}

Crossing crossing(int entered, int mode, uint16_t type, bool ownGivesWay, uint32_t storedToken,
                  uint32_t workerToken) {
  const bool opening = type == kMsgOpen || type == kMsgAgentOpen;
  // Only the two opening types can cross; every other packet goes on to onResult.
  if (!opening) return Crossing::Dispatch;
  // When `entered` is 2 and the worker is active, the address order decides. When `entered` is 3
  // or more, only a stored token that equals the worker's token makes this side become passive.
  if (entered == 2 && mode == 0) return ownGivesWay ? Crossing::BecomePassive : Crossing::Dispatch;
  if (entered >= 3 && storedToken == workerToken) return Crossing::BecomePassive;
  return Crossing::Dispatch;
}

}  // namespace p2p::net::punch
