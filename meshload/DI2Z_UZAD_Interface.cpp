/*
 * Wraps the process-wide download engine from GetDU2RUviraduda behind one shared interface object.
 * Argument checks return -1, false or an empty text before the engine is reached, and text results
 * are copied out of zero-filled fixed buffers. Download reports come back through the extern "C"
 * callbacks passed to Start; these look up the task's delegate in taskDelegateDict_ under
 * delegateLock_ and call it outside the lock. Log lines and PLX requests go to delegates held
 * weakly under weakLock_, so a delegate freed by its owner simply stops receiving. start registers
 * a task's delegate and stop drops it; reports for ids not in the map are ignored.
 */
#include "meshload/DI2Z_UZAD_Interface.h"

#include <cstdio>
#include <vector>

#include "zorv_wrapper/DU2RUviraduda.h"

namespace {

// Size for single texts (paths, URLs, IPs, versions, task info); results are read up to the first
// zero byte.
constexpr int32_t kTextCapacity = 2048;
// One MiB, for getAllResInfo's listing of every resource.
constexpr int32_t kListCapacity = 1048576;

// The log sink handed to the interface: each line to the host's log
// delegate, or to stderr while there is none.
class ZO2DLogListener : public zorv::IHPLogListener {
 public:
  // Created on first use and never deleted, so the engine may log through it until the process
  // ends.
  static ZO2DLogListener* GetInstance() {
    static auto* one = new ZO2DLogListener();  // lives for the process
    return one;
  }
  void LogDebug(const char* text) override { line(text, &DI2Z_UZAD_LogDelegate::logDebug); }
  void LogInfo(const char* text) override { line(text, &DI2Z_UZAD_LogDelegate::logInfo); }
  void LogWarn(const char* text) override { line(text, &DI2Z_UZAD_LogDelegate::logWarn); }
  void LogError(const char* text) override { line(text, &DI2Z_UZAD_LogDelegate::logError); }

 private:
  using Method = void (DI2Z_UZAD_LogDelegate::*)(const std::string&);
  static void line(const char* text, Method m) {
    // A null text is replaced by a fixed message, which goes to stderr even when a delegate
    // exists.
    const std::string t = text ? text : "log string to nsstring convert failed.";
    auto d = DI2Z_UZAD_Interface::sharedInstance().logDelegate();
    if (d && text) {
      ((*d).*m)(t);
    } else {
      std::fprintf(stderr, "%s\n", t.c_str());
    }
  }
};

// Reads up to the first '\0'; the buffers are zero-filled before the engine writes into them.
std::string bufferText(const std::vector<char>& buf) {
  return std::string(buf.data());
}

}  // namespace

DI2Z_UZAD_Interface& DI2Z_UZAD_Interface::sharedInstance() {
  // Never destroyed, so engine callbacks that arrive late still find the object.
  static auto* one = new DI2Z_UZAD_Interface();  // lives for the process
  return *one;
}

int32_t DI2Z_UZAD_Interface::initWithParam(const char* appVersion, const char* guid,
                                           const char* cacheDir, const char* config) {
  // Any null argument returns -1 without calling the engine.
  if (!appVersion || !guid || !cacheDir || !config) return -1;
  return GetDU2RUviraduda()->Init(appVersion, guid, cacheDir, config);
}

int32_t DI2Z_UZAD_Interface::uninit() {
  return GetDU2RUviraduda()->UnInit();
}

void DI2Z_UZAD_Interface::setLogListener(const std::shared_ptr<DI2Z_UZAD_LogDelegate>& delegate) {
  // A null delegate is ignored and leaves the previous one in place. Only a weak reference is
  // kept, so the caller must keep the delegate alive.
  if (!delegate) return;
  {
    std::lock_guard<std::mutex> g(weakLock_);
    logDelegate_ = delegate;
  }
  // The listener is installed after the delegate is stored, so the first line can already reach
  // it.
  GetDU2RUviraduda()->SetLogListener(ZO2DLogListener::GetInstance());
}

