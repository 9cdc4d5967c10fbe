/*
 * Implements the probe stages. Each sensor builds a binding request, sends it through its own STUN
 * path on the detector's socket, and resends on a timer until an answer arrives or its retries run
 * out. onAnswer updates the round-trip estimate, parses the answer's attributes into mapped and
 * alternate addresses, and hands off to the kind's ifRecved; running out of retries calls
 * ifTimeout instead. Both hooks record feature bits and the port step in the detector, and usually
 * move it to the next stage with Detector::enter, which deletes the current sensor.
 */
#include "net/stun/Sensor.h"

#include <arpa/inet.h>
#include <event2/event.h>

#include <cmath>
#include <cstring>

#include "Application.h"
#include "Config.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "net/Bus.h"
#include "net/Socket.h"
#include "net/net_log.h"
#include "net/stun/Detector.h"

namespace p2p::net::stun {

namespace {

// Reads an address value (family, port, IP) of exactly its layout; false
// when the family is unknown or the layout does not fit.
bool sensorReadAddressValue(const unsigned char* p, size_t left, Address& out, size_t& used) {
  // Layout: a 2-byte big-endian family, a 2-byte port, then the IP; family 1 takes 8 bytes in all
  // and family 2 takes 20.
  if (left < 4) return false;
  const unsigned family = (static_cast<unsigned>(p[0]) << 8) | p[1];
  Address a;
  if (family == 1) {
    if (left < 8) return false;
    a.in.sin_family = AF_INET;
    // Port and IP bytes are copied as they stand, with no byte-order conversion.
    std::memcpy(&a.in.sin_port, p + 2, 2);
    std::memcpy(&a.in.sin_addr, p + 4, 4);
    used = 8;
  } else if (family == 2) {
    if (left < 20) return false;
    a.in6.sin6_family = AF_INET6;
    std::memcpy(&a.in6.sin6_port, p + 2, 2);
    std::memcpy(&a.in6.sin6_addr, p + 4, 16);
    used = 20;
  } else {
    return false;
  }
  out = a;
  return true;
}

void sensorAppendAddressValue(p2p::Buffer& b, const Address& a) {
  unsigned char v[20] = {0};
  if (a.family() == AF_INET) {
    // v[0] stays 0, so the family reads back as 1 or 2; any other family appends nothing.
    v[1] = 1;
    std::memcpy(v + 2, &a.in.sin_port, 2);
    std::memcpy(v + 4, &a.in.sin_addr, 4);
    b.add(v, 8);
  } else if (a.family() == AF_INET6) {
    v[1] = 2;
    std::memcpy(v + 2, &a.in6.sin6_port, 2);
    std::memcpy(v + 4, &a.in6.sin6_addr, 16);
    b.add(v, 20);
  }
}

void sensorTimerCallback(evutil_socket_t, short, void* arg) {
  static_cast<ISensor*>(arg)->onTimer();
}

// The IP of `from` into `to` (same family only); false when `to` is
// neither IPv4 nor IPv6.
bool sensorCopyIp(Address& to, const Address& from) {
  if (to.family() == AF_INET) {
    // When from has no IP, to's own bytes are copied onto themselves, leaving it unchanged.
    std::memcpy(&to.in.sin_addr, from.ipBytes() ? from.ipBytes() : to.ipBytes(), 4);
    return true;
  }
  if (to.family() == AF_INET6) {
    // An IPv6 target stays unchanged unless from has a 16-byte IP, yet the call still reports
    // true.
    if (from.ipLength() == 16) std::memcpy(&to.in6.sin6_addr, from.ipBytes(), 16);
    return true;
  }
  return false;
}

bool sensorSameIp(const Address& a, const Address& b) {
  // False for addresses with no IP bytes, even when both are equal.
  return a.family() == b.family() && a.ipLength() > 0 &&
         std::memcmp(a.ipBytes(), b.ipBytes(), a.ipLength()) == 0;
}

}  // namespace

BindingAnswer parseAttributes(const unsigned char* p, size_t length) {
  BindingAnswer r;
  size_t at = 0;
  // Walks type-length-value attributes, each with a 2-byte type and a 2-byte length, both
  // big-endian. complete is set only when the walk ends exactly at length; a truncated header, an
  // overlong length or an unreadable address returns what was found so far, with complete false.
  while (at < length) {
    const size_t left = length - at;
    if (left < 4) return r;
    const unsigned type = (static_cast<unsigned>(p[at]) << 8) | p[at + 1];
    const size_t len = (static_cast<size_t>(p[at + 2]) << 8) | p[at + 3];
    if (len > left - 4) return r;
    if (type == 1 || type == 5) {
      Address a;
      size_t used = 0;
      if (!sensorReadAddressValue(p + at + 4, left - 4, a, used)) return r;
      if (type == 1) {
        r.mapped = a;
        r.hasMapped = true;
      } else {
        r.changed = a;
        r.hasChanged = true;
      }
      // Address attributes advance by 4 plus the parsed value size (12 for IPv4, 24 for IPv6), not
      // by the declared len.
      at += 4 + used;
    } else {
      at += 4 + len;
    }
  }
  r.complete = true;
  return r;
}

// ---- the kinds

namespace {

class AccessSensor : public ISensor {
 public:
  int ifRecved() override;
  int ifTimeout() override {
    fail("Access stun timeout ");
    return 0;
  }
};

class OpenSensor : public ISensor {
 public:
  int handle() override;
  void listen() override {
    // Expects the answer from the server's alternate address, both its IP and its port.
    recvAddr = changedAddress;
    ISensor::listen();
  }
  void pack() override;
  int ifRecved() override;
  int ifTimeout() override;
};

class RestrictSensor : public ISensor {
 public:
  int handle() override;
  void listen() override {
    // Only the receive port changes to the alternate one; the receive IP stays the server's.
    recvAddr.setPort(changedAddress.port());
    ISensor::listen();
  }
  void pack() override;
  int ifRecved() override { return next(); }
  int ifTimeout() override;
  int next();
};

// Symmetric and Law both ask the alternate IP at the server's port.
class AlternateIpSensor : public ISensor {
 public:
  void listen() override {
    // Keeps the server's port and swaps in the alternate IP for both sending and receiving.
    if (target.family() == AF_INET || target.family() == AF_INET6) {
      sensorCopyIp(target, changedAddress);
      sensorCopyIp(recvAddr, changedAddress);
    } else {
      logger::warn("address error");
    }
    if (netDebug()) logger::debug("[NET]change stun to %s", target.toString().c_str());
    ISensor::listen();
  }
};

class SymmetricSensor : public AlternateIpSensor {
 public:
  int ifRecved() override;
  int ifTimeout() override;
};

class LawSensor : public AlternateIpSensor {
 public:
  int ifRecved() override;
  int ifTimeout() override;
};

class DynamicSensor : public ISensor {
 public:
  void listen() override {
    // Sends to, and listens at, the alternate address in full.
    target = recvAddr = changedAddress;
    if (netDebug()) logger::debug("[NET]change stun to %s", target.toString().c_str());
    ISensor::listen();
  }
  int ifRecved() override;
  int ifTimeout() override;
};

class AliveSensor : public ISensor {
 public:
  ~AliveSensor() override { stopHeartbeat(); }
  int destroy() override {
    stopHeartbeat();
    return 0;
  }
  int prepare() override;
  int ifRecved() override;
  int ifTimeout() override { return 0; }
  void stopHeartbeat() {
    if (detector && detector->socket && heartbeating) detector->socket->disinterest(target);
    heartbeating = false;
  }
  timeval heartbeat{30, 0};
  bool heartbeating = false;
};

int AccessSensor::ifRecved() {
  Detector* d = detector;
  // Probe mode 2 stops once the server is reached: it reports success without classifying the NAT.
  if (d->probeMode == 2) {
    trigger("success");
    return 0;
  }
  // A server that answered becomes Detector::kServer, replacing any earlier value.
  Detector::kServer = d->server;
  // A mapped address equal to the local one means no translation; otherwise bit 0x20 is set before
  // the symmetric check.
  if (mapped == local) {
    if (netDebug())
      logger::debug("[NET]got mapped addr: %s, is public ip, goto OPEN_SENSOR",
                    mapped.toString().c_str());
    return d->enter(Open);
  }
  if (netDebug())
    logger::debug("[NET]got mapped addr: %s, inner addr: %s, goto SYMMETRIC_SENSOR",
                  mapped.toString().c_str(), local.toString().c_str());
  d->netType |= 0x20;
  return d->enter(Symmetric);
}

int OpenSensor::handle() {
  if (detector->probeMode == 1) return detector->enter(Alive);
  return ISensor::handle();
}

void OpenSensor::pack() {
  // Appends the fixed 8-byte attribute, then a type-2 attribute holding changedAddress; its head
  // carries the value length big-endian (8 for IPv4, 20 for IPv6, 0 when the address is unset).
  const unsigned char change[8] = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06};
  request.add(change, 8);
  p2p::Buffer value;
  if (changedAddress.family() == AF_INET || changedAddress.family() == AF_INET6) {
    sensorAppendAddressValue(value, changedAddress);
  } else {
    logger::warn("address error");
  }
  const size_t n = value.length();
  const unsigned char head[4] = {0x00, 0x02, static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n & 0xFF)};
  request.add(head, 4);
  request.addBuffer(value);
}

