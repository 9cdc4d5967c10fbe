#include "rado/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

#include "rado/rado_log.h"

namespace p2p::rado {

namespace file {

namespace {
const char* orEmpty(const char* path) {
  return path ? path : "";
}
}  // namespace

FILE* utf8fopen(const char* path, const char* mode) {
  return std::fopen(orEmpty(path), mode);
}

int openFlagsOf(const char* mode) {
  if (!mode) return -1;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

FILE* fopenNoFollow(const char* path, const char* mode, bool exclusive) {
  int flags = openFlagsOf(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (exclusive) {
    if (::unlink(orEmpty(path)) != 0 && errno != ENOENT) return nullptr;
    flags = (flags & ~O_TRUNC) | O_CREAT | O_EXCL;
  }
  const int fd = ::open(orEmpty(path), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

int utf8stat(const char* path, struct stat* st) {
  return ::stat(orEmpty(path), st);
}

DIR* utf8opendir(const char* path) {
  return ::opendir(orEmpty(path));
}

int utf8remove(const char* path) {
  return std::remove(orEmpty(path));
}

int utf8access(const char* path, int mode) {
  return ::access(orEmpty(path), mode);
}

File* open(std::string path) {
  FILE* fp = utf8fopen(path.c_str(), "r+b");
  if (!fp) return nullptr;
  File* f = new File;
  f->fp = fp;
  return f;
}

int close(File* f) {
  if (!f) return 1;
  if (f->fp) std::fclose(f->fp);
  delete f;
  return 0;
}

int flush(File* f) {
  if (!f || !f->fp) return 1;
  if (std::fflush(f->fp) != 0) return 1;
  if (::fsync(fileno(f->fp)) != 0) return 1;
  return 0;
}

int sync(File* f) {
  return flush(f);
}

}  // namespace file

int dismiss(const std::string& path) {
  RADO_INFO("[RADO]dismiss %s", path.c_str());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 1;
  if (!S_ISDIR(st.st_mode)) return file::utf8remove(path.c_str()) == 0 ? 0 : 1;

  DIR* dir = file::utf8opendir(path.c_str());
  if (!dir) return 1;
  int failed = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (dismiss(path + "/" + entry->d_name) != 0) failed = 1;
  }
  ::closedir(dir);
  if (::rmdir(path.c_str()) != 0) failed = 1;
  return failed;
}

}  // namespace p2p::rado
