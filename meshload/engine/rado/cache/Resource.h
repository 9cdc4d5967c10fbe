#pragma once

// p2p::rado::cache::Resource: one cached file of the cache store, named by
// its resource id. The cache context creates and owns every resource and
// keeps it registered until the context goes; traffics, blocks and listeners
// hold raw pointers to it and rely on that.
//
// This file holds the record (its fields and their defaults), its creation
// (the mesh and the block list), the opening of its statistics record, its
// paths, and the removal of its files. Its blocks, data file, memory cache
// and metadata are added by their own files.

#include <event2/event.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "framework/MultiObservable.h"
#include "framework/function.h"
#include "framework/utilities.h"
#include "rado/Stat.h"

namespace p2p::http {
class Request;
}
namespace p2p::rado::nan {
class Master;
}
namespace p2p::rado::kad {
class Blocklist;
}
namespace p2p::rado::heavy {
class DownloadFile;
}

namespace p2p::rado::cache {

class Context;

// One block of a resource.
struct Block {
  uint16_t id = 0;
  // The block's data is no longer in the data file.
  bool discached = false;
};

class Resource : public p2p::MultiObservable<Resource> {
 public:
  // Called with 0 and "" when the files are gone, else a non-zero code and
  // the reason.
  using DismissCallback = p2p::function<void(int code, const std::string& message)>;

  Resource();
  ~Resource() override;

  // Creates the mesh (class name "Master") and the block list (class name
  // "Blocklist", its one-second timer on the engine's loop). 0.
  int init() override;
  // Deletes mesh, blocks and block list and closes the statistics record.
  int destroy() override;

  // Takes the loop from the owner, opens the statistics record (upload flag
  // from the mesh role, true for role 0) and, when both paths are empty,
  // places the resource at <duty directory>/<resource id>. 0; 1 without an
  // owner ("cache context is null!").
  virtual int prepare();

  // directory; data path = directory + "/" + resource id unless fullPath is
  // given; the property lies at propertyPath when it names a ".property"
  // file, else at ".property" in the data file's directory.
  void setPath(const std::string& directory, const std::string& fullPath = std::string(),
               const std::string& propertyPath = std::string());

  // Drops what the resource holds in memory and lets its data file close
  // when idle for expireMs.
  void checkIO(uint32_t expireMs);

  // Removes the resource's files and calls back with the result. Only a
  // resource directory that lies inside the owner's duty directory is
  // removed; links are never followed. opid receives the operation id (0:
  // done at once).
  void reqDismiss(DismissCallback done, uint64_t* opid);

  // Bytes of the resource held by the cache.
  int64_t diskCacheBytes() const;

  // The property path rule of setPath.
  const std::string& propertyPath() const { return propertyPath_; }

  // Fields, in declaration order (see the cache context for their use).
  event_base* base = nullptr;
  Context* owner = nullptr;
  nan::Master* master = nullptr;
  std::string resid;
  std::string dir;
  std::string dataPath;
  uint8_t external = 0;
  int64_t fileSize = 0;
  int64_t fileSize2 = 0;
  std::string mime;
  std::string fileHash;
  std::string fileMD5;
  uint64_t md5Opid = 0;
  int64_t grade = 0;
  uint64_t lastAccessTime = 0;
  uint64_t accessInterval = 0;
  std::map<uint16_t, Block*> blocks;
  uint64_t blocksPerCharge = 50;
  http::Request* metaRequest = nullptr;
  bool metaFromServer = false;
  Stat::Resource* stat = nullptr;
  kad::Blocklist* blocklist = nullptr;
  double lastMetaRequest = 0;
  int32_t userCount = 0;
  bool metaReady = false;
  bool exited = false;
  std::string cacheTag;
  heavy::DownloadFile* downloadFile = nullptr;
  std::vector<std::string> backupUrls;
  uint64_t lastMemCacheUse = 0;

 private:
  std::string propertyPath_;
  std::string statResid_;
};

}  // namespace p2p::rado::cache
