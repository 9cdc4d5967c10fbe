#include "crash/nmb_crash_manager.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "crash/nmb_crash_handler.h"
#include "entry/nmb_sdk_manager.h"
#include "env/nmb_device.h"
#include "env/nmb_helper.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace fs = std::filesystem;

namespace {

// "<pc> <mangled>+<off>" → "<index> <image> <pc> <demangled> + <off>".
std::string frameLine(size_t index, const std::string& line,
                      const std::vector<std::tuple<uint64_t, uint64_t, std::string>>& images) {
  std::istringstream in(line);
  std::string pcText, sym;
  in >> pcText >> sym;
  const uint64_t pc = std::strtoull(pcText.c_str(), nullptr, 16);
  std::string image = "???";
  for (const auto& [lo, hi, path] : images)
    if (pc >= lo && pc < hi) image = fs::path(path).filename().string();
  std::string name = sym, off;
  const size_t plus = sym.rfind('+');
  if (plus != std::string::npos) {
    name = sym.substr(0, plus);
    off = sym.substr(plus + 1);
  }
  if (!name.empty()) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && d) name = d;
    free(d);
  }
  std::string out = std::to_string(index) + " " + image + " " + pcText;
  if (!name.empty()) out += " " + name + (off.empty() ? "" : " + " + off);
  return out;
}

}  // namespace

// ---- the job ----

NMBCrashLogic::NMBCrashLogic(std::vector<std::shared_ptr<NMBExceptionUpload>> records,
                             std::vector<std::string> files)
    : records_(std::move(records)), files_(std::move(files)) {}

std::shared_ptr<NMBExceptionUploadPackage> NMBCrashLogic::storedPackage() {
  const NMBValue stored =
      NMBDataManager::sharedManager().fetchObjWithKey("com.zentra.nimbra.exceptions", 2);
  auto pkg = NMBExceptionUploadPackage::make();
  pkg->setVek_list(NMBValue::list());
  if (!stored.isRecord() || &stored.rec()->vekClass() != &NMBExceptionUploadPackage::staticClass())
    return pkg;
  pkg = std::static_pointer_cast<NMBExceptionUploadPackage>(stored.rec());
  NMBValue::List list = pkg->vek_list().items();
  auto timeOf = [](const NMBValue& v) {
    if (!v.isRecord() || &v.rec()->vekClass() != &NMBExceptionUpload::staticClass())
      return int64_t(0);
    return std::static_pointer_cast<NMBExceptionUpload>(v.rec())->vek_crashTime();
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const NMBValue& a, const NMBValue& b) { return timeOf(a) < timeOf(b); });
  if (list.size() > kMaxKept) {
    nmbLogDebug("ExceptionUploadPackage crash count : " + std::to_string(list.size()) + " is " +
                std::to_string(list.size() - kMaxKept) + " more than max : 20");
    list.erase(list.begin(), list.end() - int64_t(kMaxKept));
  }
  pkg->setVek_list(NMBValue::list(std::move(list)));
  return pkg;
}

std::shared_ptr<NMBVekObject> NMBCrashLogic::vekModel() {
  if (model_) return model_;
  auto pkg = storedPackage();
  NMBValue::List list = pkg->vek_list().items();
  for (const auto& r : records_) list.push_back(NMBValue::record(r));
  pkg->setVek_list(NMBValue::list(std::move(list)));
  model_ = pkg;
  return model_;
}

void NMBCrashLogic::persistentSuccessed(bool ok) {
  if (!ok) {
    nmbLogError("crash records not stored; their files stay for the next run");
    return;
  }
  for (const auto& f : files_) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) nmbLogError("crash file " + f + " not removed: " + ec.message());
  }
}

// ---- the manager ----

NMBCrashManager& NMBCrashManager::sharedManager() {
  static auto* shared = new NMBCrashManager;  // used until the process ends
  return *shared;
}

void NMBCrashManager::setDelayedRunner(std::function<void(int, std::function<void()>)> runner) {
  std::lock_guard lock(mutex_);
  delayed_ = std::move(runner);
}

