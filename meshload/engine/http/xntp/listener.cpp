/*
 * Turns each channel the peer opens on the connection into a server-side stream with its own
 * request and response, then reports it as "new_request" with the request left in `accepted`.
 * listen and close add and remove the "fresh" handler, keyed by this listener, and close does
 * nothing when the listener is not listening.
 */
#include "http/xntp/listener.h"

#include "framework/Object.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/xntp/connection.h"
#include "http/xntp/stream.h"
#include "net/Peer.h"
#include "net/net.h"

namespace p2p::http::xntp {

Listener::~Listener() {
  Listener::destroy();
}

int Listener::destroy() {
  close();
  return IListener::destroy();
}

int Listener::listen(uint16_t, bool) {
  connection->on(
      "fresh", [this](Connection*) { onFresh(); }, this);
  listening_ = true;
  return 0;
}

void Listener::close() {
  if (!listening_) return;
  listening_ = false;
  connection->off("fresh", this);
}

void Listener::onFresh() {
  auto* s = new Stream();
  s->init();
  s->stamp("Stream");
  // The stream takes the channel id the connection has just recorded for the peer's open block, so
  // it must be read inside this "fresh" handler.
  s->channel = connection->freshChannel;
  HTTP_DEBUG("on fresh, conn:%p, stream:%p, sid:%d", static_cast<void*>(connection),
             static_cast<void*>(s), static_cast<int>(s->channel));
  connection->attach(s);
  // The rest of the opening block goes to the new stream.
  connection->receiving = s;
  s->remote = connection->peerName;
  net::Peer* own = connection->peerName.size() < 31 ? net::kMyself : net::kMyself6;
  s->local = own ? own->name() : connection->ownName;
  auto* req = new Request();
  Response* res = req->response;
  HTTP_DEBUG("create server response:%p request:%p stream:%p", static_cast<void*>(res),
             static_cast<void*>(req), static_cast<void*>(s));
  // The request is bound to the stream as side 0 and the response as side 1.
  s->serverSide = 1;
  s->request = req;
  s->response = res;
  req->bind(s, 0);
  res->bind(s, 1);
  s->prepare();
  accepted = req;
  trigger("new_request");
}

}  // namespace p2p::http::xntp
