// p2p::net::punch::Worker and IState: one punch attempt between a local
// and a remote character, walked through the punch states (States.h holds
// their decisions as tables; the state objects here act on them: sockets,
// paths, timers and packets).
//
// Worker status: 0 new, 1 running, 2 established (its connection took the
// winning path), 3 stopped. A worker owns its direct path (to the target),
// its forward path (through the remote agent), the path that won (an
// XNTPBus, or a TURNBus on the agent level) and the current state. States
// are handed to deferred deletion when left, so a state may switch states
// from its own handlers.
//
// Worker events: "syn_rcvd", "syn_acked", "error" (1 "punch timeout", 4
// "waiting queue is full", 6 "blind detect error", or a path's error),
// "attack" and "bet" (the wait group lets it go).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "net/Address.h"
#include "net/punch/Packet.h"
#include "net/punch/States.h"
#include "net/punch/WaitGroup.h"

struct event;
struct event_base;

namespace p2p::net {

class Bus;
class DirectBus;
class ForwardBus;
class Puncher;
class Socket;
struct Character;

namespace punch {

class IState;

class Worker : public Observable, public Waiter {
 public:
  enum Status : uint32_t { New = 0, Running = 1, Established = 2, Stopped = 3 };

  static Worker* create();
  Worker();
  ~Worker() override;

  Worker* on(const char* name, function<void(Worker*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  // The remote character (not owned); only before the attempt starts.
  Worker* tunnelTo(Character* character);
  // Makes state `s` current: the new state's negative `prepare`, else its
  // `handle` result.
  int enter(State s);
  // Through the direct path, created on first use (with the forward path).
  int send(p2p::Buffer& buffer, unsigned ttl);
  // The forward path, created when missing.
  ForwardBus* link();
  // A path a guessing state won becomes the direct path.
  void determine(Bus* bus);
  // Ends the attempt with an error: stopped, moved to the puncher's
  // finished workers, "error".
  void error(int code, const std::string& message) override;
  // Ends the attempt and releases its state, paths, target and socket.
  void stop();
  bool stopped() const { return status == Stopped; }

  // The wait group lets this worker go.
  void onAttack() override { trigger("attack"); }
  void onBet() override { trigger("bet"); }

  // The token rule of this worker's packets.
  TokenCheck tokenCheck() const;
  // Gives a path of this worker its receive and error handlers.
  void adopt(Bus* bus);

  event_base* engine = nullptr;
  Puncher* puncher = nullptr;
  uint32_t mode = 0;  // 0 active, 1 passive
  Socket* socket = nullptr;
  uint32_t status = New;
  State stateKind = State::Init;
  IState* state = nullptr;
  Character* source = nullptr;
  Character* target = nullptr;
  uint32_t token = 0;
  bool ownsTarget = false;
  Prediction prediction;
  Prediction peerPrediction;
  uint32_t entered = 0;
  DirectBus* directBus = nullptr;
  ForwardBus* forwardBus = nullptr;
  Bus* winningBus = nullptr;

 private:
  int dispatch(p2p::Buffer& buffer);
};

class IState : public Observable {
 public:
  // A new state of that number, or null above 20.
  static IState* create(State s);
  explicit IState(State s);
  ~IState() override;

  IState* on(const char* name, function<void(IState*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  virtual int doAction();
  // Whether `type` was the answer the state waited for.
  virtual bool onResult(uint16_t type);
  virtual int prepare();
  // The timer, then `doAction`.
  virtual int handle();
  virtual void stop();

  // Re-arms the resend timer (none when the timeout is 0).
  void listen();
  // The resend timer fired (public for its libevent callback and tests).
  void onTimer();
  // One received punch packet: its length, or what the state that took it
  // over returned.
  int receive(p2p::Buffer& packet);
  // Token (and, in the first state of an attempt, the full set) through
  // the forward path, TTL 64.
  int forward(uint16_t type);
  // Token only through the direct path, TTL 64.
  int send(uint16_t type);

  State kind;
  uint16_t msgType = 0;
  event_base* engine = nullptr;
  Worker* worker = nullptr;
  event* timer = nullptr;
  Resend resend;
  double startTime_ = 0;

 protected:
  bool stopped_ = false;
  // The table's facts about this worker.
  Facts facts() const;
  // Enters the table's next state and sends its reply.
  bool follow(const Result& r);
};

}  // namespace punch
}  // namespace p2p::net
