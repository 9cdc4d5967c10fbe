// p2p::net::xntp::Arrivals: the receiver's arrival records, one entry per
// packet index from the head, kept as runs of equal entries: received,
// lost and not yet accounted (no time), lost and accounted (a loss time).
// A gap of any length is one run, so that what one datagram costs does not
// grow with the index it claims: appending, marking, dropping from the head
// and the loss detection's searches touch a few runs (each found in
// O(log runs)), and a feedback list walks one run per list byte.
//
// Times: of each run only the first and the last entry's time is kept. No
// other is ever read: the loss detection reads the last entry with a time
// before a gap, the first one after it and the newest entry; an entry that
// is received or accounted stays so, so an entry inside a run never comes
// to border a gap.
//
// At most kMaxRuns runs: past that the oldest go, as the oldest entries go
// once the entries reach their maximum; the caller moves its base by as
// many entries as were dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

namespace p2p::net::xntp {

class Arrivals {
 public:
  struct Entry {
    double time = 0;
    uint8_t received = 0;
  };
  static constexpr size_t npos = SIZE_MAX;
  // 16,384 runs of 64-byte map nodes: about the memory that 81,920 entries
  // of 16 bytes took.
  static constexpr size_t kMaxRuns = 16384;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t runs() const { return runs_.size(); }
  // Runs visited, made or dropped since construction (a measure of the
  // work done, for tests).
  uint64_t steps() const { return steps_; }

  void reset() {
    steps_ += runs_.size();
    runs_.clear();
    head_ = 0;
    size_ = 0;
  }

  // Entry k from the head (k < size()); inside a run, the run's last time.
  Entry at(size_t k) const {
    auto it = find(k);
    const uint64_t abs = head_ + k;
    const double t = abs == it->first && it->second.length > 1 ? it->second.first : it->second.last;
    return {t, it->second.kind == kReceived ? uint8_t{1} : uint8_t{0}};
  }

  // Drops n entries from the head (all when n >= size()).
  void removeFront(size_t n) {
    while (n > 0 && !runs_.empty()) {
      auto it = runs_.begin();
      ++steps_;
      if (it->second.length <= n) {
        n -= it->second.length;
        head_ += it->second.length;
        size_ -= it->second.length;
        runs_.erase(it);
        continue;
      }
      auto node = runs_.extract(it);
      node.key() += n;
      node.mapped().length -= static_cast<uint32_t>(n);
      runs_.insert(std::move(node));
      head_ += n;
      size_ -= n;
      n = 0;
    }
    if (runs_.empty()) size_ = 0;
  }

  // n lost entries without a time at the end.
  void appendGap(size_t n) {
    if (n == 0) return;
    ++steps_;
    const uint64_t end = head_ + size_;
    if (!runs_.empty() && runs_.rbegin()->second.kind == kUntimed) {
      runs_.rbegin()->second.length += static_cast<uint32_t>(n);
    } else {
      runs_.emplace_hint(runs_.end(), end, Run{static_cast<uint32_t>(n), kUntimed, 0, 0});
    }
    size_ += n;
  }

  // A received entry at the end.
  void pushBack(double t) {
    ++steps_;
    const uint64_t end = head_ + size_;
    if (!runs_.empty() && runs_.rbegin()->second.kind == kReceived) {
      Run& r = runs_.rbegin()->second;
      ++r.length;
      r.last = t;
    } else {
      runs_.emplace_hint(runs_.end(), end, Run{1, kReceived, t, t});
    }
    ++size_;
  }

  // Entry k (k < size()) received at t.
  void mark(size_t k, double t) {
    auto it = find(k);
    const uint64_t abs = head_ + k;
    Run& r = it->second;
    if (r.kind == kReceived) {
      if (abs == it->first) r.first = t;
      if (abs == it->first + r.length - 1) r.last = t;
      return;
    }
    setRun(it, abs, 1, kReceived, t, t);
  }

  // The newest entry without a time in [from, to) (to <= size()), or npos.
  size_t newestUntimed(size_t from, size_t to) const {
    if (from >= to) return npos;
    auto it = find(to - 1);
    for (;;) {
      ++steps_;
      const size_t start = static_cast<size_t>(it->first - head_);
      if (it->second.kind == kUntimed) {
        const size_t last = std::min(to - 1, start + it->second.length - 1);
        return last >= from ? last : npos;
      }
      if (start <= from || it == runs_.begin()) return npos;
      --it;
    }
  }

