#pragma once

// p2p::DU2RUviraduda: the download-task interface that the exported object
// drives. This file holds its lifecycle and its command mechanism:
//
//   Init(param, guid, cacheDir, config)
//     reads the host's start JSON into GlobalInfo, starts the main engine
//     (ZO2D_init on <cacheDir>/zo2d), then its two threads:
//       DI2Z_UZAD     runs every interface command, one at a time (so the
//                     task table needs no lock);
//       DI2D_ORAD_AZ  runs the task results and calls the host's callbacks.
//   UnInit()
//     stops every task (command 200005), stops the engine (final report,
//     VU2Z_EZAV joined), then DI2D_ORAD_AZ, then DI2Z_UZAD.
//
// Threads and waiting. Waits go one way only: host -> DI2Z_UZAD -> the
// engine. A sent command or UnInit issued on DI2Z_UZAD or DI2D_ORAD_AZ would
// wait for its own thread; the interface refuses them there (error logged,
// failure answered) instead of hanging. A host callback that wants to shut
// down must hand UnInit to a thread of its own.
//
// Init and UnInit run on the host's thread, one at a time, never while
// other operations run.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "zorv_wrapper/ZORVCommand.h"

struct ZO2DResInfo;

namespace p2p {
class AsyncApplication;
class ZORVTask;
namespace test {
struct Access;
}
}  // namespace p2p

namespace zorv {

// The host's log sink.
class IHPLogListener {
 public:
  virtual void LogDebug(const char* text) = 0;
  virtual void LogInfo(const char* text) = 0;
  virtual void LogWarn(const char* text) = 0;
  virtual void LogError(const char* text) = 0;
  virtual ~IHPLogListener() = default;
};

// The host's callback object of a task.
class IHPCallback {
 public:
  virtual void OnProgress(int32_t speedKiB, int64_t downloaded, int64_t total) = 0;
  virtual void OnFinish() = 0;
  virtual void OnError(int32_t module, int32_t code) = 0;
  virtual ~IHPCallback() = default;
};

}  // namespace zorv

namespace p2p {

// The application of DI2Z_UZAD; null while the interface is down.
extern std::atomic<AsyncApplication*> spZORVWrapper;
// The application of DI2D_ORAD_AZ; null while the interface is down.
extern std::atomic<AsyncApplication*> spZORVCallbackThread;
// Set together with the interface's initialised flag.
extern std::atomic<bool> sZO2DAvailable;
// The host's log listener; UnInit clears it.
extern std::atomic<zorv::IHPLogListener*> spLogListener;

// The operations, in slot order. Every one but Init, SetLogListener,
// LoadPCDN, SetPLXRequestMethod and OnPLXRequestCallback refuses before a
// successful Init: it logs "DU2RUviraduda <operation> not inited." and
// answers its failure value. Operations that send a command wait for
// DI2Z_UZAD and must not be called there; one whose command never ran (the
// interface is stopping) answers its failure value.
class DU2RUviraduda {
 public:
  using RelaySend = int32_t (*)(const char* data, int32_t length, const char* args);

  static DU2RUviraduda* instance();

