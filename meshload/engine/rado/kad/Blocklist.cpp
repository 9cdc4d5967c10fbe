#include "rado/kad/Blocklist.h"

#include "framework/utilities.h"

namespace p2p::rado::kad {

Blocklist::~Blocklist() {
  destroy();
}

int Blocklist::start(event_base* base) {
  if (!base) return 1;
  if (timer_) return 0;
  timer_ = event_new(base, -1, EV_PERSIST, &Blocklist::onTick, this);
  if (!timer_) return 1;
  timeval tv{1, 0};
  event_add(timer_, &tv);
  return 0;
}

int Blocklist::destroy() {
  if (timer_) {
    event_free(timer_);
    timer_ = nullptr;
  }
  entries_.clear();
  return 0;
}

void Blocklist::add(const std::string& name, int64_t ms) {
  const int64_t until = time::currentMilliSecond() + ms;
  auto [it, inserted] = entries_.emplace(name, until);
  if (!inserted && it->second < until) it->second = until;
}

bool Blocklist::contains(const std::string& name) const {
  return entries_.count(name) != 0;
}

void Blocklist::expire(int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second <= nowMs) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Blocklist::onTick(evutil_socket_t, short, void* arg) {
  static_cast<Blocklist*>(arg)->expire(time::currentMilliSecond());
}

}  // namespace p2p::rado::kad
