/*
 * Runs the handlers of routines and message registrations from libevent callbacks. RoutineManager
 * files each routine it makes by kind: immediates wait in a queue, and only one of them (current_)
 * has an armed event, while timers and persistent watches sit in sets. Deleting a routine unfiles
 * it through remove, and deleting the running immediate arms the next. emit turns each
 * registration of a message into an immediate and records it in pendingEmits_, so that offMessage
 * can delete those not yet run. A recursive mutex guards the tables, so handlers and destructors
 * may re-enter the manager while the lock is held.
 */
#include "Looper.h"

#include <vector>

#include "framework/logger.h"

namespace p2p {

// Routine

Routine::~Routine() {
  // Unfiles the routine and frees its event, so deleting a routine cancels it wherever it is
  // filed.
  release();
}

int Routine::init() {
  manager = nullptr;
  owner = nullptr;
  kind = 0;
  ev = nullptr;
  return 0;
}

int Routine::destroy() {
  release();
  return Object::destroy();
}

void Routine::release() {
  // A manager that has already unfiled the routine (clear, or a failed event_new) nulls manager
  // first, so this step is skipped.
  if (manager) {
    RoutineManager* m = manager;
    m->remove(this);
    manager = nullptr;
  }
  if (ev) {
    // The event carries this routine as its callback argument, so the event must not outlive it.
    event_del(ev);
    event_free(ev);
    ev = nullptr;
  }
  owner = nullptr;
  kind = 0;
}

// RoutineManager

RoutineManager::~RoutineManager() {
  clear();
}

Routine* RoutineManager::make(uint32_t kind, const Handler& h, Object* owner) {
  // The routine comes back already pointing at this manager, so its destructor unfiles it.
  Routine* r = new Routine;
  r->init();
  r->stamp("Routine");
  r->manager = this;
  r->owner = owner;
  r->kind = kind;
  r->handler = h;
  return r;
}

void RoutineManager::armCurrent() {
  // Only one immediate has an armed event at a time, and the rest wait in pending_ in scheduling
  // order. For example, three emits queue A, B and C: A is armed, and B is armed only when A's
  // routine is deleted.
  if (current_ || pending_.empty()) return;
  current_ = pending_.front();
  pending_.pop_front();
  const timeval zero{0, 0};
  event_add(current_->ev, &zero);
}

Routine* RoutineManager::immediate(const Handler& h, Object* owner,
                                   MessageExecutorPair_s* emittedFor) {
  // Locked because emit calls this from any thread, and the recursive mutex lets emit hold the
  // lock across these calls.
  std::lock_guard lock(mutex_);
  Routine* r = make(Routine::kImmediate, h, owner);
  r->ev = event_new(base_, -1, 0, &RoutineManager::fireImmediate, r);
  if (!r->ev) {
    // The routine is not filed yet, so manager is cleared to keep the destructor from trying to
    // unfile it.
    r->manager = nullptr;
    delete r;
    return nullptr;
  }
  r->emittedFor = emittedFor;
  // Recorded per registration, so offMessage can delete this routine before it runs.
  if (emittedFor) pendingEmits_[emittedFor].insert(r);
  pending_.push_back(r);
  armCurrent();
  return r;
}

Routine* RoutineManager::onTimeout(event_base* base, const timeval& tv, const Handler& h,
                                   Object* owner) {
  // A null base makes no routine and gives null.
  if (!base) return nullptr;
  std::lock_guard lock(mutex_);
  Routine* r = make(Routine::kTimer, h, owner);
  r->ev = event_new(base, -1, 0, &RoutineManager::fireTimer, r);
  if (!r->ev) {
    r->manager = nullptr;
    delete r;
    return nullptr;
  }
  timers_.insert(r);
  event_add(r->ev, &tv);
  return r;
}

Routine* RoutineManager::persistent(event_base* base, int fd, short flags, const timeval* tv,
                                    const Handler& h, Object* owner) {
  if (!base) return nullptr;
  std::lock_guard lock(mutex_);
  Routine* r = make(Routine::kPersistent, h, owner);
  r->ev = event_new(base, fd, flags, &RoutineManager::firePersistent, r);
  if (!r->ev) {
    r->manager = nullptr;
    delete r;
    return nullptr;
  }
  persistent_.insert(r);
  // tv may be null: the event then waits for its descriptor or signal with no timeout.
  event_add(r->ev, tv);
  return r;
}

Routine* RoutineManager::onInterval(event_base* base, const timeval& tv, const Handler& h,
                                    Object* owner) {
  return persistent(base, -1, EV_TIMEOUT | EV_PERSIST, &tv, h, owner);
}

Routine* RoutineManager::onSignal(event_base* base, int signum, const Handler& h, Object* owner) {
  return persistent(base, signum, EV_SIGNAL | EV_PERSIST, nullptr, h, owner);
}

Routine* RoutineManager::onReadable(event_base* base, int fd, const Handler& h, Object* owner) {
  return persistent(base, fd, EV_READ | EV_PERSIST, nullptr, h, owner);
}

Routine* RoutineManager::onWriteable(event_base* base, int fd, const Handler& h, Object* owner) {
  // Without EV_PERSIST the event fires once, but the routine stays filed until its owner deletes
  // it.
  return persistent(base, fd, EV_WRITE, nullptr, h, owner);
}

void RoutineManager::fireImmediate(evutil_socket_t, short, void* arg) {
  auto* r = static_cast<Routine*>(arg);
  RoutineManager* m = r->manager;
  Handler copy;
  Object* owner = nullptr;
  {
    // Handler and owner are read under the lock, since emit and offMessage change the tables; the
    // handler itself runs with the lock released.
    std::lock_guard lock(m->mutex_);
    copy = r->handler;
    owner = r->owner;
    // Forget the emission record before the call, so that an offMessage
    // from inside the handler cannot delete the running routine.
    if (r->emittedFor) {
      auto it = m->pendingEmits_.find(r->emittedFor);
      if (it != m->pendingEmits_.end()) {
        it->second.erase(r);
        if (it->second.empty()) m->pendingEmits_.erase(it);
      }
      r->emittedFor = nullptr;
    }
  }
  // A copy runs, so the call does not read the routine's own fields.
  if (copy) copy(owner);
  std::lock_guard lock(m->mutex_);
  // Deleting the routine unfiles it through remove, which clears current_ and arms the next queued
  // immediate.
  delete r;
}

void RoutineManager::fireTimer(evutil_socket_t, short, void* arg) {
  auto* r = static_cast<Routine*>(arg);
  Handler copy = r->handler;
  if (copy) copy(r->owner);
  // A timer fires once, so its routine is deleted here, which also takes it out of timers_.
  delete r;
}

void RoutineManager::firePersistent(evutil_socket_t, short, void* arg) {
  auto* r = static_cast<Routine*>(arg);
  // Handler and owner are copied before the call because r is not touched once the handler may
  // have deleted it; the event stays armed for later firings.
  Handler copy = r->handler;
  Object* owner = r->owner;
  if (copy) copy(owner);  // may delete r
}

void RoutineManager::remove(Routine* r) {
  std::lock_guard lock(mutex_);
  switch (r->kind) {
    case Routine::kImmediate: {
      if (r->emittedFor) {
        auto it = pendingEmits_.find(r->emittedFor);
        if (it != pendingEmits_.end()) {
          it->second.erase(r);
          if (it->second.empty()) pendingEmits_.erase(it);
        }
        r->emittedFor = nullptr;
      }
      // When the running immediate leaves, the next queued one is armed; one still waiting is only
      // dropped from the queue by a linear search.
      if (current_ == r) {
        current_ = nullptr;
        armCurrent();
      } else {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (*it == r) {
            pending_.erase(it);
            break;
          }
        }
      }
      break;
    }
    case Routine::kTimer:
      timers_.erase(r);
      break;
    case Routine::kPersistent:
      persistent_.erase(r);
      break;
    default:
      break;
  }
}

