// The transport of one HTTP exchange.
//
// A stream sits between the two entities of an exchange, a Request and its
// Response, and one transport. It hands the bytes that the transport receives
// to the receiving entity's parser (`deliver`), hands the bytes that the
// sending entity writes to the transport (`_write`), reports transport
// failures to the entities (`eof`, `cancel`) and deletes itself when both
// directions of the exchange have finished.
//
// On a client stream the request is sent and the response received; on a
// server stream the request is received and the response sent.
//
// Lifetime: nobody deletes a stream but the stream itself (and a request that
// is destroyed while still bound to it). A deletion asked for while the
// receiver runs is carried out when `deliver` returns, so a handler may end
// the exchange from inside a parser callback.
#pragma once

#include <cstdint>
#include <string>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "framework/function.h"
#include "framework/test_access.h"

struct event_base;

namespace p2p::http {

class Request;
class Response;
class IEntity;

class IStream : public p2p::Observable {
 public:
  // State flags.
  enum : uint8_t {
    kDelivering = 1,
    kWriteDone = 4,
    kReadDone = 8,
    kCancelRequested = 16,
    kEnded = 32,
  };

  // Makes a stream of the named kind ("tcp", "udp", "xntp", "plx"); null
  // for any other kind.
  static IStream* with(const char* kind);

  IStream();
  ~IStream() override;

  IStream* on(const char* name, p2p::function<void(IStream*)> fn);

  int init() override;
  int destroy() override;

  // 0 when both entities are present and now listen, 1 otherwise; a kind
  // that refuses for a reason of its own sets `refusal` first.
  virtual int prepare();
  // Feeds the receiver; its result (0 = message complete), or -1 after the
  // read side finished or a deferred cancel ran.
  virtual int64_t deliver(p2p::Buffer& buf);
  virtual std::string getRemote() const { return remote; }
  virtual std::string getLocal() const { return local; }
  virtual void setWaterMark(size_t low, size_t high);
  // Flow control of a client stream: stops reading the peer's answer (the
  // bytes received wait) or reads on; nothing for kinds without it.
  virtual void pauseReading(bool) {}
  // The bytes written to the peer and not yet taken by it (0 when the kind
  // does not know).
  virtual size_t queuedOutput() const { return 0; }
  // Whether _write takes buffers holding file segments (moved whole into a
  // plain socket's output and sent with sendfile); false unless the kind
  // says so.
  virtual bool sendsFiles() const { return false; }
  // The transport ended with this code and text; always deletes the stream.
  virtual int eof(int code, const std::string& message);
  virtual void detach() {}
  // Server side: the request's header (and a body it waits for) is read.
  virtual void headerRead() {}
  virtual void setRcvBufSize(uint64_t bytes);
  virtual void setHostNetFamily(int family);
  virtual int getNetFamily() = 0;
  virtual void setHttpProxy(const std::string& host, int port);
  virtual void setDelayACK(bool flag);
  // Gives `other` (a follow-up's stream of the same kind) every option set
  // on this one: proxy, address family, buffer size, delayed ACK.
  virtual void copyOptionsTo(IStream* other) const;
  virtual int _write(const p2p::Buffer& buf) = 0;
  virtual int _shut() = 0;
  virtual int _cancel() = 0;

  // Abandons the exchange: 1 when deferred (the receiver is running), 0 when
  // the stream was deleted.
  int cancel();

  // Used by the sending entity's close: marks the write side finished, shuts
  // the transport's sending side, and ends the stream when reading has
  // finished too.
  void shutWrite();
  bool writeOpen() const { return !(state & kWriteDone); }
  bool readDone() const { return state & kReadDone; }

  // The entity this side sends and the one it receives.
  IEntity* sender() const;
  IEntity* receiverEntity() const;
  // Drops the stream's pointer to an entity that goes away first.
  void forget(IEntity* e);
  // Ends the stream for an owner that goes away (a request destroyed while
  // bound); deferred while the stream's own code is running.
  void release();

  event_base* loop = nullptr;
  const char* kind = "";
  uint8_t proxied = 0;
  uint8_t multicast = 0;
  int32_t serverSide = 0;
  std::string remote = "unknown";
  std::string local = "localhost";
  Request* request = nullptr;
  Response* response = nullptr;
  uint8_t state = 0;
  p2p::function<int64_t(p2p::Buffer&)> receiver;
  uint8_t reusable = 1;
  // The error code of a refused prepare (0: the generic kErrConnectionClosed).
  int refusal = 0;

 protected:
  // Destroys and deletes the stream, or marks it for deletion when the
  // receiver is running.
  void finish();
  // Sets the read side finished, triggering "complete" first; deletes the
  // stream when that completes an exchange that was not ended or cancelled.
  void readFinished();
  const char* urlText() const;

 private:
  friend struct p2p::test::Access;
  // Stream kinds of the test equipment (an in-memory transport), asked for
  // a kind that is none of the above; null unless a test installed them.
  static IStream* (*testKinds_)(const char* kind);

  bool dying_ = false;
  int busy_ = 0;
};

}  // namespace p2p::http
