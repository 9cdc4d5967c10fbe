#include "rado/heavy/RangeQueue.h"

#include <algorithm>
#include <cstdio>

namespace p2p::rado::heavy {

range::range(uint64_t off, uint64_t len) : offset(off), length(len) {
  if (offset + length < offset) length = nlength - offset;
}

void range::setEnd(uint64_t e) {
  length = e - offset;
  if (offset + length < offset) length = nlength - offset;
}

void RangeQueue::Init(const std::vector<range>& list) {
  ranges_ = list;
  std::sort(ranges_.begin(), ranges_.end());
  size_t c = 0;
  while (c + 1 < ranges_.size()) {
    range& cur = ranges_[c];
    const range& next = ranges_[c + 1];
    if (cur.end() < next.offset) {
      ++c;
      continue;
    }
    if (cur.end() < next.end()) cur.setEnd(next.end());
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(c + 1));
  }
}

RangeQueue& RangeQueue::operator+=(const range& r) {
  if (r.length == 0) return *this;
  const uint64_t rEnd = r.end();
  if (ranges_.empty()) {
    ranges_.emplace_back(r.offset, rEnd - r.offset);
    return *this;
  }
  uint64_t start = r.offset;
  uint64_t newEnd = rEnd;
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r);
  if (it != ranges_.begin()) {
    auto p = it - 1;
    if (r.offset <= p->end()) {
      if (rEnd <= p->end()) return *this;
      start = p->offset;
      it = ranges_.erase(p);
    }
  }
  auto last = it;
  while (last != ranges_.end() && last->offset <= rEnd) {
    newEnd = std::max(newEnd, last->end());
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, range(start, newEnd - start));
  return *this;
}

RangeQueue& RangeQueue::operator-=(const range& r) {
  if (r.length == 0 || ranges_.empty()) return *this;
  const uint64_t rEnd = r.end();
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r);
  if (it != ranges_.begin()) {
    auto p = it - 1;
    if (r.offset < p->end()) {
      const uint64_t e = p->end();
      p->setEnd(r.offset);
      if (p->length == 0) {
        it = ranges_.erase(p);
      } else {
        it = p + 1;
      }
      if (rEnd < e) {
        ranges_.insert(it, range(rEnd, e - rEnd));
        return *this;
      }
    }
  }
  auto first = it;
  while (it != ranges_.end() && it->offset < rEnd) {
    if (it->end() <= rEnd) {
      ++it;
      continue;
    }
    const uint64_t e = it->end();
    it->offset = rEnd;
    it->length = e - rEnd;
    break;
  }
  ranges_.erase(first, it);
  return *this;
}

void RangeQueue::AddTo(const RangeQueue& other, std::vector<range>& out) const {
  auto a = ranges_.begin();
  auto b = other.ranges_.begin();
  const auto aEnd = ranges_.end();
  const auto bEnd = other.ranges_.end();
  bool open = false;
  uint64_t start = 0;
  auto emit = [&](const range& x) {
    if (open) {
      out.emplace_back(start, x.end() - start);
      open = false;
    } else {
      out.push_back(x);
    }
  };
  while (a != aEnd && b != bEnd) {
    if (a->end() < b->offset) {
      emit(*a);
      ++a;
    } else if (b->end() < a->offset) {
      emit(*b);
      ++b;
    } else {
      if (!open) {
        open = true;
        start = std::min(a->offset, b->offset);
      }
      if (a->end() < b->end()) {
        ++a;
      } else {
        ++b;
      }
    }
  }
  for (; a != aEnd; ++a) emit(*a);
  for (; b != bEnd; ++b) emit(*b);
}

void RangeQueue::SameTo(const range& r, std::vector<range>& out) const {
  out.clear();
  const uint64_t rEnd = r.end();
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->offset < rEnd; ++it) {
    if (r.offset < it->end()) {
      const uint64_t from = std::max(r.offset, it->offset);
      const uint64_t to = std::min(it->end(), rEnd);
      out.emplace_back(from, to - from);
      if (it->end() > rEnd) break;
    }
  }
}

bool RangeQueue::FirstSameTo(const range& r, range& out) const {
  const uint64_t rEnd = r.end();
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->offset < rEnd; ++it) {
    if (r.offset < it->end()) {
      const uint64_t from = std::max(r.offset, it->offset);
      const uint64_t to = std::min(it->end(), rEnd);
      out = range(from, to - from);
      return true;
    }
  }
  return false;
}

std::string RangeQueue::ToString(uint64_t maxCount) const {
  std::string text;
  const uint64_t n = std::min<uint64_t>(ranges_.size(), maxCount);
  for (uint64_t i = 0; i < n; ++i) {
    char buf[256] = {0};
    std::snprintf(
        buf, sizeof buf, "[%llu, %llu]%s", static_cast<unsigned long long>(ranges_[i].offset),
        static_cast<unsigned long long>(ranges_[i].length), i + 1 < ranges_.size() ? "," : "");
    text += buf;
  }
  return text;
}

}  // namespace p2p::rado::heavy
