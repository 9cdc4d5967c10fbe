#pragma once

// p2p::rado::Server: the node's file server on the main engine thread, as
// far as the cache store reaches it: the cache context it owns and the set
// of its running traffics. p2p::rado::kServer is the engine thread's file
// server, or null.

#include <set>

#include "framework/Object.h"

namespace p2p::rado {

namespace cache {
class Context;
}
namespace delivery {
class Traffic;
}

class Server : public Object {
 public:
  ~Server() override;
  // Becomes the thread's kServer (unless one is set), starts the engine's
  // disk thread and, unless fs/enable_md5_thread is not 1, its MD5 thread.
  // 0, or 1 when the disk thread could not start.
  int init() override;
  // Stops and deletes both threads; no longer kServer.
  int destroy() override;

  cache::Context* context = nullptr;
  std::set<delivery::Traffic*> traffics;
};

extern thread_local Server* kServer;

}  // namespace p2p::rado
