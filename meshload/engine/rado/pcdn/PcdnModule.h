#pragma once

// p2p::rado::pcdn::PcdnModule: the peer-CDN module, one per process. The
// media file service makes it on its first start and keeps it across engine
// restarts; each start hands it the running engine (sApp), each stop takes
// the engine away again.
//
// It decides, for one request of one resource, which peer-CDN kind may
// serve it (prepareTask), keeps the kinds' switches, and builds the URLs of
// the two HTTP kinds that the peer-CDN block (PCDNBlock) fetches from:
//   3 vp2p: the CDN URL's path and query on the host "fs/pcdn_host", with
//           the origin host as "origin=" and "fromtag=" set;
//   4 xcdn: the resource's XCDN address from the maker's service.
// The two SDK kinds (1 NX, 2 Orb) are outside libraries that this build
// does not bind: their loaders log that they are not bound and fail, so
// these kinds are never chosen and no NX task is ever opened. The task
// table and its reference counts are kept for a build that binds one.
//
// Every engine of the process runs prepareTask on its own thread, so the
// kind flags and the once-only warnings are atomic; kPcdn and sApp, which
// an SDK's threads would read, are atomic too. The NX task table is only
// used once an SDK is loaded, which this build never does.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "framework/Object.h"
#include "rado/heavy/RangeQueue.h"

namespace p2p {
class Application;
}
namespace p2p::rado::cache {
class Resource;
}

namespace p2p::rado::pcdn {

enum PcdnKind : int32_t {
  kPcdnNone = 0,
  kPcdnNx = 1,
  kPcdnOrb = 2,
  kPcdnVp2p = 3,
  kPcdnXcdn = 4,
};

// One NX task of the table.
struct NxTaskInfo {
  int64_t fileSize = 0;
  std::string text1;
  std::string text2;
  std::string fileHash;
  // 0 opened, 1 ready, 2 failed.
  int32_t state = 0;
  std::set<uint16_t> failedBlocks;
  int32_t refCount = 0;
  // Seconds since the epoch when the count reached 0; 0 while referenced.
  double closeTime = 0;
  heavy::RangeQueue requested;
  uint64_t pcdnBytes = 0;
  uint8_t engineMark = 0;
};

class PcdnModule : public Object {
 public:
  PcdnModule() = default;
  ~PcdnModule() override;

  int init() override;
  int destroy() override;
  // Unbinds the engine, closes the SDKs' tasks and clears every kind flag.
  void clear();

  // The configured kind (fs/pcdn_switch) after loading what it needs; 0
  // for a kind that cannot be had.
  int32_t loadPcdnLib();
  // The kind that may serve this request of res; 0 when none. For the NX
  // kind the task id is written to nxTaskId.
  int32_t prepareTask(const std::string& url, cache::Resource* res, int32_t& nxTaskId,
                      bool typeCheck);
  // Whether one ";"-separated piece of list occurs in mime; an empty list
  // accepts every non-empty mime.
  static bool supportMime(const std::string& list, const std::string& mime);
  // Whether url qualifies for xcdn ("fs/pcdn_xcdn_vhosts").
  bool isResMatchXCDN(const std::string& url, bool noXcdn) const;

  // The SDK loaders: 1 when loaded. Neither library is bound in this build.
  int loadNXSDK();
  int loadOrbPcdn();

  // NX tasks: open (task id or -1), ask for a range (0 accepted, else 1),
  // close (one reference), mark a block failed, and the ready report.
  int32_t openNXTask(const std::string& url, int64_t fileSize, const std::string& fileHash,
                     uint32_t bitrate);
  int requestNXData(int32_t nxTaskId, int64_t offset, int64_t length, uint16_t blkid,
                    int32_t& reqId);
  void closeNXTask(int32_t nxTaskId);
  void setNXTaskBlkError(int32_t nxTaskId, uint16_t blkid);
  void onNXReady(int32_t nxTaskId, int64_t fileSize, int32_t chunkSize);

  // The vp2p URL of a CDN URL; empty when the URL has no host and path.
  std::string getVp2pUrl(const std::string& url, cache::Resource* res) const;
  // url with "dec_resource_id" and "dec_resource_file_size" appended.
  static std::string getExtraIdUrl(const std::string& url, int64_t fileSize, const std::string& id);

  // The kind the flow report names: the first flag set, NX 1, Orb 2, vp2p
  // 3, xcdn 4, else 0.
  int32_t activeKind() const;

  std::string nxAppId;
  // A credential of the host: handed only to the SDK, never logged.
  std::string nxAppKey;
  std::string nxLibPath;
  std::string nxUserPath;
  std::string orbLibPath;
  std::atomic<bool> nxLoaded{false};
  std::atomic<bool> orbLoaded{false};
  std::atomic<bool> vp2pEnabled{false};
  std::atomic<bool> xcdnEnabled{false};
  std::map<int32_t, NxTaskInfo> tasks;

  // Host names of the built-in configuration: the peer-CDN host of vp2p
  // URLs and the origin named for pzm/pzv files on an address literal.
  // Neither resolves, so a vp2p kind switched on without "fs/pcdn_host"
  // fails over to the CDN at once.
  static constexpr const char* kDefaultPcdnHost = "vp2p.pcdn.invalid";
  static constexpr const char* kDefaultObbHost = "obb.pcdn.invalid";

  // The engine the module posts its callbacks to; null while none runs.
  static std::atomic<Application*> sApp;

 private:
  // Logs once per kind that its SDK is not bound.
  void notBound(int32_t kind);
  std::atomic<bool> notBoundLogged_[3] = {};
};

extern std::atomic<PcdnModule*> kPcdn;

// Keeps the host's NX paths (the library path must not be empty).
void SetNXLibPath(const std::string& appId, const std::string& appKey, const std::string& libPath,
                  const std::string& userPath);

}  // namespace p2p::rado::pcdn