MessageExecutorPair_s* RoutineManager::onMessage(uint32_t message, const Handler& h) {
  std::lock_guard lock(mutex_);
  auto* reg = new MessageExecutorPair_s{message, h};
  // Handlers of one message sit in a std::set of pointers, so emit and syncEmit visit them in
  // address order, not registration order.
  handlers_[message].insert(reg);
  return reg;
}

void RoutineManager::offMessage(MessageExecutorPair_s* reg) {
  if (!reg) return;
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(reg->message);
  if (it == handlers_.end() || it->second.erase(reg) == 0) return;  // not ours
  if (it->second.empty()) handlers_.erase(it);
  // Immediates this registration scheduled but has not yet run are deleted, so its handler never
  // runs after it is unregistered.
  auto pend = pendingEmits_.find(reg);
  if (pend != pendingEmits_.end()) {
    // The set is moved out and its entry erased before any routine is deleted, since each deletion
    // re-enters the manager through remove.
    std::set<Routine*> routines = std::move(pend->second);
    pendingEmits_.erase(pend);
    for (Routine* r : routines) {
      r->emittedFor = nullptr;
      delete r;  // the current one arms the next
    }
  }
  delete reg;
}

void RoutineManager::emit(uint32_t message, Object* object) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(message);
  if (it == handlers_.end()) return;
  // A copy: immediate() does not touch the handler table, but stay safe.
  std::vector<MessageExecutorPair_s*> regs(it->second.begin(), it->second.end());
  // Each registration gets its own immediate carrying its handler and the object; nothing runs
  // during this call.
  for (MessageExecutorPair_s* reg : regs) immediate(reg->handler, object, reg);
}

