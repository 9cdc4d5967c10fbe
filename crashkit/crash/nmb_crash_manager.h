#pragma once

// The crash module: installs the crash handlers (crash/nmb_crash_handler.h)
// once per process when the module is enabled, and turns what they left on
// disk, and the App's reported exceptions, into NMBExceptionUpload records
// sent under cmd 631 by NMBCrashLogic.
//
// Crash record files of earlier runs are read a delay after the module's
// start (3 s; injectable), each becoming a record of type "100"; the file
// is removed once the job has stored the package, so a crash is never lost
// between the file and the store. The stored package keeps the newest 20
// records; what the service did not accept stays stored for the next job.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/nmb_common_upload_logic.h"
#include "records/nmb_value.h"
#include "records/nmb_wire_records.h"

namespace crashkit {

class NMBCrashLogic : public NMBCommonUploadLogic {
 public:
  static constexpr size_t kMaxKept = 20;
  // New records (may be empty: then the job sends what is stored) and the
  // crash files to remove once the package is stored.
  NMBCrashLogic(std::vector<std::shared_ptr<NMBExceptionUpload>> records,
                std::vector<std::string> files);
  std::shared_ptr<NMBVekObject> vekModel() override;
  std::string persistFileKey() const override { return "com.zentra.nimbra.exceptions"; }
  int persistType() const override { return 2; }
  std::string vekCMDString() const override { return "631"; }
  void persistentSuccessed(bool ok) override;
  // The stored package, sorted by crash time, the newest kMaxKept.
  static std::shared_ptr<NMBExceptionUploadPackage> storedPackage();

 private:
  std::vector<std::shared_ptr<NMBExceptionUpload>> records_;
  std::vector<std::string> files_;
  std::shared_ptr<NMBExceptionUploadPackage> model_;
};

class NMBCrashManager {
 public:
  static NMBCrashManager& sharedManager();

  bool enableModule();
  bool disableModule();
  bool isEnabled() const { return enabled_; }
  // The folder of crash record files (<kit root>/crashes).
  std::string crashFolder() const;
  // Builds the records of the crash files in the folder and queues one job
  // for them (also when there are none but records are stored: those go
  // out).
  void sendPendingReports();
  // A reported exception of the App (category 3-6 or all ones) as its
  // record, persisted and sent.
  bool reportUserException(unsigned category, const std::string& name, const std::string& reason,
                           const std::vector<std::string>& callStack, const NMBValue& extraInfo);

  // A crash record file's text as the service's record; none when it is
  // not one (a partial or foreign file).
  static std::shared_ptr<NMBExceptionUpload> recordFromCrashFile(const std::string& text);
  static std::string typeForCategory(unsigned category);

  // Tests: the delay before pending reports go out.
  void setDelayedRunner(std::function<void(int ms, std::function<void()>)> runner);
  void setFolder(std::string folder);

 private:
  std::function<void(int, std::function<void()>)> delayed_;
  std::string folder_;
  bool enabled_ = false;
  mutable std::mutex mutex_;
};

}  // namespace crashkit