void NMBCrashManager::setFolder(std::string folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

std::string NMBCrashManager::crashFolder() const {
  std::lock_guard lock(mutex_);
  if (!folder_.empty()) return folder_;
  return NMBDataManager::sharedManager().nimbraRootFilePath() + "/crashes";
}

bool NMBCrashManager::enableModule() {
  const std::string folder = crashFolder();
  // Installed once per process; a later enable only sends what is pending.
  if (!NMBCrashHandler::isInstalled()) {
    const unsigned timeout = NMBSDKManager::sharedManager()->config().crashAbortTimeout;
    if (!NMBCrashHandler::install(folder, timeout)) return false;
  }
  std::function<void(int, std::function<void()>)> delayed;
  {
    std::lock_guard lock(mutex_);
    enabled_ = true;
    delayed = delayed_;
  }
  auto send = [] { NMBCrashManager::sharedManager().sendPendingReports(); };
  if (delayed) {
    delayed(3000, send);
  } else {
    std::thread([send] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      send();
    }).detach();
  }
  return true;
}

bool NMBCrashManager::disableModule() {
  std::lock_guard lock(mutex_);
  enabled_ = false;
  // The handlers stay for the rest of the process: a crash after the
  // module's stop is still recorded and sent on the next start.
  return true;
}

std::string NMBCrashManager::typeForCategory(unsigned category) {
  switch (category) {
    case 4:
      return "104";
    case 5:
      return "107";
    case 6:
      return "106";
    default:
      return "102";
  }
}

std::shared_ptr<NMBExceptionUpload> NMBCrashManager::recordFromCrashFile(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> head;
  while (std::getline(in, line) && !line.empty()) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) head[line.substr(0, colon)] = line.substr(colon + 2);
  }
  if (!head.count("kind") || !head.count("time") || text.find("\nend\n") == std::string::npos)
    return nullptr;
  // Threads, then images.
  struct Thread {
    std::string tid, name;
    std::vector<std::string> frames;
  };
  std::vector<Thread> threads;
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> images;
  std::vector<std::string> imageIds;
  bool inImages = false;
  while (std::getline(in, line)) {
    if (line == "images") {
      inImages = true;
    } else if (line == "end" || line.empty()) {
      continue;
    } else if (inImages) {
      std::istringstream l(line);
      std::string lo, hi, id, path;
      l >> lo >> hi >> id;
      std::getline(l >> std::ws, path);
      images.emplace_back(std::strtoull(lo.c_str(), nullptr, 16),
                          std::strtoull(hi.c_str(), nullptr, 16), path);
      imageIds.push_back(id);
    } else if (line.rfind("thread ", 0) == 0) {
      std::istringstream l(line.substr(7));
      Thread t;
      l >> t.tid;
      std::getline(l >> std::ws, t.name);
      threads.push_back(std::move(t));
    } else if (line.rfind("  ", 0) == 0 && !threads.empty()) {
      threads.back().frames.push_back(line.substr(2));
    }
  }
  auto r = NMBExceptionUpload::make();
  r->setVek_type("100");
  r->setVek_crashTime(std::strtoll(head["time"].c_str(), nullptr, 10));
  if (head["kind"] == "stall") {
    r->setVek_type("103");
    r->setVek_expName("NotSmoothFrameException");
    r->setVek_expMessage("There are some notsmooth frames in the main thread");
    r->setVek_expAddr("0");
  } else if (head["kind"] == "signal") {
    r->setVek_expName(head["signal"]);
    r->setVek_expMessage(head["code"]);
    r->setVek_expAddr(head["address"]);
  } else {
    r->setVek_expName(head["exception"]);
    r->setVek_expMessage(head["reason"]);
    r->setVek_expAddr("");
  }
  NMBValue::Map all;
  for (size_t i = 0; i < threads.size(); ++i) {
    std::string joined;
    for (size_t f = 0; f < threads[i].frames.size(); ++f) {
      if (f) joined += "\n";
      if (threads[i].frames[f].rfind("0x", 0) == 0)
        joined += frameLine(f, threads[i].frames[f], images);
      else
        joined += threads[i].frames[f];
    }
    NMBValue::put(all, NMBValue::text(std::to_string(i) + threads[i].name), NMBValue::text(joined));
    if (i == 0) {
      r->setVek_crashThread("0 " + threads[i].name);
      r->setVek_callStack(joined);
    }
  }
  if (!threads.empty()) r->setVek_allStacks(NMBValue::map(std::move(all)));
  if (!images.empty()) {
    NMBValue::List libs;
    const std::string arch = NMBDevice::currentDevice().cpuArch();
    for (size_t i = 0; i < images.size(); ++i) {
      auto info = NMBAppInfo::make();
      const auto& [lo, hi, path] = images[i];
      info->setVek_name(path);
      info->setVek_arch(arch);
      info->setVek_UUID(imageIds[i] == "-" ? "" : imageIds[i]);
      char buf[32];
      snprintf(buf, sizeof buf, "%#018llx", static_cast<unsigned long long>(lo));
      info->setVek_baseAddr(buf);
      snprintf(buf, sizeof buf, "%#018llx", static_cast<unsigned long long>(hi));
      info->setVek_valueMap(nmbTextMap({{"A39", buf}}));
      libs.push_back(NMBValue::record(info));
    }
    r->setVek_libInfos(NMBValue::list(std::move(libs)));
  }
  r->setVek_expuid(NMBHelper::generateUUID());
  return r;
}

