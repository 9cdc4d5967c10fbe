// The stream kind "udp": HTTP messages in single datagrams (device
// discovery). A client stream opens its own socket of the peer network,
// sends the request as one datagram to the address of the URL's host and
// hands every answer datagram to the response parser. To an IPv6 multicast
// group (first byte 0xff) the stream collects answers from several devices:
// every answer counts as "more wanted" and a 2-second timer ends the read
// side (each complete answer is chained as the next response), or the
// 128th answer does. `deliver` answers the receiver's result minus one.
#pragma once

#include <sys/time.h>

#include "framework/Buffer.h"
#include "http/stream.h"
#include "net/Address.h"
#include "net/Bus.h"

struct event;

namespace p2p::net {
class Socket;
}

namespace p2p::http::udp {

// The path of a UDP stream: every datagram whose first byte is one of
// G P D O H C T M N (request methods and "HTTP/"), from the destination and
// from any address.
class Bus : public p2p::net::Bus {
 public:
  Bus(p2p::net::Socket* socket, const p2p::net::Address& destination);
  ~Bus() override;
  int receive(p2p::Buffer& buffer) override;
  using p2p::net::Bus::receive;

  p2p::net::Address destination;
  static const char kLetters[10];
};

class Stream : public IStream {
 public:
  ~Stream() override;
  int init() override;
  int destroy() override;
  int prepare() override;
  int64_t deliver(p2p::Buffer& buf) override;
  int getNetFamily() override { return -1; }
  int _write(const p2p::Buffer& buf) override;
  int _shut() override { return 0; }
  int _cancel() override;

  // The multicast timer's end of the read side.
  void multicastDone();

  p2p::net::Socket* socket = nullptr;
  Bus* bus = nullptr;
  p2p::net::Address destination;
  p2p::Buffer recvBuffer;
  event* multicastTimer = nullptr;
  timeval multicastWait{2, 0};
  // A multicast exchange takes at most this many answers, each parsed by a
  // response of its own: answers past it are dropped, and the read side
  // ends on the next turn of the loop, as when the wait is over.
  static constexpr int kMaxMulticastAnswers = 128;
  int multicastAnswers = 0;

 private:
  void releaseTransport();
};

}  // namespace p2p::http::udp
