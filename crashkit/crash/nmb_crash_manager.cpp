/*
 * Turns the crash records that the crash handler leaves in the crash folder into upload records,
 * and queues them, together with exceptions the program reports itself, as an NMBCrashLogic job.
 * NMBCrashManager is a process-wide singleton whose folder, delayed runner, module filter and
 * flags sit under mutex_. Enabling runs startManager once per process: it publishes the run's
 * facts, prepares and installs the handlers, and schedules a scan of the folder three seconds
 * later. The scan skips files still being written or held by the courier, parses the rest, drops
 * those the module filter matches and hands records, file paths and file locks to a job. The job
 * merges them with the stored package, completes each record with device, session and attachment
 * data, and deletes the files once the package has been persisted.
 */
#include "crash/nmb_crash_manager.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "crash/nmb_crash_handler.h"
#include "crash/nmb_crash_texts.h"
#include "entry/nmb_sdk_manager.h"
#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_environment_info.h"
#include "env/nmb_helper.h"
#include "env/nmb_user_defaults.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_logger.h"
#include "log/nmb_platform_log.h"
#include "monitors/nmb_strider_tracker.h"

namespace crashkit {

namespace fs = std::filesystem;

namespace {

// Key of the stored exception package that storedPackage fetches with fetchObjWithKey.
constexpr const char* kNmbExceptionsKey = "com.zentra.nimbra.exceptions";

// Lines joined by line feeds with none after the last: {"a","b"} gives "a\nb", and an empty list
// gives "".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// One line of "key: value" (line feeds would end the record file's line).
std::string factLine(const std::string& key, std::string value) {
  // Line feeds and carriage returns become spaces, so "x\ny" is written as "x y". Otherwise the
  // record's reader would take the rest of the value as a new line.
  for (char& c : value)
    if (c == '\n' || c == '\r') c = ' ';
  return key + ": " + value + "\n";
}

// The application identifier as the crash log names it: only its first
// three characters, the rest masked.
std::string maskedAppId(const std::string& id) {
  // "abcdef" gives "abc***". An id of three or fewer characters is masked whole, so "ab" gives
  // "**".
  if (id.size() <= 3) return std::string(id.size(), '*');
  return id.substr(0, 3) + std::string(id.size() - 3, '*');
}

// A stored value as text: texts as they are, numbers in decimal.
std::string nmbValueText(const NMBValue& v) {
  // Reals go through std::to_string, which writes six decimals (1.5 gives "1.500000"). Values that
  // are neither text nor number fall to describe().
  if (v.isText()) return v.str();
  if (v.isNumber())
    return v.num().isReal() ? std::to_string(v.num().asDouble())
                            : std::to_string(v.num().asInt64());
  return v.describe();
}

// Wraps the text as the bytes of an attachment of type 11, named as given.
std::shared_ptr<NMBAttachment> textAttachment(const std::string& name, const std::string& text) {
  auto a = NMBAttachment::make();
  a->setVek_type(11);
  a->setVek_fileName(name);
  a->setVek_data(NMBValue::bytes(text));
  return a;
}

}  // namespace

// ---- the job ----

NMBCrashLogic::NMBCrashLogic(std::vector<Entry> entries, std::vector<std::string> files,
                             std::vector<std::shared_ptr<const int>> locks)
    : entries_(std::move(entries)), files_(std::move(files)), locks_(std::move(locks)) {}

// Answers a fresh package with an empty list when nothing is stored or the stored record is of
// another class. Otherwise it answers the stored package with its list sorted oldest first by
// crash time, keeping only the newest kMaxKept entries.
std::shared_ptr<NMBExceptionUploadPackage> NMBCrashLogic::storedPackage() {
  nmbLogDebug("exception upload package");
  const NMBValue stored = NMBDataManager::sharedManager().fetchObjWithKey(kNmbExceptionsKey, 2);
  auto pkg = NMBExceptionUploadPackage::make();
  pkg->setVek_list(NMBValue::list());
  // The class objects are compared by address, so only a record whose class is exactly the
  // package's class is accepted.
  if (!stored.isRecord() || &stored.rec()->vekClass() != &NMBExceptionUploadPackage::staticClass())
    return pkg;
  pkg = std::static_pointer_cast<NMBExceptionUploadPackage>(stored.rec());
  NMBValue::List list = pkg->vek_list().items();
  // Entries that are not NMBExceptionUpload records count as time 0, so they sort to the front and
  // are the first to be dropped.
  auto timeOf = [](const NMBValue& v) {
    if (!v.isRecord() || &v.rec()->vekClass() != &NMBExceptionUpload::staticClass())
      return int64_t(0);
    return std::static_pointer_cast<NMBExceptionUpload>(v.rec())->vek_crashTime();
  };
  // The sort is stable, so entries with equal crash times keep their stored order.
  std::stable_sort(list.begin(), list.end(),
                   [&](const NMBValue& a, const NMBValue& b) { return timeOf(a) < timeOf(b); });
  if (list.size() > kMaxKept) {
    const size_t drop = list.size() - kMaxKept;
    nmbLogDebug("ExceptionUploadPackage crash count : " + std::to_string(list.size()) + " is " +
                std::to_string(drop) + " more than max : 20\nstart delete");
    nmbLogDebug("Ignore Range : {0, " + std::to_string(drop) + "} \n Reportering Range : {" +
                std::to_string(drop) + ", 20}\n");
    // Erasing from the front up to end minus kMaxKept keeps the last kMaxKept entries, which are
    // the newest after the sort. With kMaxKept + 5 entries, the 5 oldest go.
    list.erase(list.begin(), list.end() - int64_t(kMaxKept));
  }
  pkg->setVek_list(NMBValue::list(std::move(list)));
  return pkg;
}

// Adds device, bundle and stored session values to valueMap under short keys. The stored session
// map is copied after the device facts. Only for a crash (isCrashed) does it also copy the tag and
// the user key-values, which go into both valueMap and userMap.
void NMBCrashLogic::addValueMap(NMBValue::Map& valueMap, NMBValue::Map& userMap, bool isCrashed) {
  auto& dm = NMBDataManager::sharedManager();
  auto& device = NMBDevice::currentDevice();
  auto& bundle = NMBBundle::currentBundle();
  auto put = [&valueMap](const std::string& key, const std::string& value) {
    NMBValue::put(valueMap, NMBValue::text(key), NMBValue::text(value));
  };
  put("A5", device.cpuArch());
  put("A9", NMBDevice::freeMemeory());
  put("A1", NMBDevice::totalMemeory());
  put("A11", NMBDevice::freeDiskSpace());
  put("A2", NMBDevice::totalDiskSpace());
  put("A13", NMBDevice::jailbrokenText());
  put("F01", NMBHelper::isTheAppStoreEnvironment() ? "1" : "0");
  put("A23", bundle.fullBundleVersion());
  const int64_t last = NMBEnvironmentInfo::sharedInfo()->lastEvent();
  // "1" only when the environment's last event is 1 or 5, otherwise "0".
  put("A36", last == 1 || last == 5 ? "1" : "0");
  const NMBValue session = dm.fetchValueForKey("com.zentra.nimbra.lastSessionUseInfo");
  if (session.isMap())
    for (const auto& [k, v] : session.entries()) NMBValue::put(valueMap, k, v);
  const NMBValue start = dm.fetchValueForKey("com.zentra.nimbra.sdkstarttime");
  if (!start.isNull()) put("A18", nmbValueText(start));
  put("A17", NMBDevice::countryCode());
  put("A37", NMBEnvironmentInfo::sharedInfo()->networkAPN());
  put("C04_SDK_INFO",
      NMBHelper::componentInfos(NMBUserDefaults::standard().objectForKey("NimbraSDKInfos")));
  put("productIdentify", bundle.ciUUID());
  // A record that is not a crash stops here, without the tag or the user values.
  if (!isCrashed) return;
  const NMBValue tag = dm.fetchValueForKey("com.zentra.nimbra.tag");
  if (!tag.isNull()) put("C01", nmbValueText(tag));
  const NMBValue userKV = dm.fetchValueForKey("com.zentra.nimbra.userKV");
  if (userKV.isMap())
    for (const auto& [k, v] : userKV.entries()) {
      NMBValue::put(valueMap, k, v);
      NMBValue::put(userMap, k, v);
    }
}

// Builds the memory text from the crashed run's own data, not this process's. It needs the
// "status" blob (/proc/self/status of that run); without it the answer is nullopt. The fault and
// time facts are read as decimal, and a missing or non-numeric fact counts as 0. For example,
// minflt 120 and majflt 3 give 123 faults, 3 of them major. crashedTime is in ms, hence the
// division by 1000.
std::optional<std::string> NMBCrashLogic::memoryInfoOf(const NMBCrashReport& report) {
  auto it = report.texts.find("status");
  if (it == report.texts.end()) return std::nullopt;
  auto num = [&report](const char* key) {
    return int64_t(std::strtoll(report.fact(key).c_str(), nullptr, 10));
  };
  return NMBDevice::memoryInfoText(
      report.crashedTime / 1000.0, NMBDevice::footprintFromStatus(it->second),
      NMBDevice::meminfoBytes(it->second, "VmSize").value_or(0), num("minflt") + num("majflt"),
      num("majflt"), 0, num("utime"), num("stime"));
}

// The text lambda answers nullopt when there is no report, so value_or falls back to this run's
// strider trail and kit log. With a report but no such blob it answers an empty string: no
// fallback happens, and the attachment is skipped, so a crash record never carries the current
// run's logs.
NMBValue NMBCrashLogic::attachments(const NMBExceptionUpload& record,
                                    const NMBCrashReport* report) {
  NMBValue::List list;
  auto text = [report](const char* name) -> std::optional<std::string> {
    if (!report) return std::nullopt;
    auto it = report->texts.find(name);
    if (it == report->texts.end()) return std::string();
    return it->second;
  };
  const std::string strider = text("striderlog").value_or(NMBStriderTracker::trackLog());
  if (!strider.empty()) list.push_back(NMBValue::record(textAttachment("striderlog.txt", strider)));
  // crash.log is attached only for types "100" and "200", and only when a parsed record is at
  // hand.
  const bool crash = record.vek_type() == "100" || record.vek_type() == "200";
  if (crash && report) {
    const std::string log = generateCrashLog(*report, &record);
    nmbLogDebug("crashLog : crash.log");
    list.push_back(NMBValue::record(textAttachment("crash.log", log)));
  }
  const std::string kitLog = text("nimbralog").value_or(NMBLogger::logs().value_or(""));
  if (!kitLog.empty()) list.push_back(NMBValue::record(textAttachment("nimbralog.txt", kitLog)));
  // With a report the memory text comes from the record's status blob; without one it describes
  // this process now.
  const std::optional<std::string> mem =
      report ? memoryInfoOf(*report) : NMBDevice::getProcessMemoryInfo();
  if (mem && !mem->empty()) list.push_back(NMBValue::record(textAttachment("meminfo.txt", *mem)));
  return NMBValue::list(std::move(list));
}

// Fills the record's user (with "Unknown" when the stored id is empty), device, gateway, an
// empty-event session and this bundle's app info, then adds attachments and value maps. Values
// already in the record's valueMap and userMap are kept and extended. The user id and device id
// are set before attachments runs because generateCrashLog prints them.
void NMBCrashLogic::completeRecord(NMBExceptionUpload& r, const NMBCrashReport* report,
                                   bool isCrashed) {
  auto& dm = NMBDataManager::sharedManager();
  const std::string user = dm.fetchStringForKey("com.zentra.nimbra.userid");
  r.setVek_userid(user.empty() ? "Unknown" : user);
  r.setVek_deviceId(NMBDevice::currentDevice().deviceIdentifier());
  r.setVek_gatewayIp(dm.fetchStringForKey("com.zentra.nimbra.gateway"));
  NMBValue::Map valueMap = r.vek_valueMap().isMap() ? r.vek_valueMap().entries() : NMBValue::Map{};
  NMBValue::Map userMap = r.vek_userMap().isMap() ? r.vek_userMap().entries() : NMBValue::Map{};
  // The tag and the user values (isCrashed) come last, after the facts.
  addValueMap(valueMap, userMap, isCrashed);
  auto session = NMBAppSession::make();
  session->setVek_sessionId(dm.fetchStringForKey("com.zentra.nimbra.sessionid"));
  session->setVek_events(NMBValue::list());
  r.setVek_session(NMBValue::record(session));
  auto& bundle = NMBBundle::currentBundle();
  auto app = NMBAppInfo::make();
  app->setVek_arch(bundle.executableArch());
  app->setVek_baseAddr(bundle.executableBaseAddress());
  app->setVek_name(bundle.processName());
  app->setVek_UUID(bundle.executableUUID());
  // When several images carry the process name, the last one's base address wins.
  if (report) {
    // The crashed run's program: its own load address.
    for (const auto& image : report->images)
      if (image.name == report->fact("process") && !image.name.empty())
        app->setVek_baseAddr(NMBCrashReport::hex18(image.baseAddress));
  }
  r.setVek_appInfo(NMBValue::record(app));
  r.setVek_attaches(attachments(r, report));
  r.setVek_valueMap(NMBValue::map(std::move(valueMap)));
  r.setVek_userMap(NMBValue::map(std::move(userMap)));
}

// Built once and cached in model_: the stored, trimmed package followed by this job's records,
// each completed as a crash. Records are appended after the trim, so the list can exceed kMaxKept
// until the next storedPackage call.
std::shared_ptr<NMBVekObject> NMBCrashLogic::vekModel() {
  if (model_) return model_;
  auto pkg = storedPackage();
  NMBValue::List list = pkg->vek_list().items();
  for (const auto& e : entries_) {
    // Entries without a record are skipped.
    if (!e.record) continue;
    completeRecord(*e.record, e.report.get(), true);
    list.push_back(NMBValue::record(e.record));
  }
  pkg->setVek_list(NMBValue::list(std::move(list)));
  model_ = pkg;
  return model_;
}

// Writes the text crash log from the facts the crashed run recorded (model, process, versions,
// parent), not from this run's values, and adds only this run's masked app id.
std::string NMBCrashLogic::generateCrashLog(const NMBCrashReport& report,
                                            const NMBExceptionUpload* record) {
  const std::string process = report.fact("process");
  std::string s;
  s += "Hardware Model: " + report.fact("model") + "\n";
  s += "Process: " + process + " [" + report.fact("pid") + "]\n";
  s += "Path: " + report.fact("path") + "\n";
  s += "Identifier: " + report.fact("identifier") + "\n";
  s += "Version: " + report.fact("version") + "\n";
  s += "Code Type: " + report.fact("codetype") + "\n";
  s += "Parent Process: " + report.fact("parent") + " [" + report.fact("ppid") + "]\n\n";
  // The crash's own time, in this machine's zone.
  const int64_t ms = int64_t(report.crashedTime);
  // localtime_r of the crash instant gives the zone offset in effect at that moment, summer time
  // included, and that offset is passed with the time.
  time_t secs = time_t(ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  s += "Date/Time: " + NMBHelper::fullTimeMsStr(ms * 1000, local.tm_gmtoff) + "\n";
  s += "OS Version: " + report.fact("os") + "\n";
  s += "Report Version: 11\n\n";
  // The start time is stored in ms. A missing or zero fact parses as 0, and then the line is left
  // out.
  const long long start = std::strtoll(report.fact("sdkstart").c_str(), nullptr, 10);
  if (start >= 1) {
    const std::string when = NMBHelper::getFullTimeStrBy(double(start) / 1000.0);
    if (!when.empty()) s += "SDK start time: " + when + "\n";
  }
  const std::string sdk = report.fact("sdkversion");
  if (!sdk.empty()) s += "VEXN SDK Version: " + sdk + "\n";
  if (record && !record->vek_userid().empty()) s += "VEXN user id : " + record->vek_userid() + "\n";
  if (record && !record->vek_deviceId().empty())
    s += "VEXN DeviceId: " + record->vek_deviceId() + "\n";
  s += "VEXN APP KEY: " +
       maskedAppId(NMBDataManager::sharedManager().fetchStringForKey("com.zentra.nimbra.appid")) +
       "\n\n";
  if (record) {
    s += "Last Exception :\n" + record->vek_callStack() + "\n------\n\n";
    s += "Exception Type: " + record->vek_expName() + " " + record->vek_expMessage() + "\n";
    s += "Exception Codes: fault addr: " + record->vek_expAddr() + "\n";
  }
  // crashedThread is an index into threads; a record without one gets no "Crashed Thread" line.
  if (report.crashedThread) {
    const auto& t = report.threads[*report.crashedThread];
    s += "Crashed Thread: " + std::to_string(t.index) + " " + t.name + "\n\n";
  }
  for (const auto& t : report.threads) {
    s += t.name.empty() ? "Thread " + std::to_string(t.index) + "\n"
                        : "Thread " + std::to_string(t.index) + " Name: " + t.name + "\n";
    for (const auto& line : t.callStackSymbols()) s += line + "\n";
    s += "\n";
  }
  s += report.threadState() + "\n";
  s += "\nBinary Images:\n";
  for (const auto& image : report.images) {
    // "%#10llx" adds the 0x prefix and pads to ten characters: 0x400000 is written as "
    // 0x400000". 64 bytes hold two 18-character values and the separator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%#10llx - %#10llx ",
                  static_cast<unsigned long long>(image.baseAddress),
                  static_cast<unsigned long long>(image.endAddress));
    s += buf;
    // The image named like the crashed process is marked "appinfo:".
    s += (image.name == process ? "appinfo:" : " ") + image.arch + " <" + image.uuid + "> " +
         image.name + "\n";
  }
  s += "----------------------end--------------------\n";
  return s;
}

// Crash files are removed only after the package was persisted. A failed persist leaves them in
// the folder for the next scan. The job still holds their locks while it removes them.
void NMBCrashLogic::persistentSuccessed(bool ok) {
  if (!ok) {
    nmbLogError("Persistent exception info failed");
    return;
  }
  nmbLogDebug("Persistent exception info successed");
  for (const auto& f : files_) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) nmbLogError("crash file " + f + " not removed: " + ec.message());
  }
}

