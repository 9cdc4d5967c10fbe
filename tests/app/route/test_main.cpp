// GoogleTest main with a QCoreApplication and a temporary cache folder.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (dir.path() + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (dir.path() + "/data").toLocal8Bit());
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
