/*
 * Keeps one HTTP-over-XNTP connection per peer name, made when get needs one or when a peer's
 * connection arrives through the accept hook. add enters a connection idle since now and fires
 * "new_conn". watch then follows its "new_stream", "idle" and "disconnect" events to keep the
 * idle-since time, where 0 means in use. A one-second libevent timer runs tick, which deletes
 * connections idle for kIdleTimeout, and destroy deletes the rest. Each connection is unwatched
 * before it is destroyed.
 */
#include "http/xntp/conn_pool.h"

#include <event2/event.h>

#include <cmath>

#include "Application.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/http.h"
#include "http/http_log.h"
#include "http/hub.h"
#include "http/xntp/connection.h"
#include "http/xntp/listener.h"
#include "net/Connection.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/net.h"

namespace p2p::http::xntp {

thread_local ConnPool* kConnPool = nullptr;
p2p::Object* const kXNTPCaller = reinterpret_cast<p2p::Object*>(0x10);
p2p::Object* const kPeerResMgrCaller = reinterpret_cast<p2p::Object*>(0x20);

namespace {

void onIdleTimer(evutil_socket_t, short, void* arg) {
  static_cast<ConnPool*>(arg)->tick();
}

// The network passes its connection as a void pointer; with no pool on this thread it is not
// adopted.
void acceptHook(void* peer) {
  if (kConnPool) kConnPool->accept(static_cast<net::Connection*>(peer));
}

}  // namespace

ConnPool::ConnPool() {
  clock = [] { return p2p::time::currentSecond(); };
  connectPeer = [](const std::string& name, uint16_t encryptionVersion) -> net::Connection* {
    return net::kContext ? net::kContext->connect(name, encryptionVersion) : nullptr;
  };
}

ConnPool::~ConnPool() {
  destroy();
}

double ConnPool::now() const {
  return clock ? clock() : p2p::time::currentSecond();
}

int ConnPool::init() {
  p2p::net::kListener = &acceptHook;
  return 0;
}

int ConnPool::start() {
  p2p::net::kListener = &acceptHook;
  on(
      "new_conn", [this](ConnPool*) { hubHook(); }, kXNTPCaller);
  // A timer left by an earlier start is freed first, so only one ever runs.
  if (timer_) {
    HTTP_WARN("must not start start twice");
    event_free(timer_);
    timer_ = nullptr;
  }
  if (p2p::kEngine) {
    // No socket (-1) plus EV_PERSIST makes a pure timer firing every second until event_free.
    // Without an engine loop no tick runs and idle connections stay.
    timer_ = event_new(p2p::kEngine, -1, EV_PERSIST, &onIdleTimer, this);
    const timeval second{1, 0};
    if (!timer_ || event_add(timer_, &second) != 0)
      HTTP_ERROR("[HTTP]%p peer pool idle timer did not start", static_cast<void*>(this));
  } else {
    HTTP_ERROR("[HTTP]%p peer pool without an engine loop: no idle timer",
               static_cast<void*>(this));
  }
  return 0;
}

Connection* ConnPool::make(net::Connection* peer, const std::string& name) {
  auto* c = new Connection();
  c->listener = new Listener(c);
  c->listener->stamp("Listener");
  c->stamp("Connection");
  // The listener is already set, so init makes no second one; prepare must still run to bind the
  // peer connection.
  c->init();
  c->peerName = name;
  c->peerConn = peer;
  return c;
}

Connection* ConnPool::get(const std::string& name, uint16_t encryptionVersion) {
  if (closed) return nullptr;
  // The peer connection is asked for on every call, also when the name is already pooled; the
  // pooled connection is then returned unchanged.
  net::Connection* peer = connectPeer ? connectPeer(name, encryptionVersion) : nullptr;
  if (!peer) {
    HTTP_WARN("[HTTP]%p no peer connection for %s", static_cast<void*>(this), name.c_str());
    return nullptr;
  }
  if (!connections.count(name)) {
    Connection* c = make(peer, name);
    HTTP_DEBUG("new actively xntp conn:%p, net conn:%p", static_cast<void*>(c),
               static_cast<void*>(peer));
    c->prepare();
    // A connection that add refused is torn down here, and the lookup below decides what is
    // returned.
    if (add(c) != 0) {
      c->destroy();
      delete c;
    }
  }
  auto it = connections.find(name);
  if (it == connections.end()) return nullptr;
  HTTP_DEBUG("name:%s return conn:%p", name.c_str(), static_cast<void*>(it->second.first));
  return it->second.first;
}

void ConnPool::accept(net::Connection* peer) {
  if (!peer || !peer->peer()) {
    HTTP_WARN("[HTTP]%p passive peer connection without a peer", static_cast<void*>(this));
    return;
  }
  const std::string name = peer->peer()->name();
  if (closed) {
    HTTP_WARN("[HTTP]%p pool closed: passive connection of %s not taken", static_cast<void*>(this),
              name.c_str());
    return;
  }
  auto it = connections.find(name);
  if (it != connections.end()) {
    // Binding a second HTTP connection would take the peer connection's
    // hooks from the pooled one, which goes on serving the peer.
    HTTP_WARN("[HTTP]%p passive connection of %s: conn:%p already pooled", static_cast<void*>(this),
              name.c_str(), static_cast<void*>(it->second.first));
    return;
  }
  Connection* c = make(peer, name);
  c->prepare();
  add(c);
  HTTP_DEBUG("new passively xntp conn:%p, net conn:%p", static_cast<void*>(c),
             static_cast<void*>(peer));
}

int ConnPool::add(Connection* c) {
  HTTP_DEBUG("%p, add conn:%p, id:%s, conns:%zu", static_cast<void*>(this), static_cast<void*>(c),
             c->peerName.c_str(), connections.size());
  if (connections.count(c->peerName)) return 1;
  // Starting idle-since at now means a connection that never gets a stream is closed by tick after
  // 60 s.
  connections[c->peerName] = {c, now()};
  watch(c);
  // newConn is set only while "new_conn" runs, which is how hubHook learns which connection is
  // new.
  newConn = c;
  trigger("new_conn");
  newConn = nullptr;
  return 0;
}

void ConnPool::watch(Connection* c) {
  c->on(
      "new_stream",
      [this](Connection* conn) {
        auto it = connections.find(conn->peerName);
        // Events of a connection that is no longer the pooled one for its name change nothing.
        if (it == connections.end() || it->second.first != conn) return;
        HTTP_DEBUG("%p, conn:%p new_stream, id:%s, time:%f", static_cast<void*>(this),
                   static_cast<void*>(conn), conn->peerName.c_str(), it->second.second);
        it->second.second = 0;
      },
      this);
  c->on(
      "idle",
      [this](Connection* conn) {
        auto it = connections.find(conn->peerName);
        if (it == connections.end() || it->second.first != conn) return;
        HTTP_DEBUG("%p, conn:%p idle, id:%s, time:%f", static_cast<void*>(this),
                   static_cast<void*>(conn), conn->peerName.c_str(), it->second.second);
        if (std::fabs(it->second.second) >= 1e-6) HTTP_WARN("must inuse before");
        it->second.second = now();
      },
      this);
  c->on(
      "disconnect",
      [this](Connection* conn) {
        HTTP_DEBUG("%p, conn:%p disconnect, id:%s", static_cast<void*>(this),
                   static_cast<void*>(conn), conn->peerName.c_str());
        unwatch(conn);
        auto it = connections.find(conn->peerName);
        if (it != connections.end() && it->second.first == conn) connections.erase(it);
        // The connection is still delivering this event.
        p2p::defer::del(conn);
      },
      this);
}

void ConnPool::unwatch(Connection* c) {
  c->offAll(this);
}

// Runs inside add's "new_conn" trigger. The handler it registers, with the hub as owner, removes
// the listener from the hub on disconnect and also drops itself.
void ConnPool::hubHook() {
  Connection* c = newConn;
  if (!c || !c->listener) return;
  Listener* l = c->listener;
  l->listen(0, false);
  if (!kHub) {
    HTTP_WARN("[HTTP]%p no hub for the listener of conn:%p", static_cast<void*>(this),
              static_cast<void*>(c));
    return;
  }
  Hub* hub = kHub;
  hub->add(l);
  c->on(
      "disconnect",
      [hub, l](Connection* conn) {
        conn->offAll(hub);
        hub->del(l);
      },
      hub);
}

void ConnPool::tick() {
  const double t = now();
  for (auto it = connections.begin(); it != connections.end();) {
    const double since = it->second.second;
    // Entries at 0 are in use. An entry idle since 100 is kept at 159.5 and removed at 160.
    if (std::fabs(since) < 1e-6 || t - since < kIdleTimeout) {
      ++it;
      continue;
    }
    Connection* c = it->second.first;
    // Unwatched and erased before destroy, so the disconnect that destroy fires never reaches the
    // pool's handler, which would erase again and schedule a second deletion.
    unwatch(c);
    it = connections.erase(it);
    HTTP_DEBUG("idle timeout:%f delete net conn:%p", kIdleTimeout, static_cast<void*>(c));
    c->destroy();
    delete c;
  }
}

int ConnPool::destroy() {
  if (timer_) {
    event_free(timer_);
    timer_ = nullptr;
  }
  closed = true;
  // Iterates a copy because entries are erased on the way; the destructor's second call finds no
  // timer and no entries.
  auto copy = connections;
  for (auto& [name, entry] : copy) {
    Connection* c = entry.first;
    unwatch(c);
    connections.erase(name);
    c->destroy();
    delete c;
  }
  if (p2p::net::kListener) p2p::net::kListener = nullptr;
  return MultiObservable<ConnPool>::destroy();
}

}  // namespace p2p::http::xntp
