#pragma once

// p2p::rado::delivery::InsureBlock: the CDN block, the head of a block
// chain and so its last resort. It fetches the block, or the part of it
// the chain has not received, with one HTTP range request over "tcp":
// the player's headers (without the hop and range ones), signed when the
// player request carries "xhost", from the traffic's current CDN URL (or
// the block's own). A time-out is repeated for the missing bytes up to
// fs/cdn_resume_times - 1 times by the HTTP layer; a request that failed
// before any body byte is retried fs/cdn_request_retry times. An answer
// whose body is not the requested length fails ("209229") while
// fs/request_check_size is 1.
//
// While it runs it marks the resource's block record as CDN-downloading; a
// second chain that asks within fs/cdn_last_sec_timeout seconds falls back
// (onError(false, 0)) instead of asking the CDN again.
//
// enhance() drops the rest of the chain and fetches from the CDN at once
// (the ordered engine's urgent path). Engine thread only.

#include <cstdint>
#include <string>

#include "rado/delivery/Block.h"

namespace p2p::http {
class Response;
}

namespace p2p::rado::delivery {

class InsureBlock : public Block {
 public:
  static InsureBlock* create();

  ~InsureBlock() override;
  int init() override { return 0; }
  int destroy() override;
  int onDone() override;
  int _retrieve() override;

  // 1 when a request of this block already runs, else 0.
  int request(const http::Range& range, int retries);
  // 0 when it dropped the rest of the chain and started the CDN fetch; 1
  // when it refused (a request runs, or the block is inside a callback).
  int enhance();
  // Flow control of the running CDN request: stops reading its answer or
  // reads on. While it is paused the block is not marked as downloading,
  // so that another chain (another client of the resource) fetches it
  // itself rather than wait for this one's client.
  void pauseOrigin(bool paused);

  std::string url_;
  // An origin that ignored the range answers the whole file (200): the
  // bytes before the block are skipped, only the block's are taken (-1: no
  // limit), the rest is dropped.
  int64_t skipBytes_ = 0;
  int64_t takeBytes_ = -1;
  http::Response* response_ = nullptr;
  uint64_t rcvBufSize_ = 0;
  bool delayAck_ = false;
  bool cdnRunning_ = false;
  bool gotData_ = false;
  int64_t reqAccSize = 0;

 private:
  void onParsed(http::Response* r, const http::Range& range);
  void onBody(http::Response* r);
  void onSuccess(http::Response* r, const http::Range& range, const std::string& url);
  void onComplete(http::Request* req, http::Response* r, const http::Range& range, int retries);
  void releaseMark();

  bool releasedMark_ = false;
};

}  // namespace p2p::rado::delivery