int OpenSensor::ifRecved() {
  Detector* d = detector;
  trigger("success");
  return d->enter(Alive);
}

int OpenSensor::ifTimeout() {
  detector->netType |= 0x04;
  return detector->enter(Restrict);
}

int RestrictSensor::handle() {
  if (detector->probeMode == 1) return detector->enter(Alive);
  return ISensor::handle();
}

void RestrictSensor::pack() {
  const unsigned char change[8] = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02};
  request.add(change, 8);
}

int RestrictSensor::next() {
  Detector* d = detector;
  // Bit 0x20 from Access picks Dynamic; without it the detector goes to Alive.
  return d->enter((d->netType & 0x20) ? Dynamic : Alive);
}

int RestrictSensor::ifTimeout() {
  detector->netType |= 0x02;
  return next();
}

int SymmetricSensor::ifRecved() {
  Detector* d = detector;
  if (mapped == d->outer) {
    if (netDebug())
      logger::debug("[NET]got mapped addr: %s, goto OPEN_SENSOR", mapped.toString().c_str());
    return d->enter(Open);
  }
  if (sensorSameIp(mapped, d->outer)) {
    d->netType |= 0x10;
    // Example: outer port 40000 answered as 40002 from the alternate IP gives portStep 2.
    d->portStep = static_cast<int32_t>(mapped.port()) - static_cast<int32_t>(d->outer.port());
    if (netDebug()) logger::debug("[NET]symmetric, record step, first step %d", d->portStep);
    return d->enter(Law);
  }
  d->netType |= 0x18;
  if (netDebug())
    logger::debug("[NET]symmetric, multi ip, mapAddr %s outAddr %s", mapped.toString().c_str(),
                  d->outer.toString().c_str());
  return d->enter(Alive);
}

