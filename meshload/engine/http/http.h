// Start and stop of the HTTP module on one engine.
//
// Every engine that speaks HTTP calls `init` at the beginning of its start
// routine (after loading its configuration file) and `destroy` at the end of
// its stop routine, both on its own thread. `init` gives the engine, in
// variables local to its thread: a virtual-host hub (`kHub`), the TCP client
// connection pools (`tcp::kConnPools`), the peer network with its pool of
// HTTP connections to peers, and - unless the engine is itself one - a
// private name-service engine: a second engine, thread "VI2R_EVE", that
// listens on a loopback port of its own. That port is known in `kDnsPort`
// when `init` returns; the engine's client connections resolve host names by
// asking it. `destroy` takes all of it down again in the reverse order; it
// does nothing where `init` never ran and nothing the second time.
//
// Configuration read by `init` (calling engine's tree):
//   "fs/dns_own_by_user" (default 1): 1 = the name-service engine frees
//     itself when its thread ends and `destroy` does not wait for it; any
//     other value = `destroy` stops, joins and frees it.
//   "fs/check_stop" (default 1): 1 = a name-service engine stopped by its
//     owner leaves the owner's reference alone.
//
// `tcp::listen` opens the engine's TCP listener (127.0.0.1, or every local
// address when asked) and adds it to the hub.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace p2p {
class Application;
}

namespace p2p::http {

class Hub;

// Counters of the peer HTTP layer, all zero at start.
struct Stat {
  uint64_t requests = 0;
  uint64_t bytes = 0;
};

// An owner's reference to its name-service engine. The name-service thread
// may clear it when its loop ends without the owner's stop; owner and
// name-service thread both go through the mutex, and the owner stops the
// engine while holding it, so the engine cannot free itself in between.
struct DnsRef {
  std::mutex mutex;
  p2p::Application* engine = nullptr;
};

extern thread_local Stat* kStat;
extern thread_local Hub* kHub;
// Set only on a name-service engine: its `init` starts no further one.
extern thread_local bool kUseDns;
// The engine's name-service engine (empty on a name-service engine).
extern thread_local std::shared_ptr<DnsRef> kDns;
// The name-service engine's loopback port (declared with the connections).
extern thread_local uint16_t kDnsPort;

// 0, always.
int init();
// 0, always.
int destroy();

// Name-service engines whose threads have not ended yet, process-wide. A
// self-freeing one ends after its owner's `destroy` returned; tests wait on
// this before the process goes.
int liveNameServiceEngines();

namespace tcp {
class Listener;
extern thread_local Listener* kListener;
// The port of kListener; 0 when there is none.
extern thread_local uint16_t listening;
// Opens the engine's listener on `port` (0: any free port) and adds it to
// the hub: the bound port, or 1 when nothing could be bound (then no
// listener of this call remains). A second call leaves the first listener in
// the hub.
int listen(uint16_t port, bool anyAddr);
}  // namespace tcp

}  // namespace p2p::http
