// The stream kind "tcp": one HTTP exchange over one tcp::Connection.
//
// A client stream takes its connection in `prepare`, from the engine's pools
// when it has them, else as a connection of its own; a server stream gets
// the accepted connection from the listener. At its end a reusable stream
// hands the connection back ("idle", or "fresh" + "readable" when the next
// request is already waiting); otherwise the connection is dropped.
#pragma once

#include "http/stream.h"

namespace p2p::http::tcp {

class Connection;

class Stream : public IStream {
 public:
  ~Stream() override;
  int init() override;
  int destroy() override;
  int prepare() override;
  void setWaterMark(size_t low, size_t high) override;
  void pauseReading(bool paused) override;
  // A client stream's peer is the address its connection reached (known
  // once connected); a server stream's is the client's, set on accept.
  std::string getRemote() const override;
  size_t queuedOutput() const override;
  // A plain (not TLS) connection that is open.
  bool sendsFiles() const override;
  void detach() override;
  void headerRead() override;
  void setRcvBufSize(uint64_t bytes) override { rcvBufSize = bytes; }
  void setHostNetFamily(int family) override { hostNetFamily = family; }
  int getNetFamily() override { return -1; }
  void setHttpProxy(const std::string& host, int port) override {
    proxyHost = host;
    proxyPort = port;
  }
  void setDelayACK(bool flag) override { delayAck = flag; }
  void copyOptionsTo(IStream* other) const override;
  int _write(const p2p::Buffer& buf) override;
  int _shut() override { return 0; }
  int _cancel() override;

  Connection* connection = nullptr;
  uint64_t rcvBufSize = 0;
  int hostNetFamily = 0;
  std::string proxyHost;
  int proxyPort = 0;
  uint8_t delayAck = 0;

 private:
  void release(const char* from);
};

}  // namespace p2p::http::tcp