void NMBCrashLogic::reportSuccessed(bool ok) {
  if (ok)
    nmbLogDebug("Report exception info successed");
  else
    nmbLogError("Report exception info failed");
}

// ---- the manager ----

NMBCrashManager& NMBCrashManager::sharedManager() {
  // Never deleted, so the manager outlives static destructors that may still call it.
  static auto* shared = new NMBCrashManager;  // used until the process ends
  return *shared;
}

// The runner receives a delay in ms and a task. Without one, the callers sleep on a detached
// thread instead.
void NMBCrashManager::setDelayedRunner(std::function<void(int, std::function<void()>)> runner) {
  std::lock_guard lock(mutex_);
  delayed_ = std::move(runner);
}

void NMBCrashManager::setFolder(std::string folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

// The facts are published after the lock is released, because crashFacts reads the filter through
// excludeModuleFilter, which takes mutex_ again.
void NMBCrashManager::setExcludeModuleFilter(std::vector<std::string> filter) {
  {
    std::lock_guard lock(mutex_);
    excludeFilter_ = std::move(filter);
  }
  // The crash records of this run carry it.
  publishCrashFacts();
}

std::vector<std::string> NMBCrashManager::excludeModuleFilter() const {
  std::lock_guard lock(mutex_);
  return excludeFilter_;
}

// An entry matches only with a space on each side. "libfoo.so" matches "3 libfoo.so 0x12 f" but
// not "libfoo.so.1". Lines are searched in order and the first matching entry is answered; empty
// entries are ignored.
std::optional<std::string> NMBCrashManager::matchModuleFilter(
    const std::vector<std::string>& symbols, const std::vector<std::string>& filter) {
  for (const auto& line : symbols)
    for (const auto& entry : filter)
      if (!entry.empty() && line.find(" " + entry + " ") != std::string::npos) return entry;
  return std::nullopt;
}

// Stall records are never filtered. The filter comes from the crashed run's "excludefilter" fact
// when present, otherwise from this run's setting. A record with no crashed thread is kept. For
// crashType 1 the exception's stack is searched, otherwise the crashed thread's. On a match it
// logs a warning and answers true, and the caller deletes the file.
bool NMBCrashManager::ignoredByModuleFilter(const NMBCrashReport& report) {
  if (report.kind == "stall") return false;
  std::vector<std::string> filter;
  if (report.facts.count("excludefilter")) {
    // The crashed run's list, entries split by tabs.
    std::stringstream in(report.fact("excludefilter"));
    for (std::string entry; std::getline(in, entry, '\t');)
      if (!entry.empty()) filter.push_back(entry);
  } else {
    filter = sharedManager().excludeModuleFilter();
  }
  if (filter.empty() || !report.crashedThread) return false;
  const std::vector<std::string> symbols =
      report.crashType == 1 ? report.exceptionCallStackSymbols()
                            : report.threads[*report.crashedThread].callStackSymbols();
  const auto entry = matchModuleFilter(symbols, filter);
  if (!entry) return false;
  std::string lines;
  for (const auto& s : symbols) lines += (lines.empty() ? "" : "\n") + s;
  if (report.crashType == 1) {
    nmbLogWarning("The uncaught exception '" + report.crashName +
                  "' IGNORED to report because of the module filter '" + *entry + "'");
  } else {
    nmbLogWarning("The fatal signal '" + report.crashName + "(" +
                  std::to_string(NMBCrashHandler::signalNumber(report.crashName)) + ")' \n" +
                  lines + "\n IGNORED to report because of the module filter '" + *entry + "'");
  }
  return true;
}

// The mark is removed once it has been seen, so the next start does not report the same crash
// again. When the existence check fails, crashed is false. When the removal fails, the mark stays
// and the next run reports it again.
bool NMBCrashManager::takeLastSessionMark() {
  const fs::path mark = fs::path(crashFolder()) / NMBCrashHandler::kCrashMarkName;
  std::error_code ec;
  const bool crashed = fs::exists(mark, ec);
  if (ec) nmbLogError("crash mark " + mark.string() + ": " + ec.message());
  if (crashed && !fs::remove(mark, ec))
    nmbLogError("crash mark " + mark.string() + " not removed: " + ec.message());
  NMBDataManager::sharedManager().persistValue(NMBValue::boolean(crashed),
                                               "com.zentra.nimbra.crashedLastSession");
  if (crashed) nmbLogInfo("the last session crashed");
  return crashed;
}

// The folder must be set before startManager, because prepare receives it then.
std::string NMBCrashManager::crashFolder() const {
  std::lock_guard lock(mutex_);
  if (!folder_.empty()) return folder_;
  return NMBDataManager::sharedManager().nimbraRootFilePath() + "/crashes";
}

// enabled_ is set only after startManager has answered true. Two callers may both pass the first
// check, but call_once runs the start body only once.
bool NMBCrashManager::enableModule() {
  {
    std::lock_guard lock(mutex_);
    if (enabled_) return true;
  }
  nmbLogInfo("enable module");
  if (!startManager()) return false;
  std::lock_guard lock(mutex_);
  enabled_ = true;
  return true;
}

// The flag is cleared under the lock before stopping, so a second caller returns at once.
bool NMBCrashManager::disableModule() {
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return true;
    enabled_ = false;
  }
  stopManager();
  return true;
}