void RoutineManager::syncEmit(uint32_t message, Object* object) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(message);
  if (it == handlers_.end()) return;
  // Copies of the handlers: a handler may unregister (and so free) any
  // registration, its own included, while the dispatch goes on.
  std::vector<Handler> copies;
  copies.reserve(it->second.size());
  for (MessageExecutorPair_s* reg : it->second) copies.push_back(reg->handler);
  // These run at once, on the caller's thread, with the lock held; the recursive mutex lets
  // handlers call back into the manager.
  for (Handler& h : copies) {
    if (h) h(object);
  }
}

void RoutineManager::clear() {
  // Routines are gathered under the lock and deleted after it is released, and manager is nulled
  // first so no destructor calls remove on the emptied tables.
  std::vector<Routine*> doomed;
  {
    std::lock_guard lock(mutex_);
    if (current_) doomed.push_back(current_);
    current_ = nullptr;
    doomed.insert(doomed.end(), pending_.begin(), pending_.end());
    pending_.clear();
    doomed.insert(doomed.end(), timers_.begin(), timers_.end());
    timers_.clear();
    doomed.insert(doomed.end(), persistent_.begin(), persistent_.end());
    persistent_.clear();
    for (auto& entry : handlers_) {
      // Registrations handed out by onMessage are freed here as well.
      for (MessageExecutorPair_s* reg : entry.second) delete reg;
    }
    handlers_.clear();
    pendingEmits_.clear();
  }
  for (Routine* r : doomed) {
    r->manager = nullptr;  // already unfiled
    r->emittedFor = nullptr;
    delete r;
  }
}

size_t RoutineManager::pendingImmediates() {
  std::lock_guard lock(mutex_);
  // The running immediate counts as pending too.
  return pending_.size() + (current_ ? 1 : 0);
}

size_t RoutineManager::registrations(uint32_t message) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(message);
  return it == handlers_.end() ? 0 : it->second.size();
}

// Looper

Looper::~Looper() {
  // The managers are only mapped here and never deleted.
  managers_.clear();
}

int Looper::destroy() {
  managers_.clear();
  return Object::destroy();
}

void Looper::addManager(Object* owner, RoutineManager* manager) {
  // One manager per owner; adding again replaces the earlier mapping.
  managers_[owner] = manager;
}

void Looper::removeManager(Object* owner) {
  managers_.erase(owner);
}

// Null for an owner with no manager.
RoutineManager* Looper::managerOf(Object* owner) const {
  auto it = managers_.find(owner);
  return it == managers_.end() ? nullptr : it->second;
}

}  // namespace p2p
