/*
 * NMBAnalyticsLogic builds the upload package for one usage record. It loads the persisted
 * package, keeps its newest records, appends its own summary and the device fields, and decides
 * whether to send at once. NMBAnalyticsManager keeps launch, active and inactive timestamps,
 * cached in atomics and persisted by key, and reacts to lifecycle codes. On each cold or warm
 * start it builds a summary on its own queue and hands a logic job to the job manager. Stored
 * strategy values (record count, time interval, time delta) steer when records are sent and how
 * timestamps are shifted.
 */
#include "monitors/nmb_analytics_manager.h"

#include <algorithm>

#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_environment_info.h"
#include "env/nmb_helper.h"
#include "env/nmb_user_defaults.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

// A missing or non-numeric stored value counts as 0.
int64_t nmbStoredNumber(const std::string& key) {
  const NMBValue v = NMBDataManager::sharedManager().fetchValueForKey(key);
  return v.isNumber() ? v.num().asInt64() : 0;
}

}  // namespace

// ---- the job ----

NMBAnalyticsLogic::NMBAnalyticsLogic(std::shared_ptr<NMBSummaryInfo> summary)
    : summary_(std::move(summary)), now_([] { return NMBHelper::currentTimeStamp(); }) {
  setShouldRetry(false);
}

std::shared_ptr<NMBUserInfoPackage> NMBAnalyticsLogic::userInfoPackage() {
  const NMBValue stored =
      NMBDataManager::sharedManager().fetchObjWithKey(persistFileKey(), persistType());
  // Anything stored that is not a package record, whether nothing or another class, starts a fresh
  // package of type 1 with an empty list.
  if (!stored.isRecord() || &stored.rec()->vekClass() != &NMBUserInfoPackage::staticClass()) {
    auto pkg = NMBUserInfoPackage::make();
    pkg->setVek_type(1);
    pkg->setVek_list(NMBValue::list());
    return pkg;
  }
  auto pkg = std::static_pointer_cast<NMBUserInfoPackage>(stored.rec());
  NMBValue::List list = pkg->vek_list().items();
  auto timeOf = [](const NMBValue& v) {
    // Items that are not summary records sort as time 0, so they come first and are the first
    // dropped.
    if (!v.isRecord() || &v.rec()->vekClass() != &NMBSummaryInfo::staticClass()) return int64_t(0);
    return std::static_pointer_cast<NMBSummaryInfo>(v.rec())->vek_startTime();
  };
  // Oldest first, so the erase below keeps the tail; stable_sort keeps records with equal start
  // times in their stored order. Example: 53 stored records and kMaxKept 50 erase the 3 oldest.
  std::stable_sort(list.begin(), list.end(),
                   [&](const NMBValue& a, const NMBValue& b) { return timeOf(a) < timeOf(b); });
  if (list.size() > kMaxKept) {
    nmbLogDebug("analytics records " + std::to_string(list.size()) + ", dropping " +
                std::to_string(list.size() - kMaxKept) + " over " + std::to_string(kMaxKept));
    list.erase(list.begin(), list.end() - int64_t(kMaxKept));
  }
  pkg->setVek_list(NMBValue::list(std::move(list)));
  return pkg;
}

std::shared_ptr<NMBVekObject> NMBAnalyticsLogic::vekModel() {
  // The model is built once per job and then reused, so the summary is never appended twice.
  if (model_) return model_;
  auto pkg = userInfoPackage();
  if (summary_) {
    // The package type follows the newest summary's start type (1 cold, 2 warm) and overwrites the
    // stored type.
    pkg->setVek_type(summary_->vek_startType());
    NMBValue::List list = pkg->vek_list().items();
    list.push_back(NMBValue::record(summary_));
    pkg->setVek_list(NMBValue::list(std::move(list)));
  }
  auto& bundle = NMBBundle::currentBundle();
  auto& device = NMBDevice::currentDevice();
  pkg->setVek_deviceId(device.deviceIdentifier());
  pkg->setVek_proceName(bundle.processName());
  // The value map is replaced whole on each build with the current device and bundle figures.
  pkg->setVek_valueMap(nmbTextMap({
      {"A2", NMBDevice::totalDiskSpace()},
      {"A1", NMBDevice::totalMemeory()},
      {"A5", device.cpuArch()},
      {"A13", NMBDevice::jailbrokenText()},
      {"A24", device.fullSystemVersion()},
      {"A23", bundle.fullBundleVersion()},
      {"F01", NMBHelper::isTheAppStoreEnvironment() ? "1" : "0"},
      {"C04_SDK_INFO",
       NMBHelper::componentInfos(NMBUserDefaults::standard().objectForKey("NimbraSDKInfos"))},
      {"productIdentify", bundle.ciUUID()},
  }));
  model_ = pkg;
  return model_;
}

