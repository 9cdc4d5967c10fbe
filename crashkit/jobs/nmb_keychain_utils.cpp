/*
 * Keeps passwords per account and service in one of two stores. One is the freedesktop Secret
 * Service on the session D-Bus. The other, used when that service is absent, unreachable or its
 * default collection is locked, is an archived map file under the data folder. Each public call
 * checks its input, takes gNmbKeychainMutex and picks the store afresh through nmbChooseStore; for
 * the Secret Service it opens a plain session and closes it afterwards. Reads move an item found
 * only in the file into the Secret Service, and deletes clear both stores.
 */
#include "jobs/nmb_keychain_utils.h"

#include <sys/stat.h>

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>
#include <cerrno>
#include <mutex>

#include "jobs/nmb_files.h"
#include "log/nmb_platform_log.h"
#include "records/nmb_archive.h"

namespace {

// A secret as the Secret Service carries it: (oayays).
struct NMBBusSecret {
  // session is the open session's object path. parameters stay empty for the plain algorithm.
  // value carries the secret's bytes as they are, since a plain session adds no encryption.
  QDBusObjectPath session;
  QByteArray parameters;
  QByteArray value;
  QString contentType;
};

// The field order must match (oayays) in both directions; qDBusRegisterMetaType uses these
// operators to marshal the type.
QDBusArgument& operator<<(QDBusArgument& a, const NMBBusSecret& s) {
  a.beginStructure();
  a << s.session << s.parameters << s.value << s.contentType;
  a.endStructure();
  return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, NMBBusSecret& s) {
  a.beginStructure();
  a >> s.session >> s.parameters >> s.value >> s.contentType;
  a.endStructure();
  return a;
}

}  // namespace

// Declared in the global namespace, as Qt requires, so that QVariant::fromValue and qdbus_cast
// accept the type.
Q_DECLARE_METATYPE(NMBBusSecret)

