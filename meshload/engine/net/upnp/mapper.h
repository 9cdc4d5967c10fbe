// p2p::net::upnp::PortMapper: maps the node's UDP port on the home
// router(s) and keeps the mapping alive. It decides whether and where to
// try, builds and starts one action chain at a time (Discover, Describe,
// GetExternalIP, AddPortMap; the refresh chain skips GetExternalIP) and,
// when the chain ends, records the mapped external address as a Character
// of the own IPv4 peer, goes on to the next router out, or arms the
// refresh timer.
//
// The network context owns one PortMapper per engine thread and tells it
// what it knows through `Host`: the gateway list (nearest first, from route
// tracing), the IPv4 socket, the own peer's inner address and Characters,
// and the tracing depth. It calls tryUPnP(kUPnPNew, 0) when route tracing
// reports a gateway (after appending it to the list) and when the IPv4 NAT
// detection on the main socket has succeeded and assigned the addresses.
//
// Nothing is sent unless the setting "fs/useUPNP" is nonzero.
#pragma once

#include <event2/event.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/function.h"
#include "net/Address.h"

namespace p2p::net::upnp {

class Action;

enum UPnPMode : int {
  kUPnPNew = 0,
  kUPnPRefresh = 1,
};

// The NAT type of a Character that a gateway mapping gives ("Unknown").
constexpr uint8_t kMappedNatType = 128;
// The lease AddPortMapping asks for (s) and the refresh period: early enough
// that the mapping is renewed before its lease ends.
constexpr int kLeaseSeconds = 3600;
constexpr int kRefreshSeconds = 3300;

class PortMapper {
 public:
  struct Host {
    // Addresses of the routers on the way out, nearest first.
    p2p::function<std::vector<Address>()> gateways;
    // The descriptor of the context's IPv4 UDP socket (0 or less: none).
    p2p::function<int()> socketFd;
    // The own IPv4 peer's inner address (its port is not used); nothing is
    // mapped without one.
    p2p::function<Address()> innerAddress;
    // 64 until route tracing completes, then the depth it found.
    p2p::function<uint32_t()> tracingDepth;
    // The address of the own IPv4 peer's first Character of `level`.
    p2p::function<bool(int8_t level, Address* out)> characterAt;
    // Adds (or updates in place) the Character of `level`.
    p2p::function<void(const Address& addr, int8_t level, uint8_t natType)> addCharacter;
  };

  explicit PortMapper(Host host);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  void tryUPnP(int mode, uint32_t index);

  bool running() const { return chain_ != nullptr; }
  bool refreshArmed() const { return refresh_ != nullptr; }
  // The last chain's end: 0 after a mapping, else the error code it ended with.
  int lastError() const { return lastError_; }
  const std::string& lastErrorMessage() const { return lastMessage_; }
  const Address& mappingSource() const { return source_; }

  // Test equipment: the refresh period, and a hook that sees each new chain
  // before it starts (its last action, the AddPortMap).
  timeval refreshPeriod{kRefreshSeconds, 0};
  p2p::function<void(Action* last)> onChainBuilt;

 private:
  void finish(Action* last, int mode, uint32_t index);
  void armRefresh();
  static void onRefresh(evutil_socket_t, short, void* arg);

  Host host_;
  Action* chain_ = nullptr;
  event* refresh_ = nullptr;
  Address source_;
  int lastError_ = 0;
  std::string lastMessage_;
};

}  // namespace p2p::net::upnp