bool NMBAnalyticsLogic::shouldUpload() const {
  // A job without a summary, or a cold start, always sends at once.
  if (!summary_) return true;
  if (summary_->vek_coldStart()) return true;
  // Counts the records in the built model, stored ones plus this one; before vekModel has run the
  // count is 0. A missing count setting reads as 0, so then every record sends. Example: a setting
  // of 10 with 10 records in the model sends.
  const size_t count = model_ ? model_->vek_list().items().size() : 0;
  if (int64_t(count) >= nmbStoredNumber("com.zentra.nimbra.eventRecordCount")) {
    nmbLogDebug("perform Upload >= records");
    return true;
  }
  const NMBValue launch =
      NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.launchtimeKey");
  // The interval setting is in seconds and the stamps in milliseconds. Example: an interval of 60
  // sends once 60000 ms have passed since launch. Without a stored launch stamp this check is
  // skipped.
  if (launch.isNumber() && now_() - launch.num().asInt64() >=
                               1000 * nmbStoredNumber("com.zentra.nimbra.eventTimeInterval")) {
    nmbLogDebug("perform Upload > seconds");
    return true;
  }
  return false;
}

void NMBAnalyticsLogic::persistentSuccessed(bool ok) {
  if (!ok) nmbLogError("Persistent analytics data failed");
}

void NMBAnalyticsLogic::reportSuccessed(bool ok) {
  if (!ok)
    nmbLogError("Report analytics data failed");
  else if (nmbDebugLogging())
    nmbLogInfo("Report analytics data successed");
}

// ---- the module ----

std::shared_ptr<NMBAnalyticsManager> NMBAnalyticsManager::sharedManager() {
  // Never destroyed: the kit's threads may use it while the process exits.
  static auto* shared =
      new std::shared_ptr<NMBAnalyticsManager>(std::make_shared<NMBAnalyticsManager>());
  return *shared;
}

NMBAnalyticsManager::NMBAnalyticsManager() : now_([] { return NMBHelper::currentTimeStamp(); }) {}

NMBAnalyticsManager::~NMBAnalyticsManager() {
  if (listener_) NMBEnvironmentInfo::sharedInfo()->removeLifecycleListener(listener_);
}

// A cached 0 means not yet known, so the persisted value is read. A stored 0 is therefore read
// again on every call.
int64_t NMBAnalyticsManager::loadStamp(std::atomic<int64_t>& field, const char* key) {
  if (field == 0) field = nmbStoredNumber(key);
  return field;
}

int64_t NMBAnalyticsManager::launchTimestamp() {
  return loadStamp(launch_, "com.zentra.nimbra.launchtimeKey");
}
int64_t NMBAnalyticsManager::activeTimestamp() {
  return loadStamp(active_, "com.zentra.nimbra.activetimeKey");
}
int64_t NMBAnalyticsManager::inActiveTimestamp() {
  return loadStamp(inactive_, "com.zentra.nimbra.inactivetimeKey");
}

void NMBAnalyticsManager::setLaunchTimestamp(int64_t t) {
  launch_ = t;
  // A zero launch stamp is only cached, never persisted.
  if (t)
    NMBDataManager::sharedManager().persistValue(NMBValue::integer(t),
                                                 "com.zentra.nimbra.launchtimeKey");
}

