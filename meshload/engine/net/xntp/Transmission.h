// p2p::net::xntp::Transmission: one XNTP endpoint, carrying one byte
// stream each way with a peer over a punched path. It owns the Sender and
// the Recver, cuts the user's bytes into datagrams of at most 1,381
// payload bytes (whole ones preferred; a short tail only when the writer
// has nothing more, or on close), dispatches incoming packets by type and
// runs the close and reset procedures.
//
// Events: "error" (2 "invalid packet", 6 "reset by local", 7 "connection
// lost!"), "complete" (the incoming stream ended), "waiting" (once: both
// directions finished, the local FIN acknowledged too, or reset),
// "terminate" (reset).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "framework/function.h"

struct event_base;
struct event;

namespace p2p::net::xntp {

class Sender;
class Recver;

// Who decided a reset: this node (the peer is told) or the peer.
enum class ResetBy : uint8_t { Local = 0, Peer = 1 };

class Transmission : public p2p::Observable {
 public:
  // 0 flushes everything (the last datagram may be short); 1 cuts whole
  // datagrams only.
  enum Mode : uint8_t { Flush = 0, Whole = 1 };

  Transmission();
  ~Transmission() override;

  Transmission* on(const char* name, p2p::function<void(Transmission*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  // Wires the sender and receiver to the hooks; once, after they are set.
  void prepare();
  // 0 taken, 1 after close or reset (logged), -1 when it cannot be taken.
  int write(p2p::Buffer& buffer);
  // The packet size when accepted, 0 when dropped, -1 after a reset.
  int32_t recv(const unsigned char* bytes, size_t size);
  // 0, or 1 when already closing.
  int close();
  void reset(ResetBy by);
  void submit(Mode mode);

  event_base* base = nullptr;
  p2p::function<int(const std::vector<p2p::Buffer*>&)> sendHook;
  p2p::function<void(Transmission*)> dataHook;
  p2p::function<void(Transmission*)> writableHook;
  p2p::function<double()> clock;

  p2p::Buffer lastFeedback;
  Sender* sender = nullptr;
  Recver* recver = nullptr;
  p2p::Buffer outgoing;
  bool closing = false;
  bool sendDone = false;
  bool started = false;
  bool recvDone = false;
  bool terminated = false;
  bool finHeld = false;
  bool waited = false;  // "waiting" was raised

  // A reset that names the peer comes in one datagram anyone can forge with
  // the peer's address. While the stream is open this side asks the peer
  // with a probe first: a feedback echoing that probe's send time shows
  // the peer alive and the reset forged; without one the reset is taken
  // when the challenge runs out (its timer calls `challengeExpired`).
  bool challenging = false;
  void challengeExpired();

 private:
  // "waiting" once closing, the incoming stream's end and the
  // acknowledgement of the local FIN have all come.
  void finishedBothWays();
  // A data datagram that came after the incoming stream ended: answered
  // with a feedback that acknowledges it (the end's own, when there is no
  // stream left to speak for).
  void answerAfterTheEnd(const unsigned char* bytes, size_t size);
  void topUp();
  int sendPackets(const std::vector<p2p::Buffer*>& packets);
  // A reset from the peer's address: challenged, or taken when the stream
  // has nothing to ask with. -1 when taken, 0 while challenged.
  int32_t peerReset();
  // A feedback that echoes a datagram sent during the challenge ends it.
  void answerToChallenge(const unsigned char* bytes, size_t size);

  event* challengeTimer_ = nullptr;
  // Send times (microseconds) of the data datagrams sent during the
  // challenge; a forger does not see them.
  std::set<uint64_t> challengeEchoes_;
};

}  // namespace p2p::net::xntp
