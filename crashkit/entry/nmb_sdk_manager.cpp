/*
 * Runs the kit's start-up and module lifecycle. startWithAppId counts starts toward the
 * startup-crash limit, applies a self-protection check, stores the configuration and identifiers,
 * and loads the strategy. constructModules then picks module names, and start enables them in list
 * order through the registry's functions. toggleModule can write a time mark under a module's name
 * and clear it afterwards, so a module cut off mid-call is skipped on the next start within
 * kProtectionSeconds. Later strategy changes from the data manager can switch the crash and
 * main-runloop monitor modules. mutex_ guards config, strategy, clock, runner and module lists;
 * the registry has its own lock.
 */
#include "entry/nmb_sdk_manager.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include <QCoreApplication>

#include "crash/nmb_crash_manager.h"
#include "crash/nmb_main_runloop_monitor.h"
#include "crash/nmb_unexpected_exit.h"
#include "env/nmb_build_settings.h"
#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_environment_info.h"
#include "env/nmb_helper.h"
#include "env/nmb_memory_pressure.h"
#include "env/nmb_user_defaults.h"
#include "log/nmb_logger.h"
#include "log/nmb_platform_log.h"
#include "monitors/nmb_analytics_manager.h"
#include "monitors/nmb_memory_monitor.h"
#include "monitors/nmb_strider_tracker.h"

namespace crashkit {

namespace {

constexpr double kNmbReferenceDate = 978307200.0;  // 2001-01-01 in Unix seconds
constexpr const char* kNmbSdkKey = "com.zentra.nimbra.sdk";
constexpr const char* kNmbSdkVerKey = "com.zentra.nimbra.sdkVer";
constexpr const char* kNmbCounterKey = "com.zentra.nimbra.exitedonstartUplimitkey";
constexpr const char* kNmbStrategyKey = "com.zentra.nimbra.strategy";

std::mutex& nmbRegistryLock() {
  // The mutex is allocated and never freed, so it stays usable while static objects are destroyed
  // at exit.
  static auto* m = new std::mutex();
  return *m;
}

std::map<std::string, NMBSDKManager::ModuleOps>& nmbModuleRegistry() {
  // The immediately invoked lambda builds the map once, on first use. registerModule can add or
  // replace entries afterwards, always under nmbRegistryLock.
  static auto* r = new std::map<std::string, NMBSDKManager::ModuleOps>([] {
    std::map<std::string, NMBSDKManager::ModuleOps> m;
    // The modules built in this program. Reachability runs from creation.
    m["NMBReachability"] = {[] {
                              NMBReachability::sharedReachability();
                              return true;
                            },
                            [] { return true; },
                            {},
                            false};
    m["NMBEnvironmentInfo"] = {
        [] {
          // Environment info subscribes to reachability here. constructModules lists reachability
          // just before it, and start enables names in list order.
          NMBEnvironmentInfo::sharedInfo()->subscribeForReachability();
          NMBMemoryPressure::shared().start();
          return true;
        },
        [] {
          NMBReachability::sharedReachability().removeSubscriber(NMBEnvironmentInfo::sharedInfo());
          NMBMemoryPressure::shared().stop();
          return true;
        },
        {},
        true};
    m["NMBAnalyticsManager"] = {
        [] { return NMBAnalyticsManager::sharedManager()->enableModule(); },
        [] { return NMBAnalyticsManager::sharedManager()->disableModule(); },
        {},
        true};
    m["NMBCrashManager"] = {[] { return NMBCrashManager::sharedManager().enableModule(); },
                            [] { return NMBCrashManager::sharedManager().disableModule(); },
                            {},
                            true};
    m["NMBMainRunloopMonitorManager"] = {
        [] { return NMBMainRunloopMonitorManager::sharedManager().enableModule(); },
        [] { return NMBMainRunloopMonitorManager::sharedManager().disableModule(); },
        {},
        true};
    m["NMBMemoryMonitorManager"] = {
        [] { return NMBMemoryMonitorManager::sharedManager().enableModule(); },
        [] { return NMBMemoryMonitorManager::sharedManager().disableModule(); },
        {},
        true};
    m["NMBUnexpectedExitManager"] = {
        [] { return NMBUnexpectedExitManager::sharedManager().enableModule(); },
        [] { return NMBUnexpectedExitManager::sharedManager().disableModule(); },
        {},
        true};
    m["NMBStriderTracker"] = {[] { return NMBStriderTracker::sharedTracker()->enableModule(); },
                              [] { return NMBStriderTracker::sharedTracker()->disableModule(); },
                              {},
                              true};
    return m;
  }());
  return *r;
}

std::string nmbNumberText(double v) {
  // std::to_string prints six decimals, so 12.5 appears in the log lines as "12.500000".
  return std::to_string(v);
}

}  // namespace

std::shared_ptr<NMBSDKManager> NMBSDKManager::sharedManager() {
  // Never destroyed: the kit's threads may use it while the process exits.
  static auto* shared = new std::shared_ptr<NMBSDKManager>(std::make_shared<NMBSDKManager>());
  return *shared;
}

NMBSDKManager::NMBSDKManager() {
  // These are the default clock and delay runner; setClock and setDelayedRunner replace them. The
  // default runner starts one detached thread per task, which sleeps ms milliseconds and then runs
  // it.
  clock_ = [] { return secondsSince2001(); };
  delayed_ = [](int ms, std::function<void()> task) {
    std::thread([ms, task = std::move(task)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      task();
    }).detach();
  };
}

double NMBSDKManager::secondsSince2001() {
  using namespace std::chrono;
  // Wall-clock seconds are shifted by kNmbReferenceDate. For example, Unix time 978307260.0 gives
  // 60.0.
  return duration<double>(system_clock::now().time_since_epoch()).count() - kNmbReferenceDate;
}

void NMBSDKManager::setClock(std::function<double()> now) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now);
}