int32_t DI2Z_UZAD_Interface::start(const char* url, const char* downloadParam,
                                   const std::shared_ptr<DI2Z_UZAD_DownloadDelegate>& delegate) {
  if (!url || !downloadParam) return -1;
  // Held across the start: a report of the new task waits in the dispatcher
  // until its entry exists.
  std::lock_guard<std::mutex> g(delegateLock_);
  const int32_t id = GetDU2RUviraduda()->Start(url, downloadParam, &downloadProgress,
                                               &downloadFinish, &downloadError);
  // An id <= 0 registers nothing, and an id already in the map keeps its first delegate.
  if (id > 0 && taskDelegateDict_.find(id) == taskDelegateDict_.end())
    taskDelegateDict_[id] = TaskDelegate{delegate};
  return id;
}

std::string DI2Z_UZAD_Interface::getLocalServelUrl(int32_t taskId) {
  return GetDU2RUviraduda()->GetLocalServelUrl(taskId).value_or(std::string());
}

void DI2Z_UZAD_Interface::stop(int32_t taskId) {
  // The engine is stopped before the entry goes, so reports racing the stop still find a delegate;
  // later reports find none and are dropped.
  GetDU2RUviraduda()->Stop(taskId);
  std::shared_ptr<DI2Z_UZAD_DownloadDelegate> released;
  {
    std::lock_guard<std::mutex> g(delegateLock_);
    auto it = taskDelegateDict_.find(taskId);
    if (it != taskDelegateDict_.end()) {
      released = std::move(it->second.delegate);
      taskDelegateDict_.erase(it);
    }
  }
  // The delegate may go with its last reference here, outside the lock.
}

void DI2Z_UZAD_Interface::pause(int32_t taskId) {
  GetDU2RUviraduda()->Pause(taskId);
}

void DI2Z_UZAD_Interface::resume(int32_t taskId) {
  GetDU2RUviraduda()->Resume(taskId);
}

int32_t DI2Z_UZAD_Interface::checkResourceStatus(const char* resId) {
  if (!resId) return -1;
  return GetDU2RUviraduda()->CheckResourceStatus(resId);
}

int64_t DI2Z_UZAD_Interface::getResourceSize(const char* resId) {
  if (!resId) return -1;
  return GetDU2RUviraduda()->GetResourceSize(resId);
}

int32_t DI2Z_UZAD_Interface::clearCache(const char* resId) {
  if (!resId) return -1;
  return GetDU2RUviraduda()->ClearCache(resId);
}

void DI2Z_UZAD_Interface::updateStoragePath(const char* path) {
  if (!path) return;
  GetDU2RUviraduda()->UpdateStoragePath(path);
}

void DI2Z_UZAD_Interface::setMaxStorageSizeMB(int64_t mb) {
  GetDU2RUviraduda()->SetMaxStorageSizeMB(mb);
}

void DI2Z_UZAD_Interface::pushEvent(int32_t event) {
  GetDU2RUviraduda()->PushEvent(event);
}

void DI2Z_UZAD_Interface::setUserData(const char* key, const char* value) {
  if (!key || !value) return;
  GetDU2RUviraduda()->SetUserData(key, value);
}

void DI2Z_UZAD_Interface::updatePlayerPlayMsg(int32_t taskId, int32_t playPositionMS,
                                              int32_t playRemainMS) {
  GetDU2RUviraduda()->UpdatePlayerPlayMsg(taskId, playPositionMS, playRemainMS);
}

std::string DI2Z_UZAD_Interface::getResourcePath(const char* resId) {
  if (!resId) return std::string();
  std::vector<char> buf(kTextCapacity, '\0');
  // A false return gives an empty string rather than whatever the buffer partly holds.
  if (!GetDU2RUviraduda()->GetResourcePath(resId, buf.data(), kTextCapacity)) return std::string();
  return bufferText(buf);
}

