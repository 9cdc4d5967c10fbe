// p2p::net::Context: the peer network of one engine thread. It owns the
// node's two UDP sockets (IPv4 and IPv6), the listening paths through which
// other peers reach the node, the waiting paths, the punch tokens, the
// route tracer and the three NAT detectors, and runs NAT detection
// (`detectWith`):
//
//   detector           fresh IPv4 socket   mode 0 (full)  decides the NAT type
//   protectedDetector  main IPv4 socket    mode 1         decides the addresses
//   detector6          main IPv6 socket    mode 1, 3 requests per probe
//
// The full detection runs first; its success starts the protected one,
// whose success fills `kMyself` (addresses, characters 63/62/0) and raises
// "ready". A failing server is dropped and the same stage runs on the next
// ("fs/detect_retry_ipv4"); with the IPv4 servers exhausted the context
// arms a 300-s retry timer ("fs/detect_retry_timer" 1, then "changed") or
// sets the blocked bit and raises "error". A changed mapping on the main
// socket raises "changed" (the network module reboots).
//
// Port mapping (`tryUPnP`, off unless "fs/useUPNP" is nonzero): when the
// protected detection has assigned the addresses, and whenever route
// tracing reports a gateway, the context's PortMapper maps the main IPv4
// socket's port on the nearest router, then on the routers further out,
// and records each mapped address as a Character of `myself` (level 1 for
// the nearest router, NAT type 128); a refresh timer maps again before the
// leases end. The routers are the gateway list of `myself`, nearest first;
// while route tracing has reported none (it is off), the nearest router is
// the gateway of the kernel's IPv4 default route. Everything the mapping
// uses is the node's own: its routing table, its socket and its inner
// address; the gateway's answers are taken only from the gateway.
//
// Events: "changed", "error".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "net/Address.h"

struct event;

namespace p2p::net {

class Bus;
class Connection;
class Detector;
class Peer;
class Socket;
class TraceRoute;
struct Character;

namespace punch {
class WaitGroup;
}
namespace upnp {
class PortMapper;
}

class Context : public Observable {
 public:
  Context();
  ~Context() override;

  Context* on(const char* name, function<void(Context*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int start();
  int destroy() override;
  int detectWith(const std::vector<Address>& servers);

  enum UPnPMode : int { kUPnPNew = 0, kUPnPRefresh = 1 };
  // Maps the main IPv4 socket's port on router `index` of the gateway list
  // (0 the nearest); any mode but kUPnPNew refreshes a mapping made before.
  void tryUPnP(UPnPMode mode, unsigned index);
  // The routers the mapping asks, nearest first.
  std::vector<Address> upnpGateways() const;

  // Active side: the connection to a peer name, punching towards it when
  // new. None after `destroy`, while the name has a waiting path, while the
  // identity of the name's family is not ready, for an unusable name, a
  // failed connection or a failing start.
  Connection* connect(const std::string& name, uint16_t encryptionVersion);
  // A live connection of that name (never created here); the same guards.
  Connection* find(const std::string& name);
  // Passive side: a punch packet from a peer on the node's own address
  // `aim`. 1 when refused (a waiting path, not ready, an unusable name),
  // the reply's negative result, else what the new worker's state made of
  // the packet (0 when it has none).
  // `source` is where the packet came from: a new passive connection is
  // refused (1) while kMaxPassive of them are still punching, or
  // kMaxPassivePerSource from that source's IP (the node's own relay agent,
  // through which every relayed opening comes, counts only in the total).
  int32_t accept(const std::string& name, const Address& aim, p2p::Buffer& packet,
                 uint16_t encryptionVersion, const Address& source = kEmptyAddr,
                 bool viaAgent = false);
  static constexpr size_t kMaxPassive = 256;
  static constexpr size_t kMaxPassivePerSource = 16;
  // Bookkeeping of a connection: "disconnect" leaves the table,
  // "terminate" deletes it.
  void listen(Connection* connection);

  Peer* myself = nullptr;
  Peer* myself6 = nullptr;
  p2p::function<void(Connection*)> acceptHandler;
  Socket* socket = nullptr;
  Socket* socket6 = nullptr;
  std::map<std::string, Connection*>* connections = nullptr;
  std::set<Bus*>* listenBuses = nullptr;
  std::set<Bus*>* waitBuses = nullptr;
  std::map<std::string, uint32_t>* tokens = nullptr;
  punch::WaitGroup* waitGroup = nullptr;
  Detector* detector = nullptr;
  Detector* detector6 = nullptr;
  Detector* protectedDetector = nullptr;
  TraceRoute* traceRoute = nullptr;
  upnp::PortMapper* portMapper = nullptr;
  bool destroyed = false;
  bool detecting = false;
  uint32_t gatewayLevels = 64;
  event* retryTimer = nullptr;
  // A burst of connections (openings that never connected, most of them)
  // leaves its rings, workers and buses freed but kept by the allocator:
  // once the table is down to a quarter of its peak of at least
  // kTrimAfter, the free pages go back to the system a second later (when
  // the deferred deletions have run).
  static constexpr size_t kTrimAfter = 64;
  size_t connectionPeak = 0;
  event* trimTimer = nullptr;

  // Runs when the retry timer fires (public for its libevent callback).
  void onRetryTimer();
  // Runs when the trim timer fires (public for its libevent callback).
  void onTrimTimer();

 private:
  void startDetector(Detector* d);
  void detectProtected();
  void onFreshSuccess(Detector* d);
  void onProtectedSuccess(Detector* d);
  void onIPv4Error(Detector* d);
  void onIPv6Success(Detector* d);
  void onIPv6Error(Detector* d);
  void onReady(Peer* identity, Socket* s, bool v6);
  int onListenReceive(Bus* bus, Character* character, p2p::Buffer& body, bool v6);
  void adoptNatType(Peer* identity, uint8_t netType);
  // The shared guards of connect, find and accept: true when refused.
  bool refused(const std::string& name, bool byNameLength);
  void countConnections();
  // True when a new passive connection from source is over a bound; drops
  // the entries of connections that have gone, connected or failed.
  bool passiveFull(const Address& source, bool viaAgent);
  // True when the identity of name names an agent or outer address that
  // the address rule refuses (logged); `own` is this node's address.
  bool namesRefusedAddress(const std::string& name, const Address& own);
  // Passive connections still punching: name -> the source of the opening.
  std::map<std::string, Address> passive_;
};

}  // namespace p2p::net
