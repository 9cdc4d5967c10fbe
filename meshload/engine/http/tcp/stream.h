// The stream kind "tcp": one HTTP exchange over one TCP connection.
//
// This is the stream's shell as the factory makes it; the connection, the
// pools and the listener that give it a transport are built separately. A
// client stream without a connection cannot start (prepare answers 1, which
// the request reports as error 13).
#pragma once

#include "http/stream.h"

namespace p2p::http::tcp {

class Stream : public IStream {
 public:
  int init() override;
  int prepare() override;
  int getNetFamily() override { return -1; }
  int _write(const p2p::Buffer&) override { return 0; }
  int _shut() override { return 0; }
  int _cancel() override { return 0; }

  uint64_t rcvBufSize = 0;
  int hostNetFamily = 0;
  std::string proxyHost;
  int proxyPort = 0;
  uint8_t delayAck = 0;
};

}  // namespace p2p::http::tcp
