#pragma once

// p2p::rado::delivery::PCDNBlock: one block of a resource from the peer CDN
// kind that its engine chose with the peer-CDN module (pcdn::PcdnModule).
// It sits right after the CDN block of a chain, so it is tried before the
// CDN and falls back to it.
//
//   vp2p (3): one range GET of the CDN URL's path on "fs/pcdn_host"; a
//             redirect back to the origin host is not followed.
//   xcdn (4): one range GET of the resource's XCDN address, fetched from
//             the maker's service when the resource has none (event
//             "xcdn_fetch"); a redirect back to the CDN or XCDN host is not
//             followed and, with "fs/xcdn_rd_invalid" 1, takes xcdn away
//             from the resource for good.
//   NX (1), Orb (2): SDKs that this build does not bind; the block fails
//             over at once.
//
// The answer must be the block's bytes: a 206 whose Content-Range is the
// range asked, or a 200 of exactly its length from its first byte; a longer
// body fails the block before its extra bytes go anywhere. Whatever
// arrives is peer data for the chain's data flow, held until the block's
// digest passes, so neither the player nor the cache nor a peer ever gets
// unchecked peer-CDN bytes.
//
// Timers: no data for "fs/pcdn_nodata_timeout" s (3), the whole block in
// "fs/pcdn_timeout" s (20), and with "fs/pcdn_fast_timeout" above 0 a check
// every 2 s for at least "fs/pcdn_slow_speed_kb" KiB (16); the vod-file
// mode has "vf" variants. Any failure hands the block to the CDN block
// before it (Block::onError). Engine thread only.

#include <cstdint>
#include <string>

#include "http/http_types.h"
#include "rado/delivery/Block.h"

namespace p2p {
class Routine;
}
namespace p2p::http {
class Response;
}

namespace p2p::rado::delivery {

class PCDNBlock : public Block {
 public:
  static PCDNBlock* create();

  ~PCDNBlock() override;
  int init() override;
  int destroy() override;
  // Takes the module's kind when the creator gave none.
  int prepare() override;
  int _retrieve() override;
  bool isCdnType() override;
  void cancel() override;

  std::string url_;
  http::Range pcdnRange_{0, 0};
  uint8_t pcdnType_ = 0;
  int32_t orbTaskId_ = -1;
  int64_t chunkPos_ = 0;
  int32_t nxTaskId_ = -1;
  int32_t nxReqId_ = -1;
  Routine* noDataTimer_ = nullptr;
  Routine* timeoutTimer_ = nullptr;
  Routine* speedTimer_ = nullptr;
  uint64_t rcvSize_ = 0;
  bool pcdnDownloading_ = false;
  bool vodFile_ = false;
  std::string originHost_;
  uint64_t rcvBufSize_ = 0;

  // Bytes received by every peer-CDN block of the process (log lines).
  static uint64_t sPcdnRcvSize;

 private:
  int fail();
  double now() const;
  void armTimers();
  static void releaseTimer(Routine*& t);
  void beginRequest(const std::string& url, bool xcdn, const std::string& cdnHost,
                    const std::string& xcdnHost);
  void onXcdnFetch();
  void resetTrafficKind();
  bool acceptsHead(http::Response* r) const;
  void onBody(http::Response* r, bool xcdn);
  void onComplete(http::Response* r, bool xcdn);
  int onRequestComplete();
  void onSpeedCheck();
  void countRequested(uint64_t n);
  void countReceived(uint64_t n, bool xcdn);

  bool refused_ = false;
  bool released_ = false;
};

}  // namespace p2p::rado::delivery
