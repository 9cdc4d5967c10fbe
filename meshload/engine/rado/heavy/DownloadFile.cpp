#include "rado/heavy/DownloadFile.h"

#include <event2/buffer.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Application.h"
#include "Config.h"
#include "framework/SharedBlocks.h"
#include "framework/utilities.h"
#include "rado/file.h"
#include "rado/heavy/AsyncFileCommand.h"
#include "rado/heavy/Thread.h"
#include "rado/heavy/hpfs_log.h"
#include "rado/params.h"

namespace p2p::rado::heavy {

namespace {

constexpr const char* kPropertyName = ".property";

int configInt(const char* path, int def) {
  return kConfig ? kConfig->as<int>(path, def) : def;
}

uint64_t sumOf(const RangeQueue& q) {
  uint64_t sum = 0;
  for (const range& r : q.ranges()) sum += r.length;
  return sum;
}

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// "[offset, length, end) " as the log lines print a range.
std::string rangeText(uint64_t offset, uint64_t length) {
  char text[96];
  std::snprintf(text, sizeof text, "[%llu, %llu, %llu) ", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(offset + length));
  return text;
}

bool threadUsable(Thread* t) {
  return t && t->usable();
}

ASYNC_FILE_DATA* recordOf(uint64_t opid) {
  return reinterpret_cast<ASYNC_FILE_DATA*>(static_cast<uintptr_t>(opid));
}

uint64_t idOf(ASYNC_FILE_DATA* d) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d));
}

bool post(Thread* t, Command* cmd) {
  RCPtr<Command> c(cmd);
  return t->post(c);
}

}  // namespace

DownloadFile::DownloadFile() {
  m_property.property().version = 5;
}

DownloadFile::~DownloadFile() {
  Close(true);
  HPFS_INFO("[HPFS]~DownloadFile, this=[%p], opidSetSize=[%lu]", static_cast<void*>(this),
            static_cast<unsigned long>(m_opidSet.size()));
}

uint64_t DownloadFile::nowMs() const {
  return static_cast<uint64_t>(now ? now() : time::currentMilliSecond());
}

bool DownloadFile::insideOne(const RangeQueue& set, uint64_t offset, uint64_t length) {
  const range r(offset, length);
  for (const range& e : set.ranges()) {
    if (e.offset <= r.offset && r.end() <= e.end()) return true;
  }
  return false;
}

void DownloadFile::syncClip() {
  m_downloadSize = static_cast<int64_t>(sumOf(m_rqWrited));
  if (ClipInfo* c = m_property.clip()) c->downloadedSize = m_downloadSize;
  m_property.SetDownloadedRanges(m_rqWrited.ranges());
}

void DownloadFile::removeRange(uint64_t offset, uint64_t length) {
  const range r(offset, length);
  m_rqReqWrite -= r;
  m_rqWrited -= r;
}

bool DownloadFile::LoadFromPath(const std::string& dataPath) {
  if (m_proFilePath.find(kPropertyName) == std::string::npos) {
    std::string normal = dataPath;
    for (char& ch : normal) {
      if (ch == '\\') ch = '/';
    }
    m_proFilePath = parentOf(normal) + "/" + kPropertyName;
  }
  const int ret = m_property.Init(m_proFilePath.c_str());
  if (ret != 0 && ret != 2) {
    HPFS_WARN(
        "[HPFS]DownloadFile file warn: proFile Init ret=[%d], errInfo=[%s], proFilePath=[%s].", ret,
        std::strerror(ret), m_proFilePath.c_str());
    notePropertyKept();  // nothing loaded, nothing to write back
    return false;
  }
  ClipInfo* clip = m_property.clip();
  const int64_t downloaded = clip ? clip->downloadedSize : 0;
  // The data file must reach the end of the last range recorded as written
  // (the sum of the lengths says nothing about where they lie).
  std::vector<range> ranges = m_property.GetDownloadedRanges();
  int64_t needed = downloaded;
  for (const range& r : ranges) needed = std::max<int64_t>(needed, static_cast<int64_t>(r.end()));
  struct stat st {};
  const int retStat = file::utf8stat(dataPath.c_str(), &st);
  const int64_t size = retStat == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (needed > 0 && (retStat != 0 || size < needed)) {
    HPFS_WARN(
        "[HPFS]DownloadFile file warn: retStat:%d, filesize %lld less than downloadsize %lld.",
        retStat, static_cast<long long>(size), static_cast<long long>(needed));
    Reset();
    notePropertyKept();  // the emptied state is not written back
    return false;
  }
  if (clip) clip->clipIndex = 0;
  const VideoProperty& p = m_property.property();
  m_grade = p.grade;
  m_downloadSize = downloaded;
  m_blockSize = clip ? clip->blockSize : 0;
  m_mime = p.mime;
  m_cacheTag = p.cacheTag;
  m_fileMD5 = p.fileMD5;
  m_extInfo = p.extInfo;
  m_blockRanges = m_property.GetBlockRanges();
  // A new resource has no size yet: it is set once the size is known.
  if (clip && clip->fileSize > 0) SetFileSize(clip->fileSize);
  if (ranges.empty() && m_downloadSize == m_fileSize) {
    ranges.push_back(range(0, static_cast<uint64_t>(m_fileSize)));
  }
  m_rqWrited.Init(ranges);
  m_rqReqWrite.Init(m_rqWrited.ranges());
  m_property.SetDownloadedRanges(m_rqWrited.ranges());
  // The file holds this state: an unchanged property is not written again.
  notePropertyKept();
  return true;
}

