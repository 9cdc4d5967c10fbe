// Feeds arbitrary bytes as a resource's ".property" side file (a file that
// another run, another cache or a damaged disk left): loading never reads
// past the file, and a file that loads is written back as bytes that load
// again to the same record.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rado/heavy/PropertyFile.h"

namespace {

// One in-memory file for every input: no disk I/O per run.
const std::string& memoryFile() {
  static const std::string path = [] {
    const int fd = memfd_create("property", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void put(const std::string& bytes) {
  const int fd = std::stoi(memoryFile().substr(memoryFile().rfind('/') + 1));
  if (ftruncate(fd, 0) != 0) std::abort();
  if (!bytes.empty() &&
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using p2p::rado::heavy::PropertyFile;
  put(std::string(reinterpret_cast<const char*>(data), size));
  std::string first;
  {
    PropertyFile f;
    if (f.Init(memoryFile().c_str()) != 0) return 0;
    f.GetBlockRanges();
    f.GetDownloadedRanges();
    if (f.Encode(first) != 0) return 0;  // not one clip: never written back
  }
  put(first);
  PropertyFile again;
  if (again.Init(memoryFile().c_str()) != 0) std::abort();
  std::string second;
  if (again.Encode(second) != 0 || second != first) std::abort();
  return 0;
}
