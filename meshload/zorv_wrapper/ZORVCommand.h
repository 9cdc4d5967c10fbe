#pragma once

// Interface commands: how every operation of the download-task interface
// reaches its command thread DI2Z_UZAD, and how task results reach the
// callback thread DI2D_ORAD_AZ.
//
// An operation makes a record (owner, task id, its inputs, cleared outputs),
// wraps a second reference to it in a ZORVCommand and hands the command to
// DI2Z_UZAD: sent (the caller waits until the handler ran, then reads the
// record's outputs or the command's result) or posted (nothing is read).
// A sent command that never ran, because the thread's queue is closed,
// leaves the record as it was made and answers failure.
//
// Command ids:
//   200001 start (callback object)     200009 user data (posted)
//   200002 stop                        200010 pushed event (posted)
//   200003 pause                       200011 task exists
//   200004 resume                      200012 start (plain callbacks)
//   200005 stop every task (UnInit)    200013 change a task's parameters
//   200006 local URL of a task         200014 download information
//   200007 player position (posted)    200015 resource information
//   200008 task key and value (posted)
// Callback ids (posted by tasks to DI2D_ORAD_AZ): 300001 progress,
// 300002 finished, 300003 failed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Command.h"

struct ZO2DResInfo;

namespace zorv {
class IHPCallback;
}

namespace p2p {

class DU2RUviraduda;

enum ZORVCommandId : int32_t {
  kCmdStart = 200001,
  kCmdStop = 200002,
  kCmdPause = 200003,
  kCmdResume = 200004,
  kCmdStopAll = 200005,
  kCmdGetLocalUrl = 200006,
  kCmdUpdatePlayMsg = 200007,
  kCmdUpdateTaskInfo = 200008,
  kCmdSetUserData = 200009,
  kCmdPushEvent = 200010,
  kCmdCheckTask = 200011,
  kCmdStart2 = 200012,
  kCmdUpdateTaskParam = 200013,
  kCmdGetTaskInfo = 200014,
  kCmdGetResInfo = 200015,
  kCbProgress = 300001,
  kCbFinish = 300002,
  kCbError = 300003,
};

// True for the ids whose caller waits.
bool isSentCommand(int32_t id);

struct ZORVParam {
  ZORVParam(DU2RUviraduda* o, int32_t task) : owner(o), taskId(task) {}
  virtual ~ZORVParam() = default;
  DU2RUviraduda* owner = nullptr;
  // -1 when the command names no task.
  int32_t taskId = -1;
};

using ProgressFn =
    std::function<void(int32_t taskId, int32_t speed, int64_t downloaded, int64_t total)>;
using FinishFn = std::function<void(int32_t taskId)>;
using ErrorFn = std::function<void(int32_t taskId, int32_t module, int32_t code)>;

struct StartParam : ZORVParam {
  using ZORVParam::ZORVParam;
  std::string url;
  std::string param;
  zorv::IHPCallback* callback = nullptr;
};

struct Start2Param : ZORVParam {
  using ZORVParam::ZORVParam;
  std::string url;
  std::string param;
  ProgressFn progress;
  FinishFn finish;
  ErrorFn error;
};

struct GetLocalURLParam : ZORVParam {
  using ZORVParam::ZORVParam;
  std::string url;  // out
};

struct UpdatePlayMsgParam : ZORVParam {
  using ZORVParam::ZORVParam;
  uint32_t playPosMs = 0;
  uint32_t remainMs = 0;
};

struct UpdateTaskInfoParam : ZORVParam {
  using ZORVParam::ZORVParam;
  std::string key;
  std::string value;
};

struct SetUserDataParam : ZORVParam {
  using ZORVParam::ZORVParam;
  std::string key;
  std::string value;
};

struct PushEventParam : ZORVParam {
  using ZORVParam::ZORVParam;
  int32_t event = 0;
};

struct CheckTaskParam : ZORVParam {
  using ZORVParam::ZORVParam;
  bool exists = false;  // out
};

struct UpdateTaskParamParam : ZORVParam {
  using ZORVParam::ZORVParam;
  std::string param;
  char* buffer = nullptr;  // out, caller memory
  int32_t length = 0;
};

struct GetTaskInfoParam : ZORVParam {
  using ZORVParam::ZORVParam;
  char* buffer = nullptr;  // out, caller memory
  int32_t length = 0;
  bool ok = false;  // out
};

struct GetResInfoParam : ZORVParam {
  using ZORVParam::ZORVParam;
  ZO2DResInfo* info = nullptr;  // out, caller memory
  bool ok = false;              // out
};

using ZORVHandler = int (*)(int32_t id, const std::shared_ptr<ZORVParam>& record);

// One interface command; Execute runs the handler on DI2Z_UZAD and keeps its
// answer as the command's result.
class ZORVCommand : public Command {
 public:
  ZORVCommand(ZORVHandler handler, int32_t id, std::shared_ptr<ZORVParam> record)
      : handler_(handler), id_(id), record_(std::move(record)) {}
  void Execute() override;
  int32_t id() const { return id_; }

 private:
  ZORVHandler handler_;
  int32_t id_;
  std::shared_ptr<ZORVParam> record_;
};

// The record of a task result.
struct ZORVCallbackParam {
  zorv::IHPCallback* callback = nullptr;
  ProgressFn progress;
  FinishFn finish;
  ErrorFn error;
  int32_t speed = 0;
  int64_t downloaded = 0;
  int64_t total = 0;
  int32_t errorCode = 0;
  uint64_t taskId = 0;
  DU2RUviraduda* owner = nullptr;
};

using ZORVCallbackHandler = int (*)(int32_t id, const std::shared_ptr<ZORVCallbackParam>& record);

class ZORVCallbackCommand : public Command {
 public:
  ZORVCallbackCommand(ZORVCallbackHandler handler, int32_t id,
                      std::shared_ptr<ZORVCallbackParam> record)
      : handler_(handler), id_(id), record_(std::move(record)) {}
  void Execute() override;

 private:
  ZORVCallbackHandler handler_;
  int32_t id_;
  std::shared_ptr<ZORVCallbackParam> record_;
};

}  // namespace p2p
