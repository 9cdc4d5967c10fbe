#include "rado/nan/Partner.h"

#include "rado/nan/Master.h"
#include "rado/nan/SpeedRecoder.h"

namespace p2p::rado::nan {

Partner::~Partner() {
  Partner::destroy();
}

int Partner::destroy() {
  releaseStream();
  delete downSpeed;
  downSpeed = nullptr;
  delete upSpeed;
  upSpeed = nullptr;
  return 0;
}

bool Partner::has(uint16_t blkid) const {
  return blkids.count(blkid) != 0;
}

int Partner::add(uint16_t blkid) {
  if (!blkids.insert(blkid).second) return 1;
  if (master) ++master->holders[blkid];
  return 0;
}

int Partner::del(uint16_t blkid) {
  if (blkids.erase(blkid) == 0) return 1;
  if (master) {
    auto it = master->holders.find(blkid);
    if (it != master->holders.end() && --it->second <= 0) master->holders.erase(it);
  }
  return 0;
}

void Partner::del(std::set<uint16_t> ids) {
  for (uint16_t id : ids) Partner::del(id);
}

}  // namespace p2p::rado::nan
