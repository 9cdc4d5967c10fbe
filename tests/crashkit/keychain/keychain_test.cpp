// The keychain's two stores: with a Secret Service on the session bus the
// items live there (an item the file kept moves in on its first read); with
// none, or with a locked default collection, they live in a private file and
// the log says which store is used.
//
// The Secret Service is a small one of this test's own (on a thread of its
// own with a bus connection of its own); everything runs inside a private
// session bus (dbus-run-session), never the user's keyring.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/nmb_keychain_utils.h"
#include "log/nmb_platform_log.h"

namespace {

// Mirrors the Secret Service secret structure. From its field types it marshals as an object path,
// two byte arrays and a string, in this order.
struct TestSecret {
  QDBusObjectPath session;
  QByteArray parameters;
  QByteArray value;
  QString contentType;
};

// Writes the four fields in declaration order inside one structure. The order must match
// operator>> and the wire layout, or GetSecret replies and CreateItem arguments decode into the
// wrong fields.
QDBusArgument& operator<<(QDBusArgument& a, const TestSecret& s) {
  a.beginStructure();
  a << s.session << s.parameters << s.value << s.contentType;
  a.endStructure();
  return a;
}

// Reads the structure back in the same order. qdbus_cast in CreateItem uses it to take the stored
// value out of the caller's secret argument.
const QDBusArgument& operator>>(const QDBusArgument& a, TestSecret& s) {
  a.beginStructure();
  a >> s.session >> s.parameters >> s.value >> s.contentType;
  a.endStructure();
  return a;
}

}  // namespace

// Declared at global scope so that QVariant::fromValue and qdbus_cast accept TestSecret. The D-Bus
// registration itself happens in SetUp.
Q_DECLARE_METATYPE(TestSecret)

using namespace crashkit;
using Attributes = QMap<QString, QString>;

namespace {

// The bus test sets this in the child's environment. main picks the test filter by whether it is
// empty.
constexpr const char* kChildEnv = "KIT_KEYCHAIN_ON_BUS";
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
// The only collection the fake serves. ReadAlias("default") answers with it, and CreateItem and
// the Locked property are honoured only on this path.
const QString kCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");

// The path is the object path that GetSecret and Delete are addressed to. Attributes are what
// SearchItems and replacing compare.
struct FakeItem {
  QString path;
  QString label;
  Attributes attributes;
  QByteArray value;
};

// A Secret Service with one default collection and plain sessions.
class FakeSecretService : public QDBusVirtualObject {
 public:
  // Returns a copy under the lock, so the test thread can inspect items while the service thread
  // may be changing them.
  std::vector<FakeItem> items() {
    QMutexLocker l(&mutex_);
    return items_;
  }
  void setLocked(bool locked) {
    QMutexLocker l(&mutex_);
    locked_ = locked;
  }

  QString introspect(const QString&) const override { return {}; }

