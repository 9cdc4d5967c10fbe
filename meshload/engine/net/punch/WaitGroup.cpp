/*
 * Serializes port-guessing attempts on one libevent loop. Waiters join an attack queue or a bet
 * queue, and notifyAll lets them go while lockState is 0. tryLock takes the lock (state 1), and
 * unlock moves the group to cooling down (state 2) with a one-shot timer whose callback sets
 * lockState back to 0 and notifies again. Queued waiters stay queued while they run; only erase or
 * destroy takes them out. The group owns the timer and frees it on every path that replaces or
 * ends it.
 */
#include "net/punch/WaitGroup.h"

#include <event2/event.h>

#include <algorithm>
#include <vector>

#include "framework/logger.h"

namespace p2p::net::punch {

namespace {

// Libevent trampoline: arg is the WaitGroup that unlock registered with the timer.
void onTimer(evutil_socket_t, short, void* arg) {
  static_cast<WaitGroup*>(arg)->coolDownEnded();
}

}  // namespace

WaitGroup::WaitGroup(event_base* base) : engine(base) {}

WaitGroup::~WaitGroup() {
  destroy();
}

int WaitGroup::destroy() {
  attackQueue.clear();
  betQueue.clear();
  if (timer) {
    event_free(timer);
    timer = nullptr;
  }
  return 0;
}

int WaitGroup::joinAttack(Waiter* w) {
  if (attackQueue.size() >= kQueueLimit) {
    logger::warn("waiting queue is full");
    return kQueueFull;
  }
  const bool wasEmpty = attackQueue.empty();
  attackQueue.push_back(w);
  // Only the first waiter into an empty queue notifies; later ones are reached by a later
  // notifyAll, such as the one at the end of a cool-down.
  if (wasEmpty) notifyAll();
  return 0;
}

int WaitGroup::joinBet(Waiter* w) {
  if (betQueue.size() >= kQueueLimit) {
    logger::warn("waiting queue is full");
    return kQueueFull;
  }
  const bool wasEmpty = betQueue.empty();
  betQueue.push_back(w);
  if (wasEmpty) notifyAll();
  return 0;
}

void WaitGroup::erase(Waiter* w) {
  if (logger::canLog("net", 0))
    logger::debug("[NET]waitGroup erase worker %p", static_cast<void*>(w));
  attackQueue.remove(w);
  betQueue.remove(w);
}

void WaitGroup::notifyAll() {
  if (lockState != 0) {
    if (logger::canLog("net", 0))
      logger::debug("[NET]wait group not allow attack state: %u", lockState);
    return;
  }
  if (!attackQueue.empty()) {
    // Only the front attacker is called, and it stays in the queue, so no bettor is reached until
    // that attacker is erased.
    attackQueue.front()->onAttack();
    return;
  }
  // A copy: a bettor that goes takes itself out of the queue.
  const std::vector<Waiter*> bettors(betQueue.begin(), betQueue.end());
  for (Waiter* w : bettors) {
    // One that an earlier bettor's turn removed is no longer waiting.
    if (std::find(betQueue.begin(), betQueue.end(), w) == betQueue.end()) continue;
    w->onBet();
  }
}

bool WaitGroup::tryLock() {
  if (lockState != 0) return false;
  lockState = 1;
  return true;
}

void WaitGroup::unlock() {
  lockState = 2;
  if (timer) {
    event_free(timer);
    timer = nullptr;
  }
  if (!engine) {
    logger::error("wait group without an engine: cool-down not armed, lock released");
    lockState = 0;
    notifyAll();
    return;
  }
  timer = evtimer_new(engine, onTimer, this);
  // Splits microseconds into seconds and microseconds: the default 60000000 gives 60 s and 0 us,
  // and 1500000 would give 1 s and 500000 us.
  timeval tv{static_cast<time_t>(coolDownUs / 1000000),
             static_cast<suseconds_t>(coolDownUs % 1000000)};
  if (!timer || evtimer_add(timer, &tv) != 0) {
    logger::error("wait group cool-down timer failed; lock released");
    if (timer) event_free(timer);
    timer = nullptr;
    lockState = 0;
    notifyAll();
  }
}

void WaitGroup::coolDownEnded() {
  if (timer) {
    event_free(timer);
    timer = nullptr;
  }
  lockState = 0;
  notifyAll();
}

bool WaitGroup::coolingDown() const {
  return timer && evtimer_pending(timer, nullptr);
}

}  // namespace p2p::net::punch
