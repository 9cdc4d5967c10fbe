#pragma once

// The blocking calls of the disk and MD5 threads, in one place, over the
// cache store's file helpers and digest calculators.

#include <cstdint>
#include <cstdio>
#include <string>

namespace p2p::rado::heavy::io {

// fopen of a UTF-8 path; null with errno set.
FILE* open(const std::string& path, const char* mode);
// True when the path exists.
bool exists(const std::string& path);
// Flushes the stream and, when that worked, syncs the file to the device.
// 0 on success, else the errno of the failing call.
int flushAndSync(FILE* f);
// Lowercase hex MD5 of a stream's bytes, fed in pieces.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, size_t len);
  std::string finish();

 private:
  void* ctx_;
};

}  // namespace p2p::rado::heavy::io

namespace p2p::rado::heavy::io {
// Deletes the path and everything below it without following symbolic
// links. 0 when all is gone, else the errno of a failure.
int removeTree(const std::string& path);
}  // namespace p2p::rado::heavy::io