void DownloadFile::SetFileSize(int64_t size) {
  if (size <= 0) {
    HPFS_ERROR("[HPFS]DownloadFile SetFileSize 0 error.");
    return;
  }
  if (m_fileSize != 0 && m_fileSize != size) {
    HPFS_DEBUG("[HPFS]DownloadFile SetFileSize filesize change. size=[%lu]",
               static_cast<unsigned long>(size));
  }
  m_fileSize = size;
  ClipInfo* clip = m_property.clip();
  if (clip) clip->fileSize = size;
  m_property.property().setName(m_name);
  if (!m_blockRanges.empty() || m_blockSize != 0) return;
  const int64_t block = calcHPDefaultBlockSize(size);
  if (block <= 0) {
    HPFS_ERROR("[HPFS]DownloadFile SetBlockSize 0 error.");
    return;
  }
  m_blockSize = block;
  if (clip) clip->blockSize = block;
  m_property.SetBlockRanges(m_blockRanges);
}

void DownloadFile::SetBlockSize(int64_t size) {
  if (size <= 0) {
    HPFS_ERROR("[HPFS]DownloadFile SetBlockSize 0 error.");
    return;
  }
  m_blockSize = size;
  m_blockRanges.clear();
  if (ClipInfo* clip = m_property.clip()) clip->blockSize = size;
  m_property.SetBlockRanges(m_blockRanges);
}

void DownloadFile::SetBlockRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  if (ranges.empty()) {
    HPFS_ERROR("[HPFS]DownloadFile SetBlockRanges empty error.");
    return;
  }
  m_blockSize = 0;
  if (ClipInfo* clip = m_property.clip()) clip->blockSize = 0;
  m_blockRanges.clear();
  for (const auto& [offset, length] : ranges) {
    m_blockRanges.emplace_back(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  }
  m_property.SetBlockRanges(m_blockRanges);
}

std::vector<std::pair<int64_t, int64_t>> DownloadFile::GetBlockRanges() const {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const range& r : m_blockRanges) {
    out.emplace_back(static_cast<int64_t>(r.offset), static_cast<int64_t>(r.length));
  }
  return out;
}

void DownloadFile::SetFileMD5(const std::string& md5) {
  if (md5.empty() || md5 == m_fileMD5) return;
  m_fileMD5 = md5;
  m_property.property().fileMD5 = md5;
  SyncFile();
}

void DownloadFile::SetGrade(int64_t grade) {
  if (grade == m_grade && grade == m_property.property().grade) return;
  m_grade = grade;
  m_property.property().grade = grade;
  SyncFile();
}

void DownloadFile::SetExtInfo(const std::string& info) {
  if (info.empty() || info == m_extInfo) return;
  m_extInfo = info;
  m_property.property().extInfo = info;
  SyncFile();
}

int DownloadFile::AsyncReadImpl(uint64_t& opid, void* object, int64_t offset, size_t size,
                                void* userData, ASYNC_FILE_DATA::Callback callback) {
  HPFS_DEBUG("[HPFS]AsyncReadImpl start, object=[%p], offset=[%lld], callback=[%p]", object,
             static_cast<long long>(offset), static_cast<void*>(&callback));
  if (size == 0) {
    HPFS_ERROR("[HPFS]async read file error: argument invalid. readSize=[%zu]", size);
    return kFileOpInvalid;
  }
  if (m_filePath.empty()) {
    HPFS_ERROR("[HPFS]async read file error: file path empty.");
    return kFileOpInvalid;
  }
  if (offset < 0 || !insideOne(m_rqReqWrite, static_cast<uint64_t>(offset), size)) {
    HPFS_DEBUG("[HPFS]DownloadFile::ReqRead range invalid, r=[%lld %zu), m_rqReqWrite=[%s]",
               static_cast<long long>(offset), size, m_rqReqWrite.ToString(10).c_str());
    return kFileOpInvalid;
  }
  if (!threadUsable(kHeavy)) {
    HPFS_ERROR(
        "[HPFS]async read file error: kHeavy arg invalid. filePath=[%s], kHeavy=[%p], app=[%p], "
        "owner=[%p]",
        m_filePath.c_str(), static_cast<void*>(kHeavy),
        kHeavy ? static_cast<void*>(kHeavy->app()) : nullptr,
        kHeavy ? static_cast<void*>(kHeavy->owner()) : nullptr);
    return kFileOpNoThread;
  }
  m_lastAccTime = nowMs();
  auto* d = new ASYNC_FILE_DATA;
  d->m_filePath = m_filePath;
  d->m_offset = d->m_pos = offset;
  d->m_callback = std::move(callback);
  d->m_object = object;
  d->m_userData = userData;
  if (!post(kHeavy, new AsyncFileReadCommand(kHeavy->owner(), d, this, size))) {
    HPFS_ERROR("[HPFS]async read file error: postCommand failed. fileName=[%s]",
               m_filePath.c_str());
    delete d;
    return kFileOpPostFailed;
  }
  opid = idOf(d);
  HPFS_DEBUG("[HPFS]try async read file, fileName=[%s], offset=[%lld], readSize=[%zu], opid=[%llu]",
             m_filePath.c_str(), static_cast<long long>(offset), size,
             static_cast<unsigned long long>(opid));
  m_opidSet.insert(opid);
  return 0;
}

