#include "rado/delivery/Metadata.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "AtomicFile.h"
#include "rado/file.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

Metadata* Metadata::create(const std::string& name, int64_t size) {
  Metadata* m = Object::create<Metadata>("Metadata");
  m->filename = name;
  m->filesize = size;
  return m;
}

int Metadata::prepare() {
  if (filename.empty() || filesize == 0) RADO_WARN("filename or filesize illegal");
  std::string text;
  if (std::ifstream in{filename, std::ios::binary}) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string_view body(text);
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
      static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF)
    body.remove_prefix(3);
  root_ = nlohmann::ordered_json::parse(body, nullptr, false);
  // Any other top-level value (an array, a number, a parse error) starts an
  // empty document: every later step expects an object.
  if (!root_.is_object()) root_ = nlohmann::ordered_json::object();
  if (!root_.contains("blocks") || !root_["blocks"].is_array())
    root_["blocks"] = nlohmann::ordered_json::array();
  const auto size = root_.find("size");
  if (size != root_.end() && size->is_number() && size->get<double>() != 0 &&
      size->get<double>() == static_cast<double>(filesize)) {
    flush();
    return 0;
  }
  root_["size"] = filesize;
  root_["blocks"].clear();
  flush();
  return 0;
}

std::set<uint16_t> Metadata::blocks(size_t blockCount) const {
  std::set<uint16_t> out;
  const auto it = root_.find("blocks");
  if (it == root_.end() || !it->is_array()) return out;
  const size_t count = std::min<size_t>(blockCount, 65536);
  for (const auto& e : *it) {
    // Only an id that the file itself could have written counts: taking
    // anything else as written would leave its block out of the download.
    if (!e.is_number_integer()) continue;
    if (e.is_number_unsigned()) {
      const uint64_t id = e.get<uint64_t>();
      if (id < count) out.insert(static_cast<uint16_t>(id));
    } else {
      const int64_t id = e.get<int64_t>();
      if (id >= 0 && static_cast<uint64_t>(id) < count) out.insert(static_cast<uint16_t>(id));
    }
  }
  if (out.size() != it->size()) {
    RADO_WARN("[RADO]%p, block map %s: %zu of %zu entries name no block of %zu",
              static_cast<const void*>(this), filename.c_str(), it->size() - out.size(), it->size(),
              blockCount);
  }
  return out;
}

void Metadata::clear() {
  auto it = root_.find("blocks");
  if (it == root_.end() || !it->is_array() || it->empty()) return;
  it->clear();
  flush();
}

int Metadata::append(uint16_t blkid) {
  if (!root_.contains("blocks") || !root_["blocks"].is_array())
    root_["blocks"] = nlohmann::ordered_json::array();
  root_["blocks"].push_back(blkid);
  return flush();
}

int Metadata::flush() {
  std::string text;
  try {
    text = root_.dump();
  } catch (const std::exception& e) {
    RADO_ERROR("[RADO]%p, block map not serialised: %s", static_cast<void*>(this), e.what());
    return -1;
  }
  if (!writeFileAtomically(filename, text, true)) {
    RADO_WARN("[RADO]%p, block map %s not written: %s", static_cast<void*>(this), filename.c_str(),
              std::strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace p2p::rado::delivery
