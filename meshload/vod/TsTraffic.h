#pragma once

// p2p::vod::TsTraffic: one HLS segment (one block of the playlist's
// resource) for the player's reply, or fetched ahead and kept until a
// player request takes it over.
//
// Sources, a block chain tried tail first:
//   strategy 0: local cache, then the CDN;
//   strategy 1: local cache, then one partner that holds the block, then
//               the CDN;
//   strategy 2: precache: local cache, then one partner; never the CDN,
//               nothing written to a player.
// A partner's bytes pass the chain's digest check (the block record's
// digest from the metadata service) before they reach this traffic, the
// cache or anyone else; a block without a digest is never asked of a peer.
//
// Write-out: cached and peer bytes, and everything while the host sends no
// play information, go to the player at once; CDN and peer-CDN bytes are
// paced a bounded amount ahead of the play position, in bytes or in media
// time, by checkWriteData and its 200 ms write timer. The time mode keeps
// the process-wide emergency mark of the playing resource.
//
// Blocks are byte ranges of the resource's one data file (the metadata
// gives each a position); the player's range counts in bytes of that
// file. Segments without a position (separate segment files) are served
// by the range session, not by this traffic.
//
// "end" fires once when the traffic is finished, failed or called off;
// "timeout" when the segment's duration passed and it still runs. The
// owner deletes the traffic on "end"; nothing of it is touched after.
// Engine thread only.

#include <cstdint>
#include <string>

#include "Looper.h"
#include "framework/Buffer.h"
#include "http/http_types.h"
#include "rado/delivery/Traffic.h"
#include "rado/params.h"

namespace p2p::rado::delivery {
class Block;
class RangeFilter;
}  // namespace p2p::rado::delivery
namespace p2p::rado::cache {
struct Block;
}

namespace p2p::vod {

class TsTraffic : public rado::delivery::Traffic {
 public:
  enum Strategy : uint32_t { kCacheAndCdn = 0, kPeers = 1, kPrecache = 2 };

  TsTraffic();
  ~TsTraffic() override;

  int init() override;
  int destroy() override;
  // 0 to go on; 1 when it has answered (400, 404, 416) and ended.
  int prepare() override;
  // 0, or 1 when a precache was called off.
  int retrieve() override;
  int onChunk(rado::delivery::Block* block) override;
  int onDone(rado::delivery::Block* block) override;
  int onError(rado::delivery::Block* block) override;

  // Finishes the reply once dataBuffer is empty, then raises "end".
  void close();
  void writeHeaders();
  // Moves gathered bytes to the player under the flow control.
  void checkWriteData();

  // The block record of blkid, or null.
  const rado::cache::Block* record() const;
  bool isPrecache() const { return strategy == kPrecache; }

  uint32_t strategy = kCacheAndCdn;
  double segDuration = 0;
  uint16_t blkid = 65535;
  // Bytes to serve, relative to the block's first byte (end inclusive).
  http::Range range;
  rado::delivery::Block* chainHead = nullptr;
  Routine* timeoutTimer = nullptr;
  bool headersWritten = false;
  rado::HeaderMap replyHeaders;
  rado::delivery::RangeFilter* rangeFilter = nullptr;
  p2p::Buffer dataBuffer;
  bool closing = false;
  Routine* writeTimer = nullptr;
  uint64_t bytesWritten = 0;
  int64_t lastWriteMs = 0;
  int64_t lastLogMs = 0;

 private:
  // Bytes of the head block's output into dataBuffer (through rangeFilter).
  void take(rado::delivery::Block* block);
  void answerError(int status, int32_t code, const char* message);
  // Deletes the chain; from a block's callback its deletion is deferred.
  void deleteChain(bool later);
  // Forgets the reply; a precache deletes its placeholder request.
  void letGoReply(bool cancelReply);
  void fireEnd();
  bool ended_ = false;
};

}  // namespace p2p::vod
