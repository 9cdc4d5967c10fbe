#pragma once

// p2p::rado::delivery::Single: the single-block engine. It answers a
// request for exactly one block of a resource: a peer's block request (the
// file service's peer block route builds it directly) or a loopback
// request of the mode "block" (Traffic::with). The chain holds at most
// three blocks, tried tail first: the local block, a peer block (when
// relaying is allowed and a partner holds the block), and a CDN block (when
// the CDN is allowed). The chain's range-cut bytes go to the response.
//
// Every source's bytes pass the chain's digest check before they are
// written, relayed ones included: no peer's unchecked byte reaches the
// requester, be it the player or another peer.
//
// The peer block route sets request, response and resource (without
// setResource), blkid, srcNodeId, allowCdn = 0 and allowRelay, answers
// the head itself, subscribes "end" and calls retrieve without prepare.
//
// prepare (mode "block"): no "blkid" 400; an id not below the block count
// 404; a range outside the block 416 (each completes the response and
// fires "end"); a request without a range gets the whole block (206 with
// its Content-Range). The answer carries "DIGEST" and "DIGEST-TYPE" of
// the block record when the request asks for them ("DIGEST"); the record
// itself is never changed by a request.
//
// Writes go in pieces of at most 102400 bytes while the response is below
// its high watermark (21504 bytes), over the peer transport and over TCP
// alike; the rest follows from "writable", which also completes a pending
// end. So a peer that does not read keeps the block's bytes here and the
// upload slot taken until it reads or goes. "end" fires once, from the
// loop, for success and every failure. Engine thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "framework/Buffer.h"
#include "http/http_types.h"
#include "rado/delivery/Traffic.h"

namespace p2p::rado::cache {
struct Block;
}

namespace p2p::rado::delivery {

class Single : public Traffic {
 public:
  Single();
  ~Single() override;

  int init() override;
  int destroy() override;
  int prepare() override;
  int retrieve() override;
  int onChunk(Block* block) override;
  int onDone(Block* block) override;
  int onError(Block* block) override;

  uint16_t blkid = 65535;
  // Node id of the peer that sent the request (the peer block route).
  std::string srcNodeId;
  uint8_t allowCdn = 1;
  uint8_t allowRelay = 1;
  Block* head = nullptr;
  uint8_t writable = 1;
  uint8_t pendingEnd = 0;
  p2p::Buffer staging;
  // The block whose bytes wait for "writable" (one of the chain's).
  Block* unsent = nullptr;
  // Called once, at once, when the answer is done with (sent whole, closed
  // or cancelled), before the "end" that follows from the loop: the upload
  // slot comes back when the answer's last byte was handed over, not a loop
  // turn later, when the peer may already ask for its next block.
  std::function<void()> onAnswered;
  // Wanted bytes relative to the block's first byte, end inclusive.
  http::Range range{0, 0};

 private:
  void answer(int status);
  void writeOutput(Block* block);
  // "DIGEST" and "DIGEST-TYPE" of the block record, when the request asks
  // for them and the response has none yet.
  void setDigestHeaders();
  bool overPeer() const;
  // Deletes the chain; `later` from a callback of one of its blocks.
  void deleteChain(bool later = false);
  const cache::Block* record() const;
  // Ends listening to the response and forgets request and response.
  void letGo();
  // letGo, then completes (or cancels) the response.
  void finishResponse(bool cancel);
  void end();
  bool ended_ = false;
  bool subscribed_ = false;
  Routine* endRoutine_ = nullptr;
};

}  // namespace p2p::rado::delivery
