#include "rado/heavy/heavy_io.h"

#include <mbedtls/md5.h>
#include <unistd.h>

#include <cerrno>

namespace p2p::rado::heavy::io {

FILE* open(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int flushAndSync(FILE* f) {
  if (!f) return EBADF;
  if (std::fflush(f) != 0) return errno ? errno : EIO;
  if (::fsync(fileno(f)) != 0) return errno ? errno : EIO;
  return 0;
}

Md5::Md5() : ctx_(new mbedtls_md5_context) {
  mbedtls_md5_init(static_cast<mbedtls_md5_context*>(ctx_));
  mbedtls_md5_starts_ret(static_cast<mbedtls_md5_context*>(ctx_));
}

Md5::~Md5() {
  mbedtls_md5_free(static_cast<mbedtls_md5_context*>(ctx_));
  delete static_cast<mbedtls_md5_context*>(ctx_);
}

void Md5::update(const void* data, size_t len) {
  if (!data || len == 0) return;
  mbedtls_md5_update_ret(static_cast<mbedtls_md5_context*>(ctx_), static_cast<const unsigned char*>(data), len);
}

std::string Md5::finish() {
  unsigned char out[16];
  mbedtls_md5_finish_ret(static_cast<mbedtls_md5_context*>(ctx_), out);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char b : out) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

}  // namespace p2p::rado::heavy::io

#include <filesystem>
#include <system_error>

namespace p2p::rado::heavy::io {
int removeTree(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return ENOENT;
  std::filesystem::remove_all(path, ec);
  return ec ? ec.value() : 0;
}
}  // namespace p2p::rado::heavy::io
