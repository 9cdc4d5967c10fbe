#include "rado/heavy/heavy_io.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "rado/HashCalculator.h"
#include "rado/file.h"

namespace p2p::rado::heavy::io {

FILE* open(const std::string& path, const char* mode) {
  // Data files are never reached through a link: one placed at a caller's
  // path would turn the write into one of the link's target.
  return file::fopenNoFollow(path.c_str(), mode);
}

bool exists(const std::string& path) {
  return file::utf8access(path.c_str(), F_OK) == 0;
}

int flushAndSync(FILE* f) {
  if (!f) return EBADF;
  if (std::fflush(f) != 0) return errno ? errno : EIO;
  if (::fsync(fileno(f)) != 0) return errno ? errno : EIO;
  return 0;
}

Md5::Md5() : ctx_(new Md5Calculator) {}

Md5::~Md5() {
  delete static_cast<Md5Calculator*>(ctx_);
}

void Md5::update(const void* data, size_t len) {
  static_cast<Md5Calculator*>(ctx_)->update(data, len);
}

std::string Md5::finish() {
  return static_cast<Md5Calculator*>(ctx_)->finish();
}

int removeTree(const std::string& path) {
  errno = 0;
  if (dismiss(path) == 0) return 0;
  return errno ? errno : EIO;
}

}  // namespace p2p::rado::heavy::io
