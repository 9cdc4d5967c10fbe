// The stream kind "udp": HTTP messages in single datagrams (device
// discovery). Its socket and packet path belong to the peer network; until
// one is bound the stream cannot start: prepare and _write fail at once,
// logged, with kErrUdpStream. What is fixed here is how it
// delivers: in multicast mode every answer counts as "more wanted", so the
// stream keeps collecting answers until its timer ends the read side, and
// `deliver` answers the receiver's result minus one.
#pragma once

#include <sys/time.h>

#include "framework/Buffer.h"
#include "http/stream.h"

namespace p2p::http::udp {

class Stream : public IStream {
 public:
  int init() override;
  int prepare() override;
  int64_t deliver(p2p::Buffer& buf) override;
  int getNetFamily() override { return -1; }
  // Fails, logged with kErrUdpStream.
  int _write(const p2p::Buffer&) override;
  int _shut() override { return 0; }
  int _cancel() override { return 0; }

  p2p::Buffer recvBuffer;
  timeval multicastWait{2, 0};
};

}  // namespace p2p::http::udp
