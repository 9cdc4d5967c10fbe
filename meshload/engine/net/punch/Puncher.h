// p2p::net::Puncher: hole punching towards one remote peer. It runs one
// worker per pair of characters it tries (a local character of the node's
// own identity and the remote character of the same level: 62 the outer
// addresses, 63 the agents), keyed by the local character's address.
//
// The active side starts with `dig` (a fresh token for the remote peer, the
// outer level, and the agent level when the pair of NAT types calls for
// it) and with every new non-agent character the remote peer learns; the
// passive side with `reply`, when a peer's opening arrived on one of the
// node's own addresses.
//
// Events: "new_worker" (`current` is the new worker, before it starts).
#pragma once

#include <cstdint>
#include <map>

#include "framework/Observable.h"
#include "net/Address.h"

struct event_base;

namespace p2p::net {

class Peer;

namespace punch {
class Worker;
}

class Puncher : public Observable {
 public:
  Puncher();
  ~Puncher() override;

  Puncher* on(const char* name, function<void(Puncher*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  // Deletes every worker (running and finished); 0.
  int destroy() override;
  // The remote peer and the node's own identity of its family; follows the
  // remote peer's "new_character".
  void prepare(Peer* remotePeer);
  // Active start: 0, or the first negative result of a start.
  int dig();
  // A worker towards the remote character at `address`: 0 when started or
  // when nothing was to start, negative when the first state refused.
  int punchWith(const Address& address);
  // Passive start on the node's own address `aim`: 0, or the first state's
  // result.
  int reply(const Address& aim);
  // The worker of a local address: running first, then finished.
  punch::Worker* find(const Address& address) const;
  // Counts this puncher's attempt in the statistics, once.
  void punchInc(const char* reason);
  // A worker failed: from running to finished.
  void finish(punch::Worker* w);

  event_base* engine = nullptr;
  Peer* local = nullptr;
  Peer* remote = nullptr;
  std::map<Address, punch::Worker*> running;
  std::map<Address, punch::Worker*> finished;
  punch::Worker* current = nullptr;
  punch::Worker* waitTicket = nullptr;
  double rtt = 0;
  bool counted = false;
  uint16_t encryptionVersion = 0;

 private:
  punch::Worker* newWorker(const Address& key, bool v4);
};

}  // namespace p2p::net
