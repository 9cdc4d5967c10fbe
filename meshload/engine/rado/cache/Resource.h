#pragma once

// p2p::rado::cache::Resource: one cached file of the cache store, named by
// its resource id. The cache context creates and owns every resource and
// keeps it registered until the context goes; traffics, blocks and listeners
// hold raw pointers to it and rely on that.
//
// A resource holds its block list, answers which bytes and blocks are
// cached, reads byte ranges and whole blocks, and takes the bytes that the
// delivery engines download. All disk work goes through its download file
// on the disk thread; every callback runs later on the engine thread, never
// inside the call that accepted the request. "Available" bytes are the
// union of the download file's requested-write ranges and the bytes held in
// the memory cache.
//
// The files of the class: Resource.cpp (creation, paths, loading from disk,
// dismissal, destruction), ResourceBlocks.cpp (reads, writes, blocks),
// ResourceMemCache.cpp (the memory cache), ResourceMeta.cpp (metadata and
// the whole-file MD5), ResourceAddress.cpp (backup and XCDN addresses, the
// peer test, the mesh swap and the side contents).

#include <event2/event.h>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/MultiObservable.h"
#include "framework/function.h"
#include "framework/test_access.h"
#include "framework/utilities.h"
#include "rado/Stat.h"
#include "rado/heavy/RangeQueue.h"
#include "rado/params.h"

namespace p2p::http {
class Request;
}
namespace p2p::rado::nan {
class Master;
}
namespace p2p::rado::kad {
class Blocklist;
class Node;
}  // namespace p2p::rado::kad
namespace p2p::rado::heavy {
class DownloadFile;
}

namespace p2p::rado::cache {

class Context;

// One block of a resource: start and end are file offsets, the end
// inclusive (size = end - start + 1).
struct Block {
  uint16_t id = 0;
  int64_t size = 0;
  std::string uri;
  std::string mime = "application/octet-stream";
  int64_t start = 0;
  int64_t end = 0;
  std::string digest;
  // 1 MD5, 2 SHA-1, 3 CRC16, 4 CRC16 over every 128th byte, else BLAKE3
  // over pieces.
  int32_t digestType = 0;
  std::vector<std::string> subDigests;
  bool cdnDownloading = false;
  double cdnStartTime = 0;
  bool preDownloaded = false;
  // Dropped from an external cache file (whose bytes are never touched).
  bool discached = false;
  // When the mesh last announced the block as held (seconds; 0: not held).
  double announceTime = 0;

  // The block's last byte: its end when the record gives one.
  int64_t last() const { return end != 0 ? end : start + size - 1; }
};

// One cache block of the memory cache: a span of the file aligned to the
// cache block length, with the bytes held in it as disjoint, non-touching
// ranges, each in one array.
struct BlockMemCache {
  uint64_t start = 0;
  uint64_t length = 0;
  std::map<heavy::range, std::string> buffers;

  // 0 taken (also when the bytes were held already), 1 refused.
  int addBuffer(uint64_t offset, p2p::Buffer& buffer);
  // 0 with the bytes in out, 1 when no held range holds them all.
  int getBuffer(uint64_t offset, uint64_t length, p2p::Buffer& out) const;
  uint64_t heldBytes() const;
};

class Resource : public p2p::MultiObservable<Resource> {
 public:
  using ReadCallback = p2p::function<void(int, p2p::Buffer&, void*)>;
  using DismissCallback = p2p::function<void(int)>;
  // Wall-clock milliseconds; tests give their own.
  using Clock = p2p::function<int64_t()>;

  // A pending read.
  struct LoadCallbackInfo {
    void* user = nullptr;
    ReadCallback callback;
    int64_t offset = 0;
    size_t size = 0;
    // Only for reads served from the memory cache.
    bool* cancel = nullptr;
  };

  Resource();
  ~Resource() override;

  // Creates the mesh, the peer block list with its one-second timer and the
  // download file. 0.
  int init() override;
  // Releases everything the resource holds; no read callback runs after.
  int destroy() override;

  // Binds names, statistics and default paths. 0 (a missing cache context
  // is logged: "cache context is null!").
  virtual int prepare();
  // Reads a whole block (its id must be in the block list).
  virtual int load(uint16_t blkid, ReadCallback callback, void* user, uint64_t* opid);
  // Loads cached metadata or asks the metadata service (ResourceMeta.cpp).
  virtual void getMeta(const std::string& metaUrl, const std::string& url, const HeaderMap& headers,
                       bool force);

