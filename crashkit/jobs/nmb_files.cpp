/*
 * Low-level POSIX file helpers: find the per-user data folder, make chains of folders with mode
 * 0700, write a file through a synced temporary that is renamed into place, read a whole file,
 * sweep leftover temporaries, and delete a tree without following links. Failures come back as
 * false or none. errno's text goes into an optional err string through nmbSetErr, which must run
 * before any later call can change errno.
 */
#include "jobs/nmb_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace crashkit {

namespace {

// Reads errno at the moment of the call, so each failure path calls it before close or unlink.
// Paths where no system call failed set errno first.
void nmbSetErr(std::string* err, const std::string& what) {
  if (err) *err = what + ": " + std::strerror(errno);
}

}  // namespace

std::string nmbApplicationSupportDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is skipped, as the XDG base directory rules ask, and HOME is used
  // instead.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  return {};
}

bool nmbMakeFolders(const std::string& path, std::string* err) {
  if (path.empty()) {
    errno = EINVAL;
    nmbSetErr(err, "empty path");
    return false;
  }
  // Walks each slash after the first character. For "/a/b" it makes "/a", then, once find returns
  // npos, the whole "/a/b". An existing folder gives EEXIST and is passed over.
  size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      nmbSetErr(err, part);
      return false;
    }
  }
  struct stat st {};
  // mkdir also gives EEXIST for a file of that name, so this final stat is what proves the path is
  // a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (errno == 0) errno = ENOTDIR;
    nmbSetErr(err, path);
    return false;
  }
  return true;
}

bool nmbWriteFileAtomically(const std::string& path, const std::string& bytes, std::string* err) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary sits in the target's own folder, so the rename stays on one file system and
  // replaces the target in one step. mkostemp fills in the six X's.
  std::string tmp = folder + "/" + kNmbTempPrefix + "XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    nmbSetErr(err, "create " + folder);
    return false;
  }
  // Keeps the name mkostemp chose, which unlink and rename need.
  tmp = name.data();
  size_t done = 0;
  // Loops because write may store fewer bytes than asked or be interrupted; EINTR retries at the
  // same offset.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      nmbSetErr(err, "write " + path);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += size_t(n);
  }
  // Syncing before the rename means the renamed file never shows up with missing data after a
  // power loss.
  if (::fsync(fd) != 0) {
    nmbSetErr(err, "sync " + path);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    nmbSetErr(err, "rename " + path);
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncs the folder so the rename itself is durable. A failure here is ignored, and the write
  // still counts as done.
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::optional<std::string> nmbReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An empty file gives an empty string, not none. errno from a failed open is left for the
  // caller, and the keychain tells a missing file by ENOENT.
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

void nmbRemoveStaleTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const size_t prefix = std::strlen(kNmbTempPrefix);
  while (dirent* e = ::readdir(dir)) {
    // Only names starting with the prefix are unlinked. Errors are ignored, including the one for
    // a folder of that name.
    if (std::strncmp(e->d_name, kNmbTempPrefix, prefix) == 0)
      ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

namespace {

// Folders nested deeper than this are not removed (a bound on open
// descriptors and stack).
constexpr int kNmbMaxRemoveDepth = 64;

// Declared ahead so that nmbRemoveTreeAt can start the walk at depth 0.
bool nmbRemoveTreeDepth(int dirfd, const std::string& name, std::string* err, int depth);

}  // namespace

bool nmbRemoveTreeAt(int dirfd, const std::string& name, std::string* err) {
  return nmbRemoveTreeDepth(dirfd, name, err, 0);
}

namespace {

bool nmbRemoveTreeDepth(int dirfd, const std::string& name, std::string* err, int depth) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link report itself, so links take the file branch below.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    nmbSetErr(err, name);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Files and links (the link itself, never its target).
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      nmbSetErr(err, name);
      return false;
    }
    return true;
  }
  // The entry given to nmbRemoveTreeAt is depth 0, so a folder at depth 64 fails with ELOOP and
  // every folder above it stays.
  if (depth >= kNmbMaxRemoveDepth) {
    errno = ELOOP;
    nmbSetErr(err, name);
    return false;
  }
  // O_NOFOLLOW refuses the open if the entry became a link after the fstatat above.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    nmbSetErr(err, name);
    return false;
  }
  // On success the DIR owns fd and closedir closes it. On failure fd is still ours and is closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    nmbSetErr(err, name);
    ::close(fd);
    return false;
  }
  // Names are gathered before any removal, so deleting entries does not disturb the readdir walk.
  std::vector<std::string> children;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    children.emplace_back(e->d_name);
  }
  bool ok = true;
  // The recursive call runs before "&& ok", so one failure does not stop the removal of the other
  // children; ok only records it.
  for (const auto& child : children)
    ok = nmbRemoveTreeDepth(::dirfd(dir), child, err, depth + 1) && ok;
  ::closedir(dir);
  // The folder itself is removed only when all its children are gone.
  if (ok && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
    nmbSetErr(err, name);
    ok = false;
  }
  return ok;
}

}  // namespace

}  // namespace crashkit
