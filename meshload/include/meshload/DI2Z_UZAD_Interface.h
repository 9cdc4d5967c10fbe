/*
 * Meshload's exported object interface: what a host drives the library with.
 *
 * One process-wide object (DI2Z_UZAD_Interface::sharedInstance()). Calling
 * order: setLogListener() and setPLXRequest() may come first, so that the
 * start-up lines arrive; initWithParam(); then the other methods; uninit()
 * last. Before a successful initWithParam() every method except
 * setLogListener, loadPCDN, setPLXRequest and onPLXRequestCallback refuses
 * with its failure value (-1, false, 0 or the empty text).
 *
 * Texts go in as zero-terminated UTF-8, valid for the call only (null is
 * "nil": the method answers its failure value without calling the library);
 * text answers are copies, never null: a refused or failed answer is "".
 *
 * Task ids are 1000 and up; start() answers -1, -3 (task limit) or -4 (a
 * live task writes the same path) when no task was started.
 *
 * Threads: every method may be called from any host thread, but never from
 * a delegate call: most of them wait for the library's command thread. Task
 * reports reach the task's delegate on the library's callback thread
 * (DI2D_ORAD_AZ), one at a time, in the order the task produced them; the
 * delegate is called outside every lock, so it may call start() or stop().
 * Log lines arrive on any engine thread, possibly on several at once. A relay
 * send arrives on the engine thread that issues the request and blocks it
 * until sendRequest() answers.
 *
 * Ownership: the table keeps a task's delegate alive from start() until
 * stop() of that id; the log and relay delegates are held weakly and drop
 * out when the host releases them (log lines then go to stderr).
 */
#ifndef MESHLOAD_DI2Z_UZAD_INTERFACE_H
#define MESHLOAD_DI2Z_UZAD_INTERFACE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace p2p {
class DU2RUviraduda;
}

// The reports of one download task. Speed in KiB per second.
class DI2Z_UZAD_DownloadDelegate {
 public:
  virtual ~DI2Z_UZAD_DownloadDelegate() = default;
  virtual void downloadProgressUpdate(int64_t speedKiB, int64_t currentDownloadSizeByte,
                                      int64_t totalFilesizeByte) = 0;
  virtual void downloadFinish() = 0;
  virtual void downloadError(int64_t moduleId, int64_t errorCode) = 0;
  // Declared for hosts; the library never asks them.
  virtual int64_t getPlayerBufferLength() = 0;
  virtual int64_t getCurrentPosition() = 0;
};

// The engine's log lines.
class DI2Z_UZAD_LogDelegate {
 public:
  virtual ~DI2Z_UZAD_LogDelegate() = default;
  virtual void logDebug(const std::string& text) = 0;
  virtual void logInfo(const std::string& text) = 0;
  virtual void logWarn(const std::string& text) = 0;
  virtual void logError(const std::string& text) = 0;
};

// The host's request relay: sends one serialised HTTP request; negative when
// it was not sent, else its answer comes back through onPLXRequestCallback()
// with the same "traceId" in the argument text.
class DO2V_ODUZ_AVEZirevori {
 public:
  virtual ~DO2V_ODUZ_AVEZirevori() = default;
  virtual int32_t sendRequest(const char* data, int32_t length, const std::string& args) = 0;
};

// Holds the delegate of one started task.
struct TaskDelegate {
  std::shared_ptr<DI2Z_UZAD_DownloadDelegate> delegate;
};

class DI2Z_UZAD_Interface {
 public:
  static DI2Z_UZAD_Interface& sharedInstance();

