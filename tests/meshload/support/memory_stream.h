// Test equipment: an in-memory transport (stream kind "memory"): pipes between a client stream and
// a memory listener of the same engine, carried on the engine's loop like a connected socket pair
// (bytes written on one end become readable on the other in a later pass of the loop). Tests use it
// to run whole exchanges without sockets; `segment` cuts every delivery into pieces of at most that
// many bytes, so the parsers see every chunking.
//
//   memory::Listener server("tcp");   // kind its server streams report
//   uint16_t port = server.listen(0, false);
//   hub.add(&server);
//   Request* r = Request::with("memory");
//   r->setUrl("http://127.0.0.1:" + std::to_string(port) + "/a.b/x");
//
// The first Listener made adds the kind "memory" to the stream factory.
// A client stream connects to the listener registered for its URL's host
// and port; without one it cannot start. Every client exchange uses a pipe
// of its own; a server pipe serves requests one after another while its
// streams end reusable.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "framework/Buffer.h"
#include "http/listener.h"
#include "http/stream.h"

struct event;

namespace p2p::http::memory {

class Listener;
struct Pipe;

class Endpoint {
 public:
  // Queues a copy of the bytes for the other end.
  void write(const p2p::Buffer& b);
  // This end goes away: the other end reads end of input.
  void close();
  bool closed() const { return closed_; }

  p2p::Buffer input;          // delivered, not yet consumed
  IStream* stream = nullptr;  // the exchange this end carries now
  Listener* listener = nullptr;
  std::string address;
  size_t segment = 0;  // 0: deliver everything that arrived at once

 private:
  friend struct Pipe;
  friend class Listener;
  friend class Stream;
  static void onEvent(int, short, void* arg);
  void handle();
  void notify();
  void drop();

  Pipe* pipe_ = nullptr;
  Endpoint* peer_ = nullptr;
  p2p::Buffer inbox_;  // written by the other end, not yet delivered
  event* ev_ = nullptr;
  bool closed_ = false;
  bool peerClosed_ = false;
  bool inHandle_ = false;
  bool dropLater_ = false;
};

class Stream : public IStream {
 public:
  int init() override;
  int destroy() override;
  int prepare() override;
  int getNetFamily() override { return -1; }
  int _write(const p2p::Buffer& buf) override;
  int _shut() override { return 0; }
  int _cancel() override;

  Endpoint* end = nullptr;
};

class Listener : public IListener {
 public:
  // `kind` is what the server streams report to their entities ("memory",
  // or "tcp" / "xntp" to stand in for those transports).
  explicit Listener(const char* kind = "memory");
  ~Listener() override;

  int listen(uint16_t port, bool anyAddr) override;
  void close() override;

  // Client side: a new pipe to this listener; the client end is returned.
  Endpoint* connect(const std::string& clientAddress);
  // Splits every delivery to the server ends into pieces of this size.
  size_t segment = 0;
  // Splits every delivery to the client ends.
  size_t clientSegment = 0;
  uint16_t port = 0;
  const char* streamKind;
  // Number of pipes accepted so far.
  int accepts = 0;

 private:
  friend class Endpoint;
  friend class Stream;
  void fresh(Endpoint* e);
  void forget(Endpoint* e);

  std::set<Endpoint*> ends_;
  bool listening_ = false;
};

// The listener registered for "host:port" on this thread, or null.
Listener* find(const std::string& host, int port);

}  // namespace p2p::http::memory