int DownloadFile::FileSegment(int64_t offset, size_t size, p2p::Buffer& out) {
  if (offset < 0 || size == 0 || m_filePath.empty() ||
      !insideOne(m_rqWrited, static_cast<uint64_t>(offset), size)) {
    HPFS_DEBUG("[HPFS]FileSegment range not on disk, r=[%lld %zu), m_rqWrited=[%s]",
               static_cast<long long>(offset), size, m_rqWrited.ToString(10).c_str());
    return kFileOpInvalid;
  }
  const int fd = ::open(m_filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    HPFS_WARN("[HPFS]FileSegment open failed, path=[%s], err=[%s]", m_filePath.c_str(),
              std::strerror(errno));
    return kFileOpInvalid;
  }
  // The path must still name a file that holds the range: a data file
  // removed or cut short since its writes completed serves nothing.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0 ||
      st.st_size < offset + static_cast<int64_t>(size)) {
    HPFS_WARN("[HPFS]FileSegment file does not hold r=[%lld %zu), path=[%s], size=%lld",
              static_cast<long long>(offset), size, m_filePath.c_str(),
              static_cast<long long>(st.st_size));
    ::close(fd);
    return kFileOpInvalid;
  }
  evbuffer_set_flags(out.raw(), EVBUFFER_FLAG_DRAINS_TO_FD);
  // No mapping: should the segment ever land in a buffer that is not a
  // socket's output, libevent reads its bytes then, instead of mapping a
  // file that may shrink under the mapping.
  evbuffer_file_segment* seg = evbuffer_file_segment_new(
      fd, offset, static_cast<ev_off_t>(size), EVBUF_FS_CLOSE_ON_FREE | EVBUF_FS_DISABLE_MMAP);
  if (!seg) {
    HPFS_WARN("[HPFS]FileSegment segment failed, path=[%s]", m_filePath.c_str());
    ::close(fd);
    return kFileOpInvalid;
  }
  const int rc = evbuffer_add_file_segment(out.raw(), seg, 0, static_cast<ev_off_t>(size));
  evbuffer_file_segment_free(seg);  // the buffer's chain holds its own reference
  if (rc != 0) {
    HPFS_WARN("[HPFS]FileSegment add failed, path=[%s]", m_filePath.c_str());
    return kFileOpInvalid;
  }
  m_lastAccTime = nowMs();
  return 0;
}

