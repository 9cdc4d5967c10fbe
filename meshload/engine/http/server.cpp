#include "http/server.h"

#include <cstring>

#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url_access.h"

namespace p2p::http {

Server::Server() = default;
Server::~Server() {
  routes.clear();
}

int Server::init() {
  name = "default";
  routes.clear();
  return 0;
}

int Server::destroy() {
  name.clear();
  routes.clear();
  return MultiObservable<Server>::destroy();
}

int Server::prepare() {
  engine = currentApp();
  return 0;
}

void Server::get(Matcher m, Handler h) {
  if (!h || !m) return;
  routes[kGet].push_back({std::move(m), std::move(h)});
}

void Server::post(Matcher m, Handler h) {
  if (!h || !m) return;
  routes[kPost].push_back({std::move(m), std::move(h)});
}

std::string Server::resourceOf(Request* req) {
  const std::string* v = req->header("Resource");
  return v ? *v : std::string();
}

int Server::handle(Request* req, Response* res) {
  res->setHeader("Server", "DE2D Irozo");
  if (std::strcmp(res->kind, "tcp") == 0) {
    // A client that says "close" (or speaks HTTP/1.0 without asking to
    // keep the connection) gets its answer, then the connection ends.
    const std::string* conn = req->header("Connection");
    const bool close = conn ? hasToken(*conn, "close") ||
                                  (req->version.minor == 0 && !hasToken(*conn, "keep-alive"))
                            : req->version.major == 1 && req->version.minor == 0;
    res->setHeader("Connection", close ? "close" : "keep-alive");
    if (close && req->stream) req->stream->reusable = 0;
  } else if (std::strcmp(res->kind, "xntp") == 0 && !version.empty()) {
    const std::string* v = req->header("Version");
    if (!v) {
      HTTP_WARN("[HTTP]must have version");
      res->status = 400;
      res->close();
      return 1;
    }
    if (*v != version) {
      HTTP_WARN("[HTTP]version unmatch");
      res->status = 404;
      res->close();
      return 1;
    }
  }
  std::string path = urlpart::path(req->url);
  if (path.empty()) path = "/";

  const Route* best = nullptr;
  if (auto it = routes.find(req->method); it != routes.end()) {
    int score = 0;
    for (const Route& r : it->second) {
      const int s = r.match(path);
      if (s > score) {
        score = s;
        best = &r;
      }
    }
  }
  if (best) {
    // The handler runs on a copy of itself: a handler may add routes.
    const Handler chosen = best->handler;
    chosen(req, res);
  } else {
    HTTP_WARN("path %s not found", path.c_str());
    res->status = 404;
  }
  if (!res->finished) {
    if (res->currentWriter()) res->make();
    if (res->status > 0 &&
        (req->method == kHead || (res->transfer == kContentLength && !res->currentWriter())))
      res->close();
  }
  return 0;
}

}  // namespace p2p::http