int SymmetricSensor::ifTimeout() {
  if (netDebug()) logger::debug("stun timeout in %d", static_cast<int>(detector->kind));
  fail("Symmetric stun timeout ");
  return 0;
}

int LawSensor::ifRecved() {
  Detector* d = detector;
  if (!sensorSameIp(mapped, d->outer)) {
    d->netType |= 0x08;
    if (netDebug())
      logger::debug("[NET]multi ip ! mapAddr %s outAddr %s", mapped.toString().c_str(),
                    d->outer.toString().c_str());
    return d->enter(Alive);
  }
  const int32_t second =
      static_cast<int32_t>(mapped.port()) - static_cast<int32_t>(d->outer.port());
  if (netDebug()) logger::debug("[NET]second step: %d", second);
  // Example: a first step of 2 and a second of 3 give a difference of 1, so step 1 and bit 0x02; a
  // second of 10 gives 8, so step 0. Negative differences also count as within 2.
  if (second - d->portStep <= 2) {
    d->portStep = 1;
    d->netType |= 0x02;
  } else {
    d->portStep = 0;
  }
  return d->enter(Alive);
}

int LawSensor::ifTimeout() {
  if (netDebug()) logger::debug("stun timeout in %d", static_cast<int>(detector->kind));
  fail("Law stun timeout ");
  return 0;
}

int DynamicSensor::ifRecved() {
  Detector* d = detector;
  // A different mapping toward the alternate address sets 0x01; success fires either way.
  if (mapped != d->outer) d->netType |= 0x01;
  trigger("success");
  return d->enter(Alive);
}

int DynamicSensor::ifTimeout() {
  if (netDebug()) logger::debug("stun timeout in %d", static_cast<int>(detector->kind));
  fail("Dynamic stun timeout ");
  return 0;
}