int DownloadFile::AsyncWriteImpl(uint64_t& opid, void* object, p2p::Buffer& bytes, int64_t offset,
                                 ASYNC_FILE_DATA::Callback callback) {
  const size_t len = bytes.length();
  HPFS_DEBUG(
      "[HPFS]AsyncWriteImpl start, object=[%p], bufLen=[%zu], buffer=%p, offset=[%lld], "
      "callback=[%p]",
      object, len, static_cast<void*>(&bytes), static_cast<long long>(offset),
      static_cast<void*>(&callback));
  if (len == 0) {
    HPFS_DEBUG("[HPFS]async write file error: buf eof, fileName=[%s]", m_filePath.c_str());
    return kFileOpInvalid;
  }
  if (m_filePath.empty()) {
    HPFS_ERROR("[HPFS]async write file error: file path empty.");
    return kFileOpInvalid;
  }
  if (offset < 0) {
    HPFS_ERROR("[HPFS]async write file error: negative offset %lld, fileName=[%s]",
               static_cast<long long>(offset), m_filePath.c_str());
    return kFileOpInvalid;
  }
  // A folder that went is made again by the disk thread when it opens the
  // data file (a stat here on every write cost the engine thread 2-4 %).
  if (insideOne(m_rqReqWrite, static_cast<uint64_t>(offset), len)) {
    HPFS_DEBUG("[HPFS]AsyncWriteImpl range is writed, r=[%lld %zu) m_rqReqWrite=[%s]",
               static_cast<long long>(offset), len, m_rqReqWrite.ToString(10).c_str());
    return 0;
  }
  if (!threadUsable(kHeavy)) {
    HPFS_ERROR(
        "[HPFS]async write file error: kHeavy arg invalid. filePath=[%s], kHeavy=[%p], app=[%p], "
        "owner=[%p]",
        m_filePath.c_str(), static_cast<void*>(kHeavy),
        kHeavy ? static_cast<void*>(kHeavy->app()) : nullptr,
        kHeavy ? static_cast<void*>(kHeavy->owner()) : nullptr);
    return kFileOpNoThread;
  }
  const range r(static_cast<uint64_t>(offset), len);
  m_rqReqWrite += r;
  m_lastAccTime = nowMs();
  auto* d = new ASYNC_FILE_DATA;
  d->m_filePath = m_filePath;
  d->m_offset = d->m_pos = offset;
  d->m_callback = std::move(callback);
  d->m_object = object;
  d->m_flush = configInt("fs/flush_write", 0) == 1;
  d->m_makeFolder = true;
  d->m_outcome = std::make_shared<std::atomic<int>>(-1);
  // The record's own copy of the bytes; the caller's buffer is left as it
  // is. Bytes read from the network into shared blocks are not copied but
  // referenced: nobody writes them again, and the block stays until the
  // last of its holders (this record, the player's buffers) lets it go.
  if (blocks::shareInto(d->m_writeBuf.raw(), bytes.raw()) != 0 || d->m_writeBuf.length() != len) {
    HPFS_ERROR("[HPFS]async write file error: no memory for %zu bytes, fileName=[%s]", len,
               m_filePath.c_str());
    m_rqReqWrite -= r;
    delete d;
    return kFileOpInvalid;
  }
  if (!post(kHeavy, new AsyncFileWriteCommand(kHeavy->owner(), d, this))) {
    HPFS_ERROR("[HPFS]async write file error: postCommand failed. fileName=[%s]",
               m_filePath.c_str());
    m_rqReqWrite -= r;
    delete d;
    return kFileOpPostFailed;
  }
  opid = idOf(d);
  HPFS_DEBUG(
      "[HPFS]try async write file, fileName=[%s], offset=[%lld], bufLen=[%zu], buffer=%p, "
      "opid=[%llu]",
      m_filePath.c_str(), static_cast<long long>(offset), len, static_cast<void*>(&bytes),
      static_cast<unsigned long long>(opid));
  m_opidSet.insert(opid);
  return 0;
}

void DownloadFile::addWritedRange(int64_t offset, int64_t length) {
  if (length == 0) {
    HPFS_DEBUG("[HPFS]download file addWritedRange length is 0.");
    return;
  }
  const auto off = static_cast<uint64_t>(offset);
  const auto len = static_cast<uint64_t>(length);
  if (!insideOne(m_rqReqWrite, off, len)) {
    HPFS_DEBUG("[HPFS]download file addWritedRange range:%s deleted. reqWriteRanges:%s.",
               rangeText(off, len).c_str(), m_rqReqWrite.ToString(10).c_str());
    return;
  }
  m_rqWrited += range(off, len);
  syncClip();
  bool complete = false;
  if (m_fileSize == -1) {
    HPFS_DEBUG("[HPFS]%p download file fileSize is -1", static_cast<void*>(this));
  } else if (m_fileSize == 0) {
    HPFS_DEBUG("[HPFS]%p download file fileSize is 0.", static_cast<void*>(this));
    complete = true;
  } else if (m_rqWrited.size() == 1) {
    complete = m_downloadSize == m_fileSize;
    if (complete) HPFS_DEBUG("[HPFS]%p download all range downloaded.", static_cast<void*>(this));
  } else {
    HPFS_DEBUG("[HPFS]%p download file is download complete RangeQueueSize is not 1",
               static_cast<void*>(this));
  }
  HPFS_DEBUG(
      "[HPFS]%p download file addWritedRange isComplete=%d, name:%s, offset=[%lld], "
      "length[%lld], m_rqReqWrite=[%s], downloadsize=%lld, filesize=%lld",
      static_cast<void*>(this), complete ? 1 : 0, m_filePath.c_str(),
      static_cast<long long>(offset), static_cast<long long>(length),
      m_rqWrited.ToString(10).c_str(), static_cast<long long>(m_downloadSize),
      static_cast<long long>(m_fileSize));
  if (complete) {
    SyncFile();
    Close(false);
    return;
  }
  const uint64_t interval =
      kConfig ? kConfig->as<unsigned long long>("fs/flush_file_interval", 10000) : 10000;
  if (nowMs() - m_lastSyncTime > interval) SyncFile();
}

