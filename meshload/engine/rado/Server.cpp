#include "rado/Server.h"

#include "rado/heavy/Thread.h"

namespace p2p::rado {

thread_local Server* kServer = nullptr;

Server::~Server() {
  destroy();
}

int Server::init() {
  return heavy::startHeavyThreads();
}

int Server::destroy() {
  heavy::stopHeavyThreads();
  return 0;
}

}  // namespace p2p::rado
