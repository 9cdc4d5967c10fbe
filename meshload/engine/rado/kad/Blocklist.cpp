#include "rado/kad/Blocklist.h"

#include "framework/utilities.h"
#include "rado/rado_log.h"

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
  int64_t until = time::currentMilliSecond() + ms;
  auto it = entries_.find(name);
  // A block only ever grows: a shorter one leaves a longer one as it is.
  if (it != entries_.end() && it->second >= until) return;
  entries_[name] = until;
  RADO_DEBUG("[RADO]add %s to blocklist, time %u s, current size:%zu", name.c_str(),
             static_cast<unsigned>(ms / 1000), entries_.size());
}

int64_t Blocklist::expiry(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? 0 : it->second;
}

bool Blocklist::contains(const std::string& name) const {
  return entries_.count(name) != 0;
}

void Blocklist::expire(int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second <= nowMs) {
      RADO_DEBUG("[RADO]erase %s from blocklist, current size:%zu", it->first.c_str(),
                 entries_.size() - 1);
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
