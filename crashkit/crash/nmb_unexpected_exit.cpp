/*
 * Decides at module start whether the previous run was killed, using flags kept across runs, and
 * keeps those flags current for the next run. enableModule calls checkUnexpectedExit, which
 * gathers Facts and lets judge pick a Verdict. A kill gets one delayed SIGKILL report, and then
 * the exit-safely flag is set to false. Lifecycle and memory-warning listeners write the flags
 * during the run, so a run that ends without a background or terminate event reads as killed the
 * next time. mutex_ guards the once-per-process flags, the listener ids and the test hooks.
 */
#include "crash/nmb_unexpected_exit.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "crash/nmb_crash_manager.h"
#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_environment_info.h"
#include "env/nmb_helper.h"
#include "jobs/nmb_data_manager.h"
#include "log/nmb_platform_log.h"
#include "monitors/nmb_memory_monitor.h"

namespace crashkit {

namespace {

constexpr const char* kExitSafely = "com.zentra.nimbra.exitSafelyLastSession";
constexpr const char* kMemoryWarning = "com.zentra.nimbra.memoryWarningLastSession";
constexpr const char* kBootTime = "com.zentra.nimbra.previousSystemBootTimeKey";

// A stored number counts as true when it is nonzero. Anything else, including a missing key, gives
// fallback, so a first run with no exit-safely flag reads as a normal exit.
bool storedFlag(const std::string& key, bool fallback) {
  const NMBValue v = NMBDataManager::sharedManager().fetchValueForKey(key);
  return v.isNumber() ? v.num().asInt64() != 0 : fallback;
}

// The reboot test: the boot time differs from the stored one (or none is
// stored); the new one is stored.
bool causedBySystemReboot() {
  const auto boot = NMBDevice::systemBootTime();
  if (!boot) return false;
  auto& dm = NMBDataManager::sharedManager();
  const NMBValue stored = dm.fetchValueForKey(kBootTime);
  if (stored.isNumber() && stored.num().asInt64() == *boot) return false;
  // The boot time is stored only when it differs. The first start after each boot therefore
  // returns true, and later starts in the same boot return false; a run with nothing stored yet
  // also counts as a reboot.
  dm.persistValue(NMBValue::integer(*boot), kBootTime);
  return true;
}

bool crashFilesPresent() {
  // Any filesystem error, such as a missing crash folder, ends the loop with no crash found.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(NMBCrashManager::sharedManager().crashFolder(), ec),
       end;
       !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".crash") {
      std::ifstream in(it->path());
      std::string first;
      std::getline(in, first);
      if (first != "kind: stall") return true;  // a stall is no crash
    }
  return false;
}

}  // namespace

bool NMBUnexpectedExitManager::previousRunCrashed() {
  // The crash files may be gone already (the courier sent and removed
  // them); the crash's mark, taken at the start, stays in the store.
  return storedFlag("com.zentra.nimbra.crashedLastSession", false) || crashFilesPresent();
}

NMBUnexpectedExitManager::Verdict NMBUnexpectedExitManager::judge(const Facts& f) {
  // The not-judged conditions are tested first, so a run that crashed and then rebooted is
  // NotJudged. Crashed in turn outranks the exit flag, so a crashed run whose flag is false is
  // never reported as a kill.
  if (f.versionChanged || f.rebooted || f.debugger) return Verdict::NotJudged;
  if (f.crashed) return Verdict::Crashed;
  return f.exitSafely ? Verdict::LeftNormally : Verdict::Killed;
}

std::string NMBUnexpectedExitManager::reasonText(bool memoryWarning) {
  std::string text = "The application did not terminate cleanly but no crash occured.";
  if (memoryWarning) text += "\nThe application received at least one Low Memory Warning.";
  return text;
}

NMBUnexpectedExitManager& NMBUnexpectedExitManager::sharedManager() {
  static auto* shared = new NMBUnexpectedExitManager;  // used until the process ends
  return *shared;
}

// The source replaces all of currentFacts' gathering, including the boot-time refresh. It is
// called while mutex_ is held, so it must not call back into methods that lock it.
void NMBUnexpectedExitManager::setFactsSource(std::function<Facts()> source) {
  std::lock_guard lock(mutex_);
  facts_ = std::move(source);
}

void NMBUnexpectedExitManager::setDelayedRunner(
    std::function<void(int, std::function<void()>)> runner) {
  std::lock_guard lock(mutex_);
  delayed_ = std::move(runner);
}

void NMBUnexpectedExitManager::resetForNewRun() {
  std::lock_guard lock(mutex_);
  // Only the three once-per-process flags are cleared; enabled_, the listener ids and
  // didLogLowMemoryWarning_ keep their values.
  didChecked_ = didRecord_ = reported_ = false;
}

