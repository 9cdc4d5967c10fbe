// p2p::http::xntp::Connection: the HTTP side of one peer connection. It
// carries any number of HTTP streams (stream.h) to one peer over the peer
// connection's XNTP transmission, framed as blocks (block.h):
//
// - each stream this end opens takes the next channel id of this end's
//   parity (channelBase); the peer's open blocks, of the other parity,
//   become new server streams ("fresh", answered by the listener);
// - when the transmission can take more, one stream per call sends one
//   block (or its open block and the next one), in turn, so that no stream
//   starves the others;
// - incoming payload moves buffer to buffer into the channel's stream, in
//   pieces of at least 16384 bytes or the rest of the block.
//
// What a peer sends is checked before anything is kept for it: a block for
// an unknown channel, or an open block of this end's parity, loses its
// payload; an unknown block type is logged and read as a data block; a
// channel id the peer opens must be new, and the number of streams a peer
// may hold open on one connection is bounded (kMaxPeerStreams).
//
// Events: "fresh" (the peer opened a channel; freshChannel), "new_stream",
// "idle" (the last stream left), "disconnect" (the peer connection is gone),
// "complete" (the peer finished sending).
//
// Owned by the pool (conn_pool.h); it owns its listener. The streams end
// their own lives; those still attached when the connection goes are ended
// with kErrEof. Engine thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/MultiObservable.h"
#include "framework/test_access.h"

namespace p2p::net {
class Connection;
namespace xntp {
class Transmission;
}
}  // namespace p2p::net

namespace p2p::http::xntp {

class Listener;
class Stream;

class Connection : public p2p::MultiObservable<Connection> {
 public:
  // The send rotation: the streams in order of attachment and where the
  // next search for data starts.
  struct Tank {
    int32_t index = 0;
    std::vector<Stream*> streams;
  };
  // Server streams a peer may hold open at once on one connection; an open
  // block beyond them is refused with a reset block.
  static constexpr size_t kMaxPeerStreams = 256;

  Connection();
  ~Connection() override;

  // Makes the listener when there is none; 0.
  int init() override;
  int destroy() override;
  // Binds to `peerConn` (set, with `peerName`, before): the own name that
  // decides the channel parity, the peer connection's reader and writer
  // hooks, and its "error", "complete" and "disconnect". 0, or 1 without a
  // peer connection (logged).
  virtual int prepare();

  // Gives a local stream the next free channel id of this end and attaches
  // it.
  void open(Stream* s);
  // Attaches a stream under its channel id: stream map, "new_stream", end
  // of the send rotation.
  void attach(Stream* s);
  // Frames one block from the stream's outgoing buffer (at most 16384
  // payload bytes when `limit`) and writes it to the transmission: the
  // payload length, or -1 when nothing may be sent yet (a direct stream
  // whose peer connection is not connected, or no transmission).
  int64_t transmit(Stream* s, uint8_t type, bool limit);
  // Detaches a stream; "idle" when it was the last.
  void del(Stream* s);

  // The peer connection is in state 3 (connected).
  bool connected() const;
  bool hasStream(const Stream* s) const;
  net::xntp::Transmission* transmission() const { return transmission_; }

  // The peer connection's hooks: bytes arrived in order / room to send.
  void onReceive();
  void onWritable();

  std::string peerName;
  std::string ownName;
  net::Connection* peerConn = nullptr;
  Listener* listener = nullptr;
  uint32_t lastChannel = 0;
  uint32_t freshChannel = 0;
  std::map<uint32_t, Stream*> streams;
  Tank tank;
  // The stream the block being received belongs to (none: discarded).
  Stream* receiving = nullptr;

 private:
  friend struct p2p::test::Access;
  // The parity and the transmission, without a peer connection (tests join
  // two transmissions back to back).
  void bind(const std::string& own, net::xntp::Transmission* t);
  void endBlock();
  void onPeerError();
  void onPeerComplete();
  void onPeerDisconnect();
  size_t peerStreams() const;

  net::xntp::Transmission* transmission_ = nullptr;
  bool inBody_ = false;
  uint32_t remaining_ = 0;
  uint8_t blockType_ = 0;
  uint32_t blockChannel_ = 0;
  bool destroying_ = false;
  bool disconnected_ = false;
};

}  // namespace p2p::http::xntp
