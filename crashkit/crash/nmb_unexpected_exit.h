#pragma once

// Unexpected-exit detection: a run that ended without a normal exit (the
// application going to the background or terminating) and without a crash
// record was killed (SIGKILL, the out-of-memory killer, a power loss of the
// process). At the module's start the previous run is judged from the
// stored flag "com.zentra.nimbra.exitSafelyLastSession": a kill is
// reported 5 s later as a reported exception of category 3 (type "102")
// named "SIGKILL", carrying the killed run's last memory snapshot when the
// memory monitor runs (monitors/nmb_memory_monitor.h). A run after a reboot, an application update
// or under a debugger is not judged; its flags are set to the left-normally state. A crash of the
// previous run is known from the crash files it left (crash/nmb_crash_manager.h), which the crash
// module sends itself.

#include <functional>
#include <mutex>
#include <string>

namespace crashkit {

class NMBUnexpectedExitManager {
 public:
  struct Facts {
    bool versionChanged = false;
    bool rebooted = false;
    bool debugger = false;
    bool crashed = false;    // the previous run left a crash record
    bool exitSafely = true;  // the stored flag
    bool memoryWarning = false;
  };
  enum class Verdict { NotJudged, LeftNormally, Crashed, Killed };
  static Verdict judge(const Facts& f);
  // The previous run left a crash: its mark (crash/nmb_crash_manager.h) or
  // a crash record file.
  static bool previousRunCrashed();
  static std::string reasonText(bool memoryWarning);

  static NMBUnexpectedExitManager& sharedManager();
  bool enableModule();
  bool disableModule();
  // Judges the previous run (once per process) and resets the flags.
  void checkUnexpectedExit();
  // A normal exit: background (1) or terminate (6).
  void leavingAppSafely();

  // Tests: the facts of this start and the 5 s delay.
  void setFactsSource(std::function<Facts()> source);
  void setDelayedRunner(std::function<void(int ms, std::function<void()>)> runner);
  void resetForNewRun();

 private:
  Facts currentFacts();
  std::mutex mutex_;
  bool enabled_ = false;
  bool didChecked_ = false;
  bool didRecord_ = false;
  bool reported_ = false;
  int listener_ = -1;
  int memoryListener_ = -1;
  bool didLogLowMemoryWarning_ = false;
  std::function<Facts()> facts_;
  std::function<void(int, std::function<void()>)> delayed_;
};

}  // namespace crashkit
