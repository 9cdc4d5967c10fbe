#include "crash/nmb_crash_courier.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <QCoreApplication>

#include "crash/nmb_crash_handler.h"
#include "crash/nmb_crash_manager.h"
#include "crash/nmb_crash_report.h"
#include "env/nmb_device.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

// The job of the courier: the one new record, nothing stored, nothing of
// the answer applied; the file goes once the service accepted the record.
class NMBCrashCourierLogic : public NMBCrashLogic {
 public:
  NMBCrashCourierLogic(std::vector<Entry> entries, std::string file,
                       std::shared_ptr<const int> lock)
      : NMBCrashLogic(entries, {}, {lock}), entries_(std::move(entries)), file_(std::move(file)) {}
  bool shouldPersist() const override { return false; }
  bool appliesAnswer() const override { return false; }
  std::shared_ptr<NMBVekObject> vekModel() override {
    if (model_) return model_;
    auto pkg = NMBExceptionUploadPackage::make();
    NMBValue::List list;
    for (const auto& e : entries_) {
      completeRecord(*e.record, e.report.get(), true);
      list.push_back(NMBValue::record(e.record));
    }
    pkg->setVek_list(NMBValue::list(std::move(list)));
    model_ = pkg;
    return model_;
  }
  void reportSuccessed(bool ok) override {
    NMBCrashLogic::reportSuccessed(ok);
    if (!ok) return;
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    if (ec) nmbLogError("crash courier: " + file_ + " not removed: " + ec.message());
    sent_ = true;
  }
  bool sent() const { return sent_; }

 private:
  std::vector<Entry> entries_;
  std::string file_;
  std::shared_ptr<NMBExceptionUploadPackage> model_;
  std::atomic<bool> sent_{false};
};

}  // namespace

void NMBCrashCourier::registerProgram(const std::string& program) {
  NMBCrashHandler::setCourier(program);
}

int NMBCrashCourier::courierMain(int argc, char** argv) {
  // What the crashed process left open without close-on-exec.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  // Started from a signal handler: the crash's signals arrive blocked.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
  // Standard error may be a pipe of the dead process: writes fail, quietly.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  return run(argv[2]);
}

int NMBCrashCourier::run(const std::string& recordFile) {
  // Only a record of the kit's own crash folder (the argument is outside
  // input: the courier reads and removes what it names).
  {
    std::error_code ec;
    const auto folder =
        std::filesystem::weakly_canonical(NMBCrashManager::sharedManager().crashFolder(), ec);
    const auto file = std::filesystem::weakly_canonical(recordFile, ec);
    if (ec || file.parent_path() != folder || file.extension() != ".crash") {
      nmbLogError("crash courier: " + recordFile + " is not a record of the crash folder");
      return 2;
    }
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs));
    nmbLogError("crash courier: deadline passed; the record waits for the next start");
    _exit(1);
  }).detach();

  // The crashed process may still be ending; the next start may hold the
  // file: wait for it a while.
  std::shared_ptr<const int> lock;
  for (int i = 0; i < 100 && !lock; ++i) {
    lock = NMBCrashManager::lockCrashFile(recordFile);
    if (!lock) {
      if (!std::filesystem::exists(recordFile)) return 0;  // taken and sent by another
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!lock) {
    nmbLogError("crash courier: " + recordFile +
                " stayed locked; the record waits for the next start");
    return 1;
  }
  std::ifstream in(recordFile);
  std::stringstream text;
  text << in.rdbuf();
  auto report = NMBCrashReport::parse(text.str(), NMBDevice::currentDevice().cpuArch());
  if (!report) {
    nmbLogError("crash courier: " + recordFile + " is no complete crash record");
    return 2;
  }
  if (NMBCrashManager::ignoredByModuleFilter(*report)) {
    std::error_code ec;
    std::filesystem::remove(recordFile, ec);
    if (ec) nmbLogError("crash courier: " + recordFile + " not removed: " + ec.message());
    return 0;
  }
  // The crashed run's identifiers, in memory only.
  auto& dm = NMBDataManager::sharedManager();
  dm.saveValue(NMBValue::text(report->fact("appid")), "com.zentra.nimbra.appid");
  if (!report->fact("userid").empty())
    dm.saveValue(NMBValue::text(report->fact("userid")), "com.zentra.nimbra.userid");
  auto record =
      NMBCrashManager::generateExceptionUploadPackage(*report, report->fact("symbolicate") != "0");
  auto shared = std::make_shared<const NMBCrashReport>(std::move(*report));
  // A refused or cut exchange is tried again, a second apart, until the
  // deadline thread ends the courier; the record stays for the next start.
  bool sent = false;
  for (int attempt = 0; !sent; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      lock = NMBCrashManager::lockCrashFile(recordFile);
      if (!lock) break;  // the next start took it
      nmbLogInfo("crash courier: sending again, attempt " + std::to_string(attempt + 1));
    }
    auto job = std::make_shared<NMBCrashCourierLogic>(
        std::vector<NMBCrashLogic::Entry>{{record, shared}}, recordFile, lock);
    job->setShouldRetry(false);
    lock.reset();  // the job holds it until it ends
    NMBLogicManager::sharedManager().addLogic(job);
    NMBLogicManager::sharedManager().waitUntilEmpty();
    sent = job->sent();
  }
  nmbLogInfo(std::string("crash courier: ") + (sent ? "record sent" : "record not sent"));
  return sent ? 0 : 1;
}

}  // namespace crashkit
