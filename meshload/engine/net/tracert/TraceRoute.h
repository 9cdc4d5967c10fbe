// p2p::net::TraceRoute: finds the routers between this node and the public
// internet by ICMP echo requests of growing TTL towards a public target
// ("net/tracert_target"), collecting the routers that answer with
// time-exceeded until the first public one.
//
// On Linux the tracer stays disabled: the network context ends it with
// error 6 "disable tracert" right after subscribing, so no probe is sent
// and no socket is opened. Unprivileged ICMP (ping) sockets on Linux hand
// back neither the IP header nor the time-exceeded errors that the answer
// parser reads (those arrive only through IP_RECVERR), and raw sockets
// need privileges the library never asks for. The parser, the packet
// builder and the error path are kept and tested.
//
// Echo request: type 8, code 0, Internet checksum (0 sent as 0xFFFF),
// identifier (big-endian), sequence 0, zero padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/Observable.h"
#include "net/Address.h"

struct event_base;
struct event;

namespace p2p::net {

class TraceRoute : public Observable {
 public:
  TraceRoute();
  ~TraceRoute() override;

  TraceRoute* on(const char* name, function<void(TraceRoute*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  // Ends the trace: records code and message, triggers "error", marks it
  // done, stops its events and triggers "complete".
  void error(int code, const std::string& message) override;
  void probe(int ttl, int attempt);
  void onNewRouter(const Address& router);

  event_base* base = nullptr;
  Address target;
  Address hop;
  event* readEvent = nullptr;
  event* probeTimer = nullptr;
  int fd = -1;
  int ttl = 0;
  int attempt = 0;
  bool done = false;

 protected:
  virtual void packData(unsigned char* packet, size_t length) = 0;
  void stopEvents();
};

class ICMPTraceRoute : public TraceRoute {
 public:
  ICMPTraceRoute();
  int init() override;
  int destroy() override;
  // An answer datagram beginning with its IP header.
  void onRecv(const Address& source, const unsigned char* bytes, size_t length);
  void packData(unsigned char* packet, size_t length) override;

  uint16_t identifier = 0;
};

// The Internet checksum (RFC 1071) of `length` bytes.
uint16_t internetChecksum(const unsigned char* bytes, size_t length);

}  // namespace p2p::net
