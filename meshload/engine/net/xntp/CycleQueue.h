// p2p::CycleQueue<T, Initial, Max>: a ring of T that grows by doubling from
// Initial to Max slots and holds at most capacity - 1 elements (empty when
// head == tail, full when tail + 1 == head modulo the capacity). At the
// maximum a push drops the element at the other end instead of growing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/Object.h"

namespace p2p {

template <class T, size_t Initial, size_t Max>
class CycleQueue : public Object {
  static_assert(Initial >= 2 && Initial <= Max, "a ring of at least two slots");

 public:
  CycleQueue() : data_(Initial) {}

  virtual void append(size_t n, const T& v) {
    for (size_t i = 0; i < n; ++i) push_back(v);
  }
  virtual void remove(size_t n) {
    for (size_t i = 0; i < n && !empty(); ++i) pop_front();
  }
  virtual void push_back(const T& v) {
    if (full()) {
      if (capacity() < Max) {
        resize(2 * capacity());
      } else {
        head_ = (head_ + 1) % capacity();
      }
    }
    data_[tail_] = v;
    tail_ = (tail_ + 1) % capacity();
  }
  virtual void push_front(const T& v) {
    if (full()) {
      if (capacity() < Max) {
        resize(2 * capacity());
      } else {
        tail_ = (tail_ + capacity() - 1) % capacity();
      }
    }
    head_ = (head_ + capacity() - 1) % capacity();
    data_[head_] = v;
  }
  virtual void pop_back() {
    if (!empty()) tail_ = (tail_ + capacity() - 1) % capacity();
  }
  virtual void pop_front() {
    if (!empty()) head_ = (head_ + 1) % capacity();
  }
  virtual bool empty() const { return head_ == tail_; }
  virtual bool full() const { return (tail_ + 1) % capacity() == head_; }
  virtual size_t size() const { return (tail_ + capacity() - head_) % capacity(); }
  // Grows only, to at most Max; wrapped contents are unrolled to the start.
  virtual void resize(size_t n) {
    const size_t target = n < Max ? n : Max;
    if (target <= capacity()) return;
    const size_t count = size();
    std::vector<T> fresh(target);
    if (tail_ < head_) {
      for (size_t i = 0; i < count; ++i) fresh[i] = data_[(head_ + i) % capacity()];
      head_ = 0;
      tail_ = count;
    } else {
      for (size_t i = head_; i < tail_; ++i) fresh[i] = data_[i];
    }
    data_.swap(fresh);
  }
  virtual void reset() {
    head_ = tail_ = 0;
    for (auto& v : data_) v = T();
  }

  size_t capacity() const { return data_.size(); }
  // The element k positions from the head (k < size()).
  T& at(size_t k) { return data_[(head_ + k) % capacity()]; }
  const T& at(size_t k) const { return data_[(head_ + k) % capacity()]; }
  T& front() { return data_[head_]; }
  T& back() { return data_[(tail_ + capacity() - 1) % capacity()]; }

 private:
  std::vector<T> data_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace p2p
