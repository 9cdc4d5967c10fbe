// Feeds arbitrary texts as the small-file index ".haystack" (a file of an
// earlier run, possibly damaged): loading, the start-up check, lookups, the
// report and removal never misbehave (the sanitizers watch the number
// casts), and whatever the index writes back is JSON.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "rado/cache/HaystackCache.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "haystack-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string index = folder() + "/.haystack";
  {
    std::ofstream out(index, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    p2p::rado::cache::HaystackCache h;
    h.now = [] { return int64_t{1700000000}; };
    h.init(index);
    int type = 0;
    std::string hash;
    h.get("0123456789abcdef0123456789abcdef", type, hash);
    h.find("0123456789abcdef0123456789abcdef", "h");
    h.getNeedReportRess();
    h.remove("nothere", std::string());
  }
  std::ifstream in(index, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  // A root that is no object stays as it was; anything else is rewritten.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() && text != std::string(reinterpret_cast<const char*>(data), size))
    std::abort();
  return 0;
}
