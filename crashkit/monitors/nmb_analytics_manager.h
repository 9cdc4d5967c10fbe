#pragma once

// Analytics sessions: one usage record (NMBSummaryInfo) at every cold
// start (the module's enabling) and every warm start (the application
// becoming active again), sent as an NMBUserInfoPackage under cmd 641 by
// NMBAnalyticsLogic. Records are persisted first (type 5, key
// "com.zentra.nimbra.userinfo"); they are sent at once for a cold start, or
// once the strategy's record count or time interval is reached, else they
// wait in the persisted package (the newest 50 kept) for the next send.
//
// Times are milliseconds since 1970 from an injectable clock; records are
// built on the module's own queue and their jobs go to the job queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "jobs/nmb_common_upload_logic.h"
#include "jobs/nmb_serial_queue.h"
#include "records/nmb_value.h"
#include "records/nmb_wire_records.h"

namespace crashkit {

class NMBLogicManager;

class NMBAnalyticsLogic : public NMBCommonUploadLogic {
 public:
  static constexpr size_t kMaxKept = 50;
  explicit NMBAnalyticsLogic(std::shared_ptr<NMBSummaryInfo> summary);
  std::shared_ptr<NMBVekObject> vekModel() override;
  std::shared_ptr<NMBUserInfoPackage> userInfoPackage();
  std::string persistFileKey() const override { return "com.zentra.nimbra.userinfo"; }
  int persistType() const override { return 5; }
  std::string vekCMDString() const override { return "641"; }
  bool shouldUpload() const override;
  void persistentSuccessed(bool ok) override;
  void reportSuccessed(bool ok) override;
  void setNow(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  std::shared_ptr<NMBSummaryInfo> summary_;
  std::shared_ptr<NMBUserInfoPackage> model_;
  std::function<int64_t()> now_;
};

class NMBAnalyticsManager : public std::enable_shared_from_this<NMBAnalyticsManager> {
 public:
  static std::shared_ptr<NMBAnalyticsManager> sharedManager();
  NMBAnalyticsManager();
  ~NMBAnalyticsManager();

  bool enableModule();
  bool disableModule();
  bool isEnabled() const { return enabled_; }
  void receivedEvent(int64_t code);
  void applicationDidCrashed();

  std::shared_ptr<NMBSummaryInfo> createSummaryInfo();
  NMBValue lastSessionUseInfo();
  void recordPrevUseTime();
  void recordEvent();

  bool coldStart() const { return coldStart_; }
  bool inProgress() const { return inProgress_; }
  int64_t launchTimestamp();
  int64_t activeTimestamp();
  int64_t inActiveTimestamp();
  void setLaunchTimestamp(int64_t t);
  void setActiveTimestamp(int64_t t);
  void setInActiveTimestamp(int64_t t);

  // Tests: the clock, the job queue the records go to, and a wait for the
  // records being built.
  void setClock(std::function<int64_t()> now) { now_ = std::move(now); }
  void setLogicManager(NMBLogicManager* m) { logics_ = m; }
  void waitUntilBuilt() { queue_.waitUntilEmpty(); }

 private:
  int64_t loadStamp(std::atomic<int64_t>& field, const char* key);
  std::atomic<bool> enabled_{false};
  std::atomic<bool> coldStart_{true};
  std::atomic<bool> inProgress_{false};
  std::atomic<int64_t> launch_{0}, active_{0}, inactive_{0};
  std::atomic<int64_t> prevActive_{0}, prevInactive_{0}, prevUsed_{0};
  std::atomic<bool> crashedLastSession_{false};
  int listener_ = 0;
  std::function<int64_t()> now_;
  NMBLogicManager* logics_ = nullptr;
  NMBSerialQueue queue_{"nimbra.analytics"};
};

}  // namespace crashkit