  // --- paths, loading and dismissal ---------------------------------------
  // directory; data path = directory + "/" + resource id unless fullPath is
  // given; the property at propertyPath when that names a ".property" file,
  // else ".property" beside the data file. Loads the download file.
  void setPath(const std::string& directory, const std::string& fullPath = std::string(),
               const std::string& propertyPath = std::string());
  // Rebuilds the block list from the download file. False (logged) when
  // there is nothing usable on disk.
  bool loadResFromDisk();
  // Removes the resource's own files through the disk thread; an external
  // resource is re-pointed at its own directory instead. 0 accepted (the
  // callback follows for an own resource), else the refusal's code.
  int reqDismiss(DismissCallback callback, uint64_t* opid);
  void respDismiss(int code);

  // --- reads, writes and blocks -------------------------------------------
  int reqRead(int64_t offset, size_t size, ReadCallback callback, void* user, uint64_t* opid);
  void respRead(int err, int64_t offset, p2p::Buffer& buffer, void* record);
  int reqWrite(p2p::Buffer& buffer, int64_t offset, uint64_t* opid, bool force);
  void respWrite(int err, int64_t offset, int64_t length);
  void cached(uint16_t blkid);
  int disCached(uint16_t blkid);
  bool hasCached(int64_t offset, int64_t length) const;
  bool hasCachedBlock(uint16_t blkid) const;
  // The mesh partner that holds the block with the fewest running requests,
  // skipping excluded and blocked names and the other address family; null
  // when none.
  kad::Node* fetch(uint16_t blkid, const std::vector<std::string>& excluded, bool ipv6);
  int64_t cacheBytes() const;
  uint64_t diskCacheBytes() const;
  bool isAllDataWroteFile() const;
  int cancelOperation(uint64_t opid);
  void checkIO(uint32_t expireMs);
  // The available ranges: requested writes and memory-cache bytes.
  heavy::RangeQueue availableRanges() const;

  // --- memory cache --------------------------------------------------------
  int addMemCache(int64_t offset, p2p::Buffer& buffer);
  int clearMemCache();

  // --- metadata ------------------------------------------------------------
  // The request form: decides whether and how to ask for metadata; ends in
  // the "metadata" or the "error" event.
  void getMeta(const std::string& url, http::Request* request, const HeaderMap& headers);
  // While held, a metadata request that has to go to the service waits
  // (answers from the cache and refusals still come at once); the last
  // release sends it. A play holds it while it sends its first origin
  // request, so that the player's first bytes are not behind the set-up
  // of a second request.
  void holdMetaRequests() { ++metaHolds_; }
  void releaseMetaRequests();
  // Applies a metadata answer whole, or nothing of it (false).
  bool handleMetaResp(const std::string& text);
  bool reClipBlocks(int64_t blockSize);
  void setFileMD5(const std::string& md5);
  void checkAndCalcFileMD5();
  void respCalcMD5(int code, const std::string& md5);
  // The metadata URL of this resource.
  std::string metaUrl() const;

  // --- addresses, peers, side contents ------------------------------------
  std::string getNextBackupURL(const std::string& current) const;
  std::string getXCDNUrl(std::string& cdnHostOut, std::string& xcdnHostOut);
  int fetchXCDNUrl(const std::string& cdnUrl);
  bool needPeers() const;
  void newMaster(nan::Master* mesh);
  void saveContent(const std::string& name, p2p::Buffer& buffer);
  int loadContent(const std::string& name, p2p::Buffer& buffer);

  // The property path rule of setPath.
  const std::string& propertyPath() const { return propertyPath_; }
  int64_t nowMs() const { return now ? now() : time::currentMilliSecond(); }
  double nowSeconds() const { return static_cast<double>(nowMs()) / 1000.0; }

  // Fields, in declaration order.
  event_base* base = nullptr;
  Context* owner = nullptr;
  nan::Master* master = nullptr;
  std::string resid;
  std::string dir;
  std::string dataPath;
  // 0: the file lies in the cache's own tree; 1: an external file.
  uint8_t external = 0;
  int64_t fileSize = 0;
  int64_t fileSize2 = 0;
  std::string mime;
  std::string fileHash;
  std::string fileMD5;
  uint64_t md5Opid = 0;
  int64_t grade = 0;
  int64_t creationTime = 0;
  // The registry's access time and interval (eviction).
  uint64_t lastAccessTime = 0;
  uint64_t accessInterval = 0;
  // Peers' block requests: the last one's time (ms, the creation time
  // before any) and the smoothed interval between them (ms, 0 before any).
  int64_t lastBlockRequestMs = 0;
  uint64_t blockRequestInterval = 0;
  std::map<uint16_t, Block*> blocks;
  // The mesh block threshold.
  uint64_t blocksPerCharge = 50;
  http::Request* metaRequest = nullptr;
  // A metadata answer was applied.
  bool metaFromServer = false;
  Stat::Resource* stat = nullptr;
  kad::Blocklist* blocklist = nullptr;
  // Seconds; the last failed metadata request.
  double lastMetaRequest = 0;
  int32_t userCount = 0;
  // The user count fell to 0: the mesh's meter of the whole resource
  // forgets its history, so that a later play measures afresh.
  void lastUserEnded();
  bool metaReady = false;
  bool exited = false;
  bool locateLimited = false;
  std::string cacheTag;
  std::map<uint64_t, LoadCallbackInfo*> pendingReads;
  DismissCallback dismissCallback;
  heavy::DownloadFile* downloadFile = nullptr;
  std::vector<std::string> backupUrls;
  std::list<BlockMemCache*> memCache;
  // Set by every read and every write that is not forced; 0 before the
  // first (the memory cache's idle time).
  int64_t lastMemCacheUse = 0;
  std::string xcdnUrl;
  std::string cdnHost;
  std::string xcdnHost;
  double xcdnTime = 0;
  http::Request* xcdnRequest = nullptr;

