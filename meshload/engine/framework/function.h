#pragma once

// p2p::function: the engine's own type-erased callable, used for every
// callback, log sink and timer body.
//
// Every function owns its callable on the heap. Copying clones it, so a copy
// keeps working after the original is gone; assignment replaces (and deletes)
// the held callable. Calling an empty function is a caller error: test it
// with operator bool first.

#include <type_traits>
#include <utility>

namespace p2p {

template <class Signature>
class function;

template <class R, class... Args>
class function<R(Args...)> {
 public:
  class __callbase {
   public:
    virtual ~__callbase() = default;
    virtual R operator()(Args... args) = 0;
    virtual __callbase* clone() const = 0;
  };

  // A copy of a lambda or function object.
  template <class F>
  class __callable final : public __callbase {
   public:
    explicit __callable(const F& f) : f_(f) {}
    explicit __callable(F&& f) : f_(std::move(f)) {}
    R operator()(Args... args) override { return f_(std::forward<Args>(args)...); }
    __callbase* clone() const override { return new __callable(f_); }

   private:
    F f_;
  };

  // A plain function pointer (the host's log sinks arrive as these).
  class __callfptr final : public __callbase {
   public:
    using Fptr = R (*)(Args...);
    explicit __callfptr(Fptr p) : p_(p) {}
    R operator()(Args... args) override { return p_(std::forward<Args>(args)...); }
    __callbase* clone() const override { return new __callfptr(p_); }

   private:
    Fptr p_;
  };

  function() = default;
  function(std::nullptr_t) {}
  function(R (*p)(Args...)) : call_(p ? new __callfptr(p) : nullptr) {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, function> && !std::is_pointer_v<D> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  function(F&& f) : call_(new __callable<D>(std::forward<F>(f))) {}

  function(const function& other) : call_(other.call_ ? other.call_->clone() : nullptr) {}
  function(function&& other) noexcept : call_(other.call_) { other.call_ = nullptr; }

  function& operator=(const function& other) {
    if (this != &other) {
      __callbase* copy = other.call_ ? other.call_->clone() : nullptr;
      delete call_;
      call_ = copy;
    }
    return *this;
  }
  function& operator=(function&& other) noexcept {
    if (this != &other) {
      delete call_;
      call_ = other.call_;
      other.call_ = nullptr;
    }
    return *this;
  }
  function& operator=(std::nullptr_t) {
    delete call_;
    call_ = nullptr;
    return *this;
  }

  ~function() { delete call_; }

  explicit operator bool() const { return call_ != nullptr; }
  bool empty() const { return call_ == nullptr; }

  R operator()(Args... args) const { return (*call_)(std::forward<Args>(args)...); }

 private:
  __callbase* call_ = nullptr;
};

}  // namespace p2p
