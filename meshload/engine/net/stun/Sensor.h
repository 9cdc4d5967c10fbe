// The probes of NAT detection: each sensor sends binding requests from its
// detector's socket to one address of the binding server, accepts the
// answer only from one expected address, resends on a timer and then takes
// the next step of the detection (Detector).
//
// Binding request (big-endian):
//
//   offset  size  field
//   0       2     message type 00 01
//   2       2     length of the attributes (bytes after offset 20)
//   4       4     cookie 12 21 34 43
//   8       12    transaction id (random, one per sensor)
//   20      len   attributes: type (2), value length (2), value
//
//   attribute          value                         sent by
//   3 CHANGE-REQUEST   00 00 00 06 (other IP + port)  Open, first
//   2                  address value (alternate)      Open, second
//   3 CHANGE-REQUEST   00 00 00 02 (other port)       Restrict
//
// Address value: family (2: 1 IPv4, 2 IPv6), port (2), IP (4 or 16).
// Answer: first byte 01, bytes 8-19 the transaction id, then attributes:
// 1 MAPPED-ADDRESS and 5 CHANGED-ADDRESS (consumed by the address layout,
// 8 or 20 bytes), others skipped by their length. Fewer than 4 bytes left,
// a length or layout longer than what is left, or an unknown family stop
// the parse without a result: the request counts as unanswered.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "net/Address.h"

struct event_base;
struct event;

namespace p2p::net {
class Detector;
class STUNBus;
}  // namespace p2p::net

namespace p2p::net::stun {

enum Sensor_e : uint32_t {
  Access = 1,
  Open = 2,
  Restrict = 4,
  Dynamic = 8,
  Symmetric = 16,
  Law = 32,
  Alive = 64,
};

// The result of parsing an answer's attributes.
struct BindingAnswer {
  bool complete = false;
  bool hasMapped = false;
  bool hasChanged = false;
  Address mapped;
  Address changed;
};
// Parses the attribute part of a binding answer (bounds-checked).
BindingAnswer parseAttributes(const unsigned char* bytes, size_t length);

class ISensor : public Observable {
 public:
  ~ISensor() override;
  // A sensor of the kind, or null for another value.
  static ISensor* create(Sensor_e kind);

  ISensor* on(const char* name, function<void(ISensor*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  virtual int prepare();
  virtual int handle();
  virtual void listen();
  virtual void pack() {}
  virtual int ifRecved() = 0;
  virtual int ifTimeout() = 0;
  virtual int send();

  // The path's answer handler: the attribute part of an answer whose
  // transaction id matched.
  int onAnswer(p2p::Buffer& attributes);
  void onTimer();

  Sensor_e kind = Access;
  event_base* engine = nullptr;
  Detector* detector = nullptr;
  int32_t retryTimes_ = 3;
  STUNBus* bus = nullptr;
  Address target;
  Address recvAddr;
  p2p::Buffer request;
  Address mapped;
  Address changedAddress;
  Address local;
  event* timer = nullptr;
  timeval timeout{0, 500000};
  double startTime_ = 0;

 protected:
  void setTimeout();
  void cancelTimer();
  // Error 1 with the kind's message and the target.
  void fail(const char* message);
};

}  // namespace p2p::net::stun
