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

// Limits of every accepted connection (Connection::serveLimits), read from
// the engine's configuration when the connection is accepted; 0 switches
// one off:
//   "fs/http_output_watermark"  bytes of answers still queued above which
//                               the next request waits (256 KiB)
//   "fs/http_idle_timeout"      ms a connection may wait for a request (60 s)
//   "fs/http_header_timeout"    ms from a request's first byte to its whole
//                               header (30 s)
constexpr uint64_t kDefaultOutputWatermark = 256 * 1024;
constexpr uint64_t kDefaultIdleTimeoutMs = 60000;
constexpr uint64_t kDefaultHeaderTimeoutMs = 30000;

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
  void accept(int fd, const ::sockaddr* peer);
  void serve(Connection* c);

  evconnlistener* listener_ = nullptr;
  std::set<Connection*> conns_;
};

}  // namespace p2p::http::tcp
