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

}  // namespace p2p::rado::delivery
