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

Master::~Master() {
  for (Partner* p : partners) delete p;
  partners.clear();
}

int Master::prepare() {
  return 0;
}

int Master::add(uint16_t blkid, bool) {
  return own_.insert(blkid).second ? 0 : 1;
}

void Master::del(uint16_t blkid, bool) {
  own_.erase(blkid);
}

int Master::worst() const {
  return -1;
}

}  // namespace p2p::rado::nan
