#include "rado/heavy/PropertyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "framework/logger.h"
#include "rado/heavy/heavy_io.h"
#include "rado/heavy/hpfs_log.h"

namespace p2p::rado::heavy {

namespace {

// Failure codes of Init besides 2 (no file) and 22 (no path).
constexpr int kSizeRefused = EFBIG;
constexpr int kShortRead = EIO;
constexpr int kUndecodable = EBADMSG;

std::string propertyParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes bytes to a fresh temporary file beside path, syncs it and renames
// it over path. 0 or the failing call's errno; on failure the temporary file
// is gone and path is as it was.
int replaceFile(const char* path, const char* bytes, size_t length) {
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    const int err = errno;
    HPFS_WARN("[HPFS]save property failed !!! can not open file %s, error:%s", path,
              std::strerror(err));
    return err;
  }
  // mkstemp makes 0600; a property file is as readable as a plain create
  // under the usual umask would make it.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      HPFS_WARN("[HPFS]write property to %s failed !!! error:%s", path, std::strerror(err));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    HPFS_WARN("[HPFS]save property to %s failed !!! error:%s", path, std::strerror(err));
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    HPFS_WARN("[HPFS]save property to %s failed !!! error:%s", path, std::strerror(err));
    ::unlink(tmp.c_str());
    return err;
  }
  if (PropertyFile::beforeRename) PropertyFile::beforeRename(tmp.c_str());
  if (std::rename(tmp.c_str(), path) != 0) {
    const int err = errno;
    HPFS_WARN("[HPFS]save property to %s failed !!! error:%s", path, std::strerror(err));
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself becomes durable with the folder's entry.
  const int dir = ::open(propertyParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    HPFS_WARN("[HPFS]sync folder of property %s failed !!! error:%s", path, std::strerror(errno));
  }
  if (dir >= 0) ::close(dir);
  return 0;
}

}  // namespace

void (*PropertyFile::beforeRename)(const char* tmpPath) = nullptr;

// --- records ---------------------------------------------------------------

void RangeInfo::writeTo(VekWriter& os) const {
  os.write(offset, 1);
  os.write(length, 2);
}

void RangeInfo::readFrom(VekReader& is) {
  offset = 0;
  length = 0;
  is.read(offset, 1, true);
  is.read(length, 2, true);
}

void ClipInfo::reset() {
  std::memset(clipName, 0, sizeof clipName);
  clipNameLength = 0;
  clipIndex = 0;
  clipFlags = 0;
  lastAccessTime = 0;
  fileSize = 0;
  downloadedSize = 0;
  blockSize = 0;
  blockRanges.clear();
  downloadedRanges.clear();
}

void ClipInfo::writeTo(VekWriter& os) const {
  os.write(clipName, clipNameLength, 1);
  os.write(int32_t(0), 2);
  os.write(clipFlags, 3);
  os.write(lastAccessTime, 4);
  os.write(fileSize, 5);
  os.write(downloadedSize, 6);
  os.write(downloadedSize, 7);
  os.write(blockSize, 8);
  os.write(blockRanges, 9);
  os.write(downloadedRanges, 10);
}

void ClipInfo::readFrom(VekReader& is) {
  reset();
  // A character array is required whatever the field's flag says.
  is.read(clipName, kNameCapacity, clipNameLength, 1, true);
  is.read(clipIndex, 2, true);
  is.read(clipFlags, 3, true);
  is.read(lastAccessTime, 4, true);
  is.read(fileSize, 5, true);
  is.read(downloadedSize, 6, true);
  int64_t written = 0;
  is.read(written, 7, true);
  is.read(blockSize, 8, false);
  is.read(blockRanges, 9, false);
  is.read(downloadedRanges, 10, false);
}

void VideoProperty::resetDefautlt() {
  version = 0;
  std::memset(name, 0, sizeof name);
  nameLength = 0;
  field3 = 0;
  field4 = 0;
  clipInfos.assign(1, ClipInfo());
  field6 = 0;
  field7.clear();
  field8.clear();
  field9.clear();
  field10.clear();
  field11.clear();
  field12.clear();
  mime.clear();
  grade = 0;
  cacheTag.clear();
  fileMD5.clear();
  extInfo.clear();
}

