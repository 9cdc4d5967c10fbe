#pragma once

// p2p::rado::delivery::LocalBlock: serves one block from the cache store
// (memory cache or, through the disk thread, the data file) and passes the
// bytes through the chain's data flow like any other source. The ordered
// engine puts it at the tail of a chain, so it is tried first; a block
// that is not cached, a load that fails, or cached bytes that fail their
// digest (local requests with fs/local_need_check = 1: the block is then
// un-cached) hand the job to the block before it.
//
// Cached bytes for the local player are digest-checked and counted as
// served from the cache; cached bytes for a peer (the traffic's request
// carries "X-Forwarded-For") skip the check and count as upload.
// Deleting the block cancels a running load. Engine thread only.

#include <cstdint>

#include "rado/delivery/Block.h"

namespace p2p::rado::delivery {

class LocalBlock : public Block {
 public:
  static LocalBlock* create();

  ~LocalBlock() override;
  int init() override;
  int destroy() override;
  int _retrieve() override;

  static void OnLoadCallback(int result, p2p::Buffer& data, void* user);

  uint64_t loadId_ = 0;

 private:
  void onLoaded(int result, p2p::Buffer& data);
};

}  // namespace p2p::rado::delivery
