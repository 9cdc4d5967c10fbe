#pragma once

// The engine commands of the C API: each export checks its arguments under
// kMutex, packs them into one command and hands it to the engine thread;
// exports that only inform the engine post it, those that need an answer
// send it and wait. A sent command that the engine refused (its queue is
// closed) counts as failed: the export answers its failure value.
//
// Execute runs on the engine thread and reaches only that thread's services:
// the file server (rado::kServer) and its cache store, the local media proxy
// and the request relay. A missing service makes Execute do nothing, or
// answer -1 where the command has a result.
//
// ZO2DResInfo and ZO2D_getResInfo hold the library's own strings; they are
// for parts of the library built together (the download tasks, pre-push).

#include <cstdint>
#include <string>

#include "Command.h"
#include "rado/Stat.h"

struct ZO2DResInfo {
  std::string resID;
  std::string reserved;
  std::string filePath;
  // The download-information JSON; written only when asked for and the
  // engine keeps statistics for the resource.
  std::string downloadInfo;
  std::string cdnUrl;
  std::string cdnIp;
  int64_t fileSize = 0;
  int64_t downloadSize = 0;
  // 1 when the size is known and every byte is cached.
  int32_t status = 0;
  int32_t cdnHttpStatus = 0;
  int32_t cdnErrorCode = 0;
  bool wantDownloadInfo = false;
};

// 0 filled, -1 no engine (or the command failed), -2 bad argument or no
// such resource (the record is then left as it was).
extern "C" int32_t ZO2D_getResInfo(const char* resId, ZO2DResInfo* info);

namespace p2p {

class GetResInfoCommand : public Command {
 public:
  GetResInfoCommand(std::string resId, ZO2DResInfo* info) : resId_(std::move(resId)), info_(info) {}
  void Execute() override;

 private:
  std::string resId_;
  ZO2DResInfo* info_;
};

class GetAllResInfoCommand : public Command {
 public:
  GetAllResInfoCommand(char* buffer, uint64_t length) : buffer_(buffer), length_(length) {}
  // 0 written, -1 no service or the list did not fit (buffer unchanged).
  void Execute() override;

 private:
  char* buffer_;
  uint64_t length_;
};

class ClearCacheCommand : public Command {
 public:
  explicit ClearCacheCommand(std::string resId) : resId_(std::move(resId)) {}
  void Execute() override;

 private:
  std::string resId_;
};

class GetCacheSizeCommand : public Command {
 public:
  GetCacheSizeCommand(uint64_t* sizeOut, std::string cacheTag)
      : sizeOut_(sizeOut), cacheTag_(std::move(cacheTag)) {}
  void Execute() override;

 private:
  uint64_t* sizeOut_;
  std::string cacheTag_;
};

class GetCachePathCommand : public Command {
 public:
  void Execute() override;
  std::string cachePath;
};

class UpdateResAccessCommand : public Command {
 public:
  explicit UpdateResAccessCommand(std::string resId) : resId_(std::move(resId)) {}
  void Execute() override;

 private:
  std::string resId_;
};

// The texts of the two JSON records (compact, numbers as plain integers).
std::string downloadInfoJson(const std::string& resid, const rado::Stat::Resource& stat);

}  // namespace p2p
