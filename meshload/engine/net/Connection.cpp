#include "net/Connection.h"

#include <map>

#include "Application.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/net_log.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Sender.h"
#include "net/xntp/Transmission.h"

namespace p2p::net {

Connection::Connection() {
  nowMs = [] { return static_cast<uint64_t>(p2p::time::currentMilliSecond()); };
}

Connection::~Connection() {
  Connection::destroy();
}

Connection* Connection::of(const std::string& peerName) {
  if (kConnections) {
    auto it = kConnections->find(peerName);
    if (it != kConnections->end() && it->second) return it->second;
  }
  Peer* p = Peer::of(peerName);
  if (!p || p->name() != peerName) {
    logger::warn("invalid peername %s", peerName.c_str());
    delete p;
    return nullptr;
  }
  auto* c = new Connection();
  c->stamp("Connection");
  c->peer_ = p;
  c->init();
  if (kConnections) (*kConnections)[peerName] = c;
  return c;
}

int Connection::init() {
  base_ = kEngine;
  transmission_ = new xntp::Transmission();
  transmission_->stamp("Transmission");
  transmission_->init();
  return 0;
}

int Connection::prepare() {
  logger::error("[NET]connection %p cannot prepare: hole punching is not available",
                static_cast<void*>(this));
  return -1;
}

void Connection::releaseSocket() {
  if (socket_) socket_->release();
  socket_ = nullptr;
}

int Connection::destroy() {
  if (peer_ || transmission_) {
    const std::string name = peer_ ? peer_->name() : std::string();
    logger::debug("destroy connection %p, %s", static_cast<void*>(this), name.c_str());
    if (kTokens && peer_) kTokens->erase(name);
    logger::debug("%p, Connection reset", static_cast<void*>(this));
    if (startTime_ && peer_) {
      const uint64_t now = nowMs ? nowMs() : 0;
      if (kStat && now >= startTime_) {
        auto& punch = peer_->info.family ? kStat->punchV6 : kStat->punchV4;
        punch.failureMs += now - startTime_;
      }
    }
    startTime_ = 0;
    if (transmission_) {
      transmission_->offAll();
      transmission_->reset(xntp::ResetBy::Local);
    }
  }
  delete transmission_;
  transmission_ = nullptr;
  delete peer_;
  peer_ = nullptr;
  releaseSocket();
  currentBus_ = nullptr;
  buses_.clear();
  return MultiObservable<Connection>::destroy();
}

}  // namespace p2p::net
