// Feeds arbitrary texts as the block map ".meta" of a download to a path
// (left by an earlier run, possibly damaged): only ids of the file's blocks
// come out, and the map written back is compact JSON that reads back to
// the same blocks.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "rado/delivery/Metadata.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "blockmap-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using p2p::rado::delivery::Metadata;
  const std::string map = folder() + "/a.bin.meta";
  {
    std::ofstream out(map, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The size of a file of 40 blocks; the first input byte picks the count.
  const size_t count = size ? data[0] % 41 : 0;
  Metadata* m = Metadata::create(map, 4194304);
  m->prepare();
  const std::set<uint16_t> blocks = m->blocks(count);
  for (uint16_t id : blocks)
    if (id >= count) std::abort();
  if (count > 0 && m->append(static_cast<uint16_t>(count - 1)) != 0) std::abort();
  delete m;
  Metadata* again = Metadata::create(map, 4194304);
  again->prepare();
  std::set<uint16_t> expect = blocks;
  if (count > 0) expect.insert(static_cast<uint16_t>(count - 1));
  if (again->blocks(count) != expect) std::abort();
  delete again;
  return 0;
}