  // The nearest entry with a time before k, or npos.
  size_t timedBefore(size_t k) const {
    if (k == 0) return npos;
    auto it = find(k - 1);
    ++steps_;
    if (it->second.kind != kUntimed) return k - 1;
    if (it == runs_.begin()) return npos;
    // Neighbouring runs differ in kind: the one before has a time.
    --it;
    ++steps_;
    return static_cast<size_t>(it->first - head_) + it->second.length - 1;
  }

  // The first entry with a time after k, or `last` when none is before it.
  size_t timedAfter(size_t k, size_t last) const {
    if (k + 1 >= last) return last;
    auto it = find(k + 1);
    ++steps_;
    if (it->second.kind != kUntimed) return k + 1;
    const size_t next = static_cast<size_t>(it->first - head_) + it->second.length;
    return next < last ? next : last;
  }

  // Entries [from, to] (all without a time) lost and accounted, the first
  // at time `first` and the last at `last`.
  void account(size_t from, size_t to, double first, double last) {
    if (from > to) return;
    setRun(find(from), head_ + from, to - from + 1, kTimed, first, last);
  }

  // Calls f(received, n) for the runs of the first `count` entries, in
  // order, until it returns false. Neighbouring calls may have the same
  // flag (a lost run with a time beside one without).
  template <class F>
  void forRuns(size_t count, F&& f) const {
    size_t done = 0;
    for (auto it = runs_.begin(); it != runs_.end() && done < count; ++it) {
      ++steps_;
      const size_t n = std::min<size_t>(it->second.length, count - done);
      done += n;
      if (!f(it->second.kind == kReceived, n)) return;
    }
  }

  // Drops the oldest runs while more than `keep` are held; the number of
  // entries dropped.
  size_t trim(size_t keep) {
    size_t dropped = 0;
    while (runs_.size() > keep) {
      auto it = runs_.begin();
      ++steps_;
      dropped += it->second.length;
      head_ += it->second.length;
      size_ -= it->second.length;
      runs_.erase(it);
    }
    return dropped;
  }

 private:
  enum Kind : uint8_t { kUntimed, kTimed, kReceived };
  struct Run {
    uint32_t length;
    Kind kind;
    double first, last;
  };
  using Runs = std::map<uint64_t, Run>;

  // The run holding entry k (k < size()).
  Runs::const_iterator find(size_t k) const {
    ++steps_;
    auto it = runs_.upper_bound(head_ + k);
    return std::prev(it);
  }
  Runs::iterator find(size_t k) {
    ++steps_;
    auto it = runs_.upper_bound(head_ + k);
    return std::prev(it);
  }

  // Makes entries [abs, abs + n) of run `it` (which holds them all) one run
  // of `kind`, splitting `it` around them and joining neighbours of the
  // same kind.
  void setRun(Runs::iterator it, uint64_t abs, size_t n, Kind kind, double first, double last) {
    const uint64_t start = it->first;
    const Run old = it->second;
    const uint64_t end = start + old.length;  // one past
    auto at = it;
    if (abs > start) {
      it->second.length = static_cast<uint32_t>(abs - start);
      at = runs_.emplace_hint(std::next(it), abs, Run{static_cast<uint32_t>(n), kind, first, last});
    } else {
      it->second = Run{static_cast<uint32_t>(n), kind, first, last};
    }
    if (abs + n < end)
      runs_.emplace_hint(std::next(at), abs + n,
                         Run{static_cast<uint32_t>(end - abs - n), old.kind, old.first, old.last});
    steps_ += 2;
    // Join the run after, then the one before.
    auto next = std::next(at);
    if (next != runs_.end() && next->second.kind == kind) {
      at->second.length += next->second.length;
      at->second.last = next->second.last;
      runs_.erase(next);
    }
    if (at != runs_.begin()) {
      auto prev = std::prev(at);
      if (prev->second.kind == kind) {
        prev->second.length += at->second.length;
        prev->second.last = at->second.last;
        runs_.erase(at);
      }
    }
  }

  Runs runs_;
  uint64_t head_ = 0;  // the head entry's position since construction
  size_t size_ = 0;
  mutable uint64_t steps_ = 0;
};

}  // namespace p2p::net::xntp
