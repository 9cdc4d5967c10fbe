#include "http/hub.h"

#include <cstring>

#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/listener.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/srvname.h"
#include "http/url_access.h"

namespace p2p::http {

Hub::~Hub() {
  destroy();
}

int Hub::add(IListener* l) {
  if (listeners.count(l)) {
    HTTP_WARN("[HTTP]listener %p had been added!", static_cast<void*>(l));
    return 1;
  }
  listeners.insert(l);
  l->on("new_request", [this](IListener* src) { accept(src->accepted); });
  return 0;
}

void Hub::del(IListener* l) {
  l->off("new_request");
  l->close();
  listeners.erase(l);
}

int Hub::add(Server* s) {
  if (servers.count(s->name)) {
    HTTP_WARN("[HTTP]Server %s was exist!", s->name.c_str());
    return 1;
  }
  s->engine = currentApp();
  s->prepare();
  servers[s->name] = s;
  return 0;
}

void notFoundPage(Response* res) {
  res->status = 404;
  res->setHeader("Content-Type", "text/html");
  res->setBody(std::string("404 Not found!"));
  res->close();
}

void forbiddenPage(Response* res) {
  res->status = 403;
  res->setHeader("Content-Type", "text/html");
  res->setBody(std::string("403 Forbidden!"));
  res->close();
}

// Closes the response of a request that never reached a virtual host. One
// that could not be read gets a whole answer, not a bare status-line prefix.
static void closeUnanswered(Response* res) {
  if (res->status == 0) res->status = 400;
  res->close();
}

void Hub::accept(Request* req) {
  if (!req) return;
  HTTP_DEBUG("accept req:%p", static_cast<void*>(req));
  pending.insert(req);
  req->on("parsed", [this](Request* r) { dispatch(r); });
  req->on("error", [this](Request* r) {
    if (!pending.count(r)) return;
    closeUnanswered(r->response);
    HTTP_DEBUG("error erase req:%p error:%d msg:%s", static_cast<void*>(r), r->errorCode(),
               r->errorText().c_str());
    pending.erase(r);
  });
  req->on("complete", [this](Request* r) {
    if (!pending.count(r)) return;
    HTTP_WARN("req:%p must be erase when parsed or error", static_cast<void*>(r));
    closeUnanswered(r->response);
    HTTP_DEBUG("complete erase req:%p", static_cast<void*>(r));
    pending.erase(r);
  });
}

// Whether a request comes from another machine: over a peer transport, or
// over TCP from an address that is not this machine's (a listener bound to
// every address can be reached from the network).
static bool fromPeer(const Request* req) {
  if (std::strcmp(req->kind, "xntp") == 0) return true;
  if (std::strcmp(req->kind, "tcp") != 0) return false;
  const std::string& a = req->address;
  return !(a == "localhost" || a.rfind("127.", 0) == 0 || a.rfind("[::1]", 0) == 0 ||
           a.rfind("[::ffff:127.", 0) == 0);
}

void Hub::dispatch(Request* req) {
  HTTP_DEBUG("parsed req %p: %s", static_cast<void*>(req), req->urlText());
  pending.erase(req);
  // Later events of this request are no business of the hub, which may be
  // gone by then; a handler may register its own.
  req->off("error");
  req->off("complete");
  const std::string host = urlpart::host(req->url);
  HTTP_DEBUG("dispatch req:%p host:%s", static_cast<void*>(req), host.c_str());
  const std::string name = srvname::alias(host.substr(0, host.find(':')));
  auto it = servers.find(name);
  if (it != servers.end()) {
    if (!fromPeer(req) || it->second->peerReachable()) {
      it->second->handle(req, req->response);
      return;
    }
    HTTP_WARN("[HTTP]req:%p from peer %s for the loopback-only host %s refused",
              static_cast<void*>(req), req->stream ? req->stream->getRemote().c_str() : "",
              name.c_str());
    forbiddenPage(req->response);
    return;
  }
  HTTP_DEBUG("req:%p host:%s not found", static_cast<void*>(req), host.c_str());
  notFoundPage(req->response);
}

int Hub::destroy() {
  for (Request* r : pending) {
    HTTP_DEBUG("delete req:%p", static_cast<void*>(r));
    closeUnanswered(r->response);
    r->off("parsed");
    r->off("error");
  }
  pending.clear();
  for (auto& [name, s] : servers) {
    s->destroy();
    delete s;
  }
  servers.clear();
  for (IListener* l : listeners) {
    l->off("new_request");
    delete l;
  }
  listeners.clear();
  return 0;
}

}  // namespace p2p::http
