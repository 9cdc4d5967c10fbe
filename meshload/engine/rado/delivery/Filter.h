#pragma once

// p2p::rado::delivery::IFilter: a node of the small graph that the bytes of
// a block pass before they reach the block (and so the player): cut to the
// wanted range, digest-checked, written to the cache. Blocks are filters
// too. A filter hands its output on to every filter of its downstream table;
// a link carries a predicate (kAll everywhere here) that no filter of this
// file consults.
//
// onRecv and onEnd answer 1 for "stop: this data must not go further" (a
// failed check, or a filter behind refused it) and 0 for "go on".
//
// Ownership: tearing a filter down deletes the filters it feeds unless they
// are owned elsewhere (`external`, set by every block); blocks are never
// deleted by a filter. Engine thread only.

#include <cstdint>
#include <map>

#include "framework/Buffer.h"
#include "framework/Object.h"
#include "framework/function.h"
#include "http/http_types.h"

namespace p2p::rado::delivery {

class Block;

using Predicate = p2p::function<bool(unsigned)>;

// True for every argument: the predicate of every link of the delivery.
extern const Predicate kAll;

class IFilter : public Object {
 public:
  IFilter();
  ~IFilter() override;
  int init() override { return 0; }
  // Unlinks the downstream filters, deleting those not owned elsewhere.
  int destroy() override;
  virtual int prepare() { return 0; }
  virtual int32_t onRecv(p2p::Buffer* buf) = 0;
  virtual int32_t onEnd() { return 0; }
  // Links `next` behind this filter (a new predicate replaces an earlier
  // one for the same filter); returns `next`, so that links chain.
  virtual IFilter* flowTo(IFilter* next, const Predicate& pred);

  Block* owner = nullptr;
  std::map<IFilter*, Predicate> downstream;
  std::map<IFilter*, Predicate> upstream;
  p2p::Buffer* output = nullptr;
  uint8_t external = 0;

 protected:
  // Hands the output buffer to every downstream filter in table order; 1
  // when one of them refused it.
  int32_t handOn();
};

// Cuts a block's bytes to a range: drops `skip` bytes at the start, then
// lets `remaining` bytes through (negative: no limit).
class RangeFilter : public IFilter {
 public:
  // Skip = the range's start; remaining = end - start + 1 when the end is
  // at least 1 (logged "error range:%s" when it lies below the start); an
  // end below 1 leaves remaining as it is.
  void setRange(const http::Range& r);
  int32_t onRecv(p2p::Buffer* buf) override;

  int64_t skip = 0;
  int64_t remaining = -1;
};

class DigestFilter;
class DiskWriter;

// The filters of one block chain, built on the head block with its first
// bytes. Graphs (B the head block; the disk writer only for a block this
// node does not hold yet and a resource without an external file):
//   no digest check:                data -> range -> B; data -> disk
//   CDN block (fastResp, fastWrite): data -> range -> B; data -> disk;
//                                    data -> digest (its verdict only
//                                    un-caches the block afterwards)
//   fastResp of the traffic only:   data -> range -> B; data -> digest -> disk
//   peer, disk, peer-CDN block:     data -> digest -> range -> B; digest -> disk
// So CDN bytes reach the player and the disk as they arrive; other bytes
// only once their digest passed. CDN bytes that fail their digest still
// reach the player, but the block is un-cached at the end, so that it is
// neither offered to peers nor reused.
class DataFlow : public IFilter {
 public:
  DataFlow(Block* ownerBlock, bool fastWrite, bool needCheck, uint8_t fastResp,
           const http::Range& wanted);
  ~DataFlow() override;
  int destroy() override;
  int prepare() override;
  int32_t onRecv(p2p::Buffer* buf) override;
  int32_t onEnd() override;

  uint8_t fastResp = 0;
  uint8_t fastWrite = 0;
  uint8_t needCheck_ = 0;
  http::Range range;
  RangeFilter* rangeFilter = nullptr;
  DigestFilter* digestFilter = nullptr;
  DiskWriter* diskWriter = nullptr;

 private:
  bool destroyed_ = false;
};

// Writes a block's bytes to the resource at consecutive offsets from the
// block's start. A refused write is logged and returned (1); its caller
// never lets it stop the bytes on their way to the player.
class DiskWriter : public IFilter {
 public:
  int prepare() override;
  int32_t onRecv(p2p::Buffer* buf) override;
  int32_t onEnd() override;

  uint8_t ended = 0;
  uint64_t written = 0;
  uint64_t lastWriteId = 0;
};

}  // namespace p2p::rado::delivery
