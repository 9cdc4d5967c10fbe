#pragma once

// Loop scheduling: immediates, one-shot timers, intervals, signal and
// descriptor watches, and the application's small message bus.
//
// Code asks its engine's application (p2p::kApp) for a routine; the
// application's Looper makes a p2p::Routine with a libevent event on the
// engine's base and files it with the RoutineManager of the owner, which is
// always the application itself. The caller keeps the routine and deletes it
// to cancel it.
//
// Rules:
// - Handlers run on the engine thread, one immediate per loop pass, in the
//   order the immediates were scheduled.
// - An immediate's or a timer's handler must not delete its own routine (it
//   is deleted right after the handler returns); a persistent routine's
//   handler may.
// - emit() may be called from any thread (the command queue wakes its engine
//   with it); the other operations belong to the engine thread.
// - At the application's teardown every routine still filed is deleted
//   without running; routine pointers held by owners are then gone.

#include <event2/event.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "framework/Object.h"
#include "framework/function.h"

namespace p2p {

class RoutineManager;
class SyncApplication;

using Handler = function<void(Object*)>;

// A registration on the message bus; the handle onMessage returns.
struct MessageExecutorPair_s {
  uint32_t message = 0;
  Handler handler;
};

class Routine : public Object {
 public:
  enum Kind : uint32_t { kImmediate = 1, kTimer = 2, kPersistent = 3 };

  Routine() = default;
  ~Routine() override;
  int init() override;
  // Takes the routine out of its manager and frees its event.
  int destroy() override;

  RoutineManager* manager = nullptr;
  Object* owner = nullptr;
  uint32_t kind = 0;
  Handler handler;
  event* ev = nullptr;
  // The registration whose emission scheduled this immediate, if any.
  MessageExecutorPair_s* emittedFor = nullptr;

 private:
  void release();
};

class RoutineManager {
 public:
  explicit RoutineManager(event_base* base) : base_(base) {}
  RoutineManager(const RoutineManager&) = delete;
  RoutineManager& operator=(const RoutineManager&) = delete;
  ~RoutineManager();

  Routine* immediate(const Handler& h, Object* owner, MessageExecutorPair_s* emittedFor = nullptr);
  Routine* onTimeout(event_base* base, const timeval& tv, const Handler& h, Object* owner);
  Routine* onInterval(event_base* base, const timeval& tv, const Handler& h, Object* owner);
  Routine* onSignal(event_base* base, int signum, const Handler& h, Object* owner);
  Routine* onReadable(event_base* base, int fd, const Handler& h, Object* owner);
  Routine* onWriteable(event_base* base, int fd, const Handler& h, Object* owner);

  MessageExecutorPair_s* onMessage(uint32_t message, const Handler& h);
  void offMessage(MessageExecutorPair_s* reg);
  void emit(uint32_t message, Object* object);
  void syncEmit(uint32_t message, Object* object);

  // Called by a routine's destroy only.
  void remove(Routine* r);

  // Teardown: drops the due immediate and deletes every filed routine
  // without running it; drops all registrations and pending emissions.
  void clear();

  // Counts, for tests and diagnostics.
  size_t pendingImmediates();
  size_t registrations(uint32_t message);

 private:
  Routine* make(uint32_t kind, const Handler& h, Object* owner);
  Routine* persistent(event_base* base, int fd, short flags, const timeval* tv, const Handler& h,
                      Object* owner);
  void armCurrent();
  static void fireImmediate(evutil_socket_t, short, void* arg);
  static void fireTimer(evutil_socket_t, short, void* arg);
  static void firePersistent(evutil_socket_t, short, void* arg);

  event_base* base_;
  std::recursive_mutex mutex_;
  Routine* current_ = nullptr;
  std::deque<Routine*> pending_;
  std::set<Routine*> timers_;
  std::set<Routine*> persistent_;
  std::map<uint32_t, std::set<MessageExecutorPair_s*>> handlers_;
  std::map<MessageExecutorPair_s*, std::set<Routine*>> pendingEmits_;
};

// The loop scheduler of one application: owner -> routine manager.
class Looper : public Object {
 public:
  explicit Looper(SyncApplication* app) : app_(app) {}
  ~Looper() override;
  int init() override { return 0; }
  int destroy() override;

  void addManager(Object* owner, RoutineManager* manager);
  void removeManager(Object* owner);
  RoutineManager* managerOf(Object* owner) const;

  SyncApplication* app() const { return app_; }

 private:
  SyncApplication* app_;
  std::map<Object*, RoutineManager*> managers_;
};

}  // namespace p2p
