// The steps of a gateway port mapping, each an action that sends one request
// and, when it succeeds, hands over to the next: Discover (SSDP search of
// the gateway), Describe (device description: the WAN connection service),
// GetExternalIP and AddPortMap (SOAP). A failure anywhere is passed down the
// chain to its last action with its code and message. Deleting any action
// of a chain deletes the whole chain, each action once.
//
// Every answer must come from the gateway that was asked (`gatewayIp`): the
// search answer's sender, the description URL and the control URL all name
// that address, over plain http; answers are read up to kMaxBody bytes.
//
// Error codes: 2 "Header location not found!", 3 "not found connection
// service", 4 "parse xml error", 5 "Http timeout!", 7 "Http error!",
// 8 " add port map failure, errorCode:<code>", 9 "get external ip failure".
#pragma once

#include <event2/event.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/Observable.h"
#include "framework/function.h"
#include "net/Address.h"

namespace p2p::http {
class Request;
class Response;
class Url;
}  // namespace p2p::http

namespace p2p::net::upnp {

enum Error_e {
  kErrNoLocation = 2,
  kErrNoService = 3,
  kErrXml = 4,
  kErrHttpTimeout = 5,
  kErrHttp = 7,
  kErrPortMap = 8,
  kErrExternalIp = 9,
};

class Action : public p2p::Observable {
 public:
  Action();
  ~Action() override;

  int init() override;
  int destroy() override;

  // Links `n` after this action and answers it: a.then(b).then(c).
  Action* then(Action* n);
  Action* on(const char* name, p2p::function<void(Action*)> fn) {
    return onAs<Action>(this, name, std::move(fn));
  }

  // Prepares the step from its predecessor, just before execute.
  virtual void accept();
  // Builds and sends the step's one request.
  virtual void execute() = 0;

  event_base* engine = nullptr;
  Action* next = nullptr;
  Action* prev = nullptr;
  bool failed = false;
  std::map<std::string, std::string> values;
  std::string controlUrl;
  std::string serviceType;
  // The gateway that was asked: every URL must point at it. Set on the
  // first action; `accept` carries it down the chain.
  std::string gatewayIp;
  // Response timeout of every request.
  timeval timeout{1, 0};

 protected:
  // Sends one HTTP request over "tcp": redirects off, answer capped. The
  // step's handlers run once per request: success (2xx), failure (any other
  // answer or transport failure, raised as error 7) or timeout (error 5).
  void send(const std::string& url, int32_t method, const std::string& soapAction,
            const std::string& body);
  virtual void handleSuccess(p2p::http::Response*) {}
  // A non-success answer: error 7 unless a step reads it.
  virtual void handleFail(p2p::http::Response*);
  // Ends the current request's step with an error, once.
  void fail(int code, const std::string& message);
  void succeed();

  // The requests this step sent; deleted with the step.
  std::vector<p2p::http::Request*> requests_;
  bool ended_ = false;

 private:
  void releaseRequests();
};

class Discover : public Action {
 public:
  // A search of `gateway` (port 1900 unless it holds one).
  static Discover* create(const Address& gateway);
  ~Discover() override;
  int destroy() override;
  void accept() override {}
  void execute() override;

  Address target;

 private:
  static void onEvent(evutil_socket_t fd, short what, void* arg);
  void closeSocket();
  int fd_ = -1;
  event* ev_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

class Describe : public Action {
 public:
  Describe();
  ~Describe() override;
  int destroy() override;
  void accept() override;
  void execute() override;

  std::unique_ptr<p2p::http::Url> location;

 protected:
  void handleSuccess(p2p::http::Response* r) override;
};

class GetExternalIP : public Action {
 public:
  static GetExternalIP* create();
  void accept() override;
  void execute() override;

  std::string actionName = "GetExternalIPAddress";

 protected:
  void handleSuccess(p2p::http::Response* r) override;
};

class AddPortMap : public Action {
 public:
  AddPortMap();
  void accept() override;
  void execute() override;

  // 49152 + (rand() mod 16383): 49152..65534.
  static uint16_t randomPort();

  Address internal;
  int32_t retries = 3;
  std::map<std::string, std::string> args;
  std::string actionName = "AddPortMapping";
  Address external;
  // Draws the external port of each attempt.
  p2p::function<uint16_t()> choosePort = &AddPortMap::randomPort;
  // Attempts sent so far.
  int attempts = 0;

 protected:
  void handleSuccess(p2p::http::Response* r) override;
  void handleFail(p2p::http::Response* r) override;
};

}  // namespace p2p::net::upnp
