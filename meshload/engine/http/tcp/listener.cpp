/*
 * Accepts TCP connections through libevent's evconnlistener, wraps each one in a Connection, and
 * builds a server Stream with its Request and Response whenever a connection fires onFresh.
 * `listen` retries `bindOnce`, which records the port the kernel actually assigned. `acceptCb`
 * forwards to `accept`, which tracks the connection in `conns_` and wires `onFresh` to `serve` and
 * `onDisconnect` to its removal. `serve` publishes the request in `accepted` and triggers
 * "new_request". `close` disposes every tracked connection before freeing the listener.
 */
#include "http/tcp/listener.h"

#include <arpa/inet.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Config.h"
#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/connection.h"
#include "http/tcp/stream.h"

namespace p2p::http::tcp {

Listener::~Listener() {
  close();
}

int Listener::destroy() {
  close();
  return IListener::destroy();
}

// Returns the port reported by getsockname rather than the one asked for, so a request for port 0
// yields the kernel's choice; that port is also stored in `port`. Returns -1 when the bind or
// getsockname fails.
int Listener::bindOnce(uint16_t p, bool anyAddr) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(anyAddr ? INADDR_ANY : INADDR_LOOPBACK);
  sin.sin_port = htons(p);
  // LEV_OPT_REUSEABLE sets SO_REUSEADDR, so a port whose old connections linger in TIME_WAIT can
  // be bound again; a backlog of -1 lets libevent pick its default.
  listener_ =
      evconnlistener_new_bind(currentLoop(), &Listener::acceptCb, this,
                              LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, -1,
                              reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  if (!listener_) {
    HTTP_ERROR("Couldn't create tcp listener on port %d, errno:%d, errstr:%s", p, errno,
               strerror(errno));
    return -1;
  }
  evconnlistener_set_error_cb(listener_, &Listener::errorCb);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    fprintf(stderr, "getsockname() failed\n");
    HTTP_ERROR("[HTTP]getsockname failed");
    return -1;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  port = ntohs(in->sin_port);
  HTTP_INFO("[HTTP]Listening on %s:%d", text, port);
  return port;
}

// Example: listen(13400) binds 13400, which equals kAvoidedPort, so the socket is closed and the
// next round binds port 0 and returns the kernel's port. If 8080 is taken, bindOnce returns -1 and
// the next round also uses port 0. After ten rounds without a usable port, the result is 1.
int Listener::listen(uint16_t p, bool anyAddr) {
  // A second call first drops the previous socket and all its connections.
  close();
  for (int binds = 0; binds < 10; ++binds) {
    int bound = bindOnce(p, anyAddr);
    if (bound > 0 && bound != kAvoidedPort) {
      HTTP_INFO("[HTTP]start success. port:%u", port);
      return bound;
    }
    if (bound < 0 && p == 0) return 1;  // not even the system could choose a port
    close();
    // A taken or avoided port: let the system choose (never privileged,
    // never taken), which the next round checks again.
    uint16_t next = 0;
    // The logged port is the one that failed to bind, or the avoided port that the bind landed on.
    HTTP_WARN("[HTTP]start failed port:%u, retry port:%u", bound < 0 ? p : kAvoidedPort, next);
    p = next;
  }
  return 1;
}

// Only logs; the listener is not freed and keeps accepting.
void Listener::errorCb(evconnlistener*, void*) {
  HTTP_ERROR("Got an error on the listener err:%d, errstr: %s", errno, strerror(errno));
}

void Listener::acceptCb(evconnlistener*, int fd, sockaddr* peer, int, void* arg) {
  static_cast<Listener*>(arg)->accept(fd, peer);
}

void Listener::accept(int fd, const sockaddr* peer) {
  HTTP_DEBUG("[HTTP]%p accept setsockopt fd:%d, level:%d, opt:%d", static_cast<void*>(this), fd, 6,
             1);
  int one = 1;
  // TCP_NODELAY turns off Nagle's algorithm, so small writes on this connection go out without
  // waiting to be coalesced.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  HTTP_DEBUG("[HTTP]%p accept setsockopt end.", static_cast<void*>(this));
  auto* c = new Connection();
  c->init();
  c->stamp("Connection");
  c->adopt(fd, peer);
  c->parseUrl();
  c->establish();
  // The configuration is read at each accept, so a change reaches only connections accepted
  // afterwards.
  c->serveLimits(configOr<unsigned long long>("fs/http_output_watermark", kDefaultOutputWatermark),
                 configOr<unsigned long long>("fs/http_idle_timeout", kDefaultIdleTimeoutMs),
                 configOr<unsigned long long>("fs/http_header_timeout", kDefaultHeaderTimeoutMs));
  // Each onFresh creates a new Stream for the connection's next exchange.
  c->onFresh = [this](Connection* x) { serve(x); };
  // Both callbacks are cleared before the erase, so the connection no longer calls back into this
  // listener.
  c->onDisconnect = [this](Connection* x) {
    x->onFresh = nullptr;
    x->onDisconnect = nullptr;
    conns_.erase(x);
    HTTP_DEBUG("[HTTP]%p accept disconnect con:%p", static_cast<void*>(this),
               static_cast<void*>(x));
  };
  conns_.insert(c);
  HTTP_DEBUG("[HTTP]%p accept connection success %p.", static_cast<void*>(this),
             static_cast<void*>(c));
  c->readAtOnce();  // last: c may be gone after it
}

void Listener::serve(Connection* c) {
  auto* s = new Stream();
  s->init();
  s->stamp("Stream");
  s->connection = c;
  c->stream = s;
  s->remote = c->peerText;
  s->local = "127.0.0.1:" + std::to_string(port);
  auto* req = new Request();
  Response* res = req->response;
  HTTP_DEBUG("create server response:%p request:%p stream:%p", static_cast<void*>(res),
             static_cast<void*>(req), static_cast<void*>(s));
  s->serverSide = 1;
  s->request = req;
  s->response = res;
  req->bind(s, 0);
  res->bind(s, 1);
  s->prepare();
  // `accepted` is valid for the "new_request" handlers; the next serve overwrites it.
  accepted = req;
  trigger("new_request");
  HTTP_DEBUG("[HTTP]%p accept fresh con:%p", static_cast<void*>(this), static_cast<void*>(c));
}

void Listener::close() {
  if (!listener_) return;
  std::set<Connection*> conns;
  // Swapping the set out first means an onDisconnect running inside dispose erases from the
  // emptied member set, not from the set being iterated.
  conns.swap(conns_);
  for (Connection* c : conns) {
    c->onFresh = nullptr;
    c->onDisconnect = nullptr;
    c->dispose();
  }
  evconnlistener_free(listener_);
  listener_ = nullptr;
}

}  // namespace p2p::http::tcp
