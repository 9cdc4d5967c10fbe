// GoogleTest main with a QCoreApplication and temporary XDG folders (the
// liked-songs database and the local log go there) and a settings file.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (dir.path() + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (dir.path() + "/data").toLocal8Bit());
  // The service client's hosts: a closed loopback port, so that a request
  // that does not go through the scripted service fails at once and never
  // leaves the machine.
  const QString settings = dir.path() + "/lirra-settings.ini";
  QFile f(settings);
  if (!f.open(QIODevice::WriteOnly)) return 2;
  f.write("[api]\nreleaseHost=127.0.0.1:9\nstagingHost=127.0.0.1:9\ntestHost=127.0.0.1:9\n");
  f.close();
  qputenv("LIRRA_SETTINGS", settings.toLocal8Bit());
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
