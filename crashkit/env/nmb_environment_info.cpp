/*
 * Turns reported network flags into a reachability state and relays application events.
 * NMBReachability applies each report on its serial queue and tells its weakly held subscribers.
 * NMBEnvironmentInfo is one such subscriber: it maps states to a network label and relays
 * life-cycle codes and memory warnings to id-keyed listener lists. Both objects are allocated once
 * and never freed. Listener lists are copied under the mutex and called after it is released.
 */
#include "env/nmb_environment_info.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>

namespace crashkit {

NMBReachability& NMBReachability::sharedReachability() {
  static NMBReachability* shared = new NMBReachability();  // lives until exit
  return *shared;
}

NMBReachability::NMBReachability() = default;

// Reachable with no connection required gives 2. Reachable with a connection required also gives 2
// when the connection comes on traffic or demand without intervention. So 2 gives 2, 2|4 gives 1,
// 2|4|8 gives 2 and 2|4|8|16 gives 1; anything else, including 0, gives 1.
unsigned NMBReachability::reachabilityStateForFlags(uint32_t f) {
  const bool reachable = f & kReachable;
  const bool required = f & kConnectionRequired;
  const bool intervention = f & kInterventionRequired;
  const bool onTrafficOrDemand = f & (kConnectionOnTraffic | kConnectionOnDemand);
  if (reachable && (!required || (!intervention && onTrafficOrDemand))) return 2;
  return 1;
}

unsigned NMBReachability::currentState() const {
  return didInited_ ? reachabilityStateForFlags(flags_) : 0;
}

void NMBReachability::setFlags(uint32_t flags) {
  // Stored and told in report order: each report is told with its own state.
  queue_.post([this, flags] {
    flags_ = flags;
    didInited_ = true;
    // Subscribers are called on a copy outside the lock, so a callback may subscribe or
    // unsubscribe without deadlock. Expired entries are pruned afterwards.
    std::vector<std::shared_ptr<NMBWeakValue<NMBReachabilitySubscription>>> list;
    {
      std::lock_guard lock(mutex_);
      list = listeners_;
    }
    const unsigned state = currentState();
    for (const auto& box : list)
      if (auto s = box->weakObject()) s->reachabilityDidChangeReachabilityState(*this, state);
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [](const auto& box) { return !box->weakObject(); });
  });
}

void NMBReachability::addSubscriber(const std::shared_ptr<NMBReachabilitySubscription>& s) {
  if (!s) return;
  std::lock_guard lock(mutex_);
  listeners_.push_back(NMBWeakValue<NMBReachabilitySubscription>::valueWithWeakObject(s));
}

void NMBReachability::removeSubscriber(const std::shared_ptr<NMBReachabilitySubscription>& s) {
  std::lock_guard lock(mutex_);
  // Also drops entries whose subscriber has already gone.
  std::erase_if(listeners_, [&](const auto& box) {
    auto held = box->weakObject();
    return !held || held == s;
  });
}

void NMBReachability::removeAllSubscribers() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

// make_shared is needed here because subscribeForReachability and the memory warning call
// shared_from_this.
std::shared_ptr<NMBEnvironmentInfo> NMBEnvironmentInfo::sharedInfo() {
  // Never destroyed: the kit's threads may use it while the process exits.
  static auto* shared =
      new std::shared_ptr<NMBEnvironmentInfo>(std::make_shared<NMBEnvironmentInfo>());
  return *shared;
}

std::string NMBEnvironmentInfo::networkAPN() const {
  std::lock_guard lock(mutex_);
  return networkAPN_;
}

void NMBEnvironmentInfo::setReachabilityState(unsigned state) {
  if (state == reachabilityState_) return;
  reachabilityState_ = state;
  // State 0 and unknown values update the state but keep the previous label.
  const char* apn = state == 1 ? "notreach" : state == 2 ? "wifi" : state == 3 ? "XG" : nullptr;
  if (!apn) return;
  std::lock_guard lock(mutex_);
  networkAPN_ = apn;
}

void NMBEnvironmentInfo::subscribeForReachability() {
  auto& r = NMBReachability::sharedReachability();
  setReachabilityState(r.currentState());
  r.addSubscriber(shared_from_this());
}

void NMBEnvironmentInfo::postAppLifeCycleNotification(int64_t code) {
  lastEvent_ = code;
  std::vector<LifecycleListener> list;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) list.push_back(l);
  }
  // Listeners run synchronously on the calling thread, after lastEvent has been updated.
  for (const auto& l : list) l(code);
}

int NMBEnvironmentInfo::addLifecycleListener(LifecycleListener listener) {
  std::lock_guard lock(mutex_);
  // Ids come from one counter shared with the memory-warning listeners, so ids from the two lists
  // do not collide.
  const int id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void NMBEnvironmentInfo::removeLifecycleListener(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const auto& e) { return e.first == id; });
}

void NMBEnvironmentInfo::applicationDidReceiveMemoryWarning() {
  didReceiveMemoryWarning_ = true;
  ++receivedMemoryWarningCount_;
  // The closure holds a shared pointer, which keeps the object alive until the queued delivery
  // runs.
  auto tell = [self = shared_from_this()] {
    std::vector<MemoryWarningListener> list;
    {
      std::lock_guard lock(self->mutex_);
      for (const auto& [id, l] : self->memoryListeners_) list.push_back(l);
    }
    for (const auto& l : list) l();
  };
  // With a Qt application present, delivery is queued to the application object's thread. Without
  // one, listeners run at once on the caller's thread.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, tell, Qt::QueuedConnection);
  else
    tell();
}

int NMBEnvironmentInfo::addMemoryWarningListener(MemoryWarningListener listener) {
  std::lock_guard lock(mutex_);
  const int id = nextListener_++;
  memoryListeners_.emplace_back(id, std::move(listener));
  return id;
}

void NMBEnvironmentInfo::removeMemoryWarningListener(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(memoryListeners_, [id](const auto& e) { return e.first == id; });
}

}  // namespace crashkit
