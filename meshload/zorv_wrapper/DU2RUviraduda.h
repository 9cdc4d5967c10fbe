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
#include <memory>
#include <string>

#include "zorv_wrapper/ZORVCommand.h"

namespace p2p {
class AsyncApplication;
}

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

class DU2RUviraduda {
 public:
  static DU2RUviraduda* instance();

  // 0 started (or already up), -1 failure.
  int Init(const char* param, const char* guid, const char* cacheDir, const char* config);
  // 0 stopped, -1 not up (or refused on an interface thread).
  int UnInit();

  bool inited() const { return inited_.load(); }

  // Hands a command with its record to DI2Z_UZAD (sent or posted by id).
  // For a sent id: false when it never ran (no thread, queue closed, or the
  // call came from an interface thread); *result gets the handler's answer.
  bool issue(int32_t id, const std::shared_ptr<ZORVParam>& record, int* result = nullptr);

  // The handler of every interface command (on DI2Z_UZAD).
  static int commandCb(int32_t id, const std::shared_ptr<ZORVParam>& record);

  // True on DI2Z_UZAD and DI2D_ORAD_AZ.
  static bool onInterfaceThread();

 private:
  DU2RUviraduda() = default;
  int handle(int32_t id, ZORVParam& record);

  std::atomic<bool> inited_{false};
};

}  // namespace p2p