// The facts are published before prepare, so even the first crash record carries them. The
// handlers are installed before the scan is scheduled, and installed_ is set last.
bool NMBCrashManager::startManager() {
  bool ok = true;
  // At most once per process: a module stopped and enabled again in the
  // same run stays without handlers until the next run.
  std::call_once(started_, [this, &ok] {
    nmbLogInfo("start manager");
    // What the crash log of a crash in this run names (program, versions).
    publishCrashFacts();
    const unsigned timeout = NMBSDKManager::sharedManager()->config().crashAbortTimeout;
    if (!NMBCrashHandler::prepare(crashFolder(), timeout)) {
      ok = false;
      return;
    }
    // A result without the signal bit is only logged, and the start goes on.
    const unsigned installed = NMBCrashHandler::installHandlerWithCrashType(kCrashReporterMask);
    if (!(installed & NMBCrashHandler::kSignal))
      nmbLogError("crash handler: the signal handlers are not in place");
    sendPendingCrashReport();
    registerObservers();
    std::lock_guard lock(mutex_);
    installed_ = true;
  });
  return ok;
}

// Handlers are put back only when this manager installed them. The handler's watchdog thread
// stays.
void NMBCrashManager::stopManager() {
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return;
    installed_ = false;
  }
  NMBCrashHandler::uninstallHandlerByCrashType(kCrashReporterMask);
  unregisterObservers();
}