void NMBSDKManager::setDelayedRunner(std::function<void(int, std::function<void()>)> runner) {
  std::lock_guard lock(mutex_);
  delayed_ = std::move(runner);
}

double NMBSDKManager::now() const {
  std::lock_guard lock(mutex_);
  // The clock is called with mutex_ held, so a replacement clock must not call methods that lock
  // it.
  return clock_();
}

void NMBSDKManager::registerModule(const std::string& className, ModuleOps ops) {
  std::lock_guard lock(nmbRegistryLock());
  nmbModuleRegistry()[className] = std::move(ops);
}

void NMBSDKManager::setInProgress(bool on) {
  std::lock_guard lock(mutex_);
  inProgress_ = on;
  auto& defaults = NMBUserDefaults::standard();
  defaults.setObject(on ? NMBValue::real(now()) : NMBValue(), kNmbSdkKey);
  defaults.synchronize();
}

bool NMBSDKManager::isAppCrashedOnStartUpExceedTheLimit() const {
  std::lock_guard lock(mutex_);
  return crashedOverFlow_;
}

std::vector<std::string> NMBSDKManager::enabledModules() const {
  std::lock_guard lock(mutex_);
  return enabledModules_;
}

std::shared_ptr<NMBKvtStrategy> NMBSDKManager::strategy() const {
  std::lock_guard lock(mutex_);
  return strategy_;
}

