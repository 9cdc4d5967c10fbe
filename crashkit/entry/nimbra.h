#pragma once

// Nimbra: the kit's public face inside LirraMusic. The host fills a
// NimbraConfig and starts the kit; options given in code win over the
// bundle's keys (NimbraAppIDString, NimbraAppChannelString,
// NimbraAppVersionString, NimbraDebugEnable; from the build's settings
// file, env/nmb_bundle.h), which win over the defaults. The manager
// (entry/nmb_sdk_manager.h) then decides whether the start goes ahead.
//
// updateAppVersion and the report operations do nothing before start.
// Reported exceptions become crash records (crash/nmb_crash_manager.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entry/nmb_sdk_manager.h"
#include "records/nmb_value.h"

namespace crashkit {

struct NimbraConfig {
  bool debugMode = false;
  bool blockMonitorEnable = false;
  bool symbolicateInProcessEnable = true;
  bool unexpectedTerminatingDetectionEnable = false;
  bool viewControllerTrackingEnable = true;
  bool consolelogEnable = true;
  std::optional<std::string> channel;
  std::optional<std::string> version;
  std::optional<std::string> deviceIdentifier;
  double blockMonitorTimeout = 3.0;
  std::optional<std::string> applicationGroupIdentifier;
  unsigned reportLogLevel = 0;
  std::vector<std::string> excludeModuleFilter;
  unsigned crashAbortTimeout = 5;
  std::optional<std::string> crashServerUrl;
};

// The normalised arguments of a reported exception; none when the call has
// no effect (a call stack that is present but no list).
struct NMBReportArguments {
  unsigned category = 0;
  std::string name;
  std::string reason;
  std::vector<std::string> callStack;
  NMBValue extraInfo;
};

class Nimbra {
 public:
  static void startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                             NimbraConfig* config);
  static void startWithAppId(const std::optional<std::string>& appId, NimbraConfig* config) {
    startWithAppId(appId, false, config);
  }
  // Completes the options from the bundle and builds the kit's copy (steps
  // 2 to 8 of the start), for the start and for tests.
  static NMBSDKConfig completeOptions(NimbraConfig& config, std::optional<std::string>& appId);
  static bool isStarted();

  static void setUserIdentifier(const NMBValue& userId);
  static std::string nimbraUserIdentifier();
  static void updateAppVersion(const std::string& version);
  static void setTag(uint64_t tag);
  static uint64_t currentTag();
  static void setUserValue(const std::string& value, const std::string& key);
  static NMBValue allUserValues();
  // Category 3-6 or all ones; see the class comment. With terminateApp an
  // accepted report ends the program 3 s later (status 0).
  static bool reportExceptionWithCategory(unsigned category, const NMBValue& name,
                                          const std::string& reason, const NMBValue& callStack,
                                          const NMBValue& extraInfo, bool terminateApp);
  static std::optional<NMBReportArguments> normaliseReport(unsigned category, const NMBValue& name,
                                                           const std::string& reason,
                                                           const NMBValue& callStack,
                                                           const NMBValue& extraInfo);
  static const char* sdkVersion() { return NMBSDKManager::userFriendlyVersion(); }
  static std::string appVersion();
  static std::string nimbraDeviceId();
  static bool isAppCrashedOnStartUpExceedTheLimit();
  static void setComponentIdentifier(const std::string& identifier, const std::string& version);
  static unsigned convert(unsigned level);
  // Turns the crash module off (its handlers go; nothing else changes).
  static void closeCrashReport();
};

}  // namespace crashkit
