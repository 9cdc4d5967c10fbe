#pragma once

// NMBSDKManager: decides at start whether the kit may run (self-protection
// after a start that ended while modules were being enabled, within 86400
// seconds; a start-up crash counter), keeps the start options, loads the
// report strategy (the stored one, else the default, whose cipher keys come
// from the build settings crash/strategyEncKey and crash/strategyEncPubKey)
// and enables the modules in their fixed order through a registry of module
// operations keyed by class name. A module that is not registered (not
// built in this program) fails to enable, logged. It also owns the user data
// every record carries.
//
// Times are seconds since 2001-01-01 UTC (the platform's reference date),
// read from an injectable clock; the counter's reset 5 s after start runs
// through an injectable delayed runner.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs/nmb_data_manager.h"
#include "records/nmb_wire_records.h"

namespace crashkit {

struct NMBSDKConfig {
  bool debugMode = false;
  bool defaultVersionFieldUsed = false;
  bool monitorEnabled = false;
  bool symbolicateInProcessEnable = true;
  bool unexpectedTerminatingDetectionEnable = false;
  bool viewControllerTrackingEnable = true;
  bool consolelogEnable = true;
  std::optional<std::string> channel;
  std::optional<std::string> version;
  std::optional<std::string> deviceIdentifier;
  double monitorTimeout = 3.0;
  std::optional<std::string> applicationGroupIdentifier;
  unsigned customizedLogLevelReport = 0;
  std::vector<std::string> excludeModuleFilter;
  unsigned crashAbortTimeout = 5;
  std::optional<std::string> crashServerUrl;
};

class NMBSDKManager : public NMBDataManagerSubscriber,
                      public std::enable_shared_from_this<NMBSDKManager> {
 public:
  static constexpr double kProtectionSeconds = 86400;
  struct ModuleOps {
    std::function<bool()> enable;
    std::function<bool()> disable;
    std::function<bool()> shouldEnable;  // none: true
    bool marksJob = true;                // NMBReachability does not
  };

  static std::shared_ptr<NMBSDKManager> sharedManager();
  NMBSDKManager();

  static void registerModule(const std::string& className, ModuleOps ops);
  static const char* sdkVersion() { return "1.0.0"; }
  static const char* userFriendlyVersion() { return "1.0.0-OA"; }

  void startWithAppId(const std::optional<std::string>& appId, bool developmentDevice,
                      const NMBSDKConfig& config);
  bool shouldEnableSDK();
  bool shouldEnableModule(const std::string& className);
  std::vector<std::string> constructModules();
  bool toggleModule(const std::string& className, bool enable);
  void start();
  // Turns off every module the start enabled, in their order, and leaves
  // the manager not started. The modules' start does not run again in this
  // process (start() runs once).
  void stop();
  // Turns the crash module off directly (the module lists stay as they are).
  void closeCrashReport();
  // A report that asked to end the program: 3 s later the application's
  // event loop ends with status 0 (the program then leaves as on a normal
  // quit, with what is pending on disk); without an application the
  // process exits with status 0.
  void terminateAppAfterReport();
  void loadStrategy();
  static std::shared_ptr<NMBKvtStrategy> defaultStrategy();
  std::shared_ptr<NMBKvtStrategy> strategy() const;
  void dataManagerNotifyValue(const NMBValue& value, const std::string& key) override;
  void updateModule(const std::shared_ptr<NMBKvtStrategy>& strategy);
  // Marks a module's enable or disable work as running (false) or done.
  void setJobFinished(const std::string& className, bool finished);

  static std::optional<std::vector<std::string>> fixCallStackSymbols(
      const std::vector<std::string>& frames, size_t skip);
  // A value-map text that reads as true ("Y", "y", "T", "t" or 1-9 after
  // leading blanks).
  static bool readsAsTrue(const NMBValue& v);

  void setUserInfo(const NMBValue& userId);
  std::string getUserInfo();
  void setTag(uint64_t tag);
  uint64_t currentTag();
  void setUserValue(const std::string& value, const std::string& key);
  NMBValue allUserValues();
  void updateAppVersion(const std::string& version);
  void setStrategyRequestURL(const std::string& url);
  void setCrashRequestURL(const std::optional<std::string>& url);

  bool started() const { return started_; }
  bool isAppCrashedOnStartUpExceedTheLimit() const;
  std::vector<std::string> enabledModules() const;
  const NMBSDKConfig& config() const { return config_; }

  // Tests: the clock (seconds since 2001-01-01) and the delayed runner.
  void setClock(std::function<double()> now);
  void setDelayedRunner(std::function<void(int ms, std::function<void()>)> runner);
  static double secondsSince2001();

 private:
  double now() const;
  void setInProgress(bool on);
  mutable std::recursive_mutex mutex_;
  bool inProgress_ = false;
  std::atomic<bool> started_{false};
  bool crashedOverFlow_ = false;
  bool startRan_ = false;
  std::vector<std::string> enabledModules_;
  std::vector<std::string> modules_;
  std::shared_ptr<NMBKvtStrategy> strategy_;
  NMBSDKConfig config_;
  std::function<double()> clock_;
  std::function<void(int, std::function<void()>)> delayed_;
};

}  // namespace crashkit