void DownloadFile::DisCached(int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0) return;
  const auto off = static_cast<uint64_t>(offset);
  const auto len = static_cast<uint64_t>(length);
  std::vector<range> overlap;
  m_rqReqWrite.SameTo(range(off, len), overlap);
  if (overlap.empty()) {
    HPFS_DEBUG("[HPFS]DisCached no range:%s in data file. reqWriteRanges:%s",
               rangeText(off, len).c_str(), m_rqReqWrite.ToString(10).c_str());
    return;
  }
  HPFS_DEBUG("[HPFS]DisCached begin range:%s reqWriteRanges:%s", rangeText(off, len).c_str(),
             m_rqReqWrite.ToString(10).c_str());
  removeRange(off, len);
  HPFS_DEBUG("[HPFS]DisCached after range:%s reqWriteRanges:%s", rangeText(off, len).c_str(),
             m_rqReqWrite.ToString(10).c_str());
  syncClip();
  SyncFile();
}

int DownloadFile::AsyncDismissImpl(uint64_t& opid, void* object,
                                   ASYNC_FILE_DATA::Callback callback) {
  HPFS_DEBUG("[HPFS]AsyncDismissImpl start, object=[%p], filePath=[%s], callback=[%p]", object,
             m_filePath.c_str(), static_cast<void*>(&callback));
  if (m_filePath.empty()) {
    HPFS_ERROR("[HPFS]async dismiss resource error: filePath invalid.");
    return kFileOpInvalid;
  }
  if (!threadUsable(kHeavy)) {
    HPFS_ERROR(
        "[HPFS]async dismiss resource error: kHeavy arg invalid. kHeavy=[%p], app=[%p], "
        "owner=[%p]",
        static_cast<void*>(kHeavy), kHeavy ? static_cast<void*>(kHeavy->app()) : nullptr,
        kHeavy ? static_cast<void*>(kHeavy->owner()) : nullptr);
    return kFileOpNoThread;
  }
  if (!m_opidSet.empty()) {
    HPFS_WARN("[HPFS]async dismiss has file operation. wait later.");
    return kFileOpInvalid;
  }
  const std::string dir = parentOf(m_filePath);
  if (!isStrictlyBelow(m_cacheRoot, dir)) {
    HPFS_ERROR("[HPFS]async dismiss resource error: %s lies outside the cache root %s.",
               dir.c_str(), m_cacheRoot.c_str());
    return kFileOpInvalid;
  }
  Reset();
  if (file::utf8access(m_filePath.c_str(), F_OK) == 0) {
    auto* d = new ASYNC_FILE_DATA;
    d->m_filePath = m_filePath;
    d->m_callback = std::move(callback);
    d->m_object = object;
    if (!post(kHeavy, new AsyncFileDismissCommand(kHeavy->owner(), d, this, dir, m_cacheRoot))) {
      HPFS_ERROR("[HPFS]async dismiss resource error: postCommand failed.");
      delete d;
      return kFileOpPostFailed;
    }
    opid = idOf(d);
    HPFS_DEBUG("[HPFS]try async dismiss resource, opid=[%llu]",
               static_cast<unsigned long long>(opid));
    m_opidSet.insert(opid);
    return 0;
  }
  HPFS_DEBUG("[HPFS]async dismiss file not exist.");
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    HPFS_INFO("[HPFS]dismiss exist parent path %s", dir.c_str());
    if (dismiss(dir) != 0) HPFS_ERROR("[HPFS]dismiss of %s left files behind.", dir.c_str());
  }
  return kFileOpInvalid;
}

int DownloadFile::AsyncCalcMD5Impl(uint64_t& opid, void* object,
                                   ASYNC_FILE_DATA::Callback callback) {
  HPFS_DEBUG("[HPFS]AsyncCalcMD5Impl start, object=[%p], filePath=[%s], callback=[%p]", object,
             m_filePath.c_str(), static_cast<void*>(&callback));
  if (m_filePath.empty()) {
    HPFS_ERROR("[HPFS]async calc md5 resource error: filePath invalid.");
    return kFileOpInvalid;
  }
  if (!threadUsable(kMD5Thread)) {
    HPFS_ERROR(
        "[HPFS]async calc md5 resource error: kMD5Thread arg invalid. kMD5Thread=[%p], app=[%p], "
        "owner=[%p]",
        static_cast<void*>(kMD5Thread),
        kMD5Thread ? static_cast<void*>(kMD5Thread->app()) : nullptr,
        kMD5Thread ? static_cast<void*>(kMD5Thread->owner()) : nullptr);
    return kFileOpNoThread;
  }
  auto* d = new ASYNC_FILE_DATA;
  d->m_filePath = m_filePath;
  d->m_callback = std::move(callback);
  d->m_object = object;
  if (!post(kMD5Thread,
            new AsyncCalcMD5Command(kMD5Thread->owner(), d, this,
                                    static_cast<uint64_t>(std::max<int64_t>(m_fileSize, 0))))) {
    HPFS_ERROR("[HPFS]async calc md5 resource error: postCommand failed.");
    delete d;
    return kFileOpPostFailed;
  }
  opid = idOf(d);
  HPFS_DEBUG("[HPFS]try async calc md5 resource, opid=[%llu]",
             static_cast<unsigned long long>(opid));
  m_opidSet.insert(opid);
  return 0;
}

