// p2p::net::punch::WaitGroup: lets one port-guessing attempt of the engine
// thread run at a time ("attack" or "bet") and keeps a cool-down between two
// of them.
//
//   lockState 0 free -> 1 an attack or bet runs -> 2 cooling down -> 0
//
// Waiting attempts queue up (at most kQueueLimit per queue, oldest first).
// When the group is free, the first waiting attacker is let go; with no
// attacker waiting, every waiting bettor is. The cool-down timer belongs to
// the group: `destroy` (and the destructor) cancels it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

struct event;
struct event_base;

namespace p2p::net::punch {

// What waits in the group: a worker in a waiting state.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // The group lets this attacker go ("attack").
  virtual void onAttack() = 0;
  // The group lets the bettors go ("bet").
  virtual void onBet() = 0;
};

class WaitGroup {
 public:
  static constexpr size_t kQueueLimit = 5;
  static constexpr int kQueueFull = 4;  // error code: "waiting queue is full"

  explicit WaitGroup(event_base* engine);
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  int init() { return 0; }
  // Empties both queues and cancels the cool-down.
  int destroy();

  // Queues an attacker or a bettor: 0, or kQueueFull when the queue holds
  // kQueueLimit already (nothing queued). The first one in an empty queue
  // notifies.
  int joinAttack(Waiter* w);
  int joinBet(Waiter* w);
  // Takes a waiter out of both queues.
  void erase(Waiter* w);

  // Takes the lock at once when the group is free (no queue, no cool-down
  // running): true when taken; `unlock` gives it back.
  bool tryLock();
  // Lets the waiting go when the group is free.
  void notifyAll();
  // A guessing state ended: cool down, then notify.
  void unlock();
  // The end of the cool-down (the timer's callback).
  void coolDownEnded();

  bool coolingDown() const;

  event_base* engine = nullptr;
  uint32_t lockState = 0;
  std::list<Waiter*> attackQueue;
  std::list<Waiter*> betQueue;
  event* timer = nullptr;
  int64_t coolDownUs = 60 * 1000000LL;
};

}  // namespace p2p::net::punch