void NMBSDKManager::startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                                   const NMBSDKConfig& config) {
  // started_ is set only after the self-protection check passes, so a start refused there can be
  // tried again by a later call.
  if (started_) {
    if (nmbDebugLogging()) nmbLogInfo("has started!");
    return;
  }
  // A missing identifier, or one under two characters, stops the start before any stored state
  // changes. For example, "a" is refused and "ab" goes on.
  if (!appId || appId->size() < 2) {
    if (nmbDebugLogging()) nmbLogInfo("inavlid params!");
    return;
  }
  auto& defaults = NMBUserDefaults::standard();
  const NMBValue counter = defaults.objectForKey(kNmbCounterKey);
  const int64_t count = counter.isNumber() ? counter.num().asInt64() : 0;
  if (nmbDebugLogging()) nmbLogInfo("crashCount = " + std::to_string(count));
  {
    std::lock_guard lock(mutex_);
    // The counter counts starts not yet followed by the 5 s reset below. Three runs in a row that
    // each end within 5 s leave it at 3, so the fourth start sets crashedOverFlow_ and stores 4.
    if (count >= 3) crashedOverFlow_ = true;
  }
  defaults.setObject(NMBValue::integer(count + 1), kNmbCounterKey);
  defaults.synchronize();
  std::function<void(int, std::function<void()>)> delayed;
  {
    std::lock_guard lock(mutex_);
    delayed = delayed_;
  }
  // The reset is scheduled before the self-protection check, so it runs even when that check
  // refuses the start.
  delayed(5000, [] {
    NMBUserDefaults::standard().setObject(NMBValue::integer(0), kNmbCounterKey);
    NMBUserDefaults::standard().synchronize();
  });

  if (!shouldEnableSDK()) {
    nmbLogError("will not start sdk this time!");
    return;
  }
  setInProgress(true);
  started_ = true;
  {
    std::lock_guard lock(mutex_);
    config_ = config;
  }
  nmbSetDebugLogging(config.debugMode);
  NMBLogger::initLogger(config.customizedLogLevelReport, config.debugMode);

  auto& dm = NMBDataManager::sharedManager();
  dm.saveValue(NMBValue::text(*appId), "com.zentra.nimbra.appid");
  dm.saveValue(NMBValue::text(std::to_string(NMBHelper::currentTimeStamp())),
               "com.zentra.nimbra.sdkstarttime");
  auto& bundle = NMBBundle::currentBundle();
  if (config.channel) bundle.setCustomizedChannel(*config.channel);
  // A channel is applied even when empty, while an empty version, device id or group id is
  // skipped.
  if (config.version && !config.version->empty()) bundle.setCustomizedVersion(*config.version);
  if (config.deviceIdentifier && !config.deviceIdentifier->empty())
    dm.saveValue(NMBValue::text(*config.deviceIdentifier), "com.zentra.nimbra.deviceid");
  if (config.applicationGroupIdentifier && !config.applicationGroupIdentifier->empty())
    dm.saveValue(NMBValue::text(*config.applicationGroupIdentifier),
                 "com.zentra.nimbra.applicationGroupIdentifier");
  setCrashRequestURL(config.crashServerUrl);
  if (developmentDevice) NMBDevice::currentDevice().setDevelopmentDevice(true);
  NMBCrashManager::sharedManager().takeLastSessionMark();
  NMBCrashManager::sharedManager().setExcludeModuleFilter(config.excludeModuleFilter);
  // The strategy must be loaded before constructModules, which reads it for the crash and
  // main-runloop monitor modules; without a strategy, neither is listed.
  loadStrategy();
  constructModules();
  start();
}

bool NMBSDKManager::shouldEnableSDK() {
  // With a debugger attached, the start always goes ahead and both checks below are skipped.
  if (NMBHelper::isDebuggerAttached()) return true;
  auto& defaults = NMBUserDefaults::standard();
  const NMBValue ver = defaults.objectForKey(kNmbSdkVerKey);
  // A changed kit version stores the new one and starts regardless of the time mark. While no text
  // version is stored, nothing is written here and the time check decides.
  if (ver.isText() && ver.str() != sdkVersion()) {
    defaults.setObject(NMBValue::text(sdkVersion()), kNmbSdkVerKey);
    defaults.synchronize();
    nmbLogDebug("SDK ver changed");
    return true;
  }
  const NMBValue last = defaults.objectForKey(kNmbSdkKey);
  // kNmbSdkKey holds the time stored by setInProgress(true), which setInProgress(false) clears
  // after the modules start. A mark no older than kProtectionSeconds means a recent start did not
  // finish, so this start is refused.
  if (last.isNumber()) {
    const double interval = now() - last.num().asDouble();
    if (interval <= kProtectionSeconds) {
      nmbLogDebug("SDK self protection ! ! ! will not start this time");
      return false;
    }
    nmbLogDebug("enable sdk last exception time : " + nmbNumberText(last.num().asDouble()) +
                " now: " + nmbNumberText(now()) + " Interval : " + nmbNumberText(interval));
  }
  return true;
}

