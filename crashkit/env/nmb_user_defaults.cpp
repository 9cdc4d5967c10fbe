/*
 * Keeps persistent settings in a map that is loaded lazily and guarded by one mutex. values()
 * reads the archive file on first use. objectForKey and setObject read and change only the map in
 * memory. synchronize writes the whole map back to the file, and reload drops the map so the next
 * access reads the file again.
 */
#include "env/nmb_user_defaults.h"

#include <cstdlib>

#include "jobs/nmb_files.h"
#include "log/nmb_platform_log.h"
#include "records/nmb_archive.h"

namespace crashkit {

NMBUserDefaults& NMBUserDefaults::standard() {
  static NMBUserDefaults* defaults = new NMBUserDefaults();  // never destroyed
  return *defaults;
}

// Only absolute paths count: a relative or unset XDG_CONFIG_HOME falls back to HOME. With neither
// set, the empty path turns off both loading and saving.
std::string NMBUserDefaults::path() const {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    base = std::string(home) + "/.config";
  return base.empty() ? std::string() : base + "/com.zentra.nimbra/nimbra-defaults";
}

NMBValue::Map& NMBUserDefaults::values() {
  if (!values_) {
    values_.emplace();
    const std::string p = path();
    // A missing file or an empty path leaves the empty map just emplaced, so values() always
    // returns a map, and a file that is no archive is treated the same.
    if (auto data = p.empty() ? std::nullopt : nmbReadFile(p)) {
      auto v = nmbUnarchive(*data);
      if (v && v->isMap())
        values_ = v->entries();
      else
        nmbLogError("the kit's defaults file is no archive; starting from none");
    }
  }
  return *values_;
}

NMBValue NMBUserDefaults::objectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : values())
    if (k.str() == key) return v;
  return {};
}

void NMBUserDefaults::setObject(const NMBValue& value, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& m = values();
  const NMBValue k = NMBValue::text(key);
  if (value.isNull()) {
    std::erase_if(m, [&](const auto& e) { return e.first == k; });
    return;
  }
  NMBValue::put(m, k, value);
}

bool NMBUserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  const std::string p = path();
  if (p.empty()) return false;
  std::optional<std::string> archive = nmbArchive(NMBValue::map(values()));
  std::string err;
  // The folder is the path up to its last slash; a non-empty path() always has one, since it is
  // built from an absolute base.
  if (!archive || !nmbMakeFolders(p.substr(0, p.rfind('/')), &err) ||
      !nmbWriteFileAtomically(p, *archive, &err)) {
    nmbLogError("the kit's defaults cannot be written: " + err);
    return false;
  }
  return true;
}

void NMBUserDefaults::reload() {
  std::lock_guard lock(mutex_);
  values_.reset();
}

}  // namespace crashkit
