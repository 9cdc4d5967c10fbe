// The peer network's start and stop on one engine.
//
// `init` is called once per engine by the HTTP module's `init`, name-service
// engines included; `destroy` by the HTTP module's `destroy`, after the peer
// HTTP pool is gone. What exists so far is the engine-local state that the
// HTTP module brings up and takes down: the engine's "net" configuration
// module, its statistics record and its two own-peer records. The peer
// network itself (sockets, buses, connections, NAT detection) is not built
// yet, so no engine has a peer-network context and no peer connection ever
// reaches the new-connection receiver.
#pragma once

#include <cstdint>
#include <string>

#include "framework/MultiObservable.h"
#include "framework/function.h"
#include "net/Address.h"

namespace p2p::net {

// Counters of the engine's peer traffic, all zero at start.
struct Stat {
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  // Hole-punch totals of one address family since start (times in ms);
  // no writer until hole punching exists.
  struct Punch {
    uint64_t attempts = 0;
    uint64_t passive = 0;
    uint64_t successes = 0;
    uint64_t successMs = 0;
    uint64_t failureMs = 0;
  };
  Punch punchV4;
  Punch punchV6;
};

// This node as a peer on one address family: its outer address (as the
// binding servers see it), its relay agent's address and its peer name,
// which NAT detection fills. It raises "ready" when both addresses have
// become valid and "changed" when the outer address changed.
struct Myself : public p2p::MultiObservable<Myself> {
  explicit Myself(int f) : family(f) {}
  // Both the outer and the agent address are valid.
  bool addressesValid() const { return valid(outer) && valid(agent); }
  // A family, a port other than 0 and an address other than all zero.
  static bool valid(const Address& a);

  int family;
  Address outer;
  Address agent;
  std::string name;
  // The inner (LAN) address of the socket; IPv4 only.
  Address inner;
  // The NAT type index (0 Unknown .. 6 Symmetric); 0 until a detection ran.
  uint8_t natType = 0;
};

class Context;

extern thread_local Stat* kStat;
extern thread_local Myself* kMyself;   // IPv4
extern thread_local Myself* kMyself6;  // IPv6
extern thread_local Context* kContext;
// The receiver of new peer connections (the peer HTTP pool's); empty when
// nobody receives them.
extern thread_local p2p::function<void(void*)> kListener;

// Makes sure the engine's configuration has the module "net" and creates the
// engine's records; 0.
int init();
// Frees the context and the own-peer records, clears the receiver, frees the
// statistics record. Safe without a prior `init` and when called twice.
void destroy();

}  // namespace p2p::net
