// A virtual host: a name under which the engine's hub finds it, and a route
// table from request methods and paths to handlers.
//
// The hub hands every parsed request for this host to `handle`, which adds
// the common headers, checks the protocol version of peer requests, runs the
// best route's handler and, when the handler has finished the answer,
// writes and closes it. A handler that leaves the status at 0 (or streams a
// body) keeps the response open and finishes it later.
//
// Subclasses set their name in `init` and register routes in `prepare`.
// A virtual host is reachable only from this machine unless it says
// otherwise (`setPeerReachable`); the hub gives peer requests for other
// hosts the 403 page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/MultiObservable.h"
#include "framework/function.h"

namespace p2p {
class Application;
}

namespace p2p::http {

class Request;
class Response;

// Path matchers: a score above 0 when the path matches. Bytes compare, so
// matching is case-sensitive; an empty text matches every path as a prefix
// or suffix. An exact match outranks a suffix match, which outranks a prefix.
struct EqualMatch {
  explicit EqualMatch(std::string t) : text(std::move(t)) {}
  int operator()(const std::string& path) const { return path == text ? 20 : 0; }
  std::string text;
};

struct SuffixMatch {
  explicit SuffixMatch(std::string t) : text(std::move(t)) {}
  int operator()(const std::string& path) const {
    return path.size() >= text.size() &&
                   path.compare(path.size() - text.size(), text.size(), text) == 0
               ? 11
               : 0;
  }
  std::string text;
};

struct PrefixMatch {
  explicit PrefixMatch(std::string t) : text(std::move(t)) {}
  int operator()(const std::string& path) const {
    return path.compare(0, text.size(), text) == 0 ? 10 : 0;
  }
  std::string text;
};

class Server : public p2p::MultiObservable<Server> {
 public:
  using Matcher = p2p::function<int(const std::string&)>;
  using Handler = p2p::function<void(Request*, Response*)>;
  struct Route {
    Matcher match;
    Handler handler;
  };

  Server();
  ~Server() override;

  int init() override;
  int destroy() override;
  virtual int prepare();
  // 0 after dispatch, 1 when a peer request failed the version check.
  virtual int handle(Request* req, Response* res);
  virtual std::string resourceOf(Request* req);

  void get(Matcher m, Handler h);
  void post(Matcher m, Handler h);

  bool peerReachable() const { return peerReachable_; }
  void setPeerReachable(bool yes) { peerReachable_ = yes; }

  p2p::Application* engine = nullptr;
  std::string name = "default";
  std::string version;
  std::map<int32_t, std::vector<Route>> routes;

 private:
  bool peerReachable_ = false;
};

}  // namespace p2p::http