void VideoProperty::setName(const std::string& text) {
  std::memset(name, 0, sizeof name);
  nameLength = static_cast<uint32_t>(std::min<size_t>(text.size(), kNameCapacity - 1));
  std::memcpy(name, text.data(), nameLength);
}

void VideoProperty::writeTo(VekWriter& os) const {
  os.write(version, 1);
  os.write(name, nameLength, 2);
  os.write(field3, 3);
  os.write(field4, 4);
  os.write(clipInfos, 5);
  os.write(field6, 6);
  os.write(field7, 7);
  os.write(field8, 8);
  os.write(field9, 9);
  os.write(field10, 10);
  os.write(field11, 11);
  os.write(field12, 12);
  os.write(mime, 13);
  os.write(grade, 14);
  os.write(cacheTag, 15);
  os.write(fileMD5, 16);
  os.write(extInfo, 17);
}

void VideoProperty::readFields(VekReader& is) {
  is.read(version, 1, true);
  is.read(name, kNameCapacity, nameLength, 2, true);
  is.read(field3, 3, true);
  is.read(field4, 4, true);
  is.read(clipInfos, 5, true);
  is.read(field6, 6, false);
  is.read(field7, 7, false);
  is.read(field8, 8, false);
  is.read(field9, 9, false);
  is.read(field10, 10, false);
  is.read(field11, 11, false);
  is.read(field12, 12, false);
  is.read(mime, 13, false);
  is.read(grade, 14, false);
  is.read(cacheTag, 15, false);
  is.read(fileMD5, 16, false);
  is.read(extInfo, 17, false);
}

// --- file ------------------------------------------------------------------

PropertyFile::~PropertyFile() {
  std::free(path_);
}

bool PropertyFile::clipValid() const {
  if (property_.clipInfos.size() == 1) return true;
  HPFS_WARN("profile %s clipInfos size not 1!!", path_ ? path_ : "");
  return false;
}

ClipInfo* PropertyFile::clip() {
  return clipValid() ? &property_.clipInfos[0] : nullptr;
}
const ClipInfo* PropertyFile::clip() const {
  return clipValid() ? &property_.clipInfos[0] : nullptr;
}

