#pragma once

// p2p::MultiObservable<T>: an Object whose events carry one callback per
// listening owner. T is the concrete class deriving from it.
//
// An owner removes its callbacks (offAll or off) in its own destroy, before it
// goes away: entries are never removed on a listener's behalf. A dispatch
// calls copies taken before its first call, in ascending owner address:
// callbacks removed during the dispatch still run in it, callbacks added
// during it do not.

#include <cstring>
#include <map>
#include <string>

#include "framework/Object.h"
#include "framework/function.h"
#include "framework/logger.h"

namespace p2p {

template <class T>
class MultiObservable : public Object {
 public:
  struct Comparer {
    bool operator()(const char* a, const char* b) const { return a != b && std::strcmp(a, b) < 0; }
  };
  using Callback = function<void(Object*)>;
  using Owners = std::map<Object*, Callback>;

  MultiObservable() = default;
  ~MultiObservable() override { clearAll(); }

  int init() override { return 0; }
  int destroy() override {
    clearAll();
    return Object::destroy();
  }

  // Stores fn for (name, owner), replacing that owner's earlier callback.
  // An empty fn acts as off(name, owner).
  virtual T* on(const char* name, function<void(T*)> fn, Object* owner) {
    if (!fn) return off(name, owner);
    events_[name][owner] = Callback([fn](Object* o) { fn(static_cast<T*>(o)); });
    return self();
  }

  // With an owner: that owner's callback; with a null owner: the whole event.
  virtual T* off(const char* name, Object* owner) {
    auto it = events_.find(name);
    if (it == events_.end()) return self();
    if (!owner) {
      events_.erase(it);
      return self();
    }
    it->second.erase(owner);
    if (it->second.empty()) events_.erase(it);
    return self();
  }

  // With an owner: its callbacks on every event; with a null owner: everything.
  virtual T* offAll(Object* owner) {
    if (!owner) {
      events_.clear();
      return self();
    }
    for (auto it = events_.begin(); it != events_.end();) {
      it->second.erase(owner);
      if (it->second.empty()) {
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
    return self();
  }

  virtual bool isCallable(const char* name) const { return events_.count(name) != 0; }

  virtual void trigger(const char* name) {
    auto it = events_.find(name);
    if (it == events_.end()) return;
    Owners copies = it->second;
    for (auto& entry : copies) {
      if (entry.second) entry.second(this);
    }
  }

  virtual void warn(int code, const std::string& message) {
    logger::warn("%p warn:%d msg:%s", static_cast<void*>(this), code, message.c_str());
    warnCode_ = code;
    warnMessage_ = message;
    trigger("warn");
  }

  virtual void error(int code, const std::string& message) {
    errorCode_ = code;
    errorMessage_ = message;
    trigger("error");
  }

  int lastErrorCode() const { return errorCode_; }
  const std::string& lastErrorMessage() const { return errorMessage_; }
  int lastWarnCode() const { return warnCode_; }
  const std::string& lastWarnMessage() const { return warnMessage_; }

 private:
  T* self() { return static_cast<T*>(this); }
  void clearAll() {
    events_.clear();
    errorCode_ = 0;
    errorMessage_.clear();
  }

  std::map<const char*, Owners, Comparer> events_;
  int errorCode_ = 0;
  std::string errorMessage_;
  int warnCode_ = 0;
  std::string warnMessage_;
};

}  // namespace p2p
