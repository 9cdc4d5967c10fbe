/*
 * Public static entry points of the kit. They merge the host's options with the bundle's keys into
 * an NMBSDKConfig, hand the start to NMBSDKManager, and pass most later calls to that manager or
 * to the crash manager. gNimbraStarted is set once the manager's start call returns, and it gates
 * version updates and exception reports. Report arguments are normalised, and their category
 * checked, before the crash manager receives them.
 */
#include "entry/nimbra.h"

#include <atomic>
#include <mutex>

#include "crash/nmb_crash_manager.h"
#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_user_defaults.h"
#include "log/nmb_logger.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

std::atomic<bool> gNimbraStarted{false};

bool nmbBundleBool(const std::optional<std::string>& v) {
  // Only the exact spellings "1", "true", "TRUE", "YES" and "yes" count. "True", "Yes" and a
  // missing key all read as false.
  if (!v) return false;
  return *v == "1" || *v == "true" || *v == "YES" || *v == "yes" || *v == "TRUE";
}

}  // namespace

unsigned Nimbra::convert(unsigned level) {
  return NimbraLog::convert(level);
}

bool Nimbra::isStarted() {
  return gNimbraStarted;
}

NMBSDKConfig Nimbra::completeOptions(NimbraConfig& options, std::optional<std::string>& appId) {
  auto& bundle = NMBBundle::currentBundle();
  const auto appIdKey = bundle.objectValueFromInfoPlist("NimbraAppIDString");
  const auto channelKey = bundle.objectValueFromInfoPlist("NimbraAppChannelString");
  const auto versionKey = bundle.objectValueFromInfoPlist("NimbraAppVersionString");
  const auto debugKey = bundle.objectValueFromInfoPlist("NimbraDebugEnable");
  // The bundle key can only switch debug mode on; it never turns off a debug mode given in code.
  if (!options.debugMode && nmbBundleBool(debugKey)) {
    options.debugMode = true;
    nmbLogInfo("Enable debug from Info.plist");
  }
  // Bundle channel and version fill only absent options, and are skipped when empty. Because
  // options is a reference, the caller's NimbraConfig receives them too.
  if (!options.channel && channelKey && !channelKey->empty()) {
    options.channel = *channelKey;
    nmbLogInfo("Loading channel:" + *channelKey + " from Info.plist");
  }
  if (!options.version && versionKey && !versionKey->empty()) {
    options.version = *versionKey;
    nmbLogInfo("Loading version:" + *versionKey + " from Info.plist");
  }
  NMBSDKConfig c;
  c.debugMode = options.debugMode;
  c.monitorEnabled = options.blockMonitorEnable;
  c.symbolicateInProcessEnable = options.symbolicateInProcessEnable;
  c.unexpectedTerminatingDetectionEnable = options.unexpectedTerminatingDetectionEnable;
  c.viewControllerTrackingEnable = options.viewControllerTrackingEnable;
  c.consolelogEnable = options.consolelogEnable;
  c.channel = options.channel;
  c.version = options.version;
  c.deviceIdentifier = options.deviceIdentifier;
  c.monitorTimeout = options.blockMonitorTimeout;
  c.applicationGroupIdentifier = options.applicationGroupIdentifier;
  // The report level is passed through convert rather than copied as given.
  c.customizedLogLevelReport = convert(options.reportLogLevel);
  c.excludeModuleFilter = options.excludeModuleFilter;
  c.crashAbortTimeout = options.crashAbortTimeout;
  c.crashServerUrl = options.crashServerUrl;
  // The given identifier wins whenever present, even empty.
  if (!appId && appIdKey && !appIdKey->empty()) {
    appId = *appIdKey;
    nmbLogInfo("Loading appid from Info.plist");
  }
  return c;
}

void Nimbra::startWithAppId(const std::optional<std::string>& appIdIn, bool developmentDevice,
                            NimbraConfig* config) {
  NimbraConfig defaults;
  // Without a config, a default NimbraConfig is filled and used for this call only.
  NimbraConfig& options = config ? *config : defaults;
  std::optional<std::string> appId = appIdIn;
  const NMBSDKConfig c = completeOptions(options, appId);
  NMBSDKManager::sharedManager()->startWithAppId(appId, developmentDevice, c);
  // This is set whatever the manager decided, including when it refused a short identifier or its
  // self-protection check. isStarted therefore reports that this call ran, not that any module was
  // enabled.
  gNimbraStarted = true;
}

void Nimbra::setUserIdentifier(const NMBValue& userId) {
  NMBSDKManager::sharedManager()->setUserInfo(userId);
  // A crash from now on is sent (by the courier) under this user.
  NMBCrashManager::publishCrashFacts();
}

