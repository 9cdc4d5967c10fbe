// The stream kind "xntp": HTTP over a peer connection. Requests that arrive
// this way come from peers, so the hub lets them reach only the virtual hosts
// that accept peers. The peer transport itself belongs to the peer network,
// which this build does not have yet: a client stream cannot start and a
// write sends nothing, both failing at once, logged, with kErrPeerStream.
#pragma once

#include "http/stream.h"

namespace p2p::http::xntp {

class Stream : public IStream {
 public:
  Stream() { kind = "xntp"; }
  int prepare() override;
  int getNetFamily() override { return -1; }
  int _write(const p2p::Buffer&) override;
  int _shut() override { return 0; }
  int _cancel() override { return 0; }
};

}  // namespace p2p::http::xntp
