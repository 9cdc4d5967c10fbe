// Accepts TCP connections for an engine's HTTP server, on 127.0.0.1 (or
// 0.0.0.0 when asked), and turns every request that arrives on them into a
// server exchange announced as "new_request" (the hub handles it).
#pragma once

#include <cstdint>
#include <set>

#include "http/listener.h"

struct evconnlistener;
struct sockaddr;

namespace p2p::http::tcp {

class Connection;

// Never used as the listening port: a bind that lands on it is repeated.
constexpr uint16_t kAvoidedPort = 13400;

class Listener : public IListener {
 public:
  ~Listener() override;
  int init() override { return 0; }
  int destroy() override;
  // The bound port, or 1 on failure (then nothing listens).
  int listen(uint16_t port, bool anyAddr) override;
  void close() override;

  uint16_t port = 0;
  const std::set<Connection*>& connections() const { return conns_; }

 private:
  static void acceptCb(evconnlistener*, int fd, ::sockaddr*, int, void* arg);
  static void errorCb(evconnlistener*, void* arg);
  int bindOnce(uint16_t port, bool anyAddr);
  void accept(int fd);
  void serve(Connection* c);

  evconnlistener* listener_ = nullptr;
  std::set<Connection*> conns_;
};

}  // namespace p2p::http::tcp
