/*
 * Maps the node's UDP port on each gateway in turn, nearest first, with at most one action chain
 * running at a time. tryUPnP checks the setting, the socket and the gateway list, builds a chain
 * aimed at the gateway's port 1900 and starts it. The chain's "done" handler calls finish. finish
 * records the mapped address as a Character of level index + 1, makes it the source the next
 * gateway maps to, and moves outward. When no further chain starts, finish arms a persistent timer
 * that restarts the walk at gateway 0 in refresh mode.
 */
#include "net/upnp/mapper.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "Config.h"
#include "defer.h"
#include "framework/logger.h"
#include "http/engine_loop.h"
#include "net/upnp/action.h"

namespace p2p::net::upnp {

PortMapper::PortMapper(Host host) : host_(std::move(host)) {}

// A chain still running at destruction has its handlers removed by offAll before deletion, so its
// "done" cannot call finish on this object.
PortMapper::~PortMapper() {
  if (refresh_) event_free(refresh_);
  if (chain_) {
    chain_->offAll();
    delete chain_;
  }
}

void PortMapper::tryUPnP(int mode, uint32_t index) {
  if (p2p::configOr<unsigned int>("fs/useUPNP", 0) == 0) return;
  const int fd = host_.socketFd ? host_.socketFd() : -1;
  if (fd <= 0) return;
  const std::vector<Address> gateways = host_.gateways ? host_.gateways() : std::vector<Address>();
  if (index >= gateways.size()) return;
  // chain_ is the lock that allows one chain at a time; finish clears it before moving to the next
  // gateway.
  if (chain_) return;

  // The search goes to the gateway itself, never to the multicast group:
  // only the router that was asked may answer.
  Address target = gateways[index];
  if (target.family() != AF_INET || target.in.sin_addr.s_addr == 0) return;
  target.in.sin_port = htons(1900);
  // Only the nearest gateway maps to the own inner address, using the socket's bound port. Each
  // later gateway maps to the address the previous one returned, which finish stores in source_.
  if (index == 0) {
    source_ = host_.innerAddress ? host_.innerAddress() : Address();
    if (source_.family() != AF_INET || source_.in.sin_addr.s_addr == 0) {
      logger::warn("[NET]UPnP: no inner IPv4 address to forward the mapping to");
      return;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // If getsockname fails, the port stays 0.
    source_.in.sin_port =
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 ? local.sin_port : 0;
  }

  Discover* discover = Discover::create(target);
  auto* map = new AddPortMap();
  map->internal = source_;
  if (mode == kUPnPNew) {
    discover->then(new Describe())->then(GetExternalIP::create())->then(map);
  } else {
    Address character;
    // Refresh mode reuses the external address already held as the Character of this level, so
    // gateway 0 uses level 1. Without that Character, the chain is discarded before it starts.
    const auto level = static_cast<int8_t>(index + 1);
    if (!host_.characterAt || !host_.characterAt(level, &character)) {
      delete map;
      delete discover;
      return;
    }
    map->external = character;
    discover->then(new Describe())->then(map);
  }
  chain_ = map;
  map->on("done", [this, mode, index](Action* a) { finish(a, mode, index); });
  // An error becomes a failed "done", so finish handles both outcomes.
  map->on("error", [](Action* a) {
    a->failed = true;
    a->trigger("done");
  });
  if (onChainBuilt) onChainBuilt(map);
  // Only the first action is executed; the actions chained behind it follow from it.
  discover->execute();
}

void PortMapper::finish(Action* last, int mode, uint32_t index) {
  if (!last->failed) {
    const Address mapped = [&] {
      Address a;
      const std::string text = last->values["mapped_address"];
      const size_t colon = text.rfind(':');
      if (colon == std::string::npos) return a;
      return Address::fromText(text.substr(0, colon),
                               static_cast<uint16_t>(std::stoul(text.substr(colon + 1))));
    }();
    if (host_.addCharacter)
      host_.addCharacter(mapped, static_cast<int8_t>(index + 1), kMappedNatType);
    if (p2p::logger::canLog("net", 0))
      p2p::logger::debug("[NET]UPnP map addr %s", mapped.toString().c_str());
    source_ = mapped;
    lastError_ = 0;
    lastMessage_.clear();
  } else {
    lastError_ = last->lastErrorCode();
    lastMessage_ = last->lastErrorMessage();
    p2p::logger::warn("[NET]UPnP mapping on gateway %u failed: %d %s", index, lastError_,
                      last->lastErrorMessage().c_str());
  }
  // Cleared before tryUPnP below, so its one-chain check does not stop the next gateway.
  chain_ = nullptr;
  const uint32_t depth = host_.tracingDepth ? host_.tracingDepth() : 64;
  // The walk continues only after a success, up to depth + 1 gateways. With depth 2, index 2 stops
  // because 3 > 2. tryUPnP also stops past the list's end.
  if (!last->failed && index + 1 <= depth) tryUPnP(mode, index + 1);
  // Whenever the chain stops going outward, the refresh keeps the leases.
  if (!chain_) armRefresh();
  last->offAll();
  // Deletion is deferred because this runs inside the action's own handler.
  p2p::defer::del(last);
}

void PortMapper::armRefresh() {
  if (refresh_) return;
  event_base* base = p2p::http::currentLoop();
  if (!base) return;
  // Without a current loop no timer is made; a later finish tries again. The event has no
  // descriptor, so it fires every refreshPeriod until destruction.
  refresh_ = event_new(base, -1, EV_PERSIST, &PortMapper::onRefresh, this);
  event_add(refresh_, &refreshPeriod);
}

void PortMapper::onRefresh(evutil_socket_t, short, void* arg) {
  static_cast<PortMapper*>(arg)->tryUPnP(kUPnPRefresh, 0);
}

}  // namespace p2p::net::upnp
