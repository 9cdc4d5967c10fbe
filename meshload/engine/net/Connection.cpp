/*
 * Manages one connection to a named peer. It owns the Peer, a Puncher that searches for paths and
 * an xntp::Transmission that carries the data, and it turns their events into its own.
 * Connection::of creates it and caches it in kConnections, and init builds the puncher and
 * transmission; prepare must follow to subscribe to their events. Each worker's winning path from
 * syn_rcvd or syn_acked is wired into the transmission. compare then picks the path that sendHook
 * uses, preferring lower levels. When the transmission waits, every path is handed to a WaitBus
 * and dropped.
 */
#include "net/Connection.h"

#include <map>

#include "Application.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/net_log.h"
#include "net/punch/Puncher.h"
#include "net/punch/Worker.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Sender.h"
#include "net/xntp/Transmission.h"

namespace p2p::net {

Connection::Connection() {
  // Millisecond clock for punch timing statistics. Every use checks it first, so it may be
  // cleared.
  nowMs = [] { return static_cast<uint64_t>(p2p::time::currentMilliSecond()); };
}

Connection::~Connection() {
  // destroy nulls every owned pointer, so an explicit destroy before the destructor leaves nothing
  // to free a second time.
  Connection::destroy();
}

// Returns the cached connection when there is one. Otherwise it builds one, which is not yet
// prepared. Without kConnections, every call returns a new connection that nothing else keeps.
Connection* Connection::of(const std::string& peerName) {
  if (kConnections) {
    auto it = kConnections->find(peerName);
    if (it != kConnections->end() && it->second) return it->second;
  }
  Peer* p = Peer::of(peerName);
  // A Peer whose name does not match the requested one is deleted and rejected.
  if (!p || p->name() != peerName) {
    logger::warn("invalid peername %s", peerName.c_str());
    delete p;
    return nullptr;
  }
  auto* c = new Connection();
  c->stamp("Connection");
  c->peer_ = p;
  c->init();
  if (kConnections) (*kConnections)[peerName] = c;
  return c;
}

int Connection::init() {
  // The engine loop is taken at init time; a kEngine set later is not seen.
  base_ = kEngine;
  puncher_ = new Puncher();
  puncher_->stamp("Puncher");
  puncher_->init();
  puncher_->engine = base_;
  transmission_ = new xntp::Transmission();
  transmission_->stamp("Transmission");
  transmission_->init();
  return 0;
}

int Connection::prepare() {
  if (!peer_) logger::warn("peer must be not null before prepare");
  // A repeated prepare only warns and then runs again.
  if (state_ != New)
    logger::warn("connection %p repeated initialization", static_cast<void*>(this));
  state_ = Prepared;
  // Starts the punch timer. Success, final failure or destroy closes it.
  startTime_ = nowMs ? nowMs() : 0;
  // Any outer address that is not IPv4 counts as IPv6.
  isV6_ = peer_ && peer_->info.outer.family() != AF_INET;
  if (netDebug())
    logger::debug("[NET]connection:%p, remote peer:%s", static_cast<void*>(this),
                  peer_ ? peer_->info.outer.toString().c_str() : "");
  if (puncher_) {
    puncher_->prepare(peer_);
    puncher_->on("new_worker", [this](Puncher*) { onNewWorker(); });
  }
  if (transmission_) {
    transmission_->dataHook = [this](xntp::Transmission*) {
      // Copies the hook before calling it, so the hook may be replaced from inside the call; an
      // unset hook ignores the event.
      auto hook = readerHook;
      if (hook) hook(this);
    };
    transmission_->writableHook = [this](xntp::Transmission*) {
      auto hook = writerHook;
      if (hook) hook(this);
    };
    transmission_->base = base_;
    transmission_->on("error", [this](xntp::Transmission* t) {
      const int code = t->lastErrorCode();
      logger::debug("%p, net conn error, code:%d", static_cast<void*>(this), code);
      // Only codes 6, 7 and 10 become connection errors; any other code is only logged.
      if (code == 6 || code == 7 || code == 10) error(code, t->lastErrorMessage());
    });
    transmission_->on("complete", [this](xntp::Transmission*) {
      logger::debug("trans complete connection:%p trgger complete", static_cast<void*>(this));
      trigger("complete");
    });
    transmission_->on("terminate", [this](xntp::Transmission* t) {
      logger::debug("trans terminate connection:%p", static_cast<void*>(this));
      // Removes every transmission handler first, so events from this transmission stop reaching
      // the connection after it terminates.
      t->offAll();
      trigger("disconnect");
      trigger("terminate");
    });
    transmission_->on("waiting", [this](xntp::Transmission*) { onTransmissionWaiting(); });
    transmission_->prepare();
  }
  return 0;
}

void Connection::onNewWorker() {
  // Subscribes to the worker that the puncher has just made current.
  punch::Worker* w = puncher_ ? puncher_->current : nullptr;
  if (!w) return;
  if (netDebug())
    logger::debug("[NET]new worker:%p, remote:%s", static_cast<void*>(w),
                  peer_ ? peer_->info.outer.toString().c_str() : "");
  w->on("syn_rcvd", [this](punch::Worker* x) { onSynRcvd(x); });
  w->on("syn_acked", [this](punch::Worker* x) { onSynAcked(x); });
  w->on("error", [this](punch::Worker* x) { onWorkerError(x); });
}

void Connection::addBus(Bus* bus) {
  if (!bus) return;
  buses_.insert(bus);
  xntp::Transmission* t = transmission_;
  // Incoming bytes on the path go straight to the transmission pointer captured when the path is
  // added.
  bus->onBytes = [t](const unsigned char* bytes, size_t size) -> int {
    return t ? t->recv(bytes, size) : 0;
  };
}

void Connection::onSynRcvd(punch::Worker* w) {
  if (!w->winningBus) {
    logger::error("[NET]%p, syn_rcvd without a path, worker:%p", static_cast<void*>(this),
                  static_cast<void*>(w));
    return;
  }
  // Starts the receiving side. Unlike syn_acked, this changes no state.
  if (transmission_ && transmission_->recver) transmission_->recver->start();
  addBus(w->winningBus);
  if (netDebug())
    logger::debug("[NET]%p, syn_rcvd established with %d %s, %s", static_cast<void*>(this),
                  w->source ? w->source->level : 0, w->winningBus->aim.toString().c_str(),
                  peer_ ? peer_->name().c_str() : "");
}

void Connection::onSynAcked(punch::Worker* w) {
  if (!w->winningBus) {
    logger::error("[NET]%p, syn_acked without a path, worker:%p", static_cast<void*>(this),
                  static_cast<void*>(w));
    return;
  }
  if (transmission_ && transmission_->sender) transmission_->sender->start();
  w->status = punch::Worker::Established;
  addBus(w->winningBus);
  if (netDebug())
    logger::debug("[NET]%p, syn_acked established with %d %s, %s", static_cast<void*>(this),
                  w->source ? w->source->level : 0, w->winningBus->aim.toString().c_str(),
                  peer_ ? peer_->name().c_str() : "");
  // contacted fires once, on the first acked path of any level.
  if (state_ == Prepared) {
    state_ = Contacted;
    trigger("contacted");
  }
  const int level = w->source ? w->source->level : kAgentLevel;
  // connected needs a path whose level is not the agent level, so it may come on a later worker
  // than contacted. A worker with no source counts as agent level.
  if (state_ == Contacted && level != kAgentLevel) {
    state_ = Connected;
    const uint64_t now = nowMs ? nowMs() : 0;
    // spent is 0 when the start was cleared or the clock went backwards.
    const uint64_t spent = startTime_ && now >= startTime_ ? now - startTime_ : 0;
    if (kStat && peer_) {
      auto& punch = peer_->info.family ? kStat->punchV6 : kStat->punchV4;
      punch.successMs += spent;
      ++punch.successes;
    }
    startTime_ = 0;
    if (netDebug())
      logger::debug("[NET]%p, connected, %s, %s, natType:%d, work:%p, punch success",
                    static_cast<void*>(this), w->winningBus->aim.toString().c_str(),
                    peer_ ? peer_->name().c_str() : "", peer_ ? peer_->natType() : 0,
                    static_cast<void*>(w));
    trigger("connected");
  }
  // compare runs for every acked path, whether or not it connected.
  compare(w);
}

void Connection::compare(punch::Worker* w) {
  const int level = w->source ? w->source->level : kAgentLevel;
  // The current path is kept only when its level is strictly lower; an equal level is replaced.
  // Example: current 0 and new 1 keeps the current path; current 1 and new 1 switches.
  if (currentBus_ && currentLevel_ < level) return;
  Bus* bus = w->winningBus;
  currentBus_ = bus;
  currentLevel_ = level;
  if (level != kAgentLevel) {
    // Only non-agent XNTP paths get a keep-alive.
    if (auto* x = dynamic_cast<XNTPBus*>(bus)) x->keepAlive();
  }
  // Drops the reference on the previous socket before taking one on the chosen path's socket.
  releaseSocket();
  socket_ = bus->socket;
  if (socket_) socket_->retain();
  if (netDebug())
    logger::debug("[NET]%p set send msg to bus:%p", static_cast<void*>(this),
                  static_cast<void*>(bus));
  if (transmission_)
    transmission_->sendHook = [this](const std::vector<p2p::Buffer*>& buffers) -> int {
      Bus* b = currentBus_;
      return b ? b->send(buffers, 64) : -1;
    };
}

void Connection::onWorkerError(punch::Worker* w) {
  if (netDebug())
    logger::debug("[NET]%p, worker error, worker:%p, myself aim:%s", static_cast<void*>(this),
                  static_cast<void*>(w), w->source ? w->source->address.toString().c_str() : "");
  w->offAll();
  if (!puncher_) return;
  bool direct = false;
  for (auto& e : puncher_->running) {
    punch::Worker* r = e.second;
    // direct becomes true when any worker that is still running has a non-agent source.
    if (!r->stopped() && r->source && r->source->level != kAgentLevel) direct = true;
  }
  if (!direct) {
    if (netDebug())
      logger::debug("[NET]%p, direct error, worker:%p", static_cast<void*>(this),
                    static_cast<void*>(w));
    // Raised at each worker error while no direct worker runs, even if an agent path still works.
    state_ = DirectFailure;
    error(12, "direct connect failure");
  }
  bool anyRunning = false;
  for (auto& e : puncher_->running)
    if (!e.second->stopped()) anyRunning = true;
  // Final failure comes only once every worker has stopped and at least one has finished.
  if (!anyRunning && !puncher_->finished.empty()) {
    if (netDebug())
      logger::debug("[NET]connection %p connect error, peer:%s", static_cast<void*>(this),
                    peer_ ? peer_->name().c_str() : "");
    state_ = Failed;
    const uint64_t now = nowMs ? nowMs() : 0;
    if (startTime_ && now > startTime_) {
      if (kStat && peer_) {
        auto& punch = peer_->info.family ? kStat->punchV6 : kStat->punchV4;
        punch.failureMs += now - startTime_;
      }
      startTime_ = 0;
    }
    error(13, "connect failure");
    trigger("complete");
    trigger("disconnect");
    trigger("terminate");
  }
}

void Connection::onTransmissionWaiting() {
  logger::debug("trans connection:%p waiting", static_cast<void*>(this));
  const std::string name = peer_ ? peer_->name() : std::string();
  for (Bus* b : buses_) {
    // Each waiting path takes over its source path's header, feature and aim.
    auto* wait = new WaitBus(b->socket, b, name);
    wait->encVer = b->encVer;
    if (kWaitBuses) {
      kWaitBuses->insert(wait);
    } else {
      logger::error("[NET]connection %p has no table for its waiting path %p",
                    static_cast<void*>(this), static_cast<void*>(wait));
      delete wait;
    }
  }
  // The old paths are forgotten, not deleted.
  buses_.clear();
  // Nothing more goes out on the old paths: their addresses belong to the
  // waiting paths now.
  currentBus_ = nullptr;
  releaseSocket();
}

void Connection::releaseSocket() {
  if (socket_) socket_->release();
  socket_ = nullptr;
}

int Connection::destroy() {
  // The logging and statistics block runs only while there is something to tear down, so a second
  // destroy skips it.
  if (peer_ || transmission_) {
    const std::string name = peer_ ? peer_->name() : std::string();
    logger::debug("destroy connection %p, %s", static_cast<void*>(this), name.c_str());
    if (kTokens && peer_) kTokens->erase(name);
    logger::debug("%p, Connection reset", static_cast<void*>(this));
    if (startTime_ && peer_) {
      const uint64_t now = nowMs ? nowMs() : 0;
      if (kStat && now >= startTime_) {
        auto& punch = peer_->info.family ? kStat->punchV6 : kStat->punchV4;
        punch.failureMs += now - startTime_;
      }
    }
    startTime_ = 0;
    if (transmission_) {
      transmission_->offAll();
      // Handlers are removed first, so events raised by the reset no longer reach this connection.
      transmission_->reset(xntp::ResetBy::Local);
    }
  }
  delete puncher_;
  puncher_ = nullptr;
  delete transmission_;
  transmission_ = nullptr;
  // The Peer is owned here and deleted with the connection.
  delete peer_;
  peer_ = nullptr;
  releaseSocket();
  currentBus_ = nullptr;
  // The paths are only forgotten, not deleted.
  buses_.clear();
  return MultiObservable<Connection>::destroy();
}

}  // namespace p2p::net
