// The meeting point of an engine's HTTP server side. Listeners hand it every
// request they accept; virtual hosts register under their names; once a
// request's header is parsed the hub hands it to the virtual host named by
// its URL's host (for loopback requests, the first path segment). Requests
// for hosts that nobody serves get the 404 page.
//
// Requests that arrive from peers (stream kind "xntp", or TCP from an
// address that is not this machine's) reach only the virtual hosts that
// accept peers; for a host that serves this machine only they get the 403
// page, for one that nobody serves the 404 page.
//
// The hub owns the virtual hosts added to it and the listeners still
// registered when it goes; it never owns a request.
#pragma once

#include <map>
#include <set>
#include <string>

#include "framework/Object.h"
#include "framework/test_access.h"

namespace p2p::http {

class IListener;
class Request;
class Server;

class Hub : public p2p::Object {
 public:
  Hub() = default;
  ~Hub() override;

  int init() override { return 0; }
  int destroy() override;

  // 0 when added, 1 when already registered.
  int add(IListener* l);
  // Unregisters and closes a listener; the caller gets it back.
  void del(IListener* l);
  // 0 when added (the hub prepares and owns it), 1 when the name is taken.
  int add(Server* s);
  void accept(Request* req);

 private:
  friend struct p2p::test::Access;
  void dispatch(Request* req);

  std::set<IListener*> listeners;
  std::map<std::string, Server*> servers;
  // Accepted, header not parsed or failed yet.
  std::set<Request*> pending;
};

// Write the hub's 404 / 403 page on a response and close it.
class Response;
void notFoundPage(Response* res);
void forbiddenPage(Response* res);

}  // namespace p2p::http
