#include "rado/Server.h"

#include "rado/heavy/Thread.h"

namespace p2p::rado {

thread_local Server* kServer = nullptr;

Server::~Server() {
  destroy();
}

int Server::init() {
  // The engine thread's file server, as the cache context finds it.
  if (!kServer) kServer = this;
  return heavy::startHeavyThreads();
}

int Server::destroy() {
  if (kServer == this) kServer = nullptr;
  heavy::stopHeavyThreads();
  return 0;
}

}  // namespace p2p::rado
