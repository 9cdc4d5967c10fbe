#pragma once

// NMBReachability and NMBEnvironmentInfo: whether the report service can be
// reached, and what the records need to know about the running application
// (the last life-cycle event, the network state, the network label).
//
// Reachability flags keep the platform's bit values (Reachable 2,
// ConnectionRequired 4, ConnectionOnTraffic 8, InterventionRequired 16,
// ConnectionOnDemand 32); the host reports them with setFlags() from what it
// knows of the network. States: 0 unknown (before the first report),
// 1 not reachable, 2 reachable (reported as Wi-Fi), 3 mobile (never here).
// Subscribers are held weakly and told on every report, in subscription
// order, on the reachability queue's thread; gone ones are dropped.
//
// Life-cycle codes: 1 went to the background, 2 will come to the
// foreground, 3 finished launching, 4 became active, 5 will resign active,
// 6 will terminate. Losing focus raises 5 then 1, regaining it 2 then 4.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/nmb_serial_queue.h"
#include "jobs/nmb_weak_value.h"

namespace crashkit {

class NMBReachability;

class NMBReachabilitySubscription {
 public:
  virtual ~NMBReachabilitySubscription() = default;
  virtual void reachabilityDidChangeReachabilityState(NMBReachability& r, unsigned state) = 0;
};

class NMBReachability {
 public:
  enum Flags : uint32_t {
    kReachable = 2,
    kConnectionRequired = 4,
    kConnectionOnTraffic = 8,
    kInterventionRequired = 16,
    kConnectionOnDemand = 32,
  };
  static NMBReachability& sharedReachability();
  NMBReachability();

  static unsigned reachabilityStateForFlags(uint32_t flags);
  unsigned currentState() const;
  uint32_t flags() const { return flags_; }
  void setFlags(uint32_t flags);

  void addSubscriber(const std::shared_ptr<NMBReachabilitySubscription>& s);
  void removeSubscriber(const std::shared_ptr<NMBReachabilitySubscription>& s);
  void removeAllSubscribers();
  // Blocks until the subscribers were told of every report so far (tests).
  void waitUntilNotified() { queue_.waitUntilEmpty(); }

 private:
  std::atomic<bool> didInited_{false};
  std::atomic<uint32_t> flags_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<NMBWeakValue<NMBReachabilitySubscription>>> listeners_;
  NMBSerialQueue queue_{"com.zenttra.nimbra.reachabilityQueue"};
};

class NMBEnvironmentInfo : public NMBReachabilitySubscription,
                           public std::enable_shared_from_this<NMBEnvironmentInfo> {
 public:
  using LifecycleListener = std::function<void(int64_t code)>;
  static std::shared_ptr<NMBEnvironmentInfo> sharedInfo();

  std::string networkAPN() const;
  unsigned reachabilityState() const { return reachabilityState_; }
  void setReachabilityState(unsigned state);
  bool isWIFIAvailable() const { return reachabilityState_ == 2; }
  bool isNetworkReachable() const { return reachabilityState_ != 1; }
  void reachabilityDidChangeReachabilityState(NMBReachability&, unsigned state) override {
    setReachabilityState(state);
  }
  // Takes the current state and subscribes to the reports.
  void subscribeForReachability();

  int64_t lastEvent() const { return lastEvent_; }
  // Sets lastEvent and tells the listeners
  // ("com.zentra.nimbra.applicationLifecycleChangedNotification").
  void postAppLifeCycleNotification(int64_t code);
  // Returns an id for removeLifecycleListener.
  int addLifecycleListener(LifecycleListener listener);
  void removeLifecycleListener(int id);

  // A low-memory warning (env/nmb_memory_pressure.h): sets the flag, counts
  // it and tells the memory-warning listeners
  // ("com.zentra.nimbra.applicationDidReceivedMemoryWarningNotification")
  // on the main thread, later (at once when there is no application).
  void applicationDidReceiveMemoryWarning();
  bool didReceiveMemoryWarning() const { return didReceiveMemoryWarning_; }
  unsigned receivedMemoryWarningCount() const { return receivedMemoryWarningCount_; }
  using MemoryWarningListener = std::function<void()>;
  int addMemoryWarningListener(MemoryWarningListener listener);
  void removeMemoryWarningListener(int id);

 private:
  mutable std::mutex mutex_;
  std::string networkAPN_ = "unknown";
  std::atomic<unsigned> reachabilityState_{0};
  std::atomic<int64_t> lastEvent_{0};
  std::vector<std::pair<int, LifecycleListener>> listeners_;
  std::vector<std::pair<int, MemoryWarningListener>> memoryListeners_;
  std::atomic<bool> didReceiveMemoryWarning_{false};
  std::atomic<unsigned> receivedMemoryWarningCount_{0};
  int nextListener_ = 1;
};

}  // namespace crashkit
