// GoogleTest main with a QCoreApplication, a temporary cache folder and the
// App's local log in it.
// With LIRRA_SQLITE_EXIT_CHILD set to a folder, the program is instead the
// child of SqliteProxy.HandlesAreClosedWhateverTheOrderOfTheExit.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "log/lr_log.h"
#include "main/installed_hooks.h"
#include "models/playlist/sqlite_proxy.h"

namespace {

// Two WAL databases in the folder, one row each. One connection goes while
// the application object exists and the application object goes right
// after it; the other connection outlives the application object. The
// process must end, and every handle must be closed (the last close of a
// WAL database removes its -wal file).
int sqliteExitChild(int argc, char** argv, const QString& dir) {
  SqliteConnectionPtr outlives;
  {
    QCoreApplication app(argc, argv);
    auto make = [&](const QString& name) {
      auto conn = QCoro::waitFor(SqliteFactory::instance().open(dir + "/" + name));
      QCoro::waitFor(conn->execute("PRAGMA journal_mode=WAL"));
      QCoro::waitFor(conn->execute("CREATE TABLE t (x INTEGER)"));
      QCoro::waitFor(conn->insert("t", {{"x", 1}}));
      SqliteFactory::instance().forget(conn.get());
      return conn;
    };
    outlives = make("outlives.db");
    SqliteConnectionPtr dropped = make("dropped.db");
    dropped.reset();
  }
  outlives.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const QString exitChild = qEnvironmentVariable("LIRRA_SQLITE_EXIT_CHILD");
  if (!exitChild.isEmpty()) return sqliteExitChild(argc, argv, exitChild);
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (dir.path() + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (dir.path() + "/data").toLocal8Bit());
  QCoreApplication app(argc, argv);
  // The App's local log, which some tests read.
  QDir().mkpath(dir.path() + "/log");
  LRLog::startFileLogger(dir.path() + "/log");
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
