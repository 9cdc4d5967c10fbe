// p2p::net::Detector: finds out how the NAT in front of one UDP socket
// behaves by a sequence of binding probes against a server with a second IP
// and a second port, and keeps the outer address, the server's alternate
// address, the local address, the NAT feature bits and the port step.
//
// Probe sequence (answered / no answer):
//   Access    mode 2: success. mapped == local: Open; else 0x20, Symmetric
//             / error 1 "Access stun timeout <server>"
//   Open      success, Alive / 0x04, Restrict
//   Restrict  0x20 set: Dynamic, else Alive / 0x02, then the same choice
//   Symmetric mapped == outer: Open; same IP: 0x10, port step, Law; other
//             IP: 0x18, Alive / error 1 "Symmetric stun timeout ..."
//   Dynamic   mapped != outer: 0x01; success, Alive / error 1
//   Law       other IP: 0x08, Alive; second step - first <= 2: step 1 and
//             0x02, else step 0; Alive / error 1
//   Alive     success once; a changed mapping raises "changed"
// Probe mode 1 sends nothing in Open and Restrict (straight to Alive).
#pragma once

#include <cstdint>
#include <vector>

#include "framework/Observable.h"
#include "net/Address.h"
#include "net/stun/Sensor.h"

struct event_base;

namespace p2p::net {

class Peer;
class Socket;

class Detector : public Observable {
 public:
  Detector();
  ~Detector() override;

  Detector* on(const char* name, function<void(Detector*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  Detector* setServers(const std::vector<Address>& list);
  int enter(stun::Sensor_e kind);
  void assignAddress(Peer* identity) const;
  // Takes a counted reference on `s` (dropping the one it held); null
  // drops it.
  void setSocket(Socket* s);

  event_base* engine = nullptr;
  uint32_t probeMode = 0;
  Socket* socket = nullptr;
  stun::Sensor_e kind = stun::Access;
  stun::ISensor* sensor = nullptr;
  std::vector<Address> servers;
  uint32_t retryOverride = 0;
  double rtt = 0;
  bool mappedReported = false;
  bool succeeded = false;
  Address outer;
  Address changedAddress;
  Address inner;
  Address server;
  uint8_t netType = 0;
  int32_t portStep = 0;

  // The servers to fall back on when a detector's current one is unusable.
  static thread_local Address kServer;
  static thread_local Address kServer6;
};

}  // namespace p2p::net
