/*
 * Runs the NAT probe sequence by creating one sensor at a time in enter and relaying that sensor's
 * events. The results land in the detector's fields, and assignAddress copies them into a peer's
 * identity. destroy resets every measured value, so the same detector can run again.
 */
#include "net/stun/Detector.h"

#include "Application.h"
#include "framework/logger.h"
#include "net/Peer.h"
#include "net/Socket.h"

namespace p2p::net {

thread_local Address Detector::kServer;
thread_local Address Detector::kServer6;

Detector::Detector() = default;

Detector::~Detector() {
  destroy();
}

int Detector::init() {
  engine = kEngine;
  return 0;
}

int Detector::destroy() {
  rtt = 0;
  // These flags make "success" and "mapped" fire at most once per run; destroy re-arms them.
  mappedReported = succeeded = false;
  outer = changedAddress = inner = Address();
  netType = 0;
  portStep = 0;
  stun::ISensor* s = sensor;
  sensor = nullptr;
  delete s;
  kind = stun::Access;
  setSocket(nullptr);
  return 0;
}

void Detector::setSocket(Socket* s) {
  // Retains before releasing, so passing in the socket already held never lets its count reach
  // zero in between.
  if (s) s->retain();
  Socket* old = socket;
  socket = s;
  if (old) old->release();
}

Detector* Detector::setServers(const std::vector<Address>& list) {
  if (list.empty()) {
    logger::warn("stun servers empty");
    servers.clear();
    server = Address();
    return this;
  }
  const Address& first = list.front();
  if (first.family() == AF_INET) {
    // Each fallback is set only once per thread, from the first list whose first entry has that
    // family.
    if (!kServer.valid()) kServer = first;
  } else if (first.family() == AF_INET6) {
    if (!kServer6.valid()) kServer6 = first;
  }
  servers = list;
  server = servers.front();
  return this;
}

int Detector::enter(stun::Sensor_e k) {
  stun::ISensor* old = sensor;
  sensor = nullptr;
  delete old;
  kind = k;
  sensor = stun::ISensor::create(k);
  // An unknown kind leaves the detector with no sensor and returns 0.
  if (!sensor) return 0;
  logger::info("detector %p enter %s", static_cast<void*>(this), sensor->className());
  sensor->detector = this;
  sensor->engine = engine;
  // A nonzero override replaces the kind's own retry count (30 or 3).
  if (retryOverride != 0) sensor->retryTimes_ = static_cast<int32_t>(retryOverride);
  sensor->on("success", [this](stun::ISensor*) {
    if (succeeded) return;
    succeeded = true;
    trigger("success");
  });
  sensor->on("mapped", [this](stun::ISensor* s) {
    if (mappedReported) return;
    mappedReported = true;
    outer = s->mapped;
    inner = s->local;
    trigger("mapped");
  });
  sensor->on("changed", [this](stun::ISensor* s) {
    outer = s->mapped;
    trigger("changed");
  });
  sensor->on("error",
             [this](stun::ISensor* s) { error(s->lastErrorCode(), s->lastErrorMessage()); });
  // The sensor may be replaced from inside prepare or handle (an Alive
  // success, a probe mode that skips the stage): keep only what is needed.
  stun::ISensor* current = sensor;
  current->prepare();
  if (sensor != current) return 0;
  return current->handle();
}

void Detector::assignAddress(Peer* identity) const {
  // Family 0 for an IPv4 server and 1 for anything else, including an unset server.
  identity->info.family = server.family() == AF_INET ? 0 : 1;
  identity->info.outer = outer;
  identity->info.inner = inner;
  identity->info.agent = server;
  identity->addCharacter(server, 63, 0x80);
  identity->addCharacter(outer, 62, 0x80);
  if (inner != outer && inner.valid()) identity->addCharacter(inner, 0, 0x80);
  if (logger::canLog("net", 0))
    logger::debug("outter %s inner %s  agent %s, family %d", outer.toString().c_str(),
                  inner.toString().c_str(), server.toString().c_str(), identity->info.family);
}

}  // namespace p2p::net