  // 0 initialised (also when it already was), -1 failure. config is the
  // init configuration JSON ("appID", "appKey", "appName" required); its
  // text "extraCaFile" names a PEM file of certificate authorities that the
  // library's TLS connections trust besides the system bundle (a test CA;
  // absent in a release), taken only before the first TLS connection.
  int32_t initWithParam(const char* appVersion, const char* guid, const char* cacheDir,
                        const char* config);
  int32_t uninit();
  // Null keeps the previous delegate.
  void setLogListener(const std::shared_ptr<DI2Z_UZAD_LogDelegate>& delegate);
  int32_t start(const char* url, const char* downloadParam,
                const std::shared_ptr<DI2Z_UZAD_DownloadDelegate>& delegate);
  std::string getLocalServelUrl(int32_t taskId);
  // Returns once the task has been stopped; drops its delegate.
  void stop(int32_t taskId);
  void pause(int32_t taskId);
  void resume(int32_t taskId);
  int32_t checkResourceStatus(const char* resId);
  int64_t getResourceSize(const char* resId);
  int32_t clearCache(const char* resId);
  void updateStoragePath(const char* path);
  void setMaxStorageSizeMB(int64_t mb);
  void pushEvent(int32_t event);
  void setUserData(const char* key, const char* value);
  void updatePlayerPlayMsg(int32_t taskId, int32_t playPositionMS, int32_t playRemainMS);
  std::string getResourcePath(const char* resId);
  // A null tag counts as "".
  int64_t getStorageSize(const char* cacheTag);
  void updateTaskInfo(int32_t taskId, const char* key, const char* value);
  // Does nothing and answers 0: nothing in the library needs an app resume.
  int32_t resumeApp();
  int32_t clearStorage(const char* cacheTag);
  bool mergeExternalCache(const char* cacheTag, const char* path);
  std::string getCachePath();
  void setMaxTagStorageSizeMB(const char* cacheTag, int64_t mb);
  bool loadExternalCache(const char* path);
  std::string getCDNUrl(int32_t taskId);
  std::string getCDNIP(int32_t taskId);
  std::string getSDKVersion();
  int32_t loadPCDN(const char* config);
  std::string updateTaskParam(int32_t taskId, const char* param);
  std::string getTaskInfo(int32_t taskId);
  bool updateResAccess(const char* resId);
  std::string getAllResInfo();
  // Null keeps the previous delegate.
  void setPLXRequest(const std::shared_ptr<DO2V_ODUZ_AVEZirevori>& delegate);
  void onPLXRequestCallback(const char* data, int32_t length, const char* args);

  // Report dispatch (the library's callback thread).
  void onDownloadProgress(int32_t taskId, int32_t speed, int64_t downSize, int64_t fileSize);
  void onDownloadFinish(int32_t taskId);
  void onDownloadError(int32_t taskId, int32_t moduleId, int32_t errorCode);

  std::shared_ptr<DI2Z_UZAD_LogDelegate> logDelegate() const;
  std::shared_ptr<DO2V_ODUZ_AVEZirevori> plxDelegate() const;
  // Task ids with a table entry (tests and diagnostics).
  size_t taskDelegateCount() const;

 private:
  DI2Z_UZAD_Interface() = default;
  std::shared_ptr<DI2Z_UZAD_DownloadDelegate> delegateOf(int32_t taskId);

  std::map<int32_t, TaskDelegate> taskDelegateDict_;
  // Guards taskDelegateDict_; held across a whole start, never while a
  // delegate runs.
  mutable std::mutex delegateLock_;
  mutable std::mutex weakLock_;
  std::weak_ptr<DI2Z_UZAD_LogDelegate> logDelegate_;
  std::weak_ptr<DO2V_ODUZ_AVEZirevori> plxDelegate_;
};

extern "C" {
// The download-task interface behind the object.
p2p::DU2RUviraduda* GetDU2RUviraduda(void);
// The library's report and relay entries (they forward to the object).
void downloadProgress(int32_t taskId, int32_t speed, int64_t downSize, int64_t fileSize);
void downloadFinish(int32_t taskId);
void downloadError(int32_t taskId, int32_t moduleId, int32_t errorCode);
int32_t sendPLXRequest(const char* data, int32_t length, const char* args);
}

#endif /* MESHLOAD_DI2Z_UZAD_INTERFACE_H */