int AliveSensor::prepare() {
  engine = detector->engine;
  mapped = detector->outer;
  changedAddress = detector->changedAddress;
  target = recvAddr = detector->server;
  listen();
  // A zero timeout means setTimeout arms no resend timer, so Alive waits with no retries, and its
  // ifTimeout does nothing.
  timeout = timeval{0, 0};
  trigger("success");
  // The heartbeat period comes from config, 30 seconds by default; heartbeating records whether
  // the socket accepted the keepalive, so stopHeartbeat withdraws only one that was actually set.
  const unsigned sec = configOr<unsigned>("net/stun_heartbeat_sec", 30);
  heartbeat = timeval{static_cast<time_t>(sec), 0};
  if (detector->socket) {
    heartbeating = detector->socket->keepalive(target, heartbeat, [this]() { send(); }) == 0;
  }
  return 0;
}

int AliveSensor::ifRecved() {
  Detector* d = detector;
  // A repeat answer raises "success" only while the detector has not yet succeeded, but "changed"
  // is raised every time the mapping differs from the outer address.
  if (!d->succeeded) trigger("success");
  if (mapped != d->outer) {
    logger::warn("[NET]map address changed %s %s", mapped.toString().c_str(),
                 d->outer.toString().c_str());
    trigger("changed");
  }
  return 0;
}

}  // namespace

// ---- base

ISensor* ISensor::create(Sensor_e k) {
  ISensor* s = nullptr;
  const char* name = nullptr;
  // Access, Dynamic, Symmetric and Law get 30 tries, while Open, Restrict and Alive get 3; kinds
  // outside the switch return null.
  int32_t requests = 3;
  switch (k) {
    case Access:
      s = new AccessSensor(), name = "AccessSensor", requests = 30;
      break;
    case Open:
      s = new OpenSensor(), name = "OpenSensor";
      break;
    case Restrict:
      s = new RestrictSensor(), name = "RestrictSensor";
      break;
    case Dynamic:
      s = new DynamicSensor(), name = "DynamicSensor", requests = 30;
      break;
    case Symmetric:
      s = new SymmetricSensor(), name = "SymmetricSensor", requests = 30;
      break;
    case Law:
      s = new LawSensor(), name = "LawSensor", requests = 30;
      break;
    case Alive:
      s = new AliveSensor(), name = "AliveSensor";
      break;
    default:
      return nullptr;
  }
  s->stamp(name);
  s->kind = k;
  s->retryTimes_ = requests;
  // Also the starting point of the round-trip sample taken in onAnswer.
  s->startTime_ = p2p::time::currentSecond();
  if (netDebug())
    logger::debug("[NET]enter sensor %d, %p", static_cast<int>(k), static_cast<void*>(s));
  return s;
}

ISensor::~ISensor() {
  cancelTimer();
  delete bus;
  bus = nullptr;
}

int ISensor::init() {
  startTime_ = p2p::time::currentSecond();
  return 0;
}

int ISensor::destroy() {
  delete bus;
  bus = nullptr;
  cancelTimer();
  return 0;
}

int ISensor::prepare() {
  engine = detector->engine;
  mapped = detector->outer;
  changedAddress = detector->changedAddress;
  target = detector->server;
  recvAddr = target;
  listen();
  if (detector->rtt > 0) {
    // The timeout is three round trips, e.g. rtt 0.1 gives 0 s and 300000 us; with no estimate
    // yet, the timeout keeps its earlier value.
    const double t = 3 * detector->rtt;
    timeout.tv_sec = static_cast<time_t>(t);
    timeout.tv_usec = static_cast<suseconds_t>((t - std::floor(t)) * 1000000);
  }
  return 0;
}

void ISensor::listen() {
  // Each listen replaces the path, so the overrides can retarget it; encryption is turned on only
  // when the config value is 1.
  delete bus;
  bus = new STUNBus(detector->socket, target, recvAddr);
  if (kConfig && kConfig->as<unsigned>("net/stun_detect_encrypt", 0) == 1) bus->encVer = 1;
  bus->onBuffer = [this](Bus*, p2p::Buffer& b) { return onAnswer(b); };
  bus->onError = [this](Bus*, int code, const std::string& message) { error(code, message); };
}

int ISensor::handle() {
  pack();
  setTimeout();
  return send();
}

int ISensor::send() {
  if (!bus) return 0;
  if (netDebug())
    logger::debug("[NET]%p send to %s size:%zu, data:%s", static_cast<void*>(this),
                  target.toString().c_str(), request.length(), hexOf(request.toString()).c_str());
  p2p::Buffer copy;
  copy.addBufferReference(request);
  return bus->send(copy, 64);
}

