#include "vod/PrePush.h"

#include "framework/logger.h"

namespace p2p {

PrePushManager* PrePushManager::GetInstance() {
  static PrePushManager manager;
  return &manager;
}

// The pre-push engine is not there yet: every call is refused, logged.
int PrePushManager::UpdatePushTasks(const std::vector<proto_pcdn::Task>& tasks) {
  logger::error("[RADO]pre-push engine missing, %zu tasks refused", tasks.size());
  return -1;
}

int PrePushManager::ClearPushTasks() {
  logger::error("[RADO]pre-push engine missing, clear refused");
  return -1;
}

}  // namespace p2p
