#pragma once

// p2p::rado::nan::Polyfill: the tracker client of one resource. It asks the
// tracker which nodes hold the resource (nan/Locate.h), puts the usable
// ones into the resource's routing table, and keeps asking on a timer (10 s
// in the first minute after the boot, then 60 s) while the resource is in
// use, needs peers and the table holds fewer than "fs/server_locate_count"
// (5) nodes. The tracker host is the setting "fs/tracker_server_host"
// (default: the maker's p2p service host, "fs/p2p_server").

#include <event2/event.h>

#include <string>

#include "framework/Object.h"
#include "rado/nan/Locate.h"

namespace p2p::http {
class Request;
}
namespace p2p::rado::cache {
class Resource;
}
namespace p2p::rado::kad {
class Table;
}

namespace p2p::rado::nan {

std::string trackerHost();

class Polyfill : public Object {
 public:
  Polyfill(cache::Resource* res, kad::Table* t) : resource(res), table(t) {}
  ~Polyfill() override;
  int init() override { return 0; }
  // Stops everything; 1.
  int destroy() override;

  // Starts (or, for an idle resource, defers) a locate request: 0, or 1
  // when the request record could not be encoded.
  int _boot();
  void _doRequest(const std::string& body, bool direct);
  void startLocateTimer();
  // One tick of the locate timer.
  void tick();
  // Cancels the request in flight and stops the timer.
  void exit();

  cache::Resource* resource;
  kad::Table* table;
  http::Request* request = nullptr;
  event* locateTimer = nullptr;
  // Seconds since the epoch of the last boot (set by the owner).
  double bootTime = 0;
  // The outcome of the last answer (diagnostics and tests).
  LocateResult last;
  // The period of the armed timer, in seconds (0 without one).
  int timerPeriod = 0;

 private:
  void onSuccess(http::Request* req);
  void onComplete(http::Request* req, const std::string& body, bool relayed);
  static void onTimer(evutil_socket_t, short, void* arg);
};

}  // namespace p2p::rado::nan
