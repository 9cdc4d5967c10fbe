/*
 * Drives one punch attempt. enter swaps in a punch state object, wires its "error" event back to
 * the worker, and runs prepare and then handle; packets arriving on the worker's paths reach the
 * current state through dispatch. send and link create the direct and forward paths lazily, from
 * the worker's socket and characters, and adopt routes each path's buffers and errors to this
 * worker. error and stop both mark the worker stopped: error also reports to the puncher and may
 * hand its wait ticket to the wait group, while stop tears down the state, paths, owned target and
 * socket.
 */
#include "net/punch/Worker.h"

#include "defer.h"
#include "framework/logger.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/net_log.h"
#include "net/punch/Puncher.h"

namespace p2p::net::punch {

Worker* Worker::create() {
  auto* w = new Worker();
  w->stamp("Worker");
  if (netDebug()) logger::debug("[NET]init worker:%p", static_cast<void*>(w));
  return w;
}

Worker::Worker() = default;

Worker::~Worker() {
  // A qualified call, so the worker's own teardown runs even during destruction.
  Worker::destroy();
}

int Worker::init() {
  if (netDebug()) logger::debug("[NET]init worker:%p", static_cast<void*>(this));
  prediction = Prediction{};
  peerPrediction = Prediction{};
  return 0;
}

int Worker::destroy() {
  if (netDebug()) logger::debug("[NET]destroy worker:%p", static_cast<void*>(this));
  stop();
  return Observable::destroy();
}

Worker* Worker::tunnelTo(Character* c) {
  // Ignored once the attempt has left New; the target is borrowed, so stop will not delete it.
  if (status != New) return this;
  target = c;
  ownsTarget = false;
  if (netDebug())
    logger::debug("[NET]use target:%p %s", static_cast<void*>(c),
                  c ? c->address.toString().c_str() : "");
  return this;
}

int Worker::enter(State s) {
  if (state) {
    if (netDebug())
      logger::debug("[NET]Worker %p: convert from %s", static_cast<void*>(this),
                    state->className());
    // The old state is stopped and its deletion deferred, because enter may be called from inside
    // that state's own handler.
    state->stop();
    p2p::defer::del(state);
    state = nullptr;
  }
  ++entered;
  stateKind = s;
  IState* next = IState::create(s);
  if (!next) {
    logger::error("[NET]worker %p: no punch state %d", static_cast<void*>(this),
                  static_cast<int>(s));
    // By this point stateKind is updated and the old state is gone, so the worker is left with no
    // current state.
    return -1;
  }
  state = next;
  if (netDebug())
    logger::debug("[NET]%p, enter %s %p, my %s(%d) him %s(%d)", static_cast<void*>(this),
                  next->className(), static_cast<void*>(next),
                  source ? natTypeName(source->netType) : "", source ? source->netType : 0,
                  target ? natTypeName(target->netType) : "", target ? target->netType : 0);
  next->worker = this;
  next->engine = engine;
  // Captures this, so an error in any state ends the whole attempt through Worker::error.
  next->on("error", [this](IState* st) {
    const int code = st->lastErrorCode();
    const std::string message = st->lastErrorMessage();
    st->stop();
    error(code, message);
  });
  const int r = next->prepare();
  if (r < 0) return r;
  // prepare may have failed the worker (a full wait queue).
  if (state != next || stopped()) return r;
  return next->handle();
}

void Worker::adopt(Bus* bus) {
  if (!bus) return;
  bus->encVer = puncher ? puncher->encryptionVersion : 0;
  // Each packet goes to whichever state is current when it arrives, not to the state that was
  // current when the path was adopted.
  bus->onBuffer = [this](Bus*, p2p::Buffer& b) { return dispatch(b); };
  bus->onError = [this](Bus*, int code, const std::string& message) { error(code, message); };
}

int Worker::dispatch(p2p::Buffer& b) {
  if (!state || stopped()) return 0;
  if (netDebug())
    logger::debug("[NET]Worker %p: receive packet size:%zu  IState:%p", static_cast<void*>(this),
                  b.length(), static_cast<void*>(state));
  return state->receive(b);
}

ForwardBus* Worker::link() {
  if (!forwardBus) {
    if (!socket || !source || !target || !source->peer || !target->peer) {
      logger::error("[NET]worker %p has no socket or characters for its forward path",
                    static_cast<void*>(this));
      return nullptr;
    }
    forwardBus = new ForwardBus(socket, source, target);
    adopt(forwardBus);
  }
  // Set again on every call, so the path uses the puncher's current encryption version.
  forwardBus->encVer = puncher ? puncher->encryptionVersion : 0;
  return forwardBus;
}

int Worker::send(p2p::Buffer& buffer, unsigned ttl) {
  if (!directBus) {
    if (!socket || !source || !target || !source->peer || !target->peer) {
      logger::error("[NET]worker %p has no socket or characters for its direct path",
                    static_cast<void*>(this));
      return -1;
    }
    directBus = new DirectBus(socket, source, target);
    adopt(directBus);
  }
  directBus->encVer = puncher ? puncher->encryptionVersion : 0;
  // Also makes sure the forward path exists; its result is not checked, so a missing forward path
  // does not block the direct send.
  link();
  return directBus->send(buffer, ttl);
}

void Worker::determine(Bus* b) {
  // Without this check, passing in the current path would delete it and then keep the freed
  // pointer.
  if (b == directBus) return;
  delete directBus;
  directBus = static_cast<DirectBus*>(b);
  if (b) adopt(b);
}

TokenCheck Worker::tokenCheck() const {
  TokenCheck c;
  c.tokens = kTokens;
  c.remoteName = puncher && puncher->remote ? puncher->remote->name() : std::string();
  c.active = mode == 0;
  c.myNetType = kMyself ? kMyself->info.netType : 0;
  c.myNetType6 = kMyself6 ? kMyself6->info.netType : 0;
  c.remoteNetType = puncher && puncher->remote ? puncher->remote->info.netType : 0;
  c.mode = static_cast<int>(mode);
  return c;
}

void Worker::error(int code, const std::string& message) {
  if (netDebug())
    logger::debug("[NET]worker:%p error, code:%d, msg:%s", static_cast<void*>(this), code,
                  message.c_str());
  status = Stopped;
  if (puncher) {
    puncher->finish(this);
    // The pending ticket is queued as an attacker only when no running worker of the puncher
    // targets an IPv6 address; otherwise the puncher keeps holding it.
    if (Worker* ticket = puncher->waitTicket) {
      bool v6Runs = false;
      for (auto& e : puncher->running)
        if (e.second->target && e.second->target->address.family() == AF_INET6) v6Runs = true;
      if (!v6Runs) {
        puncher->waitTicket = nullptr;
        if (kWaitGroup) kWaitGroup->joinAttack(ticket);
      }
    }
  }
  logger::debug("%s %u %p %d %s", className(), serialNo(), static_cast<void*>(this), code,
                message.c_str());
  Observable::error(code, message);
}

void Worker::stop() {
  if (netDebug()) logger::debug("[NET]stop worker:%p", static_cast<void*>(this));
  status = Stopped;
  if (state) {
    if (netDebug()) logger::debug("[NET]stop state:%p", static_cast<void*>(state));
    IState* s = state;
    // Cleared before the state is stopped, so anything that the state's stop calls back into sees
    // no current state; deletion is deferred.
    state = nullptr;
    s->stop();
    p2p::defer::del(s);
  }
  if (netDebug()) logger::debug("[NET]waitGroup erase worker %p", static_cast<void*>(this));
  if (kWaitGroup) kWaitGroup->erase(this);
  if (puncher && puncher->waitTicket == this) puncher->waitTicket = nullptr;
  delete forwardBus;
  forwardBus = nullptr;
  delete directBus;
  directBus = nullptr;
  delete winningBus;
  winningBus = nullptr;
  if (ownsTarget) delete target;
  target = nullptr;
  ownsTarget = false;
  if (socket) socket->release();
  socket = nullptr;
}

}  // namespace p2p::net::punch