bool NMBCrashManager::isInstalled() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

void NMBCrashManager::registerObservers() {
  const int id = NMBEnvironmentInfo::sharedInfo()->addLifecycleListener([](int64_t code) {
    // Entered background or will enter foreground: the handlers are
    // checked (a library may have replaced them meanwhile).
    if (code == 1 || code == 2) NMBCrashManager::sharedManager().protectHandler();
  });
  // The listener id is kept for unregisterObservers.
  std::lock_guard lock(mutex_);
  listener_ = id;
}

// The swap takes the id exactly once: afterwards listener_ holds -1, and a second call removes
// nothing.
void NMBCrashManager::unregisterObservers() {
  int id = -1;
  {
    std::lock_guard lock(mutex_);
    std::swap(id, listener_);
  }
  if (id >= 0) NMBEnvironmentInfo::sharedInfo()->removeLifecycleListener(id);
}

void NMBCrashManager::protectHandler() {
  // protectMutex_ lets only one check run at a time when lifecycle events come close together.
  std::lock_guard lock(protectMutex_);
  if (!isEnabled()) {
    nmbLogDebug("crash enable state not enable , stop signal timer check.");
    return;
  }
  NMBCrashHandler::detectiveHandlerRunning();
}

// The scan runs 3000 ms later, on the delayed runner when one is set, else on a detached thread.
// The task reaches the manager through sharedManager, so it captures nothing.
void NMBCrashManager::sendPendingCrashReport() {
  std::function<void(int, std::function<void()>)> delayed;
  {
    std::lock_guard lock(mutex_);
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
}

// ~0u gives "100", 4 gives "104", 5 gives "107" and 6 gives "106". Every other category gives
// "102".
std::string NMBCrashManager::typeForCategory(unsigned category) {
  switch (category) {
    case ~0u:
      return "100";  // a crash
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

// Copies the record's name, reason, address, time and category, and overrides them for a stall.
// Every thread's stack goes into allStacks under index plus name (thread 0 named "main" gives
// "0main"). symbolicate chooses symbol lines over raw frames.
std::shared_ptr<NMBExceptionUpload> NMBCrashManager::generateExceptionUploadPackage(
    const NMBCrashReport& report, bool symbolicate) {
  auto r = NMBExceptionUpload::make();
  r->setVek_type(report.crashCategory);
  r->setVek_crashTime(int64_t(report.crashedTime));
  r->setVek_expName(report.crashName);
  r->setVek_expMessage(report.crashReason);
  r->setVek_expAddr(report.faultAddress);
  if (report.kind == "stall") {
    r->setVek_type("103");
    r->setVek_expName("NotSmoothFrameException");
    r->setVek_expMessage("There are some notsmooth frames in the main thread");
    r->setVek_expAddr("0");
  }
  if (!report.threads.empty()) {
    NMBValue::Map all;
    for (const auto& t : report.threads)
      NMBValue::put(all, NMBValue::text(std::to_string(t.index) + t.name),
                    NMBValue::text(joined(symbolicate ? t.callStackSymbols() : t.callStack())));
    r->setVek_allStacks(NMBValue::map(std::move(all)));
  }
  if (!report.images.empty()) {
    NMBValue::List libs;
    for (const auto& image : report.images) {
      auto info = NMBAppInfo::make();
      info->setVek_name(image.name);
      info->setVek_arch(image.arch);
      info->setVek_UUID(image.uuid);
      info->setVek_baseAddr(NMBCrashReport::hex18(image.baseAddress));
      // The image's end address travels in its value map under A39.
      info->setVek_valueMap(nmbTextMap({{"A39", NMBCrashReport::hex18(image.endAddress)}}));
      libs.push_back(NMBValue::record(info));
    }
    r->setVek_libInfos(NMBValue::list(std::move(libs)));
  }
  if (report.crashedThread) {
    const auto& t = report.threads[*report.crashedThread];
    r->setVek_crashThread(std::to_string(t.index) + " " + t.name);
    // For crashType 1 the exception's stack is used, falling back to the crashed thread's stack
    // when it is empty.
    std::string stack = report.crashType == 1 ? joined(report.exceptionCallStackSymbols()) : "";
    if (stack.empty()) stack = joined(symbolicate ? t.callStackSymbols() : t.callStack());
    r->setVek_callStack(stack);
  } else if (report.kind == "stall" && !report.threads.empty()) {
    // A stall names the main thread (its id is the process's), the one
    // that did not answer in time.
    const uint64_t pid = std::strtoull(report.fact("pid").c_str(), nullptr, 10);
    // With pid 4242, the thread whose id is 4242 is named. If none matches, the first thread is.
    const NMBThreadInfo* main = &report.threads.front();
    for (const auto& t : report.threads)
      if (t.threadId == pid) main = &t;
    const auto& t = *main;
    r->setVek_crashThread(std::to_string(t.index) + " " + t.name);
    r->setVek_callStack(joined(symbolicate ? t.callStackSymbols() : t.callStack()));
  }
  r->setVek_expuid(report.identifier);
  nmbLogDebug("Generate the crash report data");
  return r;
}

std::shared_ptr<NMBExceptionUpload> NMBCrashManager::recordFromCrashFile(const std::string& text) {
  // Null when the text does not parse as a record.
  const auto report = NMBCrashReport::parse(text, NMBDevice::currentDevice().cpuArch());
  if (!report) return nullptr;
  return generateExceptionUploadPackage(
      *report, NMBSDKManager::sharedManager()->config().symbolicateInProcessEnable);
}

// The facts text the handler writes into every record of this run, one factLine each. path is the
// directory of /proc/self/exe, and it is empty when the link cannot be read. The code type follows
// the build's architecture.
std::string NMBCrashManager::crashFacts() {
  auto& device = NMBDevice::currentDevice();
  auto& bundle = NMBBundle::currentBundle();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#if defined(__aarch64__)
  const char* codeType = "ARM-64 (Native)";
#else
  const char* codeType = "X86_64";
#endif
  std::string s;
  s += factLine("model", device.hardwareModel());
  s += factLine("process", bundle.processName());
  s += factLine("path", ec ? std::string() : exe.parent_path().string());
  s += factLine("identifier", bundle.bundleIdentifier());
  s += factLine("version", bundle.fullBundleVersion());
  s += factLine("codetype", codeType);
  s += factLine("os", device.fullSystemVersion());
  s += factLine("sdkversion", NMBSDKManager::userFriendlyVersion());
  const NMBValue start =
      NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.sdkstarttime");
  if (!start.isNull()) s += factLine("sdkstart", nmbValueText(start));
  // What the crash courier needs of this run's memory-only values: the
  // application and user identifiers (no keys or tokens), and the frame
  // texts asked for.
  auto& dm = NMBDataManager::sharedManager();
  s += factLine("appid", dm.fetchStringForKey("com.zentra.nimbra.appid"));
  s += factLine("userid", dm.fetchStringForKey("com.zentra.nimbra.userid"));
  // Entries containing a tab or a line feed are dropped, since tabs separate entries and line
  // feeds end lines. {"libA.so","","lib\tB"} gives "libA.so".
  std::string filter;
  for (const auto& entry : sharedManager().excludeModuleFilter())
    if (!entry.empty() && entry.find_first_of("\t\n") == std::string::npos)
      filter += (filter.empty() ? "" : "\t") + entry;
  if (!filter.empty()) s += factLine("excludefilter", filter);
  s += factLine("symbolicate",
                NMBSDKManager::sharedManager()->config().symbolicateInProcessEnable ? "1" : "0");
  return s;
}

void NMBCrashManager::publishCrashFacts() {
  NMBCrashTexts::publish(NMBCrashTexts::kFacts, crashFacts());
}

std::shared_ptr<const int> NMBCrashManager::lockCrashFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this process later
  // executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // A failed non-blocking exclusive lock means another holder, such as the courier, has the file.
  // A link count of 0 means the file was removed between open and lock, so it is skipped.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    ::close(fd);
    return nullptr;
  }
  // The deleter closes the descriptor, which releases the lock once the last holder drops it.
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

// Takes the pid from the digits after the last dash: "123-4242.partial" gives 4242. Anything that
// is not a digit, or a pid above the cap, answers false. The process counts as alive when it is
// this one, or when kill with signal 0 succeeds or fails with EPERM, which means the process
// exists.
bool NMBCrashManager::writerAlive(const fs::path& partial) {
  // "<ms>-<pid>.partial": the crash handler of that process writes it, and
  // renames it once the record is whole (or its watchdog cut it). This very
  // process may be dying while its start-up look runs on another thread.
  const std::string stem = partial.stem().string();
  const size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash + 1 >= stem.size()) return false;
  pid_t pid = 0;
  for (size_t i = dash + 1; i < stem.size(); ++i) {
    if (stem[i] < '0' || stem[i] > '9' || pid > 100000000) return false;
    pid = pid * 10 + (stem[i] - '0');
  }
  if (pid <= 0) return false;
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

void NMBCrashManager::sendPendingReports() {
  sendPendingReports(0);
}

// Scans the folder and collects a record, its path and its lock for every readable file. Files
// still being written are skipped, and unparseable ones are deleted. When some file was held, the
// scan is repeated 3 s later, up to kCourierRetries times. A job is queued only when there is
// something new or something stored.
void NMBCrashManager::sendPendingReports(int attempt) {
  const std::string folder = crashFolder();
  bool held = false;
  std::vector<NMBCrashLogic::Entry> entries;
  std::vector<std::string> files;
  std::vector<std::shared_ptr<const int>> locks;
  const bool symbolicate = NMBSDKManager::sharedManager()->config().symbolicateInProcessEnable;
  std::error_code ec;
  // The error_code form ends the loop on any iteration error; a missing folder yields no files.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".crash" && p.extension() != ".partial") continue;
    if (p.extension() == ".partial" && writerAlive(p)) {
      nmbLogInfo("crash file " + p.string() + " is still being written");
      continue;
    }
    auto lock = lockCrashFile(p.string());
    if (!lock) {
      nmbLogInfo("crash file " + p.string() + " is being sent by the crash courier");
      held = true;
      continue;
    }
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    // A partial file here lost its writer (it was killed while capturing):
    // what it wrote goes out as a cut record.
    auto report = NMBCrashReport::parse(ss.str(), NMBDevice::currentDevice().cpuArch(),
                                        p.extension() == ".partial");
    if (!report) {
      nmbLogError("crash file " + p.string() + " is incomplete or foreign; removed");
      fs::remove(p, ec);
      ec.clear();
      continue;
    }
    if (ignoredByModuleFilter(*report)) {
      fs::remove(p, ec);
      if (ec) nmbLogError("crash file " + p.string() + " not removed: " + ec.message());
      ec.clear();
      continue;
    }
    auto r = generateExceptionUploadPackage(*report, symbolicate);
    nmbLogInfo("crash of an earlier run found: " + r->vek_expName() + " " + r->vek_expMessage());
    // The parsed report moves into a shared pointer, so the job can later build crash.log and the
    // memory text from it.
    entries.push_back({r, std::make_shared<const NMBCrashReport>(std::move(*report))});
    files.push_back(p.string());
    // The job keeps the lock, so the courier cannot take the file while the job sends it.
    locks.push_back(std::move(lock));
  }
  // A file the courier holds is looked at again once it is done with it
  // (it gives up within its 30 s): sent, it is gone; else it goes now.
  if (held && attempt < kCourierRetries) {
    std::function<void(int, std::function<void()>)> delayed;
    {
      std::lock_guard lock(mutex_);
      delayed = delayed_;
    }
    auto again = [attempt] { NMBCrashManager::sharedManager().sendPendingReports(attempt + 1); };
    if (delayed) {
      delayed(3000, again);
    } else {
      std::thread([again] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        again();
      }).detach();
    }
  }
  // storedPackage is consulted here only to see whether older records are waiting.
  if (entries.empty() && NMBCrashLogic::storedPackage()->vek_list().items().empty()) return;
  NMBLogicManager::sharedManager().addLogic(
      std::make_shared<NMBCrashLogic>(std::move(entries), std::move(files), std::move(locks)));
}

// Builds the record from the caller's stack, with the current time, a new id and the calling
// thread's name. It has no images, no thread stacks and no fault address, and extraInfo is used
// only when it is a map. It is queued as a job with no files and a null report, so its attachments
// come from this run's logs. The answer is true in every case.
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
  // A zeroed 16-byte buffer fits a thread name of up to 15 characters with its terminator, and
  // stays empty if the name cannot be read.
  char thread[16] = {};
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  r->setVek_crashThread(thread);
  r->setVek_libInfos(NMBValue::list());
  r->setVek_expAddr("");
  r->setVek_allStacks(NMBValue::map());
  if (extraInfo.isMap()) r->setVek_userMap(extraInfo);
  NMBLogicManager::sharedManager().addLogic(std::make_shared<NMBCrashLogic>(
      std::vector<NMBCrashLogic::Entry>{{r, nullptr}}, std::vector<std::string>{}));
  return true;
}

}  // namespace crashkit
