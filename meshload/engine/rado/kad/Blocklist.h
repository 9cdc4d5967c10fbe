#pragma once

// p2p::rado::kad::Blocklist: DHT node names that a resource keeps away from
// for a while, each until its own expiry. A persistent one-second timer on
// the engine's loop drops the expired names.

#include <event2/event.h>

#include <cstdint>
#include <map>
#include <string>

#include "framework/Object.h"

namespace p2p::rado::kad {

class Blocklist : public Object {
 public:
  Blocklist() = default;
  ~Blocklist() override;

  // Starts the one-second timer on base; 0, or 1 without a loop.
  int start(event_base* base);
  int destroy() override;

  // Blocks name until now + ms; a block never shortens: when the name is
  // already blocked for at least that long, nothing changes.
  void add(const std::string& name, int64_t ms);
  // The name's expiry in epoch milliseconds, 0 when not blocked.
  int64_t expiry(const std::string& name) const;
  bool contains(const std::string& name) const;
  size_t size() const { return entries_.size(); }
  // Drops the names whose expiry is at or before nowMs (the timer's work).
  void expire(int64_t nowMs);

  event* timer() const { return timer_; }

 private:
  static void onTick(evutil_socket_t, short, void* arg);

  std::map<std::string, int64_t> entries_;
  event* timer_ = nullptr;
};

}  // namespace p2p::rado::kad