NMBUnexpectedExitManager::Facts NMBUnexpectedExitManager::currentFacts() {
  {
    std::lock_guard lock(mutex_);
    if (facts_) return facts_();
  }
  Facts f;
  f.rebooted = causedBySystemReboot();  // always runs: refreshes the boot time
  f.versionChanged = NMBBundle::currentBundle().isVersionChanged();
  f.debugger = NMBHelper::isDebuggerAttached();
  f.crashed = previousRunCrashed();
  f.exitSafely = storedFlag(kExitSafely, true);
  f.memoryWarning = storedFlag(kMemoryWarning, false);
  return f;
}

void NMBUnexpectedExitManager::checkUnexpectedExit() {
  nmbLogDebug("start check Unexpected exit");
  const Facts f = currentFacts();
  auto& dm = NMBDataManager::sharedManager();
  const Verdict v = judge(f);
  // This path returns before didChecked_ is set, so it can run again in the same process.
  if (v == Verdict::NotJudged) {
    nmbLogDebug(std::string("stop unexpected exit check and reset to default version ") +
                (f.versionChanged ? "1" : "0") + " reboot " + (f.rebooted ? "1" : "0") +
                " debugger " + (f.debugger ? "1" : "0") + " simulator 0");
    dm.persistValue(NMBValue::boolean(true), kExitSafely);
    dm.persistValue(NMBValue::boolean(false), kMemoryWarning);
    return;
  }
  std::function<void(int, std::function<void()>)> delayed;
  {
    std::lock_guard lock(mutex_);
    // A judged check runs once per process; a later call returns here without touching the flags.
    if (didChecked_) return;
    didChecked_ = true;
    delayed = delayed_;
  }
  if (v == Verdict::Killed) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !reported_;
      reported_ = true;
    }
    nmbLogInfo("SIGKILL detected for previous session");
    if (first) {
      const std::string reason = reasonText(f.memoryWarning);
      // The killed run's last memory snapshot, when the monitor runs.
      auto& monitor = NMBMemoryMonitorManager::sharedManager();
      NMBValue extra;
      if (monitor.isEnabled())
        if (auto snapshot = monitor.previousRunSnapshot())
          extra = nmbTextMap({{"com.zentra.nimbra.memoryinfo", *snapshot}});
      // The lambda holds its own copies of reason and extra, because it runs after this function
      // has returned.
      auto report = [reason, extra] {
        NMBCrashManager::sharedManager().reportUserException(3, "SIGKILL", reason, {}, extra);
      };
      if (delayed) {
        delayed(5000, report);
      } else {
        std::thread([report] {
          std::this_thread::sleep_for(std::chrono::seconds(5));
          report();
        }).detach();
      }
    }
  }
  nmbLogDebug("reset unexpected exit status");
  // Every judged path ends with exit-safely false. This run then counts as killed next time unless
  // leavingAppSafely writes true before it ends.
  dm.persistValue(NMBValue::boolean(false), kExitSafely);
  dm.persistValue(NMBValue::boolean(false), kMemoryWarning);
}

void NMBUnexpectedExitManager::leavingAppSafely() {
  {
    std::lock_guard lock(mutex_);
    // Nothing is written while the module is off, and at most once per process until
    // resetForNewRun.
    if (!enabled_ || didRecord_) return;
    didRecord_ = true;
  }
  NMBDataManager::sharedManager().persistValue(NMBValue::boolean(true), kExitSafely);
}

bool NMBUnexpectedExitManager::enableModule() {
  {
    std::lock_guard lock(mutex_);
    if (enabled_) return true;
    // The check runs before the listeners are added, so this run's flag reset comes before any of
    // its own exit or warning events can write.
    enabled_ = true;
  }
  checkUnexpectedExit();
  const int id = NMBEnvironmentInfo::sharedInfo()->addLifecycleListener([](int64_t code) {
    if (code == 1 || code == 6) NMBUnexpectedExitManager::sharedManager().leavingAppSafely();
  });
  // This run's first low-memory warning is kept for the next run's report.
  const int memoryId = NMBEnvironmentInfo::sharedInfo()->addMemoryWarningListener([] {
    auto& self = NMBUnexpectedExitManager::sharedManager();
    {
      std::lock_guard lock(self.mutex_);
      // Only the first warning of the process writes the mark; later ones return here.
      if (self.didLogLowMemoryWarning_) return;
      self.didLogLowMemoryWarning_ = true;
    }
    NMBDataManager::sharedManager().persistValue(NMBValue::boolean(true), kMemoryWarning);
  });
  std::lock_guard lock(mutex_);
  listener_ = id;
  memoryListener_ = memoryId;
  return true;
}

bool NMBUnexpectedExitManager::disableModule() {
  // -1 means no listener is registered. The ids are taken and cleared under the lock, and the
  // listeners are removed after it is released.
  int id = -1;
  int memoryId = -1;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return true;
    enabled_ = false;
    id = listener_;
    listener_ = -1;
    memoryId = memoryListener_;
    memoryListener_ = -1;
  }
  if (id >= 0) NMBEnvironmentInfo::sharedInfo()->removeLifecycleListener(id);
  if (memoryId >= 0) NMBEnvironmentInfo::sharedInfo()->removeMemoryWarningListener(memoryId);
  return true;
}

}  // namespace crashkit