void ISensor::setTimeout() {
  if (netDebug())
    logger::debug("[NET]set timeout, sec:%u usec:%u", static_cast<unsigned>(timeout.tv_sec),
                  static_cast<unsigned>(timeout.tv_usec));
  if (timeout.tv_sec < 1 && timeout.tv_usec < 1) return;
  if (!engine) {
    logger::error("[NET]sensor %p has no engine loop for its resend timer",
                  static_cast<void*>(this));
    return;
  }
  if (netDebug())
    logger::debug("[NET]%p set timer base %p", static_cast<void*>(this),
                  static_cast<void*>(engine));
  // Any earlier timer is freed first, so a sensor holds at most one.
  cancelTimer();
  timer = evtimer_new(engine, &sensorTimerCallback, this);
  evtimer_add(timer, &timeout);
}

void ISensor::cancelTimer() {
  if (timer) {
    event_free(timer);
    timer = nullptr;
  }
}

void ISensor::fail(const char* message) {
  // Error code 1, with the message followed by the address the probe was sent to.
  error(1, std::string(message) + target.toString());
}

void ISensor::onTimer() {
  if (netDebug()) {
    logger::debug("[NET]%p sensor timeout, recvAddr:%s", static_cast<void*>(this),
                  recvAddr.toString().c_str());
    logger::debug("[NET]timeout, retryTimes_:%d, %p", retryTimes_, static_cast<void*>(this));
  }
  cancelTimer();
  // With 3 tries, the fires at 3 and 2 each decrement and resend, and the fire at 1 calls
  // ifTimeout, so three requests go out in total.
  const int32_t r = retryTimes_;
  retryTimes_ = r - 1;
  if (r >= 2) {
    // Each resend multiplies the wait by 1.5 and carries microseconds into seconds; once the wait
    // reaches a second it is held at exactly 1 s, e.g. 0.4 s becomes 0.6 s, then 0.9 s, then 1 s.
    timeout.tv_sec = static_cast<time_t>(timeout.tv_sec * 1.5);
    timeout.tv_usec = static_cast<suseconds_t>(timeout.tv_usec * 1.5);
    timeout.tv_sec += timeout.tv_usec / 1000000;
    timeout.tv_usec %= 1000000;
    if (timeout.tv_sec > 0) timeout = timeval{1, 0};
    setTimeout();
    send();
    return;
  }
  ifTimeout();
}

int ISensor::onAnswer(p2p::Buffer& attributes) {
  // The answer's destination address on the path is kept as local, which Access compares with
  // mapped.
  if (bus) local = bus->lastDst;
  const double now = p2p::time::currentSecond();
  if (startTime_ > 0 && now > 0) {
    // Smoothed round trip: 0.8 of the old value plus 0.2 of the time since the sensor started,
    // clamped between 0.01 and 4 s; e.g. an old value of 0 and 0.5 s elapsed give 0.1.
    double rtt = 0.8 * detector->rtt + 0.2 * (now - startTime_);
    rtt = std::max(0.01, std::min(4.0, rtt));
    detector->rtt = rtt;
    if (netDebug()) logger::debug("[NET]set now:%f startTime_:%f, rtt:%f", now, startTime_, rtt);
  }
  const std::string bytes = attributes.toString();
  const BindingAnswer a =
      parseAttributes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (!a.complete) {
    logger::warn("[NET]%p binding answer from %s malformed, dropped", static_cast<void*>(this),
                 bus ? bus->lastSrc.toString().c_str() : "");
    // A malformed answer returns 1 and leaves the resend timer running.
    return 1;
  }
  if (a.hasChanged) {
    changedAddress = a.changed;
    // The alternate address is stored in the detector too, so later stages pick it up in prepare.
    detector->changedAddress = a.changed;
    if (netDebug())
      logger::debug("[NET]%p changed address: %s", static_cast<void*>(this),
                    a.changed.toString().c_str());
  }
  if (a.hasMapped) {
    mapped = a.mapped;
    if (netDebug())
      logger::debug("[NET]%p stun mapped address: %s", static_cast<void*>(this),
                    a.mapped.toString().c_str());
    trigger("mapped");
  }
  // The timer is cancelled before ifRecved, which may delete this sensor by entering another
  // stage.
  cancelTimer();
  return ifRecved();
}

}  // namespace p2p::net::stun
