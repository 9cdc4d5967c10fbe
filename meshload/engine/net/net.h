// The peer network's start and stop on one engine.
//
// `init` is called once per engine by the HTTP module's `init`, name-service
// engines included; `destroy` by the HTTP module's `destroy`, after the peer
// HTTP pool is gone. Between the two the module owns the engine's own
// identities (`kMyself`, `kMyself6`), the statistics record and the network
// context (`kContext`), which `boot` builds and `reboot` rebuilds when the
// node's outer address changes. Everything is thread-local: one engine's
// peer network never sees another's.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "framework/function.h"
#include "net/Address.h"
#include "net/Peer.h"

namespace p2p::net {

// Counters of the engine's peer traffic, zero at `init`, never reset while
// the module lives.
struct Stat {
  uint64_t xntpBytes = 0;       // datagrams that reached an XNTP path
  uint64_t turnBytes = 0;       // datagrams that reached a relayed path
  uint64_t directBytes = 0;     // datagrams of direct and forwarded paths
  uint64_t unclaimedBytes = 0;  // datagrams no path took or kept
  // Hole-punch totals of one address family since start (times in ms).
  struct Punch {
    uint64_t attempts = 0;
    uint64_t passive = 0;
    uint64_t successes = 0;
    uint64_t successMs = 0;
    uint64_t failureMs = 0;
  };
  Punch punchV4;
  Punch punchV6;
  uint64_t xntpSentBytes = 0;
  uint64_t xntpLostBytes = 0;
  uint64_t xntpFbkInBytes = 0;
  uint64_t xntpFbkTimeouts = 0;
  uint64_t xntpFbkOutBytes = 0;
  uint64_t xntpInBytes = 0;
  uint64_t xntpDupBytes = 0;
  uint64_t xntpAheadBytes = 0;
  uint64_t xntpDroppedBytes = 0;
  uint32_t connections = 0;
  uint32_t detectChanged = 0;  // outer changes seen on the main IPv4 socket
  uint32_t detectNoOuter = 0;  // protected detections without a usable outer
  uint32_t detectErrors = 0;   // IPv4 detections that failed on every server
  uint32_t detectOuter = 0;    // protected detections with a usable outer
  uint32_t kadNodes4 = 0;
  uint32_t kadNodes6 = 0;
};

class Bus;
class Connection;
class Context;
class Socket;
namespace punch {
class WaitGroup;
extern thread_local WaitGroup* kWaitGroup;
}  // namespace punch

extern thread_local Stat* kStat;
extern thread_local Peer* kMyself;   // IPv4
extern thread_local Peer* kMyself6;  // IPv6
extern thread_local Context* kContext;
// Aliases of the context's members (not owned through them).
extern thread_local Socket* kMaster;
extern thread_local Socket* kMaster6;
extern thread_local std::map<std::string, Connection*>* kConnections;
extern thread_local std::set<Bus*>* kWaitBuses;
extern thread_local std::map<std::string, uint32_t>* kTokens;
// Run by `reboot` in place of repeating the previous detection (the host
// interface's detection installs one).
extern thread_local p2p::function<void()> kRebootHandler;
// The receiver of new peer connections (the peer HTTP pool's); empty when
// nobody receives them.
extern thread_local p2p::function<void(void*)> kListener;

// Makes sure the configuration has the module "net", creates the
// statistics record and the two identities, then `boot`; 0.
int init();
// Builds and starts the context (a second boot without reboot only warns).
int boot();
// Replaces the context, unless a detection started by `detectWith` is
// running: clears the identities, boots, and runs `kRebootHandler` or
// detects again with the previous servers. 0.
int reboot();
// Frees the context and the own identities, clears the receiver, frees the
// statistics record and nulls the aliases. Safe without a prior `init` and
// when called twice.
void destroy();

}  // namespace p2p::net
