// Base of every listener that hands accepted requests to the hub: the TCP
// listener and the peer-connection listener (and test equipment). A
// concrete listener stores the request it has just accepted in `accepted`
// and triggers "new_request".
#pragma once

#include <cstdint>

#include "framework/Observable.h"

namespace p2p::http {

class Request;

class IListener : public p2p::Observable {
 public:
  ~IListener() override { accepted = nullptr; }

  IListener* on(const char* name, p2p::function<void(IListener*)> fn) {
    return onAs<IListener>(this, name, fn);
  }

  int init() override { return 0; }
  int destroy() override {
    accepted = nullptr;
    return 0;
  }
  // The bound port, or 1 on failure.
  virtual int listen(uint16_t port, bool anyAddr) = 0;
  virtual void close() = 0;

  Request* accepted = nullptr;
};

}  // namespace p2p::http
