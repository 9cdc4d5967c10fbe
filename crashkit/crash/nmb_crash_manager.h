#pragma once

// The crash module: installs the crash handlers (crash/nmb_crash_handler.h)
// once per process when the module is first enabled (turned off, they stay
// off until the next run), and turns what they left on
// disk, and the App's reported exceptions, into NMBExceptionUpload records
// sent under cmd 631 by NMBCrashLogic.
//
// Crash record files of earlier runs are read a delay after the module's
// start (3 s; injectable), each becoming a record of type "100"; the file
// is removed once the job has stored the package, so a crash is never lost
// between the file and the store. The stored package keeps the newest 20
// records; what the service did not accept stays stored for the next job.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/nmb_crash_report.h"
#include "jobs/nmb_common_upload_logic.h"
#include "records/nmb_value.h"
#include "records/nmb_wire_records.h"

namespace crashkit {

class NMBCrashLogic : public NMBCommonUploadLogic {
 public:
  static constexpr size_t kMaxKept = 20;
  // A new record and, for a crash or stall of an earlier run, the report
  // it was made from (its crash log and the texts of that moment).
  struct Entry {
    std::shared_ptr<NMBExceptionUpload> record;
    std::shared_ptr<const NMBCrashReport> report;
  };
  // New records (may be empty: then the job sends what is stored) and the
  // crash files to remove once the package is stored.
  // locks: the crash files' descriptors, each holding its file's lock
  // (flock) until the job ends, so that the crash courier does not send
  // them too.
  NMBCrashLogic(std::vector<Entry> entries, std::vector<std::string> files,
                std::vector<std::shared_ptr<const int>> locks = {});
  std::shared_ptr<NMBVekObject> vekModel() override;
  std::string persistFileKey() const override { return "com.zentra.nimbra.exceptions"; }
  int persistType() const override { return 2; }
  std::string vekCMDString() const override { return "631"; }
  void persistentSuccessed(bool ok) override;
  void reportSuccessed(bool ok) override;
  // The stored package, sorted by crash time, the newest kMaxKept.
  static std::shared_ptr<NMBExceptionUploadPackage> storedPackage();

  // The facts every new record gets (user, device, session, application,
  // value map, attachments); isCrashed adds the tag and the user values.
  static void completeRecord(NMBExceptionUpload& record, const NMBCrashReport* report,
                             bool isCrashed);
  // The value-map entries of a record (written in order, later ones win).
  static void addValueMap(NMBValue::Map& valueMap, NMBValue::Map& userMap, bool isCrashed);
  // The attachments: "striderlog.txt", "crash.log" (types "100" and
  // "200" with a report), "nimbralog.txt", "meminfo.txt"; with a report
  // the texts are those of the crash's moment.
  static NMBValue attachments(const NMBExceptionUpload& record, const NMBCrashReport* report);
  // The plain-text crash log of a report and its record.
  static std::string generateCrashLog(const NMBCrashReport& report,
                                      const NMBExceptionUpload* record);
  // The memory report of the crash's moment (the process status and the
  // times the record file kept).
  static std::optional<std::string> memoryInfoOf(const NMBCrashReport& report);

 private:
  std::vector<Entry> entries_;
  std::vector<std::string> files_;
  std::vector<std::shared_ptr<const int>> locks_;
  std::shared_ptr<NMBExceptionUploadPackage> model_;
};

class NMBCrashManager {
 public:
  static NMBCrashManager& sharedManager();

  // The handlers the manager installs and removes (all four kinds).
  static constexpr unsigned kCrashReporterMask = 23;
  bool enableModule();
  bool disableModule();
  bool isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  // Installs the handlers, sends what earlier runs left (3 s later) and
  // watches the life cycle, at most once per process.
  bool startManager();
  // Removes the handlers; they stay removed for the rest of the process.
  void stopManager();
  bool isInstalled() const;
  // Puts the kit's handlers back when something replaced them (while the
  // module is enabled); on entering background or foreground.
  void protectHandler();
  void sendPendingCrashReport();
  // The folder of crash record files (<kit root>/crashes).
  std::string crashFolder() const;
  // At the kit's start, before the modules: whether the last run crashed
  // (the mark its crash handler left, taken away now), stored as
  // "com.zentra.nimbra.crashedLastSession" (1 or 0) for the analytics and
  // the unexpected-exit judgement.
  bool takeLastSessionMark();
  // The start option excludeModuleFilter (copied): a crash whose crashed
  // thread's call-stack lines hold " <entry> " is not reported. The crash
  // records of this run carry the list (the crash facts).
  void setExcludeModuleFilter(std::vector<std::string> filter);
  std::vector<std::string> excludeModuleFilter() const;
  // The filter entry that the first matching line holds (lines in order,
  // then entries in order), none without a match.
  static std::optional<std::string> matchModuleFilter(const std::vector<std::string>& symbols,
                                                      const std::vector<std::string>& filter);
  // The record's crash is not to be reported (its run's filter, or this
  // run's for a record without one); the warning line is written.
  static bool ignoredByModuleFilter(const NMBCrashReport& report);
  // Builds the records of the crash files in the folder and queues one job
  // for them (also when there are none but records are stored: those go
  // out). A file that the crash courier holds is left to it and looked at
  // again 3 s later (until the courier's time is over).
  void sendPendingReports();
  // A reported exception of the App (category 3-6 or all ones) as its
  // record, persisted and sent.
  bool reportUserException(unsigned category, const std::string& name, const std::string& reason,
                           const std::vector<std::string>& callStack, const NMBValue& extraInfo);

  // Opens and locks a crash file (flock, exclusive, without waiting);
  // none when it is gone or another process holds it.
  static std::shared_ptr<const int> lockCrashFile(const std::string& path);
  // Whether the process that writes a ".partial" record (named
  // "<ms>-<pid>") still lives: this process, or another one.
  static bool writerAlive(const std::filesystem::path& partial);
  // A crash record file's text as the service's record; none when it is
  // not one (a partial or foreign file).
  static std::shared_ptr<NMBExceptionUpload> recordFromCrashFile(const std::string& text);
  // The record of a report: stacks as symbolised or raw frame texts.
  static std::shared_ptr<NMBExceptionUpload> generateExceptionUploadPackage(
      const NMBCrashReport& report, bool symbolicate);
  // The facts of this run that a crash record file takes along (the
  // program, its version, the system), for the crash log of the next run.
  static std::string crashFacts();
  static void publishCrashFacts();
  static std::string typeForCategory(unsigned category);

  // Tests: the delay before pending reports go out.
  void setDelayedRunner(std::function<void(int ms, std::function<void()>)> runner);
  void setFolder(std::string folder);

 private:
  static constexpr int kCourierRetries = 12;  // 3 s apart: past the courier's 30 s
  void sendPendingReports(int attempt);
  void registerObservers();
  void unregisterObservers();
  std::function<void(int, std::function<void()>)> delayed_;
  std::string folder_;
  std::vector<std::string> excludeFilter_;
  bool enabled_ = false;
  bool installed_ = false;
  int listener_ = -1;
  std::once_flag started_;
  std::mutex protectMutex_;
  mutable std::mutex mutex_;
};

}  // namespace crashkit