int64_t DI2Z_UZAD_Interface::getStorageSize(const char* cacheTag) {
  // A null tag is passed on as an empty text.
  return GetDU2RUviraduda()->GetStorageSize(cacheTag ? cacheTag : "");
}

void DI2Z_UZAD_Interface::updateTaskInfo(int32_t taskId, const char* key, const char* value) {
  if (!key || !value) return;
  GetDU2RUviraduda()->UpdateTaskInfo(taskId, key, value);
}

int32_t DI2Z_UZAD_Interface::resumeApp() {
  // Does not call the engine and always returns 0.
  return 0;
}

int32_t DI2Z_UZAD_Interface::clearStorage(const char* cacheTag) {
  return GetDU2RUviraduda()->ClearStorage(cacheTag ? cacheTag : "");
}

bool DI2Z_UZAD_Interface::mergeExternalCache(const char* cacheTag, const char* path) {
  if (!path) return false;
  return GetDU2RUviraduda()->MergeExternalCache(cacheTag ? cacheTag : "", path);
}

std::string DI2Z_UZAD_Interface::getCachePath() {
  std::vector<char> buf(kTextCapacity, '\0');
  if (!GetDU2RUviraduda()->GetCachePath(buf.data(), kTextCapacity)) return std::string();
  return bufferText(buf);
}

void DI2Z_UZAD_Interface::setMaxTagStorageSizeMB(const char* cacheTag, int64_t mb) {
  GetDU2RUviraduda()->SetMaxTagStorageSizeMB(cacheTag ? cacheTag : "", mb);
}

bool DI2Z_UZAD_Interface::loadExternalCache(const char* path) {
  if (!path) return false;
  return GetDU2RUviraduda()->LoadExternalCache(path);
}

std::string DI2Z_UZAD_Interface::getCDNUrl(int32_t taskId) {
  std::vector<char> buf(kTextCapacity, '\0');
  if (!GetDU2RUviraduda()->GetCDNUrl(taskId, buf.data(), kTextCapacity)) return std::string();
  return bufferText(buf);
}

std::string DI2Z_UZAD_Interface::getCDNIP(int32_t taskId) {
  std::vector<char> buf(kTextCapacity, '\0');
  if (!GetDU2RUviraduda()->GetCDNIP(taskId, buf.data(), kTextCapacity)) return std::string();
  return bufferText(buf);
}

std::string DI2Z_UZAD_Interface::getSDKVersion() {
  std::vector<char> buf(kTextCapacity, '\0');
  if (!GetDU2RUviraduda()->GetSDKVersion(buf.data(), kTextCapacity)) return std::string();
  return bufferText(buf);
}

int32_t DI2Z_UZAD_Interface::loadPCDN(const char* config) {
  if (!config) return -1;
  return GetDU2RUviraduda()->LoadPCDN(config);
}

std::string DI2Z_UZAD_Interface::updateTaskParam(int32_t taskId, const char* param) {
  if (!param) return std::string();
  std::vector<char> buf(kTextCapacity, '\0');
  // Here failure is a negative result rather than false.
  if (GetDU2RUviraduda()->UpdateTaskParam(taskId, param, buf.data(), kTextCapacity) < 0)
    return std::string();
  return bufferText(buf);
}

std::string DI2Z_UZAD_Interface::getTaskInfo(int32_t taskId) {
  std::vector<char> buf(kTextCapacity, '\0');
  if (!GetDU2RUviraduda()->GetTaskInfo(taskId, buf.data(), kTextCapacity)) return std::string();
  return bufferText(buf);
}

bool DI2Z_UZAD_Interface::updateResAccess(const char* resId) {
  if (!resId) return false;
  return GetDU2RUviraduda()->UpdateResAccess(resId);
}

std::string DI2Z_UZAD_Interface::getAllResInfo() {
  std::vector<char> buf(kListCapacity, '\0');
  if (!GetDU2RUviraduda()->GetAllResInfo(buf.data(), kListCapacity)) return std::string();
  return bufferText(buf);
}