int DownloadFile::Cancel(uint64_t opid) {
  HPFS_DEBUG("[HPFS]Cancel start, opId=[%llu]", static_cast<unsigned long long>(opid));
  auto it = m_opidSet.find(opid);
  if (it == m_opidSet.end()) {
    HPFS_DEBUG("[HPFS]Cancel can not find operation.");
    return 1;
  }
  recordOf(opid)->m_canceled = true;
  m_opidSet.erase(it);
  return 0;
}

void DownloadFile::SyncFile() {
  SyncFile({});
}

void DownloadFile::SyncFile(const std::vector<DetachedWrite>& claimIfWritten) {
  m_lastSyncTime = nowMs();
  if (m_lastAccTime != 0) {
    if (ClipInfo* clip = m_property.clip()) {
      clip->lastAccessTime = static_cast<int64_t>(m_lastAccTime / 1000);
    }
  }
  std::string bytes;
  const bool withProperty = m_property.path() && !m_filePath.empty() && !m_foreignProperty;
  if (withProperty) {
    if (const int rc = m_property.Encode(bytes)) {
      HPFS_ERROR("[HPFS]%p property file %s not written: %s", static_cast<void*>(this),
                 m_property.path(), std::strerror(rc));
      return;
    }
  }
  if (!threadUsable(kHeavy)) {
    HPFS_INFO(
        "[HPFS]async flush file error: kHeavy arg invalid. filePath=[%s], kHeavy=[%p], app=[%p], "
        "owner=[%p]",
        m_filePath.c_str(), static_cast<void*>(kHeavy),
        kHeavy ? static_cast<void*>(kHeavy->app()) : nullptr,
        kHeavy ? static_cast<void*>(kHeavy->owner()) : nullptr);
    if (withProperty) writePropertyNow(bytes);
    return;
  }
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(m_slot->lock);
    generation = m_slot->generation;
  }
  const bool unchanged = m_posted && m_postedGeneration == generation && m_postedProperty == bytes;
  std::string path = withProperty && !unchanged ? m_property.path() : std::string();
  auto* d = new ASYNC_FILE_DATA;
  d->m_filePath = m_filePath;
  d->m_callback = &DownloadFile::AsyncFlushCallback;
  const bool carries = !path.empty();
  auto* cmd = new AsyncFileFlushCommand(kHeavy->owner(), d, this, std::move(path),
                                        carries ? bytes : std::string(), m_slot, generation);
  const bool final = withProperty && !claimIfWritten.empty();
  if (final) {
    cmd->claimIfWritten(m_property.property(), m_rqWrited, claimIfWritten, m_property.path());
  }
  if (!post(kHeavy, cmd)) {
    HPFS_ERROR("[HPFS]%p async flush file error: postCommand failed. fileName=[%s]",
               static_cast<void*>(this), m_filePath.c_str());
    delete d;
    return;
  }
  if (carries) {
    m_postedProperty = std::move(bytes);
    m_postedGeneration = generation;
    m_posted = true;
  }
  HPFS_DEBUG("[HPFS]%p try async flush file succ, fileName=[%s], opid=[%llu]",
             static_cast<void*>(this), m_filePath.c_str(),
             static_cast<unsigned long long>(idOf(d)));
}

void DownloadFile::notePropertyKept() {
  std::string bytes;
  if (!m_property.path() || m_property.Encode(bytes) != 0) return;
  std::lock_guard<std::mutex> lock(m_slot->lock);
  m_postedProperty = std::move(bytes);
  m_postedGeneration = m_slot->generation;
  m_posted = true;
}

void DownloadFile::writePropertyNow(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_slot->lock);
  if (const int rc = PropertyFile::WriteBytes(m_property.path(), bytes)) {
    HPFS_ERROR("[HPFS]%p property file %s not written: %s", static_cast<void*>(this),
               m_property.path(), std::strerror(rc));
    return;
  }
  m_postedProperty = bytes;
  m_postedGeneration = m_slot->generation;
  m_posted = true;
}