void NMBAnalyticsManager::setActiveTimestamp(int64_t t) {
  active_ = t;
  if (t)
    NMBDataManager::sharedManager().persistValue(NMBValue::integer(t),
                                                 "com.zentra.nimbra.activetimeKey");
  // A new active period clears the inactive stamp, so recordPrevUseTime only sees an inactive
  // stamp taken after this one.
  setInActiveTimestamp(0);
}

void NMBAnalyticsManager::setInActiveTimestamp(int64_t t) {
  // Unchanged values are not written again. Unlike the other setters, 0 is persisted too, so a
  // cleared stamp outlasts a restart.
  if (inactive_ == t) return;
  inactive_ = t;
  NMBDataManager::sharedManager().persistValue(NMBValue::integer(t),
                                               "com.zentra.nimbra.inactivetimeKey");
}

bool NMBAnalyticsManager::enableModule() {
  if (enabled_) return true;
  // The listener holds only a weak pointer, so it never keeps the manager alive.
  std::weak_ptr<NMBAnalyticsManager> weak = weak_from_this();
  if (!listener_)
    listener_ = NMBEnvironmentInfo::sharedInfo()->addLifecycleListener([weak](int64_t code) {
      if (auto self = weak.lock()) self->receivedEvent(code);
    });
  // After a version change, the records persisted under the old version are deleted before the
  // cold-start record is built.
  if (NMBBundle::currentBundle().isVersionChanged())
    NMBDataManager::sharedManager().deleteFileWithKey("com.zentra.nimbra.userinfo", 5, false);
  // One clock reading serves both stamps, so launch and active are equal at a cold start.
  const int64_t now = now_();
  setLaunchTimestamp(now);
  enabled_ = true;
  // coldStart_ is set before recordEvent because the queued createSummaryInfo reads it.
  coldStart_ = true;
  inProgress_ = true;
  setActiveTimestamp(now);
  recordEvent();
  return true;
}

bool NMBAnalyticsManager::disableModule() {
  if (!enabled_) return true;
  if (listener_) NMBEnvironmentInfo::sharedInfo()->removeLifecycleListener(listener_);
  // 0 marks that there is no listener, so the next enable registers one again.
  listener_ = 0;
  enabled_ = false;
  return true;
}

void NMBAnalyticsManager::receivedEvent(int64_t code) {
  switch (code) {
    case 5:
      nmbLogDebug("willResignActiveHandler");
      // This stamp ends the active period; recordPrevUseTime uses it at the next becoming active.
      setInActiveTimestamp(now_());
      inProgress_ = false;
      coldStart_ = false;
      break;
    case 1:
      nmbLogDebug("didEnterBackgroundHandler");
      inProgress_ = false;
      coldStart_ = false;
      break;
    case 6:
      nmbLogDebug("willTerminateHandler");
      inProgress_ = false;
      coldStart_ = false;
      NMBUserDefaults::standard().setObject(NMBValue::integer(0),
                                            "com.zentra.nimbra.exitedonstartUplimitkey");
      NMBUserDefaults::standard().synchronize();
      break;
    case 4:
      nmbLogDebug("didBecomeActiveHandler");
      // inProgress_ stops repeated becoming-active events from recording twice. A new record needs
      // an earlier resign, background or terminate event first.
      if (!inProgress_) {
        inProgress_ = true;
        // This must run before setActiveTimestamp, which replaces the previous period's active
        // stamp and clears its inactive stamp.
        recordPrevUseTime();
        setActiveTimestamp(now_());
        recordEvent();
      }
      break;
    case 3:
    case 2:
      nmbLogDebug(code == 3 ? "didFinishLaunchingHandler" : "willEnterForegroundHandler");
      break;
    default:
      break;
  }
}

void NMBAnalyticsManager::applicationDidCrashed() {
  // A crash ends the period now and saves the previous period's usage for the next run.
  setInActiveTimestamp(now_());
  NMBDataManager::sharedManager().saveValue(lastSessionUseInfo(),
                                            "com.zentra.nimbra.lastSessionUseInfo");
}