  // Dispatches on the member name, appends return values to r and sends it at the end. Unhandled
  // members, such as an unlock request, get UnknownMethod. The mutex is held for the whole call so
  // setLocked and items never race with it.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    QMutexLocker l(&mutex_);
    const QString member = m.member();
    const QList<QVariant> args = m.arguments();
    QDBusMessage r = m.createReply();
    if (member == "OpenSession") {
      // Any algorithm other than plain is refused with NotSupported, so secrets always travel
      // unencrypted in the value field.
      if (args.value(0).toString() != "plain")
        return bus.send(
            m.createErrorReply("org.freedesktop.DBus.Error.NotSupported", "plain only"));
      // Returns an empty output variant plus the session path that GetSecret later quotes back.
      r << QVariant::fromValue(QDBusVariant(QString()))
        << QVariant::fromValue(QDBusObjectPath(kRoot + "/session/1"));
    } else if (member == "Close") {
    } else if (member == "ReadAlias") {
      // Only the alias "default" resolves. Any other alias gets "/", meaning no such collection.
      r << QVariant::fromValue(
          QDBusObjectPath(args.value(0).toString() == "default" ? kCollection : "/"));
    } else if (member == "Get" && m.path() == kCollection && args.value(1).toString() == "Locked") {
      // Only the collection's Locked property is answered. Any other Get falls through to
      // UnknownMethod.
      r << QVariant::fromValue(QDBusVariant(locked_));
    } else if (member == "SearchItems") {
      // An item matches when every wanted key has an equal value. For example, {service:
      // kvt.service} matches an item that also has account and xdg:schema. An empty query matches
      // every item.
      const Attributes want = qdbus_cast<Attributes>(args.value(0));
      QList<QDBusObjectPath> found;
      for (const FakeItem& i : items_) {
        bool all = true;
        for (auto it = want.begin(); it != want.end(); ++it)
          all = all && i.attributes.value(it.key()) == it.value();
        if (all) found << QDBusObjectPath(i.path);
      }
      // The reply is the unlocked list followed by the locked list. While locked, matches are only
      // in the second list, and the fake offers no way to unlock them.
      r << QVariant::fromValue(locked_ ? QList<QDBusObjectPath>() : found)
        << QVariant::fromValue(locked_ ? found : QList<QDBusObjectPath>());
    } else if (member == "CreateItem" && m.path() == kCollection) {
      const QVariantMap props = qdbus_cast<QVariantMap>(args.value(0));
      // The path comes from a counter that is incremented first, so the first item is .../login/1.
      FakeItem item{kRoot + "/collection/login/" + QString::number(++next_),
                    props.value("org.freedesktop.Secret.Item.Label").toString(),
                    qdbus_cast<Attributes>(props.value("org.freedesktop.Secret.Item.Attributes")),
                    qdbus_cast<TestSecret>(args.value(1)).value};
      // When the third argument is true, an item with identical attributes takes the new value and
      // label and keeps its path. When it is false, a second item with the same attributes is
      // appended.
      bool replaced = false;
      for (FakeItem& i : items_)
        if (args.value(2).toBool() && i.attributes == item.attributes) {
          i.value = item.value;
          i.label = item.label;
          item.path = i.path;
          replaced = true;
        }
      if (!replaced) items_.push_back(item);
      // The second path "/" means no prompt is needed.
      r << QVariant::fromValue(QDBusObjectPath(item.path))
        << QVariant::fromValue(QDBusObjectPath("/"));
    } else if (member == "GetSecret" || member == "Delete") {
      // Items are addressed by their own object path, so the lookup compares m.path(). An unknown
      // path gets NoSuchObject.
      auto it = std::find_if(items_.begin(), items_.end(),
                             [&](const FakeItem& i) { return i.path == m.path(); });
      if (it == items_.end())
        return bus.send(m.createErrorReply("org.freedesktop.Secret.Error.NoSuchObject", "no item"));
      if (member == "GetSecret") {
        // A plain session carries the value with empty parameters.
        r << QVariant::fromValue(
            TestSecret{QDBusObjectPath(kRoot + "/session/1"), {}, it->value, "text/plain"});
      } else {
        items_.erase(it);
        r << QVariant::fromValue(QDBusObjectPath("/"));
      }
    } else {
      return bus.send(m.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", member));
    }
    return bus.send(r);
  }

