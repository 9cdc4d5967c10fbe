#pragma once

// p2p::PrePushManager: fetches into the cache the resources that the
// answer to a flow report asks for, on an engine thread of its own.

#include <vector>

#include "vod/proto_pcdn.h"

namespace p2p {

class PrePushManager {
 public:
  // The process's manager, created on first use.
  static PrePushManager* GetInstance();

  // Posts the tasks of a flow answer to the pre-push engine, starting it on
  // first use. 0 when posted, -1 when the engine does not run or the list
  // is empty.
  int UpdatePushTasks(const std::vector<proto_pcdn::Task>& tasks);
  // Posts the removal of every task. 0 when posted, -1 when the engine was
  // never started.
  int ClearPushTasks();
};

}  // namespace p2p
