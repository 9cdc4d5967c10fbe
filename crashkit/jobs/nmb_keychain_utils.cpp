#include "jobs/nmb_keychain_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "jobs/nmb_files.h"
#include "records/nmb_archive.h"

namespace crashkit {

namespace {

std::mutex gNmbKeychainMutex;

void nmbKeychainFail(NMBError* error, int64_t code) {
  if (error) *error = NMBError{"com.zentra.nimbra.error", code, ""};
}

// The items as service -> account -> password (a text, or none for an item
// without data); false with a status when the file cannot be used.
bool nmbLoadItems(NMBValue::Map& items, int64_t& status) {
  items.clear();
  std::optional<std::string> data = nmbReadFile(NMBKeychainUtils::keychainPath());
  if (!data) {
    if (errno == ENOENT) return true;
    status = kNMBKeychainIOError;
    return false;
  }
  std::optional<NMBValue> v = nmbUnarchive(*data);
  if (!v || !v->isMap()) {
    status = kNMBKeychainDecodeError;
    return false;
  }
  items = v->entries();
  return true;
}

bool nmbSaveItems(const NMBValue::Map& items, int64_t& status) {
  const std::string path = NMBKeychainUtils::keychainPath();
  const std::string folder = path.substr(0, path.rfind('/'));
  std::optional<std::string> archive = nmbArchive(NMBValue::map(items));
  if (!archive || !nmbMakeFolders(folder) || !nmbWriteFileAtomically(path, *archive)) {
    status = kNMBKeychainIOError;
    return false;
  }
  return true;
}

const NMBValue* nmbFindItem(const NMBValue::Map& items, const std::string& account,
                            const std::string& service) {
  for (const auto& [s, accounts] : items)
    if (s == NMBValue::text(service)) return accounts.find(NMBValue::text(account));
  return nullptr;
}

}  // namespace

std::string NMBKeychainUtils::keychainPath() {
  const std::string support = nmbApplicationSupportDirectory();
  return support + "/com.zentra.nimbra/keychain/nimbra-data-keychain";
}

std::optional<std::string> NMBKeychainUtils::getPasswordForUsername(const std::string& account,
                                                                    const std::string& service,
                                                                    NMBError* error) {
  if (account.empty() || service.empty()) {
    nmbKeychainFail(error, 104);
    return std::nullopt;
  }
  if (error) *error = NMBError{"com.zentra.nimbra.error", 0, ""};
  std::lock_guard lock(gNmbKeychainMutex);
  NMBValue::Map items;
  int64_t status = 0;
  if (!nmbLoadItems(items, status)) {
    nmbKeychainFail(error, status);
    return std::nullopt;
  }
  const NMBValue* item = nmbFindItem(items, account, service);
  if (!item) return std::nullopt;  // not found: no error
  if (!item->isText()) {
    nmbKeychainFail(error, 104);
    return std::nullopt;
  }
  return item->str();
}

bool NMBKeychainUtils::storeUsername(const std::string& account, const std::string& password,
                                     const std::string& service, bool updateExisting,
                                     NMBError* error) {
  if (account.empty() || password.empty() || service.empty()) {
    nmbKeychainFail(error, 104);
    return false;
  }
  NMBError readError;
  std::optional<std::string> present = getPasswordForUsername(account, service, &readError);
  if (readError.code != 0) {
    if (error) *error = readError;
    return false;
  }
  if (error) *error = NMBError{"com.zentra.nimbra.error", 0, ""};
  if (present && (*present == password || !updateExisting)) return true;
  std::lock_guard lock(gNmbKeychainMutex);
  NMBValue::Map items;
  int64_t status = 0;
  if (!nmbLoadItems(items, status)) {
    nmbKeychainFail(error, status);
    return false;
  }
  NMBValue::Map accounts;
  for (const auto& [s, a] : items)
    if (s == NMBValue::text(service)) accounts = a.entries();
  NMBValue::put(accounts, NMBValue::text(account), NMBValue::text(password));
  NMBValue::put(items, NMBValue::text(service), NMBValue::map(std::move(accounts)));
  if (!nmbSaveItems(items, status)) {
    nmbKeychainFail(error, status);
    return false;
  }
  return true;
}

namespace {

bool nmbDeleteItems(const std::string& account, const std::string& service, NMBError* error) {
  if (error) *error = NMBError{"com.zentra.nimbra.error", 0, ""};
  std::lock_guard lock(gNmbKeychainMutex);
  NMBValue::Map items;
  int64_t status = 0;
  bool ok = nmbLoadItems(items, status);
  bool found = false;
  if (ok) {
    NMBValue::Map kept;
    for (const auto& [s, accounts] : items) {
      if (s != NMBValue::text(service)) {
        kept.emplace_back(s, accounts);
        continue;
      }
      if (account.empty()) {
        found = !accounts.entries().empty();
        continue;
      }
      NMBValue::Map rest;
      for (const auto& [a, p] : accounts.entries()) {
        if (a == NMBValue::text(account))
          found = true;
        else
          rest.emplace_back(a, p);
      }
      kept.emplace_back(s, NMBValue::map(std::move(rest)));
    }
    if (!found) {
      status = kNMBKeychainItemNotFound;
      ok = false;
    } else {
      ok = nmbSaveItems(kept, status);
    }
  }
  if (!ok && error) {
    nmbKeychainFail(error, status);
    return false;
  }
  // Without an error slot the answer is YES whatever the status.
  return true;
}

}  // namespace

bool NMBKeychainUtils::deleteItemForUsername(const std::string& account, const std::string& service,
                                             NMBError* error) {
  if (account.empty() || service.empty()) {
    nmbKeychainFail(error, 104);
    return false;
  }
  return nmbDeleteItems(account, service, error);
}

bool NMBKeychainUtils::purgeItemsForServiceName(const std::string& service, NMBError* error) {
  if (service.empty()) {
    nmbKeychainFail(error, 104);
    return false;
  }
  return nmbDeleteItems("", service, error);
}

}  // namespace crashkit
