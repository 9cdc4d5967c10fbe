#pragma once

// The kit's "standard user defaults": a few values that survive restarts,
// kept in one archive file, <config>/com.zentra.nimbra/nimbra-defaults
// ($XDG_CONFIG_HOME, else ~/.config; mode 0600 in a 0700 folder), loaded on
// first use and written through (atomically) by synchronize().

#include <mutex>
#include <optional>
#include <string>

#include "records/nmb_value.h"

namespace crashkit {

class NMBUserDefaults {
 public:
  static NMBUserDefaults& standard();
  NMBValue objectForKey(const std::string& key);
  void setObject(const NMBValue& value, const std::string& key);  // none removes
  void removeObjectForKey(const std::string& key) { setObject({}, key); }
  bool synchronize();
  std::string path() const;
  // Forgets what was loaded (tests that change the folder).
  void reload();

 private:
  NMBValue::Map& values();
  std::mutex mutex_;
  std::optional<NMBValue::Map> values_;
};

}  // namespace crashkit
