#pragma once

// p2p::Observable: an Object with named events, one callback per event.
//
// Event names are static texts: the table keeps the pointer, not a copy.
// Two pointers to equal texts name the same event. Registration is typed per
// derived class X (X::on(name, function<void(X*)>)), built on onAs below.
//
// Thread rule: an Observable and its callbacks live on one engine thread.

#include <cstring>
#include <map>
#include <string>

#include "framework/Object.h"
#include "framework/function.h"

namespace p2p {

class Observable : public Object {
 public:
  struct Comparer {
    bool operator()(const char* a, const char* b) const { return a != b && std::strcmp(a, b) < 0; }
  };
  using Callback = function<void(Object*)>;

  Observable() = default;
  ~Observable() override;

  int init() override;
  // Removes every callback and clears the last error (the last warning stays).
  int destroy() override;

  virtual Observable* off(const char* name);
  virtual Observable* offAll();
  virtual bool isCallable(const char* name) const;
  // Calls a clone of the callback, so the callback may replace or remove
  // itself while it runs. No callback: nothing happens.
  virtual void trigger(const char* name);
  // Logs, records as the last warning and triggers "warn".
  virtual void warn(int code, const std::string& message);
  // Logs, records as the last error and triggers "error".
  virtual void error(int code, const std::string& message);

  int lastErrorCode() const { return errorCode_; }
  const std::string& lastErrorMessage() const { return errorMessage_; }
  int lastWarnCode() const { return warnCode_; }
  const std::string& lastWarnMessage() const { return warnMessage_; }

 protected:
  // The typed registration every derived class X offers as its own `on`:
  //   X* on(const char* n, function<void(X*)> f) { return onAs(this, n, std::move(f)); }
  // An empty function removes the event's callback.
  template <class X>
  X* onAs(X* self, const char* name, function<void(X*)> fn) {
    if (!fn) {
      off(name);
      return self;
    }
    setCallback(name, Callback([fn](Object* o) { fn(static_cast<X*>(o)); }));
    return self;
  }

  void setCallback(const char* name, Callback cb);

 private:
  void clearAll();

  std::map<const char*, Callback, Comparer> events_;
  int errorCode_ = 0;
  std::string errorMessage_;
  int warnCode_ = 0;
  std::string warnMessage_;
};

}  // namespace p2p
