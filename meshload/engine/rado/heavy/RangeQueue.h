#pragma once

// Byte bookkeeping of the cache store: half-open byte ranges over an
// unsigned 64-bit offset space, and RangeQueue, a set of them kept as a
// sorted vector that stays coalesced.
//
// After Init, += and -= the vector is ascending by offset, its elements are
// pairwise disjoint and never touch (the end of one lies strictly below the
// offset of the next), and none has length 0 except an isolated zero-length
// range that Init was given. All arithmetic is unsigned 64-bit; callers with
// signed file positions convert them bit for bit.

#include <cstdint>
#include <string>
#include <vector>

namespace p2p::rado::heavy {

struct range {
  // The length of a range that is open to the end of the offset space.
  static constexpr uint64_t nlength = ~uint64_t(0);

  uint64_t offset = 0;
  uint64_t length = 0;

  range() = default;
  // The length is clamped so that the end does not wrap past nlength.
  range(uint64_t offset, uint64_t length);

  // One past the last byte; nlength for an open range.
  uint64_t end() const {
    if (length == nlength) return nlength;
    return offset + length;
  }
  // Stores e - offset as the length, with the same clamp.
  void setEnd(uint64_t e);

  bool operator<(const range& o) const {
    return offset != o.offset ? offset < o.offset : length < o.length;
  }
  bool operator==(const range& o) const = default;
};

class RangeQueue {
 public:
  RangeQueue() = default;
  RangeQueue(const RangeQueue&) = default;
  RangeQueue& operator=(const RangeQueue&) = default;
  virtual ~RangeQueue() = default;

  // Replaces the contents by the given ranges, sorted and coalesced.
  void Init(const std::vector<range>& ranges);
  // Adds r, merging with every element it overlaps or touches.
  RangeQueue& operator+=(const range& r);
  // Removes the bytes of r.
  RangeQueue& operator-=(const range& r);
  // Appends the union of this set and other to out (out is not cleared).
  void AddTo(const RangeQueue& other, std::vector<range>& out) const;
  // Replaces out by the overlaps of r with the set, ascending.
  void SameTo(const range& r, std::vector<range>& out) const;
  // The first overlap of r with the set; false (out untouched) when none.
  bool FirstSameTo(const range& r, range& out) const;
  // "[offset, length]" of the first maxCount elements, each followed by ","
  // unless it is the last element of the whole set.
  std::string ToString(uint64_t maxCount) const;

  const std::vector<range>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }

 private:
  std::vector<range> ranges_;
};

}  // namespace p2p::rado::heavy
