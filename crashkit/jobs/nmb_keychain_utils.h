#pragma once

// NMBKeychainUtils: generic-password items keyed by account and service.
// Linux has no keychain that the kit may rely on; the items live in one file
// of our own, <data>/com.zentra.nimbra/keychain/nimbra-data-keychain, mode
// 0600 in a 0700 folder, written atomically (an archive: service -> account
// -> password). Passwords are never logged.
//
// Errors: domain "com.zentra.nimbra.error", no description; code 104 for
// missing arguments (empty texts) and for an item without password data,
// otherwise the status: kNMBKeychainItemNotFound, kNMBKeychainIOError (the
// file cannot be read or written), kNMBKeychainDecodeError (the file is no
// keychain). A missing item is no error when reading.

#include <optional>
#include <string>

#include "jobs/nmb_data_manager.h"

namespace crashkit {

inline constexpr int64_t kNMBKeychainItemNotFound = -25300;
inline constexpr int64_t kNMBKeychainIOError = -36;
inline constexpr int64_t kNMBKeychainDecodeError = -26275;

class NMBKeychainUtils {
 public:
  static std::optional<std::string> getPasswordForUsername(const std::string& account,
                                                           const std::string& service,
                                                           NMBError* error = nullptr);
  static bool storeUsername(const std::string& account, const std::string& password,
                            const std::string& service, bool updateExisting,
                            NMBError* error = nullptr);
  static bool deleteItemForUsername(const std::string& account, const std::string& service,
                                    NMBError* error = nullptr);
  static bool purgeItemsForServiceName(const std::string& service, NMBError* error = nullptr);
  // The file of the items.
  static std::string keychainPath();
};

}  // namespace crashkit
