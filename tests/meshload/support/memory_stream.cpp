#include "memory_stream.h"

#include <event2/event.h>

#include <map>

#include "http/buffer_ops.h"
#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url_access.h"
#include "meshload_test_access.h"

namespace p2p::http::memory {

namespace {
thread_local std::map<std::string, Listener*>* kListeners = nullptr;
thread_local uint16_t kNextPort = 40000;
thread_local uint16_t kNextClientPort = 50000;

std::map<std::string, Listener*>& listeners() {
  if (!kListeners) kListeners = new std::map<std::string, Listener*>();
  return *kListeners;
}

std::string key(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}
}  // namespace

// Two ends; the pipe goes when both have been dropped.
struct Pipe {
  Endpoint a, b;
  int refs = 2;

  static Pipe* make() {
    Pipe* p = new Pipe();
    for (Endpoint* e : {&p->a, &p->b}) {
      e->pipe_ = p;
      e->ev_ = event_new(currentLoop(), -1, 0, &Endpoint::onEvent, e);
    }
    p->a.peer_ = &p->b;
    p->b.peer_ = &p->a;
    return p;
  }
};

Listener* find(const std::string& host, int port) {
  auto it = listeners().find(key(host, port));
  return it == listeners().end() ? nullptr : it->second;
}

void Endpoint::write(const p2p::Buffer& b) {
  if (closed_ || !peer_ || peer_->closed_) return;
  buf::appendCopy(peer_->inbox_, b);
  peer_->notify();
}

void Endpoint::notify() {
  if (ev_ && !closed_) event_active(ev_, EV_READ, 0);
}

void Endpoint::onEvent(int, short, void* arg) {
  static_cast<Endpoint*>(arg)->handle();
}

void Endpoint::close() {
  if (closed_) return;
  closed_ = true;
  if (peer_ && !peer_->closed_) {
    peer_->peerClosed_ = true;
    peer_->notify();
  }
  if (ev_) {
    event_free(ev_);
    ev_ = nullptr;
  }
  if (inHandle_) {
    dropLater_ = true;
    return;
  }
  drop();
}

void Endpoint::drop() {
  Pipe* p = pipe_;
  if (p && --p->refs == 0) delete p;
}

void Endpoint::handle() {
  inHandle_ = true;
  if (buf::length(inbox_) > 0) {
    if (segment == 0) {
      buf::moveAll(input, inbox_);
    } else {
      buf::moveN(input, inbox_, segment);
    }
    if (buf::length(inbox_) > 0) notify();
  }
  if (!closed_ && buf::length(input) > 0) {
    if (!stream && listener) listener->fresh(this);
    if (stream) stream->deliver(input);  // may end the stream, and close us
  }
  if (!closed_ && peerClosed_ && buf::length(inbox_) == 0) {
    if (stream) {
      IStream* s = stream;
      stream = nullptr;
      static_cast<Stream*>(s)->end = nullptr;
      s->eof(kErrEof, "close");
      // The stream let go of this end: nobody else closes it.
      if (!listener && !closed_) close();
    }
    // A client end without a stream belongs to whoever connected it.
    if (listener) listener->forget(this);
  }
  inHandle_ = false;
  if (dropLater_) drop();
}

// ---- stream -----------------------------------------------------------------

int Stream::init() {
  kind = "memory";
  loop = currentLoop();
  return 0;
}

int Stream::prepare() {
  if (!serverSide && !end) {
    if (!request || !request->url) return 1;
    Listener* l = find(urlpart::host(request->url), urlpart::port(request->url));
    if (!l) return 1;
    local = "127.0.0.1:" + std::to_string(kNextClientPort++);
    remote = urlpart::host(request->url) + ":" + std::to_string(urlpart::port(request->url));
    end = l->connect(local);
    end->stream = this;
    if (response) response->address = remote;
  }
  return IStream::prepare();
}

int Stream::_write(const p2p::Buffer& buf) {
  if (end) end->write(buf);
  return 0;
}

int Stream::_cancel() {
  if (end) {
    Endpoint* e = end;
    end = nullptr;
    if (e->stream == this) e->stream = nullptr;
    if (e->listener)
      e->listener->forget(e);
    else
      e->close();
  }
  return 0;
}

int Stream::destroy() {
  if (end) {
    Endpoint* e = end;
    end = nullptr;
    if (e->stream == this) e->stream = nullptr;
    // A request that failed to parse leaves the pipe in an unknown state.
    const bool failed = request && request->errorCode() != 0;
    if (serverSide && reusable && !failed && !e->closed()) {
      // The next request on this pipe starts the next exchange.
      if (buf::length(e->input) > 0) e->notify();
    } else if (e->listener) {
      e->listener->forget(e);
    } else {
      e->close();
    }
  }
  return IStream::destroy();
}

// ---- listener ---------------------------------------------------------------

namespace {
IStream* makeStream(const char* kind) {
  if (std::string(kind) != "memory") return nullptr;
  auto* s = new Stream();
  s->init();
  return s;
}
}  // namespace

Listener::Listener(const char* kind) : streamKind(kind) {
  // The factory makes "memory" streams (clients and follow-ups) from now on.
  p2p::test::Access::setStreamKinds(&makeStream);
}

Listener::~Listener() {
  close();
}

int Listener::listen(uint16_t p, bool) {
  if (p == 0) {
    while (find("127.0.0.1", kNextPort)) ++kNextPort;
    p = kNextPort++;
  }
  if (find("127.0.0.1", p)) return 1;
  port = p;
  listeners()[key("127.0.0.1", p)] = this;
  listening_ = true;
  return p;
}

void Listener::close() {
  if (!listening_) return;
  listening_ = false;
  listeners().erase(key("127.0.0.1", port));
  // The registry goes with the thread's last listener (engine threads of
  // their own end with theirs).
  if (kListeners && kListeners->empty()) {
    delete kListeners;
    kListeners = nullptr;
  }
  std::set<Endpoint*> ends;
  ends.swap(ends_);
  for (Endpoint* e : ends) {
    e->listener = nullptr;
    if (e->stream) {
      IStream* s = e->stream;
      e->stream = nullptr;
      static_cast<Stream*>(s)->end = nullptr;
      s->eof(kErrEof, "close");
    }
    e->close();
  }
}

Endpoint* Listener::connect(const std::string& clientAddress) {
  Pipe* p = Pipe::make();
  p->a.segment = clientSegment;
  p->b.segment = segment;
  p->b.listener = this;
  p->b.address = clientAddress;
  p->a.address = "127.0.0.1:" + std::to_string(port);
  ends_.insert(&p->b);
  ++accepts;
  return &p->a;
}

void Listener::forget(Endpoint* e) {
  ends_.erase(e);
  e->listener = nullptr;
  e->close();
}

void Listener::fresh(Endpoint* e) {
  Stream* s = new Stream();
  s->init();
  s->stamp("Stream");
  s->kind = streamKind;
  s->serverSide = 1;
  s->remote = e->address;
  s->local = "127.0.0.1:" + std::to_string(port);
  s->end = e;
  e->stream = s;
  Request* req = new Request();
  Response* res = req->response;
  HTTP_DEBUG("create server response:%p request:%p stream:%p", static_cast<void*>(res),
             static_cast<void*>(req), static_cast<void*>(s));
  s->request = req;
  s->response = res;
  req->bind(s, 0);
  res->bind(s, 1);
  s->prepare();
  accepted = req;
  trigger("new_request");
}

}  // namespace p2p::http::memory