int PropertyFile::Init(const char* path) {
  if (!path) return 22;
  if (path_ && std::strcmp(path_, path) == 0) return 0;
  std::free(path_);
  path_ = strdup(path);
  written_.valid = false;

  FILE* f = io::open(path_, "rb");
  if (!f) {
    const int err = errno;
    if (err != ENOENT)
      HPFS_WARN("[HPFS]open property %s failed !!! error:%s", path_, std::strerror(err));
    return err ? err : EIO;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || st.st_size <= 0 || st.st_size >= kMaxFileSize) {
    HPFS_WARN("[HPFS]load property from %s failed !!! size:%lld", path_,
              static_cast<long long>(st.st_size));
    std::fclose(f);
    return kSizeRefused;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<char[]> bytes(new char[size]);
  const size_t got = std::fread(bytes.get(), 1, size, f);
  if (got != size) {
    HPFS_WARN(
        "[HPFS]load property from %s failed !!! fread size not match. sz:%.0lf ret:%.0lf error:%s",
        path_, static_cast<double>(size), static_cast<double>(got), std::strerror(errno));
    std::fclose(f);
    return kShortRead;
  }
  std::fclose(f);

  property_.resetDefautlt();
  VekReader is(bytes.get(), size);
  try {
    property_.readFields(is);
  } catch (const kor::VekException& e) {
    HPFS_WARN("[HPFS]load property from %s failed !!! error: %s, msg: %s", path_,
              std::strerror(errno), e.what());
    return kUndecodable;
  } catch (const std::exception& e) {
    HPFS_WARN("[HPFS]load property from %s failed !!! error: %s", path_, e.what());
    return kUndecodable;
  }
  if (p2p::logger::canLog("hpfs", 2)) {
    const bool one = property_.clipInfos.size() == 1;
    if (!one) p2p::logger::info("profile %s clipInfos size not 1!!", path_);
    p2p::logger::info(
        "[HPFS]load property from %s ok, size:%lld, downSize:%llu, mime:%s, grade:%lld", path_,
        one ? static_cast<long long>(property_.clipInfos[0].fileSize) : 0LL,
        one ? static_cast<unsigned long long>(property_.clipInfos[0].downloadedSize) : 0ULL,
        property_.mime.c_str(), static_cast<long long>(property_.grade));
  }
  return 0;
}

int PropertyFile::Encode(std::string& out) const {
  if (!path_) return 22;
  if (property_.clipInfos.size() != 1) {
    HPFS_WARN("profile %s clipInfos size not 1!!", path_);
    return 22;
  }
  VekWriter os;
  try {
    property_.writeTo(os);
  } catch (const std::exception& e) {
    HPFS_WARN("[HPFS]save property to %s failed !!! error:%s", path_, e.what());
    return EINVAL;
  }
  out.assign(os.data(), os.length());
  return 0;
}

int PropertyFile::WriteBytes(const char* path, const std::string& bytes) {
  if (!path) return 22;
  return replaceFile(path, bytes.data(), bytes.size());
}

int PropertyFile::SyncFile() {
  std::string bytes;
  if (const int rc = Encode(bytes)) return rc;
  // A rewrite with the bytes the file already holds (the same file, as this
  // object left it) is skipped: it would cost two syncs on the engine thread
  // and change nothing.
  struct stat st {};
  const bool same = written_.valid && written_.bytes == bytes && ::stat(path_, &st) == 0 &&
                    st.st_dev == written_.dev && st.st_ino == written_.ino &&
                    st.st_size == written_.size && st.st_mtim.tv_sec == written_.mtime.tv_sec &&
                    st.st_mtim.tv_nsec == written_.mtime.tv_nsec;
  if (same) return 0;
  written_.valid = false;
  const int rc = replaceFile(path_, bytes.data(), bytes.size());
  if (rc == 0 && ::stat(path_, &st) == 0) {
    written_.bytes = std::move(bytes);
    written_.dev = st.st_dev;
    written_.ino = st.st_ino;
    written_.size = st.st_size;
    written_.mtime = st.st_mtim;
    written_.valid = true;
  }
  return rc;
}

namespace {

std::vector<range> toRanges(const std::vector<RangeInfo>& infos) {
  std::vector<range> out;
  out.reserve(infos.size());
  for (const RangeInfo& i : infos)
    out.emplace_back(static_cast<uint64_t>(i.offset), static_cast<uint64_t>(i.length));
  return out;
}

std::vector<RangeInfo> toInfos(const std::vector<range>& ranges) {
  std::vector<RangeInfo> out;
  out.reserve(ranges.size());
  for (const range& r : ranges)
    out.push_back({static_cast<int64_t>(r.offset), static_cast<int64_t>(r.length)});
  return out;
}

}  // namespace

std::vector<range> PropertyFile::GetBlockRanges() const {
  const ClipInfo* c = clip();
  return c ? toRanges(c->blockRanges) : std::vector<range>();
}

int PropertyFile::SetBlockRanges(const std::vector<range>& ranges) {
  if (ClipInfo* c = clip()) c->blockRanges = toInfos(ranges);
  return 0;
}

std::vector<range> PropertyFile::GetDownloadedRanges() const {
  const ClipInfo* c = clip();
  return c ? toRanges(c->downloadedRanges) : std::vector<range>();
}

int PropertyFile::SetDownloadedRanges(const std::vector<range>& ranges) {
  if (ClipInfo* c = clip()) c->downloadedRanges = toInfos(ranges);
  return 0;
}

}  // namespace p2p::rado::heavy