void DI2Z_UZAD_Interface::setPLXRequest(const std::shared_ptr<DO2V_ODUZ_AVEZirevori>& delegate) {
  if (!delegate) return;
  {
    std::lock_guard<std::mutex> g(weakLock_);
    plxDelegate_ = delegate;
  }
  // The request method is installed after the delegate is stored, so the first request can already
  // reach it.
  GetDU2RUviraduda()->SetPLXRequestMethod(&sendPLXRequest);
}

void DI2Z_UZAD_Interface::onPLXRequestCallback(const char* data, int32_t length, const char* args) {
  // Only args is checked; data and length go to the engine as given.
  if (!args) return;
  GetDU2RUviraduda()->OnPLXRequestCallback(data, length, args);
}

std::shared_ptr<DI2Z_UZAD_DownloadDelegate> DI2Z_UZAD_Interface::delegateOf(int32_t taskId) {
  // The shared_ptr is copied out, so the delegate outlives the call even if stop erases the entry
  // meanwhile.
  std::lock_guard<std::mutex> g(delegateLock_);
  auto it = taskDelegateDict_.find(taskId);
  return it == taskDelegateDict_.end() ? nullptr : it->second.delegate;
}

void DI2Z_UZAD_Interface::onDownloadProgress(int32_t taskId, int32_t speed, int64_t downSize,
                                             int64_t fileSize) {
  // An id that was never started or is already stopped is ignored.
  if (auto d = delegateOf(taskId)) d->downloadProgressUpdate(speed, downSize, fileSize);
}

void DI2Z_UZAD_Interface::onDownloadFinish(int32_t taskId) {
  if (auto d = delegateOf(taskId)) d->downloadFinish();
}

void DI2Z_UZAD_Interface::onDownloadError(int32_t taskId, int32_t moduleId, int32_t errorCode) {
  if (auto d = delegateOf(taskId)) d->downloadError(moduleId, errorCode);
}

std::shared_ptr<DI2Z_UZAD_LogDelegate> DI2Z_UZAD_Interface::logDelegate() const {
  std::lock_guard<std::mutex> g(weakLock_);
  return logDelegate_.lock();
}

std::shared_ptr<DO2V_ODUZ_AVEZirevori> DI2Z_UZAD_Interface::plxDelegate() const {
  std::lock_guard<std::mutex> g(weakLock_);
  return plxDelegate_.lock();
}

// Counts registered tasks; entries leave the map only through stop.
size_t DI2Z_UZAD_Interface::taskDelegateCount() const {
  std::lock_guard<std::mutex> g(delegateLock_);
  return taskDelegateDict_.size();
}

extern "C" {

// The engine singleton, reached by every method above through this function.
p2p::DU2RUviraduda* GetDU2RUviraduda(void) {
  return p2p::DU2RUviraduda::instance();
}

void downloadProgress(int32_t taskId, int32_t speed, int64_t downSize, int64_t fileSize) {
  DI2Z_UZAD_Interface::sharedInstance().onDownloadProgress(taskId, speed, downSize, fileSize);
}

void downloadFinish(int32_t taskId) {
  DI2Z_UZAD_Interface::sharedInstance().onDownloadFinish(taskId);
}

void downloadError(int32_t taskId, int32_t moduleId, int32_t errorCode) {
  DI2Z_UZAD_Interface::sharedInstance().onDownloadError(taskId, moduleId, errorCode);
}

int32_t sendPLXRequest(const char* data, int32_t length, const char* args) {
  auto d = DI2Z_UZAD_Interface::sharedInstance().plxDelegate();
  // Gives -1000 for empty or null data, a PLX delegate that is gone, or null args; otherwise it
  // gives the delegate's own result.
  if (length <= 0 || !data || !d) return -1000;
  if (!args) return -1000;
  return d->sendRequest(data, length, args);
}
}
