/*
 * Runs the peer network of one engine thread. `init` builds the sockets, tables, route tracer,
 * detectors, wait group and a port mapper whose hooks read `myself`. `start` wires the "ready" and
 * tracer events. `detectWith` runs the IPv4 detection chain (a full run, then a protected run) and
 * the IPv6 one. `onReady` opens one listening bus per character and starts punching for
 * connections that were waiting. Openings from peers arrive through `onListenReceive` into
 * `accept`, and the node's own openings go through `connect`. `countConnections` tracks the
 * table's peak to arm a memory trim. `destroy` runs once, guarded by `destroyed`, and every other
 * entry point checks that flag or a nulled table.
 */
#include "net/Context.h"

#include <event2/event.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/logger.h"
#include "net/Bus.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/base62.h"
#include "net/helpers.h"
#include "net/net.h"
#include "net/net_log.h"
#include "net/punch/Puncher.h"
#include "net/punch/WaitGroup.h"
#include "net/punch/Worker.h"
#include "net/stun/Detector.h"
#include "net/tracert/TraceRoute.h"
#include "net/upnp/mapper.h"

namespace p2p::net {

namespace {

// libevent callback; `arg` is the Context given to `event_new` when the retry timer is armed.
void retryTimerCallback(evutil_socket_t, short, void* arg) {
  static_cast<Context*>(arg)->onRetryTimer();
}

// libevent callback of the one-shot trim timer armed in `countConnections`; `arg` is the Context.
void trimTimerCallback(evutil_socket_t, short, void* arg) {
  static_cast<Context*>(arg)->onTrimTimer();
}

// Used for all three detectors: each one runs on the engine loop `kEngine` and carries a stamp for
// debugging.
Detector* newDetector() {
  auto* d = new Detector();
  d->stamp("Detector");
  d->engine = kEngine;
  return d;
}

}  // namespace

Context::Context() = default;

// `destroy` returns at once once `destroyed` is set, so deleting a context that was already
// destroyed does nothing more.
Context::~Context() {
  destroy();
}

// Both sockets are retained here and released in `destroy`. The tables live on the heap and
// `destroy` nulls them, which is why the other methods test `connections` before use.
int Context::init() {
  socket = Socket::create();
  socket->retain();
  socket6 = Socket::create();
  socket6->retain();
  connections = new std::map<std::string, Connection*>();
  listenBuses = new std::set<Bus*>();
  waitBuses = new std::set<Bus*>();
  tokens = new std::map<std::string, uint32_t>();
  traceRoute = new ICMPTraceRoute();
  traceRoute->stamp("ICMPTraceRoute");
  detector = newDetector();
  protectedDetector = newDetector();
  waitGroup = new punch::WaitGroup(kEngine);
  // 60 * 1000000 µs is a 60-second cool-down.
  waitGroup->coolDownUs = 60 * 1000000LL;
  upnp::PortMapper::Host host;
  // Every hook captures `this`; `destroy` deletes the mapper together with the context's other
  // parts.
  host.gateways = [this] { return upnpGateways(); };
  // -1 once `destroy` has released the socket.
  host.socketFd = [this] { return socket ? socket->fd : -1; };
  host.innerAddress = [this] {
    // Where the first binding answer arrived: forwarded to only when it is
    // one of this node's own addresses.
    const Address inner = myself ? myself->info.inner : Address();
    if (!isOwnAddress(inner)) {
      logger::warn("[NET]UPnP: the inner address %s is none of this node's own",
                   inner.toString().c_str());
      return Address();
    }
    return inner;
  };
  // Stays 64 unless a trace completes with error code 0, which sets `gatewayLevels` to the trace's
  // ttl.
  host.tracingDepth = [this] { return gatewayLevels; };
  // Takes the first character of `myself` with the given level; false when there is no identity or
  // no such character.
  host.characterAt = [this](int8_t level, Address* out) {
    if (!myself) return false;
    for (const Character* c : myself->info.characters) {
      if (c->level != level) continue;
      *out = c->address;
      return true;
    }
    return false;
  };
  // Mapped addresses become characters of `myself`; without an identity they are dropped.
  host.addCharacter = [this](const Address& a, int8_t level, uint8_t natType) {
    if (myself) myself->addCharacter(a, level, natType);
  };
  portMapper = new upnp::PortMapper(std::move(host));
  return 0;
}

void Context::tryUPnP(UPnPMode mode, unsigned index) {
  if (destroyed || !portMapper) return;
  // Translates the context's mode into the mapper's; only kUPnPNew maps to a new mapping, and
  // every other value refreshes.
  portMapper->tryUPnP(mode == kUPnPNew ? upnp::kUPnPNew : upnp::kUPnPRefresh, index);
}

// The gateway list of `myself` wins when it is non-empty. Otherwise the single IPv4 default
// gateway is used. The result is empty when there is no identity or no IPv4 default route.
std::vector<Address> Context::upnpGateways() const {
  if (!myself) return {};
  if (!myself->gateways.empty()) return myself->gateways;
  // Route tracing has reported no router (it is off): the nearest one is
  // the default route's gateway.
  const Address g = defaultGateway4();
  if (g.family() != AF_INET) {
    logger::warn("[NET]UPnP: no IPv4 default route, no gateway to map a port on");
    return {};
  }
  return {g};
}

int Context::start() {
  if (netDebug())
    logger::debug("[NET]%p, peer:%p, peer6:%p", static_cast<void*>(this),
                  static_cast<void*>(myself), static_cast<void*>(myself6));
  // `this` is the owner key, so `destroy`'s `offAll(this)` drops the listener. `onReady` also
  // drops it itself, so each identity is handled once.
  if (myself)
    myself->on(
        "ready", [this](Peer* p) { onReady(p, socket, false); }, this);
  if (myself6)
    myself6->on(
        "ready", [this](Peer* p) { onReady(p, socket6, true); }, this);
  // Gateways are appended in the order reported, so index 0 stays the nearest; a new mapping is
  // then tried on that nearest router.
  traceRoute->on("gateway", [this](TraceRoute* t) {
    if (myself) myself->gateways.push_back(t->hop);
    logger::debug("ttl %d, upstreams %s", t->ttl, t->hop.toString().c_str());
    tryUPnP(kUPnPNew, 0);
  });
  traceRoute->on("complete", [this](TraceRoute* t) {
    logger::debug("tracert complete, ttl:%d, err:%d", t->ttl, t->lastErrorCode());
    // Only a clean trace records the hop count. "ready" is raised here and in
    // `onProtectedSuccess`; each site needs a valid outer address, and the detection side also
    // needs `done`, so whichever of tracing and protected detection finishes last raises it.
    if (t->lastErrorCode() == 0) {
      gatewayLevels = static_cast<uint32_t>(t->ttl);
      if (myself) {
        myself->gatewayHops = static_cast<uint8_t>(t->ttl);
        myself->trigger("gateways_detected");
      }
    }
    if (myself && myself->info.outer.valid()) myself->trigger("ready");
  });
  // Route tracing stays off (no ICMP probing on Linux): the tracer ends at
  // once with error 6.
  traceRoute->error(6, "disable tracert");
  return 0;
}

int Context::destroy() {
  if (destroyed) return 0;
  if (netDebug()) logger::debug("[NET]context destroy %p", static_cast<void*>(this));
  // Set before the teardown starts, so a `connect`, `find` or `tryUPnP` call made while it runs
  // returns early.
  destroyed = true;
  passive_.clear();
  if (myself) myself->offAll(this);
  if (myself6) myself6->offAll(this);
  if (listenBuses) {
    for (Bus* b : *listenBuses) delete b;
    delete listenBuses;
    listenBuses = nullptr;
  }
  // The table is emptied by swap before anything is deleted. Each connection first loses the
  // handlers that `listen` keyed to it, so deleting it neither erases from the table nor defers a
  // second deletion.
  if (connections) {
    std::map<std::string, Connection*> doomed;
    doomed.swap(*connections);
    for (auto& e : doomed) {
      e.second->offAll(e.second);
      delete e.second;
    }
    delete connections;
    connections = nullptr;
  }
  if (waitBuses) {
    std::set<Bus*> doomed;
    doomed.swap(*waitBuses);
    for (Bus* b : doomed) delete b;
    delete waitBuses;
    waitBuses = nullptr;
  }
  if (kWaitBuses == waitBuses) kWaitBuses = nullptr;
  delete tokens;
  tokens = nullptr;
  delete waitGroup;
  waitGroup = nullptr;
  delete traceRoute;
  traceRoute = nullptr;
  delete detector;
  detector = nullptr;
  delete protectedDetector;
  protectedDetector = nullptr;
  delete detector6;
  detector6 = nullptr;
  // The sockets are reference-counted; these calls drop the references taken in `init`.
  if (socket) socket->release();
  socket = nullptr;
  if (socket6) socket6->release();
  socket6 = nullptr;
  // The refresh timer and a chain still running go with the mapper.
  delete portMapper;
  portMapper = nullptr;
  if (retryTimer) {
    event_free(retryTimer);
    retryTimer = nullptr;
  }
  if (trimTimer) {
    event_free(trimTimer);
    trimTimer = nullptr;
  }
  // The base teardown runs last, once every owned part is gone.
  Observable::destroy();
  return 0;
}

// Uses `Detector::kServer` when no server is set. A missing socket only warns; the detector still
// enters its `kind`.
void Context::startDetector(Detector* d) {
  if (!d->socket) logger::warn("no socket for detecting nat feature!");
  if (!d->server.valid()) d->server = Detector::kServer;
  d->enter(d->kind);
}

// Servers are split by family. For example, {v4 A, v6 B, v4 C} gives v4 {A, C} and v6 {B}. The
// full IPv4 stage runs on a fresh socket with the main socket's IP and port 0, letting the kernel
// pick a port, so the main socket's mapping is left for the protected stage to measure. The method
// always returns 0.
int Context::detectWith(const std::vector<Address>& servers) {
  std::vector<Address> v4, v6;
  for (const Address& a : servers) (a.family() == AF_INET ? v4 : v6).push_back(a);
  if (v4.empty() && v6.empty()) return 0;
  if (!v4.empty()) {
    // Cleared again when protected detection succeeds or when IPv4 detection finally fails.
    detecting = true;
    // The main socket is prepared first so that its local address is known before it is copied.
    socket->prepare();
    Socket* fresh = Socket::create();
    fresh->local = socket->local;
    fresh->local.sa.sa_family = AF_INET;
    fresh->local.setPort(0);
    if (socket->local.family() != AF_INET) {
      // The main socket is dual-stack: the fresh one takes any IPv4 address.
      fresh->local = Address();
      fresh->local.sa.sa_family = AF_INET;
    }
    fresh->prepare();
    if (detector->socket) logger::warn("socket has been inited!");
    detector->setSocket(fresh);
    detector->setServers(v4);
    detector->on("mapped", [](Detector*) {});
    detector->on("success", [this](Detector* d) { onFreshSuccess(d); });
    detector->on("error", [this](Detector* d) { onIPv4Error(d); });
    startDetector(detector);
  }
  if (!v6.empty()) {
    // IPv6 probes the main IPv6 socket itself, rebound to port 0. Any earlier `detector6` is
    // replaced, together with its handlers.
    socket6->local.sa.sa_family = AF_INET6;
    socket6->local.setPort(0);
    socket6->prepare();
    delete detector6;
    detector6 = newDetector();
    detector6->setSocket(socket6);
    detector6->probeMode = 1;
    detector6->retryOverride = 3;
    detector6->setServers(v6);
    detector6->on("success", [this](Detector* d) { onIPv6Success(d); });
    detector6->on("error", [this](Detector* d) { onIPv6Error(d); });
    startDetector(detector6);
  }
  return 0;
}

// The node-wide type is taken only while it is unknown, so the first result sticks. The first
// level-62 character takes every result.
void Context::adoptNatType(Peer* identity, uint8_t netType) {
  if (identity->info.netType == kNetTypeUnknown) {
    identity->info.netType = netType;
    logger::debug("info netType:%d", netType);
  }
  for (Character* c : identity->info.characters) {
    if (c->level == 62) {
      c->netType = netType;
      logger::debug("outer netType:%d", netType);
      break;
    }
  }
}

// After the full stage, the protected stage runs on the main socket.
void Context::onFreshSuccess(Detector* d) {
  if (myself) adoptNatType(myself, d->netType);
  detectProtected();
}

void Context::detectProtected() {
  if (socket) {
    if (protectedDetector->socket) logger::warn("socket has been inited!");
    protectedDetector->setSocket(socket);
  } else {
    protectedDetector->setSocket(nullptr);
  }
  protectedDetector->probeMode = 1;
  // Reuses whatever servers `detector` still holds after its retries. For example, [A, B, C] with
  // A failing becomes [B, C]; if B then succeeds, protected detection starts at B.
  protectedDetector->setServers(std::vector<Address>(detector->servers));
  protectedDetector->on("success", [this](Detector* p) { onProtectedSuccess(p); });
  // Counted, then raised again as the context's own "changed".
  protectedDetector->on("changed", [this](Detector*) {
    if (kStat) ++kStat->detectChanged;
    trigger("changed");
  });
  // Protected failures go through the IPv4 error path, so they too drop the first server and rerun
  // the same stage.
  protectedDetector->on("error", [this](Detector* p) { onIPv4Error(p); });
  startDetector(protectedDetector);
}

void Context::onProtectedSuccess(Detector* d) {
  Peer* me = myself;
  if (!me) {
    detecting = false;
    return;
  }
  // A known type stays. However, when the node's type has bit 0x10 and the protected result lacks
  // it, the level-62 character takes the protected value. For example, node 0x13 with result 0x03
  // sets character 62 to 0x03 while the node keeps 0x13.
  if (me->info.netType == kNetTypeUnknown) {
    adoptNatType(me, d->netType);
  } else if ((me->info.netType & 0x10) && !(d->netType & 0x10)) {
    for (Character* c : me->info.characters) {
      if (c->level == 62) {
        c->netType = d->netType;
        logger::debug("outer netType:%d", d->netType);
        break;
      }
    }
  }
  d->assignAddress(me);
  tryUPnP(kUPnPNew, 0);
  logger::info(
      "detector success v4 protect, set outer address: %s, inner address %s agent %s, nat "
      "type:%s",
      me->info.outer.toString().c_str(), me->info.inner.toString().c_str(),
      me->info.agent.toString().c_str(), natTypeName(me->info.netType));
  if (kStat) {
    if (me->info.outer.valid()) {
      ++kStat->detectOuter;
    } else {
      ++kStat->detectNoOuter;
    }
  }
  detecting = false;
  // "ready" waits for the tracer as well, mirroring the tracer's "complete" handler.
  if (traceRoute && traceRoute->done && me->info.outer.valid()) me->trigger("ready");
}

void Context::onIPv4Error(Detector* d) {
  logger::warn("detector %p error error code %d , msg %s", static_cast<void*>(d),
               d->lastErrorCode(), d->lastErrorMessage().c_str());
  // Each retry drops the first server and restarts the same detector: [A, B, C] becomes [B, C],
  // then [C]. With one server left, a failure ends the stage. The setting defaults to 1.
  if (configOr<unsigned>("fs/detect_retry_ipv4", 1) == 1 && d->servers.size() >= 2) {
    std::vector<Address> rest(d->servers.begin() + 1, d->servers.end());
    logger::warn("detector %p error retry ip size:%zu", static_cast<void*>(d), rest.size());
    d->setServers(rest);
    startDetector(d);
    return;
  }
  detecting = false;
  // With the timer setting, the failure is not reported. Only one timer exists at a time, and it
  // raises "changed" after 300 s. Without an engine loop, the code falls through to the error
  // report.
  if (configOr<unsigned>("fs/detect_retry_timer", 0) == 1 && !retryTimer) {
    if (kEngine) {
      retryTimer = event_new(kEngine, -1, EV_PERSIST, &retryTimerCallback, this);
      const timeval wait{300, 0};
      event_add(retryTimer, &wait);
      return;
    }
    logger::error("[NET]detection retry timer has no engine loop");
  }
  d->netType |= 0x40;
  if (kStat) ++kStat->detectErrors;
  trigger("error");
}

void Context::onRetryTimer() {
  // The persistent timer is freed at its first firing, so it fires once and a later failure can
  // arm a new one.
  if (retryTimer) {
    event_free(retryTimer);
    retryTimer = nullptr;
  }
  trigger("changed");
}

// IPv6 success assigns addresses only when the outer address is valid, and it raises "ready"
// without waiting for the tracer.
void Context::onIPv6Success(Detector* d) {
  if (myself6) adoptNatType(myself6, d->netType);
  if (myself6 && d->outer.valid()) d->assignAddress(myself6);
  logger::info("detector success v6, outer %s inner %s, netType %s, %d",
               d->outer.toString().c_str(), d->inner.toString().c_str(), natTypeName(d->netType),
               d->netType);
  if (myself6 && myself6->info.outer.valid()) myself6->trigger("ready");
}

void Context::onIPv6Error(Detector* d) {
  logger::warn("detector6 %p error error code %d , msg %s", static_cast<void*>(d),
               d->lastErrorCode(), d->lastErrorMessage().c_str());
  // Same retry rule as IPv4. Once the servers run out, nothing is raised and `detecting` is left
  // untouched.
  if (configOr<unsigned>("fs/detect_retry_ipv6", 1) == 1 && d->servers.size() >= 2) {
    std::vector<Address> rest(d->servers.begin() + 1, d->servers.end());
    logger::warn("detector6 %p error retry ip size:%zu", static_cast<void*>(d), rest.size());
    d->setServers(rest);
    startDetector(d);
  }
}

void Context::onReady(Peer* identity, Socket* s, bool v6) {
  logger::debug(v6 ? "[NET]myself6 ready name %s" : "[NET]myself ready name %s",
                identity->name().c_str());
  // The IPv6 identity counts no gateway hops.
  if (v6) identity->gatewayHops = 0;
  // Detaching here keeps a second "ready" (from the tracer or from detection) from opening a
  // second set of buses.
  identity->off("ready", this);
  const Peer::Information copy(identity->info);
  for (Character* c : copy.characters) {
    if (!c->peer) {
      logger::warn(v6 ? "character->peer 6 null" : "character->peer null");
      continue;
    }
    // One listening bus per character that has a peer. It receives on `s` for the character's
    // address and records the peer's agent, which `onListenReceive` compares against the sender.
    auto* bus = new ListenBus(s, c->address, c->peer->info.agent);
    bus->onBuffer = [this, c, v6](Bus* b, p2p::Buffer& body) {
      return onListenReceive(b, c, body, v6);
    };
    bus->onError = [](Bus* b, int code, const std::string& message) {
      logger::warn("[NET]bus %p error:%d %s", static_cast<void*>(b), code, message.c_str());
    };
    listenBuses->insert(bus);
  }
  // Only IPv4 readiness starts pending connections.
  if (v6 || !connections) return;
  // Connections made before the node was ready start punching now.
  std::vector<Connection*> waiting;
  for (auto& e : *connections)
    if (e.second && e.second->state() == Connection::New) waiting.push_back(e.second);
  for (Connection* c : waiting) {
    listen(c);
    c->prepare();
    if (c->puncher()) c->puncher()->dig();
  }
}

int Context::onListenReceive(Bus* bus, Character* character, p2p::Buffer& body, bool v6) {
  // The packet starts with the sender's packed identity: 13 bytes on IPv4 and 37 on IPv6. Base62
  // turns it into the peer name, and the rest of the body goes to `accept`.
  const size_t idLength = v6 ? 37 : 13;
  if (netDebug())
    logger::debug("[NET]onReceive bus %p, rsp %s, aim %s, packet len %zu", static_cast<void*>(bus),
                  bus->lastSrc.toString().c_str(), character->address.toString().c_str(),
                  body.length());
  if (!v6 && character->address.family() != AF_INET) {
    logger::warn("[NET]IPv4 listening path %p on a non-IPv4 character %s", static_cast<void*>(bus),
                 character->address.toString().c_str());
    return 0;
  }
  if (v6 && character->address.family() == AF_INET) return 0;
  // The sender's packed identity must be there whole before it is read.
  if (body.length() < idLength) {
    logger::warn("[NET]handshake from %s too short for its identity, len:%zu",
                 bus->lastSrc.toString().c_str(), body.length());
    return 0;
  }
  // Sized for the longer, IPv6, identity.
  unsigned char id[37];
  body.remove(id, idLength);
  const std::string name = base62::encode(id, idLength);
  // An opening that arrives from the bus's agent address counts as relayed.
  const bool viaAgent = static_cast<ListenBus*>(bus)->agent == bus->lastSrc;
  return accept(name, character->address, body, bus->encVer, bus->lastSrc, viaAgent);
}

// The name decodes into a temporary Peer that is freed on return. Whether the node's own address
// counts as loopback feeds the rule, which checks the agent address, then the outer one; the first
// refusal ends the check.
bool Context::namesRefusedAddress(const std::string& name, const Address& own) {
  std::unique_ptr<Peer> p(Peer::of(name));
  if (!p) return false;  // an unusable name: refused where it is decoded
  std::string ownWhy;
  const bool nodeOnLoopback = classifyIP(own.ipText(), &ownWhy) == 2;
  for (const Address* a : {&p->info.agent, &p->info.outer}) {
    std::string why;
    if (peerAddressRefused(*a, nodeOnLoopback, &why)) {
      logger::warn("[NET]peer %s names the address %s: refused (%s)", name.c_str(),
                   a->toString().c_str(), why.c_str());
      return true;
    }
  }
  return false;
}

bool Context::passiveFull(const Address& source, bool viaAgent) {
  size_t total = 0, fromSource = 0;
  // Pruning happens only here. Entries whose name has left the table, or whose connection is
  // Connected or Failed, are erased while the loop counts the rest.
  for (auto it = passive_.begin(); it != passive_.end();) {
    Connection* c = nullptr;
    if (connections) {
      auto found = connections->find(it->first);
      if (found != connections->end()) c = found->second;
    }
    if (!c || c->state() == Connection::Connected || c->state() == Connection::Failed) {
      it = passive_.erase(it);
      continue;
    }
    ++total;
    const Address& from = it->second;
    // Only the IP bytes are compared, not the port. Sixteen live entries from one IP refuse a
    // seventeenth from that IP, whatever the ports, even with the total far below 256. Relayed
    // openings never count per source.
    if (!viaAgent && from.family() == source.family() && from.ipLength() > 0 &&
        std::memcmp(from.ipBytes(), source.ipBytes(), from.ipLength()) == 0)
      ++fromSource;
    ++it;
  }
  if (total >= kMaxPassive) {
    logger::warn("[NET]opening from %s refused: %zu passive connections still punching",
                 source.toString().c_str(), total);
    return true;
  }
  if (fromSource >= kMaxPassivePerSource) {
    logger::warn("[NET]opening from %s refused: %zu passive connections from its address",
                 source.toString().c_str(), fromSource);
    return true;
  }
  return false;
}

// Updates the stat and the peak, then arms a one-shot 1-second trim once the peak reaches at least
// 64 and the count falls to a quarter of it. For example, with a peak of 200, a count of 50 arms
// the trim while 51 does not.
void Context::countConnections() {
  const size_t count = connections ? connections->size() : 0;
  if (kStat) kStat->connections = static_cast<uint32_t>(count);
  connectionPeak = std::max(connectionPeak, count);
  if (connectionPeak < kTrimAfter || count > connectionPeak / 4 || trimTimer || destroyed) return;
  if (!kEngine) return;
  trimTimer = event_new(kEngine, -1, 0, &trimTimerCallback, this);
  if (!trimTimer) {
    logger::error("[NET]memory trim timer could not be made");
    return;
  }
  timeval wait{1, 0};
  event_add(trimTimer, &wait);
}

void Context::onTrimTimer() {
  if (trimTimer) {
    event_free(trimTimer);
    trimTimer = nullptr;
  }
  const size_t peak = connectionPeak;
  // The peak restarts from the current size, so another trim needs a new rise and fall.
  connectionPeak = connections ? connections->size() : 0;
  // `malloc_trim(0)` returns 1 when memory went back to the system.
  const int gaveBack = malloc_trim(0);
  logger::info("[NET]connections down from %zu to %zu: free memory %s to the system", peak,
               connectionPeak, gaveBack ? "given back" : "already returned");
}

// With `byNameLength`, names of 31 characters or more are judged by the IPv6 identity. `accept`
// passes false and so always checks the IPv4 one.
bool Context::refused(const std::string& name, bool byNameLength) {
  if (waitBuses) {
    for (Bus* b : *waitBuses) {
      auto* w = static_cast<WaitBus*>(b);
      if (w->peerName == name) {
        logger::warn("peername:%s is in the waitbus:%p", name.c_str(), static_cast<void*>(b));
        return true;
      }
    }
  }
  Peer* identity = byNameLength && name.size() >= 31 ? myself6 : myself;
  if (!identity || !identity->addressesValid()) {
    logger::warn("[NET]myself is not ready");
    return true;
  }
  return false;
}

void Context::listen(Connection* c) {
  // Both handlers use the connection itself as owner key, so `offAll(x)` removes exactly them.
  c->on(
      "disconnect",
      [this](Connection* x) {
        if (connections && x->peer()) {
          auto it = connections->find(x->peer()->name());
          // Erases only when the entry is still this object, so a newer connection under the same
          // name stays.
          if (it != connections->end() && it->second == x) connections->erase(it);
        }
        countConnections();
      },
      c);
  c->on(
      "terminate",
      [](Connection* x) {
        x->offAll(x);
        // The connection is in the middle of raising its own event: it goes
        // when that is over.
        p2p::defer::del(x);
      },
      c);
}

Connection* Context::connect(const std::string& name, uint16_t encryptionVersion) {
  if (destroyed) return nullptr;
  if (netDebug()) logger::debug("[NET]connect peer %s", name.c_str());
  if (refused(name, true)) return nullptr;
  // Names already in the table skip the address rule, which was applied when they entered it.
  if (!(connections && connections->count(name) != 0)) {
    Peer* identity = name.size() >= 31 ? myself6 : myself;
    if (namesRefusedAddress(name, identity ? identity->info.outer : kEmptyAddr)) return nullptr;
  }
  Connection* c = Connection::of(name);
  if (!c) return nullptr;
  if (c->state() == Connection::Failed) {
    logger::warn("%s net connection:%p unusable", name.c_str(), static_cast<void*>(c));
    countConnections();
    return nullptr;
  }
  // A connection past New is returned as it is, without punching again.
  if (c->state() != Connection::New) {
    countConnections();
    return c;
  }
  // The encryption version is set before `prepare` and `dig` use the puncher.
  if (c->puncher()) c->puncher()->encryptionVersion = encryptionVersion;
  listen(c);
  c->prepare();
  if (!c->puncher() || c->puncher()->dig() < 0) {
    logger::warn("connection %s peername dig error", name.c_str());
    return nullptr;
  }
  countConnections();
  return c;
}

Connection* Context::find(const std::string& name) {
  if (destroyed) return nullptr;
  if (netDebug()) logger::debug("[NET]connect peer %s", name.c_str());
  // Never creates a connection; null for an absent entry, a null entry or a failed connection.
  if (refused(name, true) || !connections) return nullptr;
  auto it = connections->find(name);
  if (it == connections->end() || !it->second) return nullptr;
  if (it->second->state() == Connection::Failed) return nullptr;
  return it->second;
}

int32_t Context::accept(const std::string& name, const Address& aim, p2p::Buffer& packet,
                        uint16_t encryptionVersion, const Address& source, bool viaAgent) {
  if (netDebug())
    logger::debug("[NET]accept peername: %s, myAim: %s", name.c_str(), aim.toString().c_str());
  if (refused(name, false)) return 1;
  // A new identity costs a connection with its rings, a worker and paths:
  // counted before anything is made for it.
  const bool known = connections && connections->count(name) != 0;
  if (!known && namesRefusedAddress(name, aim)) return 1;
  if (!known && passiveFull(source, viaAgent)) return 1;
  Connection* c = Connection::of(name);
  if (!c) return 1;
  if (!known) passive_[name] = source;
  if (c->state() == Connection::New) {
    if (c->puncher()) c->puncher()->encryptionVersion = encryptionVersion;
    c->prepare();
    listen(c);
    // Called through a copy, so the handler may replace `acceptHandler` while it runs.
    auto handler = acceptHandler;
    if (handler) handler(c);
  }
  countConnections();
  Puncher* p = c->puncher();
  if (!p) return 1;
  // After the puncher replies towards `aim`, the worker for `aim` gets the packet, but only when
  // it exists, has a state and is not stopped; otherwise the result is 0.
  const int r = p->reply(aim);
  Peer* remote = c->peer();
  if (netDebug() && remote)
    logger::debug(
        "[NET]accept punch peername:%s, natType:%s, inneraddr:%s, agentaddr:%s, outeraddr:%s, "
        "aim addr:%s",
        name.c_str(), natTypeName(remote->info.netType), remote->info.inner.toString().c_str(),
        remote->info.agent.toString().c_str(), remote->info.outer.toString().c_str(),
        aim.toString().c_str());
  if (r < 0) return r;
  punch::Worker* w = p->find(aim);
  if (!w || !w->state || w->stopped()) return 0;
  if (netDebug())
    logger::debug("[NET]Worker %p: receive packet size:%zu  IState:%p", static_cast<void*>(w),
                  packet.length(), static_cast<void*>(w->state));
  return w->state->receive(packet);
}

}  // namespace p2p::net