 private:
  QMutex mutex_;
  std::vector<FakeItem> items_;
  bool locked_ = false;
  // Never decremented on Delete, so item paths stay unique for the life of the fake.
  int next_ = 0;
};

// Filled by the platform sink installed in main. Guarded because log lines may come from other
// threads.
std::mutex gLogMutex;
std::vector<std::string> gLog;

// Joins the lines with newlines and clears them, so each check sees only lines logged since the
// previous call.
std::string takeLog() {
  std::lock_guard l(gLogMutex);
  std::string all;
  for (const std::string& line : gLog) all += line + "\n";
  gLog.clear();
  return all;
}

// Reads the keychain file raw. Yields an empty string when the file does not exist.
std::string fileText() {
  std::ifstream in(NMBKeychainUtils::keychainPath(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KeychainOnBus : public ::testing::Test {
 protected:
  // Registers the marshalling before any call, and registers the fake with SubPath so session and
  // item paths below kRoot also reach handleMessage. The service name is not claimed here, so each
  // test starts with no Secret Service.
  void SetUp() override {
    qDBusRegisterMetaType<TestSecret>();
    qDBusRegisterMetaType<Attributes>();
    ASSERT_TRUE(bus_.isConnected());
    ASSERT_TRUE(bus_.registerVirtualObject(kRoot, &fake_, QDBusConnection::SubPath));
    // The service answers on its own thread while the kit's calls block.
    thread_.start();
    fake_.moveToThread(&thread_);
    // Drops lines logged by earlier tests or by setup.
    takeLog();
  }
  // Releases the name and object tree before stopping the thread, so no call arrives for an object
  // whose thread has ended.
  void TearDown() override {
    if (thread_.isRunning()) {
      bus_.unregisterService("org.freedesktop.secrets");
      bus_.unregisterObject(kRoot, QDBusConnection::UnregisterTree);
      thread_.quit();
      thread_.wait();
    }
  }
  // Claiming the well-known name is what makes the service visible to the kit.
  void startService() { ASSERT_TRUE(bus_.registerService("org.freedesktop.secrets")); }

  QThread thread_;
  FakeSecretService fake_;
  // A named connection of its own, separate from the one the kit uses for its blocking calls.
  QDBusConnection bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-secrets");
};

TEST_F(KeychainOnBus, FileWithoutServiceThenItemsMoveIntoTheService) {
  // No Secret Service: the private file, and the log says so.
  NMBError err;
  ASSERT_TRUE(
      NMBKeychainUtils::storeUsername("kvt.openuuid", "s3cret-file", "kvt.service", true, &err));
  // A code of 0 means no error was reported.
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service"), "s3cret-file");
  struct stat st {};
  ASSERT_EQ(::stat(NMBKeychainUtils::keychainPath().c_str(), &st), 0);
  // The file is readable only by its owner, and its folder is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string folder = std::filesystem::path(NMBKeychainUtils::keychainPath()).parent_path();
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string log = takeLog();
  EXPECT_NE(log.find("keychain: items are kept in the file " + NMBKeychainUtils::keychainPath() +
                     " (the session has no Secret Service)"),
            std::string::npos)
      << log;
  // No secret value may reach the log.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(fileText().find("s3cret-file"), std::string::npos);

  // The service arrives: the file's item moves into it on its first read.
  startService();
  // This read, made after startService, triggers the move from the file into the service.
  EXPECT_EQ(NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service", &err),
            "s3cret-file");
  EXPECT_EQ(err.code, 0);
  std::vector<FakeItem> items = fake_.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, "s3cret-file");
  EXPECT_EQ(items[0].label, "kvt.service");
  // The label is the service name, and the attributes carry the schema, account and service.
  EXPECT_EQ(items[0].attributes, (Attributes{{"xdg:schema", "com.zentra.nimbra.Keychain"},
                                             {"account", "kvt.openuuid"},
                                             {"service", "kvt.service"}}));
  // The moved item is removed from the file.
  EXPECT_EQ(fileText().find("s3cret-file"), std::string::npos);
  log = takeLog();
  EXPECT_NE(log.find("keychain: items are kept in the Secret Service"), std::string::npos) << log;
  EXPECT_NE(log.find("moved from the file into the Secret Service"), std::string::npos) << log;

  // New items go to the service, never the file; the update flag holds.
  ASSERT_TRUE(
      NMBKeychainUtils::storeUsername("kvt.zuvi", "s3cret-bus", "zentra.mvko.analytics", true));
  // Storing over an existing item with the update flag false still succeeds but keeps the old
  // value.
  EXPECT_TRUE(
      NMBKeychainUtils::storeUsername("kvt.zuvi", "s3cret-other", "zentra.mvko.analytics", false));
  EXPECT_EQ(NMBKeychainUtils::getPasswordForUsername("kvt.zuvi", "zentra.mvko.analytics"),
            "s3cret-bus");
  ASSERT_TRUE(
      NMBKeychainUtils::storeUsername("kvt.zuvi", "s3cret-new", "zentra.mvko.analytics", true));
  EXPECT_EQ(NMBKeychainUtils::getPasswordForUsername("kvt.zuvi", "zentra.mvko.analytics"),
            "s3cret-new");
  // Two items remain: the moved one and kvt.zuvi, replaced in place.
  EXPECT_EQ(fake_.items().size(), 2u);
  EXPECT_EQ(fileText().find("s3cret"), std::string::npos);

  // Deleting and purging remove the service's items.
  EXPECT_TRUE(NMBKeychainUtils::deleteItemForUsername("kvt.openuuid", "kvt.service", &err));
  // A missing item reads as false with code 0. Deleting it again reports kNMBKeychainItemNotFound
  // instead.
  EXPECT_FALSE(NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service", &err));
  EXPECT_EQ(err.code, 0);
  EXPECT_FALSE(NMBKeychainUtils::deleteItemForUsername("kvt.openuuid", "kvt.service", &err));
  EXPECT_EQ(err.code, kNMBKeychainItemNotFound);
  // Purging by service name removes the remaining kvt.zuvi item.
  EXPECT_TRUE(NMBKeychainUtils::purgeItemsForServiceName("zentra.mvko.analytics", &err));
  EXPECT_TRUE(fake_.items().empty());
}

// Searches return matches only as locked and nothing can unlock them, so the kit stores the item
// in the file.
TEST_F(KeychainOnBus, ALockedCollectionIsNeverUnlockedTheFileIsUsed) {
  startService();
  fake_.setLocked(true);
  ASSERT_TRUE(
      NMBKeychainUtils::storeUsername("kvt.openuuid", "s3cret-locked", "kvt.service", true));
  EXPECT_TRUE(fake_.items().empty());
  EXPECT_NE(fileText().find("s3cret-locked"), std::string::npos);
  const std::string log = takeLog();
  EXPECT_NE(log.find("(the default collection is locked)"), std::string::npos) << log;
  // Removes the item so the shared file keeps nothing from this test.
  EXPECT_TRUE(NMBKeychainUtils::deleteItemForUsername("kvt.openuuid", "kvt.service"));
}

// Runs the tests above in a process of its own on a private session bus
// (they run nowhere else).
TEST(Keychain, OnAPrivateSessionBus) {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty())
    GTEST_SKIP() << "dbus-run-session is not installed (Debian package dbus-bin)";
  // The child's XDG_DATA_HOME points at a fresh directory that is removed afterwards.
  char tmpl[] = "/tmp/kit-keychain-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kChildEnv), QStringLiteral("1"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromLatin1(tmpl));
  // Without the shard variables the child runs both bus tests even when the parent is sharded.
  env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
  env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // dbus-run-session starts a private session bus, runs this binary under it, and ends the bus
  // when the binary exits.
  child.start(QStringLiteral("dbus-run-session"), {"--", QCoreApplication::applicationFilePath()});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString out = QString::fromUtf8(child.readAll());
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  // Exit code 0 alone would also pass if the filter matched no test, so the count of passed tests
  // is checked as well.
  EXPECT_TRUE(out.contains("[  PASSED  ] 2 tests")) << out.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  // The application object exists before any Qt D-Bus use.
  QCoreApplication app(argc, argv);
  // Every kit log line is stored for takeLog.
  nmbSetPlatformSink([](NMBPlatformLevel, const std::string& line) {
    std::lock_guard l(gLogMutex);
    gLog.push_back(line);
  });
  ::testing::InitGoogleTest(&argc, argv);
  // The bus tests run only in the child that the private session bus starts.
  GTEST_FLAG_SET(filter, qEnvironmentVariableIsEmpty(kChildEnv) ? "Keychain.*" : "KeychainOnBus.*");
  // In the parent this runs Keychain.* and in the child KeychainOnBus.*.
  return RUN_ALL_TESTS();
}
