// p2p::http::xntp::ConnPool: the engine's HTTP connections to peers, one
// per peer name (`kConnPool`, made by the HTTP module's `init` and freed
// first by its `destroy`).
//
// `get` finds or opens the connection to a peer for an outgoing stream; the
// accept hook (the peer network's `kListener`) adopts the connections that
// peers open to this node. Every connection entered triggers "new_conn"
// (handlers in ascending owner key: kXNTPCaller, whose hook adds the
// connection's listener to the hub, before kPeerResMgrCaller). A pooled
// connection without streams is closed once it has been idle for 60 s
// (checked every second by `tick`).
//
// The pool owns its connections. Other subsystems may read `connections`
// and `closed` but never change them. Engine thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "framework/MultiObservable.h"
#include "framework/function.h"

struct event;

namespace p2p::net {
class Connection;
}

namespace p2p::http::xntp {

class Connection;

// Owner keys of "new_conn" handlers (never dereferenced).
extern p2p::Object* const kXNTPCaller;
extern p2p::Object* const kPeerResMgrCaller;

class ConnPool : public p2p::MultiObservable<ConnPool> {
 public:
  static constexpr double kIdleTimeout = 60.0;

  ConnPool();
  ~ConnPool() override;

  // Records the engine's loop and installs the accept hook again; 0.
  int init() override;
  // Closes the pool: the timer stops, every connection is deleted, `get`
  // hands out none any more. 0.
  int destroy() override;
  // Installs the accept hook, subscribes the hub's hook to "new_conn" and
  // starts the one-second idle timer; 0. A second start logs "must not
  // start start twice" and makes the timer anew.
  int start();

  // The connection to a peer name, opened when there is none; null when the
  // pool is closed or no peer connection can be had.
  Connection* get(const std::string& name, uint16_t encryptionVersion);
  // Enters a connection under its peer name; 0, or 1 when the name is
  // already pooled (the connection is not entered: the caller keeps it).
  int add(Connection* c);
  // Adopts a peer connection that a peer opened.
  void accept(net::Connection* peer);
  // One idle check (the timer's).
  void tick();

  // Peer name -> connection and its idle-since time (0: in use).
  std::map<std::string, std::pair<Connection*, double>> connections;
  Connection* newConn = nullptr;
  bool closed = false;
  // Seconds since the epoch (tests move it).
  p2p::function<double()> clock;
  // The peer connection for a name (the network context's `connect`).
  p2p::function<net::Connection*(const std::string&, uint16_t)> connectPeer;

 private:
  Connection* make(net::Connection* peer, const std::string& name);
  void watch(Connection* c);
  void unwatch(Connection* c);
  void hubHook();
  double now() const;

  event* timer_ = nullptr;
};

extern thread_local ConnPool* kConnPool;

}  // namespace p2p::http::xntp