namespace crashkit {

namespace {

// Serialises every public call, so the file's load-change-save steps never interleave, and
// gNmbKeychainStore is only touched under it.
std::mutex gNmbKeychainMutex;

// ---- the Secret Service ----

// Every bus call waits at most this long; no call ever asks the user (no
// unlock, no prompt): a locked collection sends the items to the file.
constexpr int kNMBBusTimeoutMs = 2000;
const QString kNMBSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kNMBSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kNMBServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kNMBCollectionIface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kNMBItemIface = QStringLiteral("org.freedesktop.Secret.Item");
// Set as xdg:schema on every item and in every search, so only this kit's items match.
const QString kNMBSchema = QStringLiteral("com.zentra.nimbra.Keychain");

using NMBAttributes = QMap<QString, QString>;

// The store the last call used ("" before the first), so that the log says
// which store holds the items whenever that changes.
std::string gNmbKeychainStore;

// Logs only on a change, so a run of calls using the same store writes one line.
void nmbNoteStore(const std::string& store) {
  if (store == gNmbKeychainStore) return;
  gNmbKeychainStore = store;
  nmbLogInfo("keychain: items are kept in " + store);
}

struct NMBSecretService {
  // Starts as an unnamed, unconnected connection and is replaced by the session bus in
  // nmbOpenSecretService.
  QDBusConnection bus{QString()};
  QString session;
  QString collection;
};

std::string nmbBusError(const QDBusMessage& reply) {
  return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

// A call that answered with the expected number of values; otherwise logs
// what failed.
bool nmbBusCall(const QDBusConnection& bus, const QDBusMessage& call, int answers,
                QDBusMessage& reply) {
  // Blocks for at most 2 s, and a timeout comes back as an error message. answers is a minimum
  // count, so after a true result callers may read arguments().at(answers - 1).
  reply = bus.call(call, QDBus::Block, kNMBBusTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= answers)
    return true;
  nmbLogError("keychain: Secret Service call " + call.member().toStdString() + " failed: " +
              (reply.type() == QDBusMessage::ErrorMessage ? nmbBusError(reply)
                                                          : std::string("unexpected answer")));
  return false;
}

QDBusMessage nmbServiceCall(const QString& path, const QString& iface, const QString& member) {
  return QDBusMessage::createMethodCall(kNMBSecrets, path, iface, member);
}

// The Secret Service of the session with an open session and an unlocked
// default collection, or none (with the reason) when the file is to be used.
std::optional<NMBSecretService> nmbOpenSecretService(std::string& why) {
  // Registration runs once per process, made thread-safe by the static's initialisation, and must
  // happen before the types are marshalled.
  static const bool registered = [] {
    qDBusRegisterMetaType<NMBBusSecret>();
    qDBusRegisterMetaType<NMBAttributes>();
    return true;
  }();
  (void)registered;
  NMBSecretService s;
  s.bus = QDBusConnection::sessionBus();
  if (!s.bus.isConnected() || !s.bus.interface()) {
    why = "there is no session bus";
    return std::nullopt;
  }
  // Asked without starting it: a service that is not running is not started.
  QDBusMessage owner = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  owner << kNMBSecrets;
  QDBusMessage reply = s.bus.call(owner, QDBus::Block, kNMBBusTimeoutMs);
  // The reply's one argument is the owner flag read just below.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    why = "the session bus does not answer (" + nmbBusError(reply) + ")";
    return std::nullopt;
  }
  if (!reply.arguments().at(0).toBool()) {
    why = "the session has no Secret Service";
    return std::nullopt;
  }
  QDBusMessage open =
      nmbServiceCall(kNMBSecretsPath, kNMBServiceIface, QStringLiteral("OpenSession"));
  // The plain algorithm takes an empty variant as input. The reply is (output, session path),
  // hence two answers and index 1.
  open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
  if (!nmbBusCall(s.bus, open, 2, reply)) {
    why = "the Secret Service opens no session";
    return std::nullopt;
  }
  s.session = qvariant_cast<QDBusObjectPath>(reply.arguments().at(1)).path();
  QDBusMessage alias =
      nmbServiceCall(kNMBSecretsPath, kNMBServiceIface, QStringLiteral("ReadAlias"));
  alias << QStringLiteral("default");
  // ReadAlias answers "/" when no collection carries the alias, and the test below treats that
  // like an empty path.
  if (!nmbBusCall(s.bus, alias, 1, reply)) {
    why = "the Secret Service names no default collection";
    return std::nullopt;
  }
  s.collection = qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
  if (s.collection.isEmpty() || s.collection == QStringLiteral("/")) {
    why = "the Secret Service has no default collection";
    return std::nullopt;
  }
  QDBusMessage locked = nmbServiceCall(
      s.collection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  // Properties.Get returns the value wrapped in a variant, which is unwrapped below through
  // QDBusVariant.
  locked << kNMBCollectionIface << QStringLiteral("Locked");
  if (!nmbBusCall(s.bus, locked, 1, reply)) {
    why = "the default collection does not say whether it is locked";
    return std::nullopt;
  }
  // A locked collection is never unlocked here, since unlocking may ask the user; the file is used
  // instead.
  if (qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant().toBool()) {
    why = "the default collection is locked";
    return std::nullopt;
  }
  // The session stays open, and the caller must close it with nmbCloseSession.
  return s;
}

void nmbCloseSession(const NMBSecretService& s) {
  QDBusMessage close = QDBusMessage::createMethodCall(
      kNMBSecrets, s.session, QStringLiteral("org.freedesktop.Secret.Session"),
      QStringLiteral("Close"));
  QDBusMessage reply;
  // Close answers with no values; a failure is only logged.
  nmbBusCall(s.bus, close, 0, reply);
}

// The store for this call: the Secret Service, or none for the file (the
// log says which, and why, whenever it changes).
std::optional<NMBSecretService> nmbChooseStore() {
  std::string why;
  // Chosen on every call, so a Secret Service that starts or unlocks later is used from the next
  // call on. The reason string only feeds the log.
  std::optional<NMBSecretService> s = nmbOpenSecretService(why);
  if (s)
    nmbNoteStore("the Secret Service");
  else
    nmbNoteStore("the file " + NMBKeychainUtils::keychainPath() + " (" + why + ")");
  return s;
}

NMBAttributes nmbAttributes(const std::string& account, const std::string& service) {
  NMBAttributes a;
  a.insert(QStringLiteral("xdg:schema"), kNMBSchema);
  // An empty account leaves this attribute out. The Secret Service matches items carrying all
  // given attributes, so the search then returns every item of the service.
  if (!account.empty()) a.insert(QStringLiteral("account"), QString::fromStdString(account));
  a.insert(QStringLiteral("service"), QString::fromStdString(service));
  return a;
}

// The items of the account (all of the service for an empty account); false
// after a failed call or when an item is locked.
bool nmbSearch(const NMBSecretService& s, const std::string& account, const std::string& service,
               QList<QDBusObjectPath>& items) {
  QDBusMessage search =
      nmbServiceCall(kNMBSecretsPath, kNMBServiceIface, QStringLiteral("SearchItems"));
  search << QVariant::fromValue(nmbAttributes(account, service));
  QDBusMessage reply;
  // SearchItems answers (unlocked, locked). The first list is kept, and any locked match fails the
  // whole search, even when unlocked ones were found.
  if (!nmbBusCall(s.bus, search, 2, reply)) return false;
  items = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
  if (!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty()) {
    nmbLogError("keychain: an item of " + service + " in the Secret Service is locked");
    return false;
  }
  return true;
}

bool nmbReadSecret(const NMBSecretService& s, const QDBusObjectPath& item, std::string& value) {
  QDBusMessage get = nmbServiceCall(item.path(), kNMBItemIface, QStringLiteral("GetSecret"));
  // GetSecret takes the session path, and the reply is one (oayays) struct.
  get << QVariant::fromValue(QDBusObjectPath(s.session));
  QDBusMessage reply;
  if (!nmbBusCall(s.bus, get, 1, reply)) return false;
  const NMBBusSecret secret = qdbus_cast<NMBBusSecret>(reply.arguments().at(0));
  value = secret.value.toStdString();
  return true;
}

bool nmbWriteSecret(const NMBSecretService& s, const std::string& account,
                    const std::string& password, const std::string& service) {
  QVariantMap props;
  props.insert(kNMBItemIface + QStringLiteral(".Label"), QString::fromStdString(service));
  props.insert(kNMBItemIface + QStringLiteral(".Attributes"),
               QVariant::fromValue(nmbAttributes(account, service)));
  NMBBusSecret secret{QDBusObjectPath(s.session),
                      {},
                      QByteArray::fromStdString(password),
                      QStringLiteral("text/plain; charset=utf8")};
  QDBusMessage create =
      nmbServiceCall(s.collection, kNMBCollectionIface, QStringLiteral("CreateItem"));
  // Replace is true, so an item with the same attributes is overwritten rather than duplicated.
  create << props << QVariant::fromValue(secret) << true;
  QDBusMessage reply;
  if (!nmbBusCall(s.bus, create, 2, reply)) return false;
  // The reply is (item, prompt). A prompt path other than "/" means the service wants user
  // interaction, which is never started.
  if (qvariant_cast<QDBusObjectPath>(reply.arguments().at(1)).path() != QStringLiteral("/")) {
    nmbLogError("keychain: the Secret Service wants to ask the user before storing; not asked");
    return false;
  }
  return true;
}

bool nmbDeleteSecret(const NMBSecretService& s, const QDBusObjectPath& item) {
  QDBusMessage del = nmbServiceCall(item.path(), kNMBItemIface, QStringLiteral("Delete"));
  QDBusMessage reply;
  if (!nmbBusCall(s.bus, del, 1, reply)) return false;
  // Delete answers only a prompt path, which means the same as for CreateItem.
  if (qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path() != QStringLiteral("/")) {
    nmbLogError("keychain: the Secret Service wants to ask the user before deleting; not asked");
    return false;
  }
  return true;
}

// ---- the file ----

void nmbKeychainFail(NMBError* error, int64_t code) {
  // A null slot means the caller ignores errors; the description stays empty.
  if (error) *error = NMBError{"com.zentra.nimbra.error", code, ""};
}

// The items as service -> account -> password (a text, or none for an item
// without data); false with a status when the file cannot be used.
bool nmbLoadItems(NMBValue::Map& items, int64_t& status) {
  // Cleared first, so a failure leaves no stale items behind.
  items.clear();
  std::optional<std::string> data = nmbReadFile(NMBKeychainUtils::keychainPath());
  if (!data) {
    // A missing file, told by errno from nmbReadFile's failed open, is an empty store rather than
    // an error.
    if (errno == ENOENT) return true;
    status = kNMBKeychainIOError;
    return false;
  }
  std::optional<NMBValue> v = nmbUnarchive(*data);
  // An undecodable file fails every call, so a store never overwrites it with a map that holds
  // only the new item.
  if (!v || !v->isMap()) {
    status = kNMBKeychainDecodeError;
    return false;
  }
  items = v->entries();
  return true;
}

bool nmbSaveItems(const NMBValue::Map& items, int64_t& status) {
  const std::string path = NMBKeychainUtils::keychainPath();
  // The folder is the path up to its last slash. Folders are made 0700, and the file is written
  // 0600 through the atomic write.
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
  // The first service entry equal to the service decides, even when its account is missing; a
  // later duplicate entry is not looked at.
  for (const auto& [s, accounts] : items)
    if (s == NMBValue::text(service)) return accounts.find(NMBValue::text(account));
  return nullptr;
}

// The file's item: false with a status when the file cannot be used or the
// item holds no password; a missing item is none.
bool nmbFileGet(const std::string& account, const std::string& service,
                std::optional<std::string>& password, int64_t& status) {
  password.reset();
  NMBValue::Map items;
  if (!nmbLoadItems(items, status)) return false;
  const NMBValue* item = nmbFindItem(items, account, service);
  if (!item) return true;
  // An entry that is not text, meaning an item kept without data, gives code 104 rather than
  // counting as missing.
  if (!item->isText()) {
    status = 104;
    return false;
  }
  password = item->str();
  return true;
}

bool nmbFileStore(const std::string& account, const std::string& password,
                  const std::string& service, int64_t& status) {
  NMBValue::Map items;
  if (!nmbLoadItems(items, status)) return false;
  NMBValue::Map accounts;
  // There is no break, so with duplicate service entries the last one's accounts are taken.
  for (const auto& [s, a] : items)
    if (s == NMBValue::text(service)) accounts = a.entries();
  // The account's password goes into the copied account map, that map goes back under the service,
  // and the whole map is saved in one write.
  NMBValue::put(accounts, NMBValue::text(account), NMBValue::text(password));
  NMBValue::put(items, NMBValue::text(service), NMBValue::map(std::move(accounts)));
  return nmbSaveItems(items, status);
}

// Removes the account's item (every item of the service for an empty
// account); found says whether there was one. A missing file holds none.
bool nmbFileDelete(const std::string& account, const std::string& service, bool& found,
                   int64_t& status) {
  found = false;
  NMBValue::Map items;
  if (!nmbLoadItems(items, status)) return false;
  // kept is rebuilt entry by entry, and other services are copied as they are.
  NMBValue::Map kept;
  for (const auto& [s, accounts] : items) {
    if (s != NMBValue::text(service)) {
      kept.emplace_back(s, accounts);
      continue;
    }
    // An empty account drops the whole service entry; found is set only if that entry held
    // accounts.
    if (account.empty()) {
      found = found || !accounts.entries().empty();
      continue;
    }
    NMBValue::Map rest;
    for (const auto& [a, p] : accounts.entries()) {
      if (a == NMBValue::text(account))
        found = true;
      else
        rest.emplace_back(a, p);
    }
    // A service whose last account was removed stays as an empty map.
    kept.emplace_back(s, NMBValue::map(std::move(rest)));
  }
  // The file is written only when something was removed. A delete that finds nothing leaves the
  // file untouched and succeeds.
  return !found || nmbSaveItems(kept, status);
}

// The Secret Service's item. An item only the file holds (written while the
// session had no Secret Service) moves into the Secret Service on this read.
bool nmbServiceGet(const NMBSecretService& svc, const std::string& account,
                   const std::string& service, std::optional<std::string>& password,
                   int64_t& status) {
  password.reset();
  QList<QDBusObjectPath> found;
  if (!nmbSearch(svc, account, service, found)) {
    status = kNMBKeychainIOError;
    return false;
  }
  // Only the first match is read. An empty secret gives code 104, like a file item without data.
  if (!found.isEmpty()) {
    std::string value;
    if (!nmbReadSecret(svc, found.first(), value)) {
      status = kNMBKeychainIOError;
      return false;
    }
    if (value.empty()) {
      status = 104;
      return false;
    }
    password = value;
    return true;
  }
  // With nothing in the Secret Service the file is consulted, and a password found there is copied
  // over. Example: a password the file got earlier is returned now, written into the collection,
  // then removed from the file.
  if (!nmbFileGet(account, service, password, status)) return false;
  if (!password) return true;
  // A failed copy still returns the password; the item just stays in the file.
  if (!nmbWriteSecret(svc, account, *password, service)) {
    nmbLogError("keychain: an item of " + service + " stays in the file " +
                NMBKeychainUtils::keychainPath());
    return true;
  }
  bool removed = false;
  if (!nmbFileDelete(account, service, removed, status)) {
    nmbLogError("keychain: an item of " + service + " moved into the Secret Service but stays in " +
                "the file " + NMBKeychainUtils::keychainPath() + " too");
    // The password has already been read, so the call still succeeds; status is reset so nothing
    // from the failed delete is reported.
    status = 0;
    return true;
  }
  nmbLogInfo("keychain: an item of " + service + " moved from the file into the Secret Service");
  return true;
}

}  // namespace

std::string NMBKeychainUtils::keychainPath() {
  // Built afresh on each call from the environment, so it follows a change of XDG_DATA_HOME or
  // HOME.
  const std::string support = nmbApplicationSupportDirectory();
  return support + "/com.zentra.nimbra/keychain/nimbra-data-keychain";
}

std::optional<std::string> NMBKeychainUtils::getPasswordForUsername(const std::string& account,
                                                                    const std::string& service,
                                                                    NMBError* error) {
  // Empty input fails with code 104 before the lock is taken or any store is touched.
  if (account.empty() || service.empty()) {
    nmbKeychainFail(error, 104);
    return std::nullopt;
  }
  // Preset to code 0, so callers can tell success, including a missing item, by the code;
  // storeUsername relies on this.
  if (error) *error = NMBError{"com.zentra.nimbra.error", 0, ""};
  std::lock_guard lock(gNmbKeychainMutex);
  std::optional<std::string> password;
  int64_t status = 0;
  bool ok;
  if (std::optional<NMBSecretService> svc = nmbChooseStore()) {
    ok = nmbServiceGet(*svc, account, service, password, status);
    // The session is closed whatever the read returned.
    nmbCloseSession(*svc);
  } else {
    ok = nmbFileGet(account, service, password, status);
  }
  if (!ok) {
    nmbKeychainFail(error, status);
    return std::nullopt;
  }
  return password;  // a missing item is no error
}

bool NMBKeychainUtils::storeUsername(const std::string& account, const std::string& password,
                                     const std::string& service, bool updateExisting,
                                     NMBError* error) {
  if (account.empty() || password.empty() || service.empty()) {
    nmbKeychainFail(error, 104);
    return false;
  }
  NMBError readError;
  // The read comes before taking the lock because getPasswordForUsername locks the same
  // non-recursive mutex itself.
  std::optional<std::string> present = getPasswordForUsername(account, service, &readError);
  if (readError.code != 0) {
    if (error) *error = readError;
    return false;
  }
  if (error) *error = NMBError{"com.zentra.nimbra.error", 0, ""};
  // No write happens when nothing would change or updating is off. Example: with "p1" stored,
  // storing "p1" returns true untouched, and storing "p2" with updateExisting false also returns
  // true and keeps "p1".
  if (present && (*present == password || !updateExisting)) return true;
  std::lock_guard lock(gNmbKeychainMutex);
  int64_t status = 0;
  bool ok;
  if (std::optional<NMBSecretService> svc = nmbChooseStore()) {
    // Only one store is written: the collection when it is reachable, otherwise the file.
    ok = nmbWriteSecret(*svc, account, password, service);
    if (!ok) status = kNMBKeychainIOError;
    nmbCloseSession(*svc);
  } else {
    ok = nmbFileStore(account, password, service, status);
  }
  if (!ok) {
    nmbKeychainFail(error, status);
    return false;
  }
  return true;
}

namespace {

// Deletes from both stores: an item the file kept from a session without a
// Secret Service must not come back.
bool nmbDeleteItems(const std::string& account, const std::string& service, NMBError* error) {
  if (error) *error = NMBError{"com.zentra.nimbra.error", 0, ""};
  std::lock_guard lock(gNmbKeychainMutex);
  int64_t status = 0;
  bool ok = true;
  bool found = false;
  // The Secret Service is searched and each match deleted, with later deletes still running after
  // a failed one; found says whether it held any.
  if (std::optional<NMBSecretService> svc = nmbChooseStore()) {
    QList<QDBusObjectPath> items;
    ok = nmbSearch(*svc, account, service, items);
    for (const QDBusObjectPath& item : items) ok = nmbDeleteSecret(*svc, item) && ok;
    found = !items.isEmpty();
    if (!ok) status = kNMBKeychainIOError;
    nmbCloseSession(*svc);
  }
  bool inFile = false;
  // The file is cleared only when the Secret Service part succeeded, or when no Secret Service was
  // reachable.
  if (ok) ok = nmbFileDelete(account, service, inFile, status);
  // Finding nothing in either store gives kNMBKeychainItemNotFound.
  if (ok && !found && !inFile) {
    status = kNMBKeychainItemNotFound;
    ok = false;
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
  // Empty input fails with 104 without touching either store.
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
  // An empty account makes both the attribute search and the file delete cover every item of the
  // service.
  return nmbDeleteItems("", service, error);
}

}  // namespace crashkit