std::string Nimbra::nimbraUserIdentifier() {
  return NMBSDKManager::sharedManager()->getUserInfo();
}

void Nimbra::updateAppVersion(const std::string& version) {
  if (!gNimbraStarted) return;
  NMBSDKManager::sharedManager()->updateAppVersion(version);
  // A crash from now on names the new version in its crash log.
  NMBCrashManager::publishCrashFacts();
}

void Nimbra::setTag(uint64_t tag) {
  NMBSDKManager::sharedManager()->setTag(tag);
}

uint64_t Nimbra::currentTag() {
  return NMBSDKManager::sharedManager()->currentTag();
}

void Nimbra::setUserValue(const std::string& value, const std::string& key) {
  NMBSDKManager::sharedManager()->setUserValue(value, key);
}

NMBValue Nimbra::allUserValues() {
  return NMBSDKManager::sharedManager()->allUserValues();
}

std::optional<NMBReportArguments> Nimbra::normaliseReport(unsigned category, const NMBValue& name,
                                                          const std::string& reason,
                                                          const NMBValue& callStack,
                                                          const NMBValue& extraInfo) {
  // A call stack that is neither null nor a list voids the whole report. Non-text frames inside a
  // list are dropped.
  if (!callStack.isNull() && !callStack.isList()) return std::nullopt;
  NMBReportArguments a;
  a.category = category;
  // A non-text or empty name becomes "CustomException".
  a.name = name.isText() && !name.str().empty() ? name.str() : "CustomException";
  a.reason = reason;
  for (const auto& frame : callStack.items())
    if (frame.isText()) a.callStack.push_back(frame.str());
  // A null extraInfo stays null, a map is kept, and any other kind becomes an empty map.
  a.extraInfo = extraInfo.isNull() ? NMBValue() : extraInfo.isMap() ? extraInfo : NMBValue::map();
  return a;
}

bool Nimbra::reportExceptionWithCategory(unsigned category, const NMBValue& name,
                                         const std::string& reason, const NMBValue& callStack,
                                         const NMBValue& extraInfo, bool terminateApp) {
  if (!gNimbraStarted) return false;
  auto args = normaliseReport(category, name, reason, callStack, extraInfo);
  if (!args) return false;
  // Normalising runs first, so a bad call stack returns false even with a valid category.
  // Categories 3 to 6 pass, and so does ~0u (all bits set). For example, category 2 or 7 logs the
  // warning and returns false.
  const bool accepted = category >= 3 && category <= 6;
  if (!accepted && category != ~0u) {
    nmbLogWarning("Unsupported exception category " + std::to_string(category) +
                  ", please set the valide category(Cocoa=3,CSharp=4,JS=5,Lua=6) to report "
                  "exception");
    return false;
  }
  const bool taken = NMBCrashManager::sharedManager().reportUserException(
      category, args->name, args->reason, args->callStack, args->extraInfo);
  // The termination is scheduled even when the crash manager did not take the report.
  if (terminateApp) NMBSDKManager::sharedManager()->terminateAppAfterReport();
  return taken;
}

std::string Nimbra::appVersion() {
  return NMBBundle::currentBundle().fullBundleVersion();
}

std::string Nimbra::nimbraDeviceId() {
  return NMBDevice::currentDevice().deviceIdentifier();
}

void Nimbra::closeCrashReport() {
  NMBSDKManager::sharedManager()->closeCrashReport();
}

bool Nimbra::isAppCrashedOnStartUpExceedTheLimit() {
  return NMBSDKManager::sharedManager()->isAppCrashedOnStartUpExceedTheLimit();
}

void Nimbra::setComponentIdentifier(const std::string&, const std::string&) {
  static std::once_flag once;
  auto& defaults = NMBUserDefaults::standard();
  // The stored dictionary is updated and written out once per process, while every call logs its
  // current contents.
  std::call_once(once, [&defaults] {
    NMBValue dict = defaults.objectForKey("NimbraSDKInfos");
    NMBValue::Map m = dict.isMap() ? dict.entries() : NMBValue::Map{};
    NMBValue::put(m, NMBValue::text(""), NMBValue::text(""));
    defaults.setObject(NMBValue::map(std::move(m)), "NimbraSDKInfos");
    defaults.synchronize();
  });
  nmbPlatformLog(NMBPlatformLevel::Info,
                 "NimbraSDKInfos: " + defaults.objectForKey("NimbraSDKInfos").describe());
}

}  // namespace crashkit