bool NMBSDKManager::shouldEnableModule(const std::string& className) {
  const NMBValue mark = NMBDataManager::sharedManager().fetchValueForKey(className);
  if (!mark.isNumber()) {
    nmbLogDebug("enable module : " + className + " last exception time : (null)");
    return true;
  }
  // This is the same test per module, on the mark setJobFinished writes. For example, with a mark
  // at 1000.0 the module stays out until now passes 1000.0 plus kProtectionSeconds.
  const double interval = now() - mark.num().asDouble();
  if (interval > kProtectionSeconds) return true;
  nmbLogDebug("disable module : " + className);
  return false;
}

bool NMBSDKManager::readsAsTrue(const NMBValue& v) {
  if (!v.isText()) return false;
  const std::string& s = v.str();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::vector<std::string> NMBSDKManager::constructModules() {
  std::vector<std::string> names = {"NMBReachability", "NMBEnvironmentInfo"};
  if (shouldEnableModule("NMBAnalyticsManager")) names.push_back("NMBAnalyticsManager");
  auto s = strategy();
  NMBSDKConfig c;
  {
    std::lock_guard lock(mutex_);
    c = config_;
  }
  // The crash and main-runloop monitor modules need the strategy's enable switch. The monitor also
  // needs B1 to read as true and monitorEnabled to be set in the config.
  if (s && s->vek_enable()) {
    if (shouldEnableModule("NMBCrashManager")) {
      nmbLogDebug("add module crash");
      names.push_back("NMBCrashManager");
    }
    const NMBValue* b1 = s->vek_valueMap().find(NMBValue::text("B1"));
    if (b1 && readsAsTrue(*b1) && c.monitorEnabled &&
        shouldEnableModule("NMBMainRunloopMonitorManager"))
      names.push_back("NMBMainRunloopMonitorManager");
  }
  if (c.viewControllerTrackingEnable && shouldEnableModule("NMBStriderTracker"))
    names.push_back("NMBStriderTracker");
  // The memory monitor and the unexpected-exit module both come from the one option, and each is
  // still subject to its own mark.
  if (c.unexpectedTerminatingDetectionEnable) {
    if (shouldEnableModule("NMBMemoryMonitorManager")) names.push_back("NMBMemoryMonitorManager");
    if (shouldEnableModule("NMBUnexpectedExitManager")) names.push_back("NMBUnexpectedExitManager");
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  nmbLogDebug("moduleNames:(" + list + ")");
  std::lock_guard lock(mutex_);
  modules_ = names;
  return names;
}

void NMBSDKManager::setJobFinished(const std::string& className, bool finished) {
  // An unfinished job stores the current time under the module's name. A finished one stores an
  // empty value, which shouldEnableModule treats as no mark.
  NMBDataManager::sharedManager().persistValue(finished ? NMBValue() : NMBValue::real(now()),
                                               className);
}

bool NMBSDKManager::toggleModule(const std::string& className, bool enable) {
  ModuleOps ops;
  {
    std::lock_guard lock(nmbRegistryLock());
    auto it = nmbModuleRegistry().find(className);
    if (it == nmbModuleRegistry().end()) {
      nmbLogError("Module Manager : " + std::string(enable ? "enable" : "disable") + " [ " +
                  className + " ] failed (not built in this program)");
      return false;
    }
    // The entry is copied and the registry lock released before its functions run, so they may
    // call registerModule without deadlock.
    ops = it->second;
  }
  if (enable && ops.shouldEnable && !ops.shouldEnable()) {
    nmbLogDebug("Module Manager : cannot enable [ " + className + " ] cause shouldEnable = NO");
    return false;
  }
  nmbLogDebug("Module Manager : start " + std::string(enable ? "enable" : "disable") + " [ " +
              className + " ]");
  // If enable or disable never returns, the mark stays, and the next start within
  // kProtectionSeconds leaves this module out.
  if (ops.marksJob) setJobFinished(className, false);
  const bool ok = enable ? ops.enable() : ops.disable();
  if (ops.marksJob) setJobFinished(className, true);
  // A name leaves enabledModules_ even when its disable failed. Enabling never adds the name here;
  // start adds it on success.
  if (!enable) {
    std::lock_guard lock(mutex_);
    std::erase(enabledModules_, className);
  }
  if (ok)
    nmbLogDebug("Module Manager : " + std::string(enable ? "enable" : "disable") + " [ " +
                className + " ] successed");
  else
    nmbLogError("Module Manager : " + std::string(enable ? "enable" : "disable") + " [ " +
                className + " ] failed");
  return ok;
}

void NMBSDKManager::start() {
  std::vector<std::string> modules;
  {
    std::lock_guard lock(mutex_);
    // The loop runs at most once per process; a later call returns here, even after stop.
    if (startRan_) return;
    startRan_ = true;
    modules = modules_;
  }
  started_ = true;
  for (const auto& name : modules) {
    {
      std::lock_guard lock(mutex_);
      // Names already enabled are skipped. A failed enable is logged and kept out of
      // enabledModules_, so stop never disables it.
      if (std::find(enabledModules_.begin(), enabledModules_.end(), name) != enabledModules_.end())
        continue;
    }
    if (toggleModule(name, true)) {
      std::lock_guard lock(mutex_);
      enabledModules_.push_back(name);
    } else {
      nmbLogDebug("enable module error [ " + name + " ]");
    }
  }
  setInProgress(false);
}

void NMBSDKManager::stop() {
  if (!started_) return;
  const std::vector<std::string> enabled = enabledModules();
  // Modules are disabled in enabling order, from a copy of the list taken under the lock.
  for (const auto& name : enabled) toggleModule(name, false);
  {
    std::lock_guard lock(mutex_);
    enabledModules_.clear();
  }
  started_ = false;
}

void NMBSDKManager::terminateAppAfterReport() {
  std::function<void(int, std::function<void()>)> delayed;
  {
    std::lock_guard lock(mutex_);
    delayed = delayed_;
  }
  // After 3 s, without an application object the delay thread exits with status 0. Otherwise the
  // quit is queued to the application's thread, where QCoreApplication::exit(0) ends its event
  // loop.
  delayed(3000, [] {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
      nmbLogInfo("terminate after the reported exception: exit 0");
      std::exit(0);
    }
    QMetaObject::invokeMethod(
        app,
        [] {
          nmbLogInfo("terminate after the reported exception: the application quits with 0");
          QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
  });
}

void NMBSDKManager::closeCrashReport() {
  if (!NMBCrashManager::sharedManager().disableModule())
    nmbLogError("closeCrashReport: the crash module did not turn off");
}

std::shared_ptr<NMBKvtStrategy> NMBSDKManager::defaultStrategy() {
  auto s = NMBKvtStrategy::make();
  // One default address fills all four URL fields, and B1 and B2 both start as "1", which
  // readsAsTrue accepts.
  const std::string url = nmbDefaultTLSRequestUrl();
  s->setVek_url(url);
  s->setVek_expUrl(url);
  s->setVek_httpsUrl(url);
  s->setVek_httpsExpUrl(url);
  s->setVek_valueMap(nmbTextMap({{"B1", "1"}, {"B2", "1"}}));
  auto security = NMBKvtSecurity::make();
  // The built-in cipher keys are settings of the build (nothing encrypts
  // with them).
  security->setVek_encKey(nmbBuildSetting("crash/strategyEncKey").value_or(""));
  security->setVek_encPubKey(nmbBuildSetting("crash/strategyEncPubKey").value_or(""));
  s->setVek_security(NMBValue::record(security));
  s->setVek_eventRecordCount(0);
  s->setVek_eventTimeInterval(60);
  return s;
}

void NMBSDKManager::loadStrategy() {
  auto& dm = NMBDataManager::sharedManager();
  const NMBValue stored = dm.fetchValueForKey(kNmbStrategyKey);
  // A stored value is used only when it is a record of exactly the strategy class, compared by
  // class identity. This branch subscribes to nothing.
  if (stored.isRecord() && &stored.rec()->vekClass() == &NMBKvtStrategy::staticClass()) {
    nmbLogDebug("load strategy from kv");
    std::lock_guard lock(mutex_);
    strategy_ = std::static_pointer_cast<NMBKvtStrategy>(stored.rec());
    return;
  }
  nmbLogDebug("load default strategy");
  auto s = defaultStrategy();
  {
    std::lock_guard lock(mutex_);
    strategy_ = s;
  }
  std::weak_ptr<NMBSDKManager> weak = weak_from_this();
  // The manager subscribes to later strategy changes only after the default strategy has been
  // saved without error. The weak pointer makes the callback do nothing once the manager is gone.
  dm.saveValue(NMBValue::record(s), kNmbStrategyKey, true, [weak](std::optional<NMBError> e) {
    if (e) {
      nmbLogError(e->description);
      return;
    }
    if (auto self = weak.lock())
      NMBDataManager::sharedManager().addSubscriber(self, kNmbStrategyKey);
  });
}

void NMBSDKManager::dataManagerNotifyValue(const NMBValue& value, const std::string& key) {
  if (key != kNmbStrategyKey || !value.isRecord() ||
      &value.rec()->vekClass() != &NMBKvtStrategy::staticClass())
    return;
  auto incoming = std::static_pointer_cast<NMBKvtStrategy>(value.rec());
  auto current = strategy();
  if (current) {
    // Incoming addresses with the wrong scheme fall back to the current ones: url and expUrl must
    // start with "http", and the two https fields with "https". For example, an empty url takes
    // the current url, and a plain http value in an https field is replaced.
    if (incoming->vek_url().rfind("http", 0) != 0) incoming->setVek_url(current->vek_url());
    if (incoming->vek_expUrl().rfind("http", 0) != 0)
      incoming->setVek_expUrl(current->vek_expUrl());
    if (incoming->vek_httpsUrl().rfind("https", 0) != 0)
      incoming->setVek_httpsUrl(current->vek_httpsUrl());
    if (incoming->vek_httpsExpUrl().rfind("https", 0) != 0)
      incoming->setVek_httpsExpUrl(current->vek_httpsExpUrl());
  }
  // Equality is tested after patching, so a strategy that differs only in rejected addresses
  // changes nothing.
  if (current && *incoming == *current) return;
  {
    std::lock_guard lock(mutex_);
    strategy_ = incoming;
  }
  updateModule(incoming);
}

void NMBSDKManager::updateModule(const std::shared_ptr<NMBKvtStrategy>& s) {
  nmbLogDebug("update module with strategy");
  const auto enabled = enabledModules();
  const bool crashOn =
      std::find(enabled.begin(), enabled.end(), "NMBCrashManager") != enabled.end();
  // The crash module is enabled when the strategy allows it and it is not listed as enabled. It is
  // disabled whenever the strategy turns it off, whether or not it was on.
  if (s->vek_enable() && !crashOn)
    toggleModule("NMBCrashManager", true);
  else if (!s->vek_enable())
    toggleModule("NMBCrashManager", false);
  const NMBValue* b1 = s->vek_valueMap().find(NMBValue::text("B1"));
  const bool b1On = b1 && readsAsTrue(*b1);
  const bool monitorOn =
      std::find(enabled.begin(), enabled.end(), "NMBMainRunloopMonitorManager") != enabled.end();
  bool monitorEnabled;
  {
    std::lock_guard lock(mutex_);
    monitorEnabled = config_.monitorEnabled;
  }
  // The main-runloop monitor follows the same rule as constructModules, and a false B1 disables it
  // in every case.
  if (b1On && monitorEnabled && !monitorOn)
    toggleModule("NMBMainRunloopMonitorManager", true);
  else if (!b1On)
    toggleModule("NMBMainRunloopMonitorManager", false);
}

std::optional<std::vector<std::string>> NMBSDKManager::fixCallStackSymbols(
    const std::vector<std::string>& frames, size_t skip) {
  // There is no result for an empty list, a zero skip, or a skip that leaves no frame.
  if (frames.empty() || skip == 0 || frames.size() <= skip) return std::nullopt;
  static const std::regex& prefix = *new std::regex("^[0-9]+\\s");
  std::vector<std::string> out;
  for (size_t i = skip; i < frames.size(); ++i) {
    const std::string& f = frames[i];
    // Frames are renumbered from zero after the skipped ones, and a leading number plus one
    // whitespace is replaced. For example, "0 a", "1 b", "2 c" with skip 1 give "0 b" and "1 c".
    // An empty frame is dropped but still uses its number, leaving a gap. A frame without a
    // leading number is kept unchanged.
    const size_t n = i - skip;
    if (f.empty()) continue;
    std::smatch m;
    if (std::regex_search(f, m, prefix))
      out.push_back(std::to_string(n) + " " + f.substr(size_t(m.length(0))));
    else
      out.push_back(f);
  }
  return out;
}

void NMBSDKManager::setUserInfo(const NMBValue& userId) {
  if (!userId.isText()) {
    nmbLogError("userid can't be nil");
    return;
  }
  NMBDataManager::sharedManager().saveValue(userId, "com.zentra.nimbra.userid");
  nmbLogDebug("Userid: " + userId.str() + " has been set");
}

std::string NMBSDKManager::getUserInfo() {
  return NMBDataManager::sharedManager().fetchStringForKey("com.zentra.nimbra.userid");
}

void NMBSDKManager::setTag(uint64_t tag) {
  // The tag goes through int64_t here and back in currentTag. Both conversions are modular, so
  // 2^63 is stored as -2^63 and read back as 2^63.
  NMBDataManager::sharedManager().saveValue(NMBValue::integer(int64_t(tag)),
                                            "com.zentra.nimbra.tag");
}

uint64_t NMBSDKManager::currentTag() {
  const NMBValue v = NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.tag");
  return v.isNumber() ? uint64_t(v.num().asInt64()) : 0;
}

void NMBSDKManager::setUserValue(const std::string& value, const std::string& key) {
  std::lock_guard lock(mutex_);
  // The lock is held across the fetch and save, so two calls cannot interleave their
  // read-modify-write of the stored map. An empty key or value is ignored.
  if (value.empty() || key.empty()) return;
  // Characters are counted by NMBDFTLogger::characters; a pair over 64 for the key or 512 for the
  // value is refused whole.
  if (NMBDFTLogger::characters(key) > 64 || NMBDFTLogger::characters(value) > 512) {
    // The value may be the user's own data: only its length is logged.
    nmbLogError("Invalide string out of limit length[64, 512] for [" + key + " : <" +
                std::to_string(NMBDFTLogger::characters(value)) + " characters>]");
    return;
  }
  auto& dm = NMBDataManager::sharedManager();
  NMBValue current = dm.fetchValueForKey("com.zentra.nimbra.userKV");
  NMBValue::Map m = current.isMap() ? current.entries() : NMBValue::Map{};
  // Keys are stored with the "C03_" prefix, and allUserValues returns them as stored.
  NMBValue::put(m, NMBValue::text("C03_" + key), NMBValue::text(value));
  dm.saveValue(NMBValue::map(std::move(m)), "com.zentra.nimbra.userKV");
}

NMBValue NMBSDKManager::allUserValues() {
  return NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.userKV");
}

void NMBSDKManager::updateAppVersion(const std::string& version) {
  if (version.empty()) return;
  NMBBundle::currentBundle().setCustomizedVersion(version);
  NMBDataManager::sharedManager().persistValue(NMBValue::text(version),
                                               "com.zentra.nimbra.appversion");
}

void NMBSDKManager::setStrategyRequestURL(const std::string& url) {
  if (url.empty()) {
    nmbLogError("setStrategyRequestURL can't be nil");
    return;
  }
  NMBDataManager::sharedManager().saveValue(NMBValue::text(url), "NMBStrategyRequestURL");
}

void NMBSDKManager::setCrashRequestURL(const std::optional<std::string>& url) {
  // An absent or empty address stores nothing here.
  if (!url || url->empty()) {
    nmbLogDebug("setCrashRequestURL use default url");
    return;
  }
  NMBDataManager::sharedManager().saveValue(NMBValue::text(*url), "NMBCrashRequestURL");
}

}  // namespace crashkit
