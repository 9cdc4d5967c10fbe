#pragma once

// NMBKeychainUtils: generic-password items keyed by account and service.
// Where the session bus has a Secret Service (org.freedesktop.secrets) with
// an unlocked default collection, the items live there (attributes
// "xdg:schema" com.zentra.nimbra.Keychain, "account" and "service"; label:
// the service). Otherwise (no session bus, no Secret Service, a locked or
// missing default collection) they live in one file of our own,
// <data>/com.zentra.nimbra/keychain/nimbra-data-keychain, mode 0600 in a
// 0700 folder, written atomically (an archive: service -> account ->
// password). The kit's log says which store is used whenever that changes.
// An item the file kept from a session without a Secret Service moves into
// the Secret Service when it is first read there; deleting removes an item
// from both stores. No call starts a Secret Service, unlocks anything or asks
// the user: each bus call waits at most two seconds. Passwords are never
// logged.
//
// Errors: domain "com.zentra.nimbra.error", no description; code 104 for
// missing arguments (empty texts) and for an item without password data,
// otherwise the status: kNMBKeychainItemNotFound, kNMBKeychainIOError (the
// file cannot be read or written, or a Secret Service call failed),
// kNMBKeychainDecodeError (the file is no keychain). A missing item is no error when reading.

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
