// The stream kind "xntp": one HTTP exchange with a peer, carried as one
// channel of the HTTP-over-XNTP connection to that peer (connection.h).
//
// Client side: `prepare` reads the peer from the request's host, which is
// the peer's name, optionally followed by kPeerDirectMarker, followed by
// kPeerHostSuffix; the request parameter `xenc` gives the packet encryption
// version to connect with. It gets the connection from the engine's pool
// and takes a channel on it. Server side: the connection's listener makes
// the stream when the peer opens a channel, and the hub lets it reach only
// the virtual hosts that accept peers.
//
// Blocks this stream sends, in order: one open block (its first bytes, at
// most 16384), data blocks of at most 16384 bytes pulled by the
// connection's send rotation, then an end block with all bytes left (when
// the HTTP layer closes its writing side) or an empty reset block (cancel).
//
// A direct stream (marker in the host) sends only while its peer connection
// is connected; its bytes wait in the outgoing buffer until then.
//
// "writable" / "unwritable" follow the outgoing buffer's watermarks (10 MiB
// high by default); inside `_write` and `absorb` at most one of them fires,
// at their end.
#pragma once

#include <event2/buffer.h>

#include <cstdint>

#include "framework/Buffer.h"
#include "framework/test_access.h"
#include "http/stream.h"

namespace p2p::http::xntp {

class Connection;

class Stream : public IStream {
 public:
  static constexpr uint32_t kNoChannel = 0xFFFFFFFF;

  Stream();
  ~Stream() override;

  int init() override;
  int destroy() override;
  // 0 when ready, 1 when it cannot be used (no connection to the peer, or a
  // direct stream whose peer connection has failed its direct paths).
  int prepare() override;
  void setWaterMark(size_t low, size_t high) override;
  // Acts on the peer connection's codes 6, 7, 10 and 13 (and 12 for a
  // direct stream): ends the stream with kErrEof. Other codes: 0, nothing.
  int eof(int code, const std::string& message) override;
  // 2 (IPv4) or AF_INET6 by the length of the peer's name; -1 without a
  // connection.
  int getNetFamily() override;
  size_t queuedOutput() const override { return outgoing.length(); }
  // Takes all the bytes (returns their count).
  int _write(const p2p::Buffer& buf) override;
  int _shut() override;
  int _cancel() override;

  // The send rotation's pull: the payload length of the last block sent,
  // or -1 when nothing was sent.
  int64_t absorb();
  // Hands the incoming buffer to the receiving entity.
  void deliverIncoming();
  // The peer's side is finished (its end block, or the peer connection's
  // "complete").
  void inputEnded();
  // Forgets the connection without detaching (the connection already did).
  void dropConnection() { connection = nullptr; }

  Connection* connection = nullptr;
  size_t lowWaterMark = 0;
  size_t highWaterMark = 10485760;
  uint32_t channel = kNoChannel;
  p2p::Buffer outgoing;
  p2p::Buffer incoming;
  bool direct = false;
  bool opened = false;

 private:
  friend struct p2p::test::Access;
  static void onOutgoingChanged(evbuffer*, const evbuffer_cb_info* info, void* arg);
  void checkWaterMarks();
  void endWriting();
  void detachFromConnection();
  // Sends the open block when it has not gone yet.
  void sendOpen();

  evbuffer_cb_entry* waterMarkCb_ = nullptr;
  bool writing_ = false;
  bool deferredWaterMark_ = false;
  // The end block went out (it goes once, even when the buffer is empty).
  bool endSent_ = false;
};

}  // namespace p2p::http::xntp