  // 0: 0 started (or already up), -1 failure: then nothing stays running
  // (the engine and the command and callback threads all start, or none).
  int Init(const char* param, const char* guid, const char* cacheDir, const char* config);
  // Starts one of Init's two threads (the command or callback thread); null
  // when it did not start. Tests put a failing one in place.
  using ThreadStarter = p2p::AsyncApplication* (*)(const std::string& dir, void (*start)(),
                                                   void (*stop)(), const char* what);
  static ThreadStarter threadStarter;
  // 1: 0 stopped, -1 not up (or refused on an interface thread).
  int UnInit();
  // 2: debug and trace lines go to LogDebug, info to LogInfo, warnings to
  // LogWarn, errors to LogError; null silences them.
  void SetLogListener(zorv::IHPLogListener* listener);
  // 3, 4: the new task id (1000 and up), -1, -3 (task limit) or -4 (a live
  // task writes that path). The callback object (or the functions) get the
  // task's results on DI2D_ORAD_AZ.
  int Start(const char* url, const char* param, zorv::IHPCallback* callback);
  int Start(const char* url, const char* param, ProgressFn progress, FinishFn finish,
            ErrorFn error);
  // 5: a copy of the task's loopback URL; none for no such task.
  std::optional<std::string> GetLocalServelUrl(int32_t taskId);
  // 6, 7, 8: 0, or -1 (no such task, bad id, not run).
  int Stop(int32_t taskId);
  int Pause(int32_t taskId);
  int Resume(int32_t taskId);
  // 9: 1 complete, 0 not, or the negative code of the resource query.
  int CheckResourceStatus(const char* resId);
  // 10: bytes cached, or the negative code of the resource query.
  int64_t GetResourceSize(const char* resId);
  // 11: 0, -1 for a null id.
  int ClearCache(const char* resId);
  // 12
  void UpdateStoragePath(const char* path);
  // 13: MiB; 0 keeps 1 MiB, a negative value changes nothing.
  void SetMaxStorageSizeMB(int64_t mb);
  // 14: event numbers as OnPushEvent reads them.
  void PushEvent(int32_t event);
  // 15: "http_proxy_host", "http_proxy_port", "uin", "proxy_config".
  void SetUserData(const char* key, const char* value);
  // 16
  void UpdatePlayerPlayMsg(int32_t taskId, int32_t playPosMs, int32_t remainMs);
  // 17: never a path (slot 21 gives it).
  const char* GetResourcePath(const char* resId);
  // 18: does nothing.
  int AddResource(const char* a, const char* b);
  // 19: key "taskinfo_play_offset".
  void UpdateTaskInfo(int32_t taskId, const char* key, const char* value);
  // 20
  bool CheckTaskExist(int32_t taskId);
  // 21: the data file's path into buffer.
  bool GetResourcePath(const char* resId, char* buffer, int32_t length);
  // 22
  int64_t GetStorageSize(const char* cacheTag);
  // 23: 0, -2 when the engine failed.
  int ClearStorage(const char* cacheTag);
  // 24
  bool MergeExternalCache(const char* cacheTag, const char* path);
  // 25
  bool GetCachePath(char* buffer, int32_t length);
  // 26: a null tag means "default".
  void SetMaxTagStorageSizeMB(const char* cacheTag, int64_t mb);
  // 27
  bool LoadExternalCache(const char* path);
  // 28, 29: the origin URL / address of the task's resource.
  bool GetCDNUrl(int32_t taskId, char* buffer, int32_t length);
  bool GetCDNIP(int32_t taskId, char* buffer, int32_t length);
  // 30
  bool GetSDKVersion(char* buffer, int32_t length);
  // 31: {"appID", "appKey", "libPath", "dataPath"} all non-empty texts are
  // handed to the engine; -1 for a bad configuration. This build has no
  // peer-CDN SDK, so nothing loads: a good configuration answers
  // kPcdnUnavailable (logged), never success.
  static constexpr int kPcdnUnavailable = -2;
  int LoadPCDN(const char* config);
  // 32: the task's rebuilt loopback URL into buffer; 0, or -1.
  int UpdateTaskParam(int32_t taskId, const char* param, char* buffer, int32_t length);
  // 33: the download-information JSON of the task's resource.
  bool GetTaskInfo(int32_t taskId, char* buffer, int32_t length);
  // 34
  bool UpdateResAccess(const char* resId);
  // 35: the resource list JSON.
  bool GetAllResInfo(char* buffer, int32_t length);
  // 36, 37: the host's request relay.
  void SetPLXRequestMethod(RelaySend send);
  void OnPLXRequestCallback(const char* data, int32_t length, const char* args);

  bool inited() const { return inited_.load(); }

  // Hands a command with its record to DI2Z_UZAD (sent or posted by id).
  // For a sent id: false when it never ran (no thread, queue closed, or the
  // call came from an interface thread); *result gets the handler's answer.
  bool issue(int32_t id, const std::shared_ptr<ZORVParam>& record, int* result = nullptr);

  // The handler of every interface command (on DI2Z_UZAD).
  static int commandCb(int32_t id, const std::shared_ptr<ZORVParam>& record);

  // True on DI2Z_UZAD and DI2D_ORAD_AZ.
  static bool onInterfaceThread();

  // The most tasks the table holds (1000); tests lower it.
  size_t taskLimit = 1000;

 private:
  friend struct test::Access;
  friend class ZORVTask;
  DU2RUviraduda() = default;
  int handle(int32_t id, ZORVParam& record);
  bool ready(const char* operation) const;

  // On DI2Z_UZAD only.
  int OnStart(const std::string& url, const std::string& param, zorv::IHPCallback* callback,
              ProgressFn progress, FinishFn finish, ErrorFn error);
  int OnStop(uint64_t taskId);
  static void OnPushEvent(int event);
  void OnSetUserData(const std::string& key, const std::string& value);
  void OnUpdateTaskParam(UpdateTaskParamParam& record);
  void OnGetTaskInfo(GetTaskInfoParam& record);
  void OnGetResInfo(GetResInfoParam& record);
  void OnStopAll();
  ZORVTask* find(uint64_t taskId) const;
  // Steps of a stop without the table: logs, state, request, file, timers.
  static void shutdown(ZORVTask* task);

  std::atomic<bool> inited_{false};
  uint64_t nextTaskID_ = 1000;
  std::list<ZORVTask*> tasks_;
};

}  // namespace p2p
