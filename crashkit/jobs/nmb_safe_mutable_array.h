/*
 * Wraps a std::vector so that each member takes the same recursive_mutex before touching it, and
 * hands out copies (an optional element or a whole vector) rather than references into storage
 * another thread may change. Because the mutex is recursive, a thread that has called lock() can
 * go on calling the members without deadlock, and must match it with unlock(). Adders and
 * replacers test the element with isNone before locking, so only types that convert to bool and
 * are not arithmetic can be refused.
 */
#pragma once

// NMBSafeMutableArray: a list whose every operation holds one recursive
// lock, so that several threads may use it; lock()/unlock() take the same
// lock to make several operations one step. Out-of-range indexes do nothing
// (or answer none), and "none" elements (empty pointers) are ignored.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace crashkit {

template <typename T>
class NMBSafeMutableArray {
 public:
  // Returned by indexOfObject for a none or absent element; it is the int64 maximum, so it never
  // equals a real index.
  static constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

  NMBSafeMutableArray() = default;
  explicit NMBSafeMutableArray(size_t capacity) { array_.reserve(capacity); }

  void lock() { safeLock_.lock(); }
  void unlock() { safeLock_.unlock(); }

  size_t count() const {
    std::lock_guard g(safeLock_);
    return array_.size();
  }
  std::optional<T> objectAtIndex(size_t i) const {
    std::lock_guard g(safeLock_);
    if (i >= array_.size()) return std::nullopt;
    return array_[i];
  }
  void addObject(T x) {
    if (isNone(x)) return;
    std::lock_guard g(safeLock_);
    array_.push_back(std::move(x));
  }
  void insertObject(T x, size_t i) {
    if (isNone(x)) return;
    std::lock_guard g(safeLock_);
    // An index past the end is clamped, so inserting at 1000 into a list of 3 appends at position
    // 3.
    array_.insert(array_.begin() + int64_t(std::min(i, array_.size())), std::move(x));
  }
  void removeLastObject() {
    std::lock_guard g(safeLock_);
    if (!array_.empty()) array_.pop_back();
  }
  void removeObjectAtIndex(size_t i) {
    std::lock_guard g(safeLock_);
    if (i < array_.size()) array_.erase(array_.begin() + int64_t(i));
  }
  void replaceObjectAtIndex(size_t i, T x) {
    if (isNone(x)) return;
    std::lock_guard g(safeLock_);
    if (i < array_.size()) array_[i] = std::move(x);
  }
  std::optional<T> firstObject() const { return objectAtIndex(0); }
  std::optional<T> lastObject() const {
    std::lock_guard g(safeLock_);
    if (array_.empty()) return std::nullopt;
    return array_.back();
  }
  void removeAllObjects() {
    std::lock_guard g(safeLock_);
    array_.clear();
  }
  void removeObjectsInRange(size_t start, size_t length) {
    std::lock_guard g(safeLock_);
    if (length == 0 || start >= array_.size()) return;
    // Compared against size - start so that start + length cannot overflow; e.g. size 5, start 2,
    // length 10 erases indexes 2 to 4.
    const size_t end = length > array_.size() - start ? array_.size() : start + length;
    array_.erase(array_.begin() + int64_t(start), array_.begin() + int64_t(end));
  }
  int64_t indexOfObject(const T& x) const {
    if (isNone(x)) return kNotFound;
    std::lock_guard g(safeLock_);
    auto it = std::find(array_.begin(), array_.end(), x);
    return it == array_.end() ? kNotFound : int64_t(it - array_.begin());
  }
  void removeFirstObject() { removeObjectAtIndex(0); }
  // A copy of the elements (under the lock).
  std::vector<T> snapshot() const {
    std::lock_guard g(safeLock_);
    return array_;
  }

 private:
  static bool isNone(const T& x) {
    if constexpr (std::is_constructible_v<bool, const T&> && !std::is_arithmetic_v<T>)
      return !static_cast<bool>(x);
    else
      return false;
  }
  mutable std::recursive_mutex safeLock_;
  std::vector<T> array_;
};

}  // namespace crashkit
