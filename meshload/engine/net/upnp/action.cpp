/*
 * Drives each port-mapping step through one exchange. execute builds the request, and send (or
 * Discover's own UDP socket) waits for the answer; the step's handlers end it at most once per
 * request through succeed or fail, guarded by ended_. then() wires the chain: "done" makes the
 * next step accept from its predecessor and execute, while "error" hands the same code and message
 * on. Data moves between steps only through accept, which reads the predecessor's fields or values
 * keys such as location, wan_service.control_url and external_ip. Destroying any step frees its
 * requests and the rest of the chain.
 */
#include "net/upnp/action.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "framework/logger.h"
#include "http/engine_loop.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "net/upnp/messages.h"

// Debug lines of the port mapping are gated by the "net" module's level.
#define UPNP_DEBUG(...)                                                 \
  do {                                                                  \
    if (p2p::logger::canLog("net", 0)) p2p::logger::debug(__VA_ARGS__); \
  } while (0)

namespace p2p::net::upnp {

namespace {

// Maps an error code to its fixed message. Any code not listed, kErrHttp included, gets "Http
// error!".
const char* messageOf(int code) {
  switch (code) {
    case kErrNoLocation:
      return "Header location not found!";
    case kErrNoService:
      return "not found connection service";
    case kErrXml:
      return "parse xml error";
    case kErrHttpTimeout:
      return "Http timeout!";
    case kErrExternalIp:
      return "get external ip failure";
    default:
      return "Http error!";
  }
}

// An absent response reads as an empty body.
std::string bodyOf(p2p::http::Response* r) {
  return r ? r->body.toString() : std::string();
}

}  // namespace

Action::Action() {
  Action::init();
}

Action::~Action() {
  Action::destroy();
}

int Action::init() {
  Observable::init();
  // The step runs on the HTTP layer's current loop, taken when the action is built.
  engine = p2p::http::currentLoop();
  return 0;
}

void Action::releaseRequests() {
  // Listeners are removed before cancelling, so nothing raised while a request is torn down
  // reaches this step.
  for (p2p::http::Request* r : requests_) {
    if (r->response) r->response->offAll();
    r->offAll();
    r->cancel();
    delete r;
  }
  requests_.clear();
}

int Action::destroy() {
  releaseRequests();
  // Each neighbour is unlinked from this action before it is deleted, so its own destroy only
  // walks further away and never back. Deleting b in a-b-c deletes a, then c, each once.
  if (prev) {
    Action* p = prev;
    prev = nullptr;
    p->next = nullptr;
    delete p;
  }
  if (next) {
    Action* n = next;
    next = nullptr;
    n->prev = nullptr;
    delete n;
  }
  values.clear();
  controlUrl.clear();
  serviceType.clear();
  return Observable::destroy();
}

Action* Action::then(Action* n) {
  next = n;
  n->prev = this;
  // On success the next step first copies what it needs from this one (accept) and then sends.
  on("done", [n](Action*) {
    UPNP_DEBUG("[UPNP]enter next action");
    n->accept();
    n->execute();
  });
  // Errors are not retried: the next step raises the same code and message, and its own forwarding
  // carries them on to the chain's end.
  on("error", [n](Action* self) { n->error(self->lastErrorCode(), self->lastErrorMessage()); });
  return n;
}

void Action::accept() {
  // The first action has no predecessor and keeps its own settings.
  if (!prev) return;
  controlUrl = prev->controlUrl;
  serviceType = prev->serviceType;
  gatewayIp = prev->gatewayIp;
}

void Action::fail(int code, const std::string& message) {
  // ended_ makes the first outcome of a request final; send and Discover::execute clear it again.
  if (ended_) return;
  ended_ = true;
  error(code, message);
}

void Action::succeed() {
  if (ended_) return;
  ended_ = true;
  trigger("done");
}

void Action::handleFail(p2p::http::Response* r) {
  p2p::logger::warn("[UPNP]%s: gateway answered %d", className(), r ? r->status : 0);
  fail(kErrHttp, messageOf(kErrHttp));
}

void Action::send(const std::string& url, int32_t method, const std::string& soapAction,
                  const std::string& body) {
  // A new request reopens the step, which AddPortMap's retry relies on.
  ended_ = false;
  p2p::http::Request* req = p2p::http::Request::with("tcp");
  if (!req) {
    p2p::logger::error("[UPNP]%s: no request could be made", className());
    fail(kErrHttp, messageOf(kErrHttp));
    return;
  }
  requests_.push_back(req);
  req->options = 0;  // no redirects: the answer must come from the gateway asked
  req->method = method;
  req->setUrl(url);
  if (!soapAction.empty()) {
    req->setHeader("SOAPAction", soapAction);
    req->setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
  }
  if (!body.empty()) req->setBody(body);
  req->response->timeout = timeout;
  req->response->maxBufferedBody = static_cast<int64_t>(kMaxBody);
  // Handlers act only for the newest request of a step not yet ended. After a retry, late events
  // of the older request are therefore ignored.
  auto current = [this, req] { return !requests_.empty() && requests_.back() == req && !ended_; };
  req->on("timeout", [this, current](p2p::http::Request*) {
    if (current()) fail(kErrHttpTimeout, messageOf(kErrHttpTimeout));
  });
  req->response->on("success", [this, current](p2p::http::Response* r) {
    if (!current()) return;
    // Only 2xx counts as success; a step's handleSuccess can still fail on the body.
    if (r->status >= 200 && r->status <= 299)
      handleSuccess(r);
    else
      handleFail(r);
  });
  req->response->on("failure", [this, current](p2p::http::Response* r) {
    if (current()) handleFail(r);
  });
  req->response->on("error", [this, current](p2p::http::Response* r) {
    if (!current()) return;
    p2p::logger::warn("[UPNP]%s: request failed: %s", className(), r->errorText().c_str());
    fail(kErrHttp, messageOf(kErrHttp));
  });
  // Whatever else ends the exchange ends the step: a chain never stays pending.
  req->response->on("complete", [this, current](p2p::http::Response* r) {
    if (!current()) return;
    p2p::logger::warn("[UPNP]%s: exchange ended without a usable answer (status %d)", className(),
                      r->status);
    fail(kErrHttp, messageOf(kErrHttp));
  });
  // A start failure fails the step unless a handler already ended it during execute.
  if (req->execute() != 0 && current()) fail(kErrHttp, messageOf(kErrHttp));
}

// ---- Discover ----

Discover* Discover::create(const Address& gateway) {
  auto* d = new Discover();
  d->stamp("Discover");
  d->target = gateway;
  // Port 0 becomes 1900. The port is written into the IPv4 field, and execute refuses any gateway
  // that is not IPv4.
  if (d->target.port() == 0) d->target.in.sin_port = htons(1900);
  d->gatewayIp = gateway.ipText();
  return d;
}

Discover::~Discover() {
  Discover::destroy();
}

int Discover::destroy() {
  closeSocket();
  return Action::destroy();
}

void Discover::closeSocket() {
  if (ev_) {
    event_free(ev_);
    ev_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Discover::execute() {
  // A repeated execute first closes the previous socket and event.
  ended_ = false;
  closeSocket();
  if (target.family() != AF_INET || target.in.sin_addr.s_addr == 0) {
    p2p::logger::warn("[UPNP]Discover: no IPv4 gateway to search");
    fail(kErrHttp, messageOf(kErrHttp));
    return;
  }
  const std::string host = target.toString();
  const std::string m = searchRequest(host);
  // The socket is non-blocking, so onEvent can drain datagrams until recvfrom reports none.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::sendto(fd_, m.data(), m.size(), 0, &target.sa, target.length()) !=
                     static_cast<ssize_t>(m.size())) {
    p2p::logger::warn("[UPNP]Discover: search of %s could not be sent", host.c_str());
    closeSocket();
    fail(kErrHttp, messageOf(kErrHttp));
    return;
  }
  // A one-shot read event with the step's timeout. deadline_ keeps the total wait at one timeout
  // even when foreign datagrams re-arm it.
  ev_ = event_new(engine, fd_, EV_READ, &Discover::onEvent, this);
  const auto usec = std::chrono::microseconds(timeout.tv_sec * 1000000LL + timeout.tv_usec);
  deadline_ = std::chrono::steady_clock::now() + usec;
  event_add(ev_, &timeout);
}

void Discover::onEvent(evutil_socket_t fd, short what, void* arg) {
  auto* self = static_cast<Discover*>(arg);
  if (what & EV_TIMEOUT) {
    p2p::logger::warn("[UPNP]Discover: no answer from %s", self->target.toString().c_str());
    self->closeSocket();
    self->fail(kErrHttp, messageOf(kErrHttp));
    return;
  }
  // Reads at most 16 datagrams per wake-up; a read error, including none being left, stops the
  // loop.
  for (int i = 0; i < 16; ++i) {
    char buf[kMaxDatagram];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    // Only the gateway's own IPv4 address is accepted; its port is not checked.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != self->target.in.sin_addr.s_addr) {
      UPNP_DEBUG("[UPNP]Discover: answer from %s ignored",
                 Address(reinterpret_cast<sockaddr*>(&from), len).toString().c_str());
      continue;
    }
    // The first accepted datagram ends the search either way, so the socket is closed before its
    // content is judged.
    SearchAnswer a = parseSearchAnswer(std::string(buf, static_cast<size_t>(n)));
    UPNP_DEBUG("[UPNP]Discover success");
    self->closeSocket();
    if (a.status < 200 || a.status > 299 || a.location.empty()) {
      self->fail(kErrNoLocation, messageOf(kErrNoLocation));
      return;
    }
    // The location must be an http URL naming the same gateway, since Describe fetches it next.
    if (!urlPointsAt(a.location, self->gatewayIp)) {
      p2p::logger::warn("[UPNP]Discover: location %s is not an http URL of %s", a.location.c_str(),
                        self->gatewayIp.c_str());
      self->fail(kErrNoLocation, messageOf(kErrNoLocation));
      return;
    }
    self->values["location"] = a.location;
    UPNP_DEBUG("[UPNP]Discover location %s", a.location.c_str());
    self->succeed();
    return;
  }
  // Only foreign or no datagrams: wait out what is left of the timeout.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      self->deadline_ - std::chrono::steady_clock::now());
  timeval tv{0, 0};
  // Example: a timeout of 1 s with a foreign datagram at 0.3 s re-arms for 0.7 s. A deadline
  // already passed arms zero, which times out at once and fails.
  if (left.count() > 0) {
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  }
  event_add(self->ev_, &tv);
}

// ---- Describe ----

Describe::Describe() {
  stamp("Describe");
}

Describe::~Describe() {
  Describe::destroy();
}

int Describe::destroy() {
  location.reset();
  return Action::destroy();
}

void Describe::accept() {
  if (!prev) return;
  gatewayIp = prev->gatewayIp;
  auto it = prev->values.find("location");
  // A missing location parses an empty text; execute rejects a null result or one not pointing at
  // the gateway.
  location = p2p::http::Url::parse(it == prev->values.end() ? std::string() : it->second);
}

void Describe::execute() {
  if (!location || !urlPointsAt(location->text(), gatewayIp)) {
    p2p::logger::warn("[UPNP]Describe: no description URL of %s", gatewayIp.c_str());
    fail(kErrNoLocation, messageOf(kErrNoLocation));
    return;
  }
  send(location->text(), p2p::http::kGet, "", "");
}

void Describe::handleSuccess(p2p::http::Response* r) {
  ConnectionService svc;
  const int rc = findConnectionService(bodyOf(r), &svc);
  if (rc != 0) {
    fail(rc, messageOf(rc));
    return;
  }
  // The service's control URL is resolved against the description URL, so a relative path becomes
  // a full URL. That URL must still point at the gateway.
  const std::string url = location->reference(svc.controlUrl);
  if (!urlPointsAt(url, gatewayIp)) {
    p2p::logger::warn("[UPNP]Describe: control URL %s is not an http URL of %s", url.c_str(),
                      gatewayIp.c_str());
    fail(kErrNoService, messageOf(kErrNoService));
    return;
  }
  serviceType = svc.serviceType;
  controlUrl = url;
  values["wan_service.control_url"] = controlUrl;
  values["wan_service.service_type"] = serviceType;
  succeed();
}

// ---- GetExternalIP ----

GetExternalIP* GetExternalIP::create() {
  auto* g = new GetExternalIP();
  g->stamp("GetExternalIP");
  return g;
}

void GetExternalIP::accept() {
  if (!prev) return;
  gatewayIp = prev->gatewayIp;
  auto get = [this](const char* key) {
    auto it = prev->values.find(key);
    return it == prev->values.end() ? std::string() : it->second;
  };
  // Reads the service from the predecessor's values rather than its fields; a missing key leaves
  // an empty string.
  controlUrl = get("wan_service.control_url");
  serviceType = get("wan_service.service_type");
}

void GetExternalIP::execute() {
  // The query carries no arguments.
  send(controlUrl, p2p::http::kPost, soapActionHeader(serviceType, actionName),
       soapBody(actionName, serviceType, {}));
}

void GetExternalIP::handleSuccess(p2p::http::Response* r) {
  const std::string ip = parseExternalIp(bodyOf(r));
  if (ip.empty()) {
    fail(kErrExternalIp, messageOf(kErrExternalIp));
    return;
  }
  values["external_ip"] = ip;
  UPNP_DEBUG("[UPNP]external_ip %s", ip.c_str());
  succeed();
}

// ---- AddPortMap ----

AddPortMap::AddPortMap() {
  stamp("AddPortMap");
  // Fixed request arguments; execute adds the ports, the internal client and the remote host on
  // every attempt.
  args["NewEnabled"] = "1";
  args["NewLeaseDuration"] = "3600";
  args["NewPortMappingDescription"] = "vp2p";
  args["NewProtocol"] = "UDP";
}

uint16_t AddPortMap::randomPort() {
  return static_cast<uint16_t>(49152 + (std::rand() % 16383));
}

void AddPortMap::accept() {
  // Takes the control URL, service type and gateway from the predecessor, then its external IP if
  // it reported one, so mapped_address names that IP.
  Action::accept();
  if (!prev) return;
  auto it = prev->values.find("external_ip");
  if (it != prev->values.end()) {
    external.in.sin_family = AF_INET;
    external.in.sin_addr.s_addr = inet_addr(it->second.c_str());
  }
}

void AddPortMap::execute() {
  // A new port is drawn per attempt, so a retry asks for a different one.
  const uint16_t port = choosePort();
  external.in.sin_family = AF_INET;
  external.in.sin_port = htons(port);
  args["NewExternalPort"] = std::to_string(port);
  args["NewInternalClient"] = internal.ipText();
  args["NewInternalPort"] = std::to_string(internal.port());
  // The wildcard: packets from any remote host reach the mapped port.
  args["NewRemoteHost"] = "";
  ++attempts;
  send(controlUrl, p2p::http::kPost, soapActionHeader(serviceType, actionName),
       soapBody(actionName, serviceType, args));
}

void AddPortMap::handleSuccess(p2p::http::Response*) {
  // Reports the external port of the attempt that succeeded.
  values["mapped_port"] = std::to_string(external.port());
  values["mapped_address"] = external.toString();
  UPNP_DEBUG("[UPNP]mapped_address %s", values["mapped_address"].c_str());
  succeed();
}

void AddPortMap::handleFail(p2p::http::Response* r) {
  const std::string body = bodyOf(r);
  UPNP_DEBUG("[UPNP]PortMap resp %s", body.c_str());
  const std::string code = parseFaultCode(body);
  // Only fault code 718 is retried, with a fresh port. retries counts down after the test, so 3
  // allows three resends, four requests in all; any other or empty code ends the step with error 8
  // carrying the code text.
  if (code == "718" && retries-- > 0) {
    execute();
    return;
  }
  fail(kErrPortMap, " add port map failure, errorCode:" + code);
}

}  // namespace p2p::net::upnp
