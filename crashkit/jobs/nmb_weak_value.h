#pragma once

// NMBWeakValue: a box that refers to an object without keeping it alive;
// reading gives none once the object is gone. Safe from any thread.

#include <memory>
#include <mutex>

namespace crashkit {

template <typename T>
class NMBWeakValue {
 public:
  static std::shared_ptr<NMBWeakValue> valueWithWeakObject(const std::shared_ptr<T>& object) {
    auto box = std::make_shared<NMBWeakValue>();
    box->setWeakObject(object);
    return box;
  }
  std::shared_ptr<T> weakObject() const {
    std::lock_guard g(mutex_);
    return weak_.lock();
  }
  void setWeakObject(const std::shared_ptr<T>& object) {
    std::lock_guard g(mutex_);
    weak_ = object;
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<T> weak_;
};

}  // namespace crashkit