void NMBAnalyticsManager::recordPrevUseTime() {
  prevActive_ = 0;
  prevInactive_ = 0;
  prevUsed_ = 0;
  const int64_t active = activeTimestamp();
  const int64_t inactive = inActiveTimestamp();
  // Example: active 1000 and inactive 4000 give used 3000. A missing stamp, or an inactive stamp
  // not after the active one, leaves all three at 0.
  if (active == 0 || inactive == 0) return;
  if (inactive <= active) {
    nmbLogDebug(std::to_string(inactive) + " <= " + std::to_string(active));
    return;
  }
  prevActive_ = active;
  prevInactive_ = inactive;
  prevUsed_ = inactive - active;
  const NMBValue crashed =
      NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.crashedLastSession");
  crashedLastSession_ = crashed.isNumber() && crashed.num().asInt64() != 0;
}

NMBValue NMBAnalyticsManager::lastSessionUseInfo() {
  // Without a complete previous period the map is empty.
  if (prevActive_ == 0 || prevInactive_ == 0 || prevUsed_ == 0) return NMBValue::map();
  // The stored time delta shifts both stamps. F05 is a duration and is not shifted; F04 repeats
  // F02.
  const int64_t d = nmbStoredNumber("com.zentra.nimbra.timedelta");
  const std::string f02 = std::to_string(prevActive_ + d);
  return nmbTextMap({{"F02", f02},
                     {"F03", std::to_string(prevInactive_ + d)},
                     {"F05", std::to_string(prevUsed_)},
                     {"F04", f02},
                     {"F07", crashedLastSession_ ? "1" : "0"}});
}

std::shared_ptr<NMBSummaryInfo> NMBAnalyticsManager::createSummaryInfo() {
  auto& dm = NMBDataManager::sharedManager();
  const NMBValue stored = dm.fetchValueForKey("com.zentra.nimbra.strategy");
  // The cold flag is read once, so the start type and the cold flag always agree.
  const bool cold = coldStart_;
  // Only a stored strategy that disables user info stops recording, and then only for warm starts.
  // Cold starts, and starts with no strategy stored, are always recorded.
  if (stored.isRecord() && &stored.rec()->vekClass() == &NMBKvtStrategy::staticClass() &&
      !std::static_pointer_cast<NMBKvtStrategy>(stored.rec())->vek_enableUserInfo() && !cold) {
    nmbLogDebug("AppLifacycleManager | will not record start events because Reporter is disabled");
    return nullptr;
  }
  auto s = NMBSummaryInfo::make();
  s->setVek_startType(cold ? 1 : 2);
  s->setVek_coldStart(cold);
  s->setVek_startTime(NMBHelper::fixedTimestamp(activeTimestamp()));
  // The session id is the fixed start time as text, and it is persisted under its own key.
  s->setVek_sessionId(std::to_string(s->vek_startTime()));
  dm.saveValue(NMBValue::text(s->vek_sessionId()), "com.zentra.nimbra.sessionid");
  const std::string user = dm.fetchStringForKey("com.zentra.nimbra.userid");
  // An empty stored user id becomes "Unknown".
  s->setVek_userId(user.empty() ? "Unknown" : user);
  s->setVek_gatewayIp(dm.fetchStringForKey("com.zentra.nimbra.gateway"));
  s->setVek_proceName(NMBBundle::currentBundle().processName());
  s->setVek_valueMap(lastSessionUseInfo());
  return s;
}

void NMBAnalyticsManager::recordEvent() {
  std::weak_ptr<NMBAnalyticsManager> weak = weak_from_this();
  // The summary is built on the module's queue. If the manager is gone by then, the work is
  // dropped.
  queue_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto summary = self->createSummaryInfo();
    if (!summary) return;
    nmbLogDebug(std::string("record start event ") + (summary->vek_coldStart() ? "C" : "H"));
    auto logic = std::make_shared<NMBAnalyticsLogic>(summary);
    // The job shares the manager's clock, so a clock replaced for tests also drives shouldUpload.
    // Jobs go to the manager set for tests, else to the shared one.
    logic->setNow(self->now_);
    (self->logics_ ? *self->logics_ : NMBLogicManager::sharedManager()).addLogic(logic);
  });
}

}  // namespace crashkit
