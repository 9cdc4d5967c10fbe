// p2p::net::Connection: the node's connection to one peer, named by its
// peer name. Its puncher finds working UDP paths to the peer; an XNTP
// transmission carries a reliable byte stream each way over the best of
// them (the lowest character level that answered; the agent level 63 is
// the relayed path of last resort).
//
//   state 0 new -> 1 prepared -> 2 contacted (a punch was answered)
//         -> 3 connected (answered on a non-agent character)
//   4 direct failure (only agent punches remain), 5 failed
//
// One connection exists per peer name on an engine thread, in
// `kConnections`; the network context enters and removes it. The stream
// layer sets the reader and writer hooks, writes through
// `transmission()->write` and reads the receiver's in-order buffer.
//
// Events: "contacted", "connected", "complete", "disconnect", "terminate",
// "error" (6 "reset by local", 7 "connection lost!", 10, 12 "direct connect
// failure", 13 "connect failure"). Several listeners may each hold one
// handler per event (owner-keyed).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "framework/MultiObservable.h"
#include "framework/function.h"

struct event_base;

namespace p2p::net {

class Bus;
class Peer;
class Puncher;
class Socket;

namespace punch {
class Worker;
}
namespace xntp {
class Transmission;
}

class Connection : public p2p::MultiObservable<Connection> {
 public:
  enum State : uint32_t {
    New = 0,
    Prepared = 1,
    Contacted = 2,
    Connected = 3,
    DirectFailure = 4,
    Failed = 5,
  };
  // Above every real character level: the first bus is always taken.
  static constexpr int kNoLevel = 64;
  static constexpr int kAgentLevel = 63;

  Connection();
  ~Connection() override;

  // The connection of a peer name on this engine thread, created (and
  // entered in `kConnections`) when there is none. Null, with the warning
  // "invalid peername %s", when the name does not decode to a usable peer
  // or does not re-encode to itself.
  static Connection* of(const std::string& peerName);

  int init() override;
  // Tears down: resets the transmission (the peer is told unless it had
  // ended), deletes the puncher, the transmission and the peer. Does not
  // leave `kConnections`; the context does that on "disconnect".
  int destroy() override;
  // Wires punching to the transmission; 0. Meant once, in state 0 (a
  // repeat only warns).
  int prepare();

  Peer* peer() const { return peer_; }
  Puncher* puncher() const { return puncher_; }
  xntp::Transmission* transmission() const { return transmission_; }
  uint32_t state() const { return state_; }
  // The peer's outer address is not IPv4: the node speaks to it as kMyself6.
  bool isV6() const { return isV6_; }
  // The path outgoing packets take; null before the first answered punch
  // and after "waiting".
  Bus* currentBus() const { return currentBus_; }
  int currentLevel() const { return currentLevel_; }
  const std::set<Bus*>& buses() const { return buses_; }
  // Wall-clock ms of `prepare`; 0 once the set-up time has been counted.
  uint64_t startTime() const { return startTime_; }

  // Called with the connection when the peer's bytes arrived in order
  // (reader) and when the transmission can take more (writer).
  p2p::function<void(Connection*)> readerHook;
  p2p::function<void(Connection*)> writerHook;

  // Clock of the set-up times in ms (the wall clock unless a test sets one).
  p2p::function<uint64_t()> nowMs;

 private:
  void onNewWorker();
  void onSynRcvd(punch::Worker* w);
  void onSynAcked(punch::Worker* w);
  void onWorkerError(punch::Worker* w);
  void addBus(Bus* bus);
  // Takes the worker's bus as the current one when its level is not worse.
  void compare(punch::Worker* w);
  void onTransmissionWaiting();
  void releaseSocket();

  event_base* base_ = nullptr;
  Peer* peer_ = nullptr;
  Puncher* puncher_ = nullptr;
  std::set<Bus*> buses_;
  Bus* currentBus_ = nullptr;
  xntp::Transmission* transmission_ = nullptr;
  Socket* socket_ = nullptr;
  int currentLevel_ = kNoLevel;
  uint32_t state_ = New;
  uint64_t startTime_ = 0;
  bool isV6_ = false;
};

}  // namespace p2p::net
