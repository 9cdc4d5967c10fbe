// The engine's pool of HTTP connections to peers (`kConnPool`), made by the
// HTTP module's `init` and freed first by its `destroy`.
//
// It is the peer network's receiver of new peer connections. The peer
// connections themselves (and with them "new_conn", their listeners and the
// idle limit) come with the peer network, which is not built yet: the pool
// never holds a connection, and its start fails, logged, with kErrPeerPool.
#pragma once

#include "framework/Observable.h"

namespace p2p::http::xntp {

class ConnPool : public p2p::Observable {
 public:
  ~ConnPool() override;
  // Becomes the peer network's new-connection receiver; 0.
  int init() override;
  // Stops receiving; 0.
  int destroy() override;
  // Starts the pool: kErrPeerPool (logged) while the peer network is not
  // built; a second start only logs.
  int start();

  bool started() const { return started_; }

 private:
  bool started_ = false;
};

extern thread_local ConnPool* kConnPool;

}  // namespace p2p::http::xntp
