#include "rado/nan/Master.h"

#include "rado/rado_log.h"

namespace p2p::rado::nan {

int Master::enterRole(int role) {
  if (role < kDepositor || role > kLeaving) {
    RADO_WARN("[RADO]%p, Master enterRole %d refused.", static_cast<void*>(this), role);
    return 1;
  }
  role_ = role;
  return 0;
}

}  // namespace p2p::rado::nan