void DownloadFile::CheckIO(uint64_t expireMs) {
  if (m_lastAccTime == 0) return;
  const uint64_t t = nowMs();
  if (t - m_lastAccTime <= expireMs) return;
  const uint64_t last = m_lastAccTime;
  Close(false);
  m_lastAccTime = 0;
  HPFS_INFO(
      "[HPFS]%p, DownloadFile CheckIO expire, close File. lastAccTime:%llu, expireTime:%llu, "
      "costTime:%llu",
      static_cast<void*>(this), static_cast<unsigned long long>(last),
      static_cast<unsigned long long>(expireMs), static_cast<unsigned long long>(nowMs() - t));
}

void DownloadFile::Close(bool cancelPending) {
  std::vector<DetachedWrite> detached;
  if (cancelPending && !m_opidSet.empty()) {
    const std::set<uint64_t> ids = m_opidSet;
    HPFS_INFO("[HPFS]%p DownloadFile Close pre cancel operation. size:%zu, tmpSize:%zu",
              static_cast<void*>(this), m_opidSet.size(), ids.size());
    for (uint64_t id : ids) {
      HPFS_INFO("[HPFS]%p DownloadFile Close opid=%llu", static_cast<void*>(this),
                static_cast<unsigned long long>(id));
      ASYNC_FILE_DATA* d = recordOf(id);
      const range bytes(static_cast<uint64_t>(d->m_offset), d->m_writeBuf.length());
      if (d->m_callback) {
        ASYNC_FILE_DATA::Callback done = d->m_callback;
        done(FS_OP_PRECANCELED, this, d);
      }
      if (d->m_outcome && bytes.length != 0) {
        // Bytes already handed over are not thrown away at a stop: the
        // write runs, and the last property below claims it if it succeeds.
        d->m_detached = true;
        detached.push_back({bytes, d->m_outcome});
      } else {
        d->m_canceled = true;
      }
    }
    m_opidSet.clear();
  }
  SyncFile(detached);
  if (m_filePath.empty()) return;
  if (!threadUsable(kHeavy)) {
    HPFS_INFO(
        "[HPFS]async close file error: kHeavy arg invalid. filePath=[%s], kHeavy=[%p], app=[%p], "
        "owner=[%p]",
        m_filePath.c_str(), static_cast<void*>(kHeavy),
        kHeavy ? static_cast<void*>(kHeavy->app()) : nullptr,
        kHeavy ? static_cast<void*>(kHeavy->owner()) : nullptr);
    return;
  }
  auto* d = new ASYNC_FILE_DATA;
  d->m_filePath = m_filePath;
  d->m_callback = &DownloadFile::AsyncCloseCallback;
  if (!post(kHeavy, new AsyncFileCloseCommand(kHeavy->owner(), d, this))) {
    HPFS_DEBUG("[HPFS]%p async close file error: postCommand failed. fileName=[%s]",
               static_cast<void*>(this), m_filePath.c_str());
    delete d;
    return;
  }
  HPFS_DEBUG("[HPFS]%p try async close file succ, fileName=[%s], opid=[%llu]",
             static_cast<void*>(this), m_filePath.c_str(),
             static_cast<unsigned long long>(idOf(d)));
}

void DownloadFile::Reset() {
  VideoProperty& p = m_property.property();
  p.resetDefautlt();
  p.version = 5;
  {
    // Property writes queued before this point are stale from now on.
    std::lock_guard<std::mutex> lock(m_slot->lock);
    ++m_slot->generation;
    m_posted = false;
    if (m_property.path() && !m_foreignProperty) {
      HPFS_DEBUG("[HPFS]DownloadFile reset delete property=[%s]", m_property.path());
      if (file::utf8remove(m_property.path()) != 0 && errno != ENOENT) {
        HPFS_ERROR("[HPFS]DownloadFile reset could not delete property=[%s]: %s", m_property.path(),
                   std::strerror(errno));
      }
    }
  }
  p.grade = m_grade;
  p.setName(m_name);
  p.mime = m_mime;
  p.cacheTag = m_cacheTag;
  p.fileMD5 = m_fileMD5;
  p.extInfo = m_extInfo;
  if (ClipInfo* clip = m_property.clip()) {
    clip->fileSize = m_fileSize;
    clip->clipIndex = 0;
    clip->blockSize = m_blockSize;
  }
  m_property.SetBlockRanges(m_blockRanges);
  m_rqWrited.Init({});
  m_rqReqWrite.Init({});
  syncClip();
}

void DownloadFile::AsyncCloseCallback(int result, void* file, const void* record) {
  if (!file || !record) {
    HPFS_ERROR("[HPFS]AsyncCloseCallback error, data=[%p], resp=[%p]", file, record);
    freeRecord(record);
    return;
  }
  if (result == static_cast<int>(FS_OP_FAILED)) {
    const auto* d = static_cast<const ASYNC_FILE_DATA*>(record);
    if (!d->m_errInfo.empty()) {
      HPFS_ERROR("[HPFS]close of %s failed: %s", d->m_filePath.c_str(), d->m_errInfo.c_str());
    }
  }
  freeRecord(record);
}

