#pragma once

// The ".property" side file of a cached resource: file size, block layout,
// ranges already on disk, whole-file MD5, media type, cache tag, grade, the
// host's extra information and the last access time, so that a restarted
// engine resumes a partial download and eviction ranks resources without
// opening their data.
//
// The file is one VideoProperty written as top-level Vek fields, tags 1 to
// 17 in ascending order, every field present even when 0 or empty. Fields
// that this engine does not interpret are carried from Init to SyncFile
// unchanged.
//
// SyncFile never rewrites the file in place: it writes a temporary file in
// the same folder, syncs it to the device and renames it over the old one,
// so a crash at any moment leaves either the old or the new file whole.
//
// A PropertyFile is used on one engine thread only; it has no lock.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "framework/VekBuffer.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"
#include "rado/heavy/RangeQueue.h"

namespace p2p::rado::heavy {

using VekWriter = kor::VekOutputStream<kor::BufferWriter>;
using VekReader = kor::VekInputStream<kor::BufferReader>;

struct RangeInfo {
  int64_t offset = 0;
  int64_t length = 0;

  void writeTo(VekWriter& os) const;
  void readFrom(VekReader& is);
};

struct ClipInfo {
  static constexpr uint32_t kNameCapacity = 64;

  char clipName[kNameCapacity] = {};  // tag 1, carried
  uint32_t clipNameLength = 0;
  int32_t clipIndex = 0;                    // tag 2, written as 0
  int32_t clipFlags = 0;                    // tag 3, carried
  int64_t lastAccessTime = 0;               // tag 4, seconds since the epoch
  int64_t fileSize = 0;                     // tag 5
  int64_t downloadedSize = 0;               // tag 6 (tag 7 is written equal to it)
  int64_t blockSize = 0;                    // tag 8
  std::vector<RangeInfo> blockRanges;       // tag 9
  std::vector<RangeInfo> downloadedRanges;  // tag 10

  void reset();
  void writeTo(VekWriter& os) const;
  void readFrom(VekReader& is);
};

struct VideoProperty {
  static constexpr uint32_t kNameCapacity = 128;

  int32_t version = 0;            // tag 1, carried
  char name[kNameCapacity] = {};  // tag 2
  uint32_t nameLength = 0;
  int32_t field3 = 0;               // tag 3, carried
  int32_t field4 = 0;               // tag 4, carried
  std::vector<ClipInfo> clipInfos;  // tag 5, exactly one in a valid file
  int64_t field6 = 0;               // tags 6 to 12, carried
  std::vector<std::string> field7;
  std::vector<int32_t> field8;
  std::string field9;
  std::vector<uint8_t> field10;
  std::vector<std::string> field11;
  std::vector<ClipInfo> field12;
  std::string mime;      // tag 13
  int64_t grade = 0;     // tag 14
  std::string cacheTag;  // tag 15
  std::string fileMD5;   // tag 16
  std::string extInfo;   // tag 17

  VideoProperty() { resetDefautlt(); }

  // Every field 0 or empty, with one all-zero clip.
  void resetDefautlt();
  // Tags 1 to 17 as top-level fields.
  void writeTo(VekWriter& os) const;
  // Decodes tags 1 to 17 in order; throws the Vek errors. Fields read
  // before an error keep their values.
  void readFields(VekReader& is);

  // The name as text, and a setter that keeps its first 127 bytes.
  std::string nameText() const { return std::string(name, nameLength); }
  void setName(const std::string& text);
};

class PropertyFile {
 public:
  // Files of 0 bytes or of this size or more are not read.
  static constexpr long kMaxFileSize = 1048576;

  PropertyFile() = default;
  PropertyFile(const PropertyFile&) = delete;
  PropertyFile& operator=(const PropertyFile&) = delete;
  ~PropertyFile();

  // 0 loaded (or the same path again, not reread); 2 no file (the property
  // keeps what it held); 22 null path; another errno-like code for an open,
  // size, read or decoding failure.
  int Init(const char* path);
  // 0 written; 22 without path or with a clip count other than 1; else the
  // system error number of the failing step. The old file stays whole when
  // writing fails.
  int SyncFile();
  // The bytes SyncFile would write: 0, or 22 without path or with a clip
  // count other than 1, EINVAL when encoding fails.
  int Encode(std::string& out) const;
  // Replaces the file at path with bytes the way SyncFile does (temporary
  // file, sync, rename, folder sync); 0 or the failing step's errno. Safe
  // on any thread: it touches no PropertyFile.
  static int WriteBytes(const char* path, const std::string& bytes);

  std::vector<range> GetBlockRanges() const;
  int SetBlockRanges(const std::vector<range>& ranges);
  std::vector<range> GetDownloadedRanges() const;
  int SetDownloadedRanges(const std::vector<range>& ranges);

  // The one clip, or null (logged) when the count is not 1.
  ClipInfo* clip();
  const ClipInfo* clip() const;

  const char* path() const { return path_; }
  VideoProperty& property() { return property_; }
  const VideoProperty& property() const { return property_; }

  // Called after the temporary file is written and synced, before it is
  // renamed over the old file. Empty in the engine; crash tests end the
  // writing process here.
  static void (*beforeRename)(const char* tmpPath);

 private:
  bool clipValid() const;

  char* path_ = nullptr;
  VideoProperty property_;
  // What the last SyncFile wrote, and the file it made.
  struct Written {
    bool valid = false;
    std::string bytes;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
  } written_;
};

}  // namespace p2p::rado::heavy
