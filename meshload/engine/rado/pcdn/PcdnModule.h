#pragma once

// p2p::rado::pcdn::PcdnModule: the peer-CDN module, one per process. The
// media file service makes it on its first start and keeps it across engine
// restarts; each start hands it the running engine (sApp), each stop takes
// the engine away again.
//
// Neither peer-CDN SDK ships with this build, so the module holds nothing
// and no delivery gets a peer-CDN block source. Written only while the main
// engine starts or stops; not locked.

#include "framework/Object.h"

namespace p2p {
class Application;
}

namespace p2p::rado::pcdn {

class PcdnModule : public Object {
 public:
  PcdnModule() = default;
  ~PcdnModule() override = default;

  // The engine the module posts its callbacks to; null while none runs.
  static Application* sApp;
};

extern PcdnModule* kPcdn;

}  // namespace p2p::rado::pcdn
