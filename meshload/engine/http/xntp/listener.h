// p2p::http::xntp::Listener: turns every channel a peer opens on one
// connection into a server-side request for the engine's hub. Made with its
// connection, which owns it; the pool adds it to the hub for pooled
// connections only.
#pragma once

#include <cstdint>

#include "http/listener.h"

namespace p2p::http::xntp {

class Connection;

class Listener : public IListener {
 public:
  explicit Listener(Connection* c) : connection(c) {}
  ~Listener() override;

  Listener* on(const char* name, p2p::function<void(Listener*)> fn) {
    return onAs<Listener>(this, name, fn);
  }

  int destroy() override;
  // Both arguments are ignored: starts answering the connection's "fresh";
  // 0.
  int listen(uint16_t port, bool anyAddr) override;
  void close() override;

  Connection* const connection;

 private:
  void onFresh();
  bool listening_ = false;
};

}  // namespace p2p::http::xntp