  // Kept for the delivery engines and the media proxy.
  int32_t priority = 0;
  std::string externalFilePath;
  bool noXcdn = false;
  bool sizeConfirmed = false;
  std::string fastestNeighbour;
  int32_t lastCdnStatus = 0;
  int32_t lastCdnError = 0;
  // Why a download of the resource gave up (the multipart engine: 209209
  // peer time-out of an only-peer resource, 209238 the same without
  // metadata); 0 none.
  int32_t downloadErrorCode = 0;
  // The CDN URL and the address that last answered, shown to the host.
  std::string cdnUrlText;
  std::string cdnIpText;
  // Traffics counted as users, and the running ones with their start (ms),
  // filled by the starters; the total running time of those ended (ms).
  std::map<const void*, int64_t> runningTraffics;
  int64_t runningTime = 0;

  // Play members, written by the host's play reports and the media proxy's
  // request parameters, read by the ordered engine's flow control.
  // playState bits: 1 pre-play, 8 and 256 playing. Times are wall-clock ms,
  // positions ms unless named "Size" (bytes).
  uint32_t playState = 0;
  uint32_t playPos = 0;
  uint32_t bufferPos = 0;
  uint32_t duration = 0;
  uint32_t bitrate = 0;
  uint32_t headSize = 0;
  int64_t playReportTime = 0;
  uint32_t playPosSize = 0;
  uint32_t needBufferSize = 0;
  int64_t play2ReportTime = 0;
  bool enableBufferSizeLimit = false;
  // 1 limit on, 2 limit off, 0 not given.
  uint32_t sendDataLimitState = 0;
  uint32_t outsideEmergencyTime = 0;
  uint32_t preCDNSize = 0;
  uint32_t preP2PSize = 0;
  bool vodFile = false;
  int64_t readPos = 0;
  int64_t vodHead = 0;
  int64_t vodRate = 0;
  // Request parameters the media proxy keeps: first HTTP buffer ("xfhbs",
  // bytes), minimum buffer time ("xminbufferms"), the pre-download peer
  // time-out ("xprep2ptimeout", ms) and its deadline (epoch ms).
  uint32_t firstHttpBufferSize = 0;
  uint32_t minBufferMs = 0;
  uint32_t preP2PTimeout = 0;
  int64_t preP2PDeadline = 0;

  // Copied from a local fetch's request (xcustag or the default report
  // tag's key, xonlyp2pdown, xfdpt, xfedt; "xmode" = "ordered"; the
  // autosave "xfilepath").
  std::string reportTag;
  bool onlyP2PDownload = false;
  uint32_t fileDownloadP2PTimeout = 0;
  uint32_t fileExpectDownloadedTime = 0;
  bool ordered = false;
  std::string fullDataPath;

  Clock now;

 private:
  friend struct p2p::test::Access;
  // The blocks whose last byte lies in [offset, offset + length).
  std::vector<uint16_t> blocksEndingIn(int64_t offset, int64_t length) const;
  // The blocks that share a byte with [offset, offset + length).
  std::vector<uint16_t> blocksTouching(int64_t offset, int64_t length) const;
  void deliverMemCacheRead(uint64_t opid);
  void flushMemBlock(BlockMemCache* blk);
  void metaSuccess(http::Request* req, bool cacheMeta);
  void metaComplete(http::Request* req, const std::string& metaUrlText, const std::string& url,
                    const HeaderMap& headers, bool force, double started);
  void xcdnComplete(http::Request* req);
  void skipMeta();
  void setHeadCount();
  // The service request of getMeta.
  void sendMetaRequest(const std::string& metaUrlText, const std::string& url,
                       const HeaderMap& headers, bool force);
  struct HeldMeta {
    std::string metaUrl, url;
    HeaderMap headers;
    bool force = false;
  };
  int metaHolds_ = 0;
  std::optional<HeldMeta> heldMeta_;

  std::string propertyPath_;
  std::string statResid_;
  uint64_t nextMemOpid_ = 0;
};

}  // namespace p2p::rado::cache