void NMBCrashManager::sendPendingReports() {
  const std::string folder = crashFolder();
  std::vector<std::shared_ptr<NMBExceptionUpload>> records;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".crash" && p.extension() != ".partial") continue;
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    auto r = recordFromCrashFile(ss.str());
    if (!r) {
      nmbLogError("crash file " + p.string() + " is incomplete or foreign; removed");
      fs::remove(p, ec);
      ec.clear();
      continue;
    }
    r->setVek_userid(NMBSDKManager::sharedManager()->getUserInfo());
    r->setVek_deviceId(NMBDevice::currentDevice().deviceIdentifier());
    nmbLogInfo("crash of an earlier run found: " + r->vek_expName() + " " + r->vek_expMessage());
    records.push_back(std::move(r));
    files.push_back(p.string());
  }
  if (records.empty() && NMBCrashLogic::storedPackage()->vek_list().items().empty()) return;
  NMBLogicManager::sharedManager().addLogic(
      std::make_shared<NMBCrashLogic>(std::move(records), std::move(files)));
}

bool NMBCrashManager::reportUserException(unsigned category, const std::string& name,
                                          const std::string& reason,
                                          const std::vector<std::string>& callStack,
                                          const NMBValue& extraInfo) {
  auto r = NMBExceptionUpload::make();
  r->setVek_crashTime(NMBHelper::currentTimeStamp());
  r->setVek_type(typeForCategory(category));
  nmbLogInfo("vek type: " + r->vek_type());
  r->setVek_expName(name);
  r->setVek_expMessage(reason);
  r->setVek_expuid(NMBHelper::generateUUID());
  std::string stack;
  for (size_t i = 0; i < callStack.size(); ++i) stack += (i ? "\n" : "") + callStack[i];
  r->setVek_callStack(stack);
  char thread[16] = {};
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  r->setVek_crashThread(thread);
  r->setVek_libInfos(NMBValue::list());
  r->setVek_expAddr("");
  r->setVek_allStacks(NMBValue::map());
  if (extraInfo.isMap()) r->setVek_userMap(extraInfo);
  r->setVek_userid(NMBSDKManager::sharedManager()->getUserInfo());
  r->setVek_deviceId(NMBDevice::currentDevice().deviceIdentifier());
  NMBLogicManager::sharedManager().addLogic(
      std::make_shared<NMBCrashLogic>(std::vector{r}, std::vector<std::string>{}));
  return true;
}

}  // namespace crashkit