void DownloadFile::AsyncFlushCallback(int result, void* file, const void* record) {
  if (!file || !record) {
    HPFS_ERROR("[HPFS]AsyncFlushCallback error, data=[%p], resp=[%p]", file, record);
    freeRecord(record);
    return;
  }
  if (result == static_cast<int>(FS_OP_FAILED)) {
    const auto* d = static_cast<const ASYNC_FILE_DATA*>(record);
    if (!d->m_errInfo.empty()) {
      HPFS_ERROR("[HPFS]flush of %s failed: %s", d->m_filePath.c_str(), d->m_errInfo.c_str());
    }
  }
  freeRecord(record);
}

void DownloadFile::freeRecord(const void* record) {
  delete static_cast<const ASYNC_FILE_DATA*>(record);
}

void DownloadFile::logReadEnd(const void* record) {
  auto* d = static_cast<const ASYNC_FILE_DATA*>(record);
  HPFS_DEBUG("[HPFS]AsyncReadCallback end, afdata:%p, buffer:%p", record,
             static_cast<const void*>(&d->m_readBuf));
}

void DownloadFile::logMD5End(int result, const void* record) {
  auto* d = static_cast<const ASYNC_FILE_DATA*>(record);
  HPFS_DEBUG("[HPFS]AsyncCalcMD5Callback end, err=[%d], md5=[%s]", result,
             d->m_readBuf.toString().c_str());
}

DownloadFile::Step DownloadFile::settle(Kind kind, int result, void* file, const void* record) {
  static const char* const kNull[] = {
      "[HPFS]AsyncReadCallback error, data=[%p], resp=[%p]",
      "[HPFS]AsyncWriteCallback error, data=[%p], resp=[%p]",
      "[HPFS]AsyncDismissCallback error, data=[%p], resp=[%p]",
      "[HPFS]AsyncCalcMD5Callback error, data=[%p], resp=[%p]",
  };
  static const char* const kCanceled[] = {
      "[HPFS]AsyncReadCallback FS_OP_CANCELED.",
      "[HPFS]AsyncWriteCallback FS_OP_CANCELED.",
      "[HPFS]AsyncDismissCallback FS_OP_CANCELED.",
      "[HPFS]AsyncCalcMD5Callback FS_OP_CANCELED.",
  };
  static const char* const kPre[] = {
      "[HPFS]AsyncReadCallback error precancel, data=[%p], resp=[%p]",
      "[HPFS]AsyncWriteCallback error precancel, data=[%p], resp=[%p]",
      "[HPFS]AsyncDismissCallback error precancel, data=[%p], resp=[%p]",
      "[HPFS]AsyncCalcMD5Callback error precancel, data=[%p], resp=[%p]",
  };
  const int k = static_cast<int>(kind);
  if (!file || !record) {
    HPFS_ERROR(kNull[k], file, record);
    return Step::kNothing;
  }
  auto* d = const_cast<ASYNC_FILE_DATA*>(static_cast<const ASYNC_FILE_DATA*>(record));
  // A cancelled or detached record may outlive its download file: it is only
  // freed.
  if (result == static_cast<int>(FS_OP_CANCELED) || d->m_canceled.load() || d->m_detached) {
    HPFS_WARN("%s", kCanceled[k]);
    freeRecord(record);
    return Step::kNothing;
  }
  auto* self = static_cast<DownloadFile*>(file);
  const auto offset = static_cast<uint64_t>(d->m_offset);
  const uint64_t length = d->m_writeBuf.length();
  if (result == FS_OP_PRECANCELED) {
    HPFS_WARN(kPre[k], file, record);
    if (kind == Kind::kWrite) {
      self->removeRange(offset, length);
      self->syncClip();
      HPFS_DEBUG("[HPFS]AsyncWriteCallback error precancel range:%s",
                 rangeText(offset, length).c_str());
    }
    return Step::kPreCancel;
  }
  if (result == 0) {
    self->m_lastError.clear();
  } else {
    self->m_lastError = d->m_errInfo;
  }
  if (kind == Kind::kWrite) {
    if (result == 0) {
      self->addWritedRange(d->m_offset, static_cast<int64_t>(length));
    } else {
      self->removeRange(offset, length);
      self->syncClip();
      HPFS_ERROR("[HPFS]AsyncWriteCallback error:%d range:%s", result,
                 rangeText(offset, length).c_str());
    }
  }
  if (kind == Kind::kRead || kind == Kind::kWrite) self->m_lastAccTime = self->nowMs();
  self->m_opidSet.erase(idOf(d));
  return Step::kCallOwner;
}

}  // namespace p2p::rado::heavy
