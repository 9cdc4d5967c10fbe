/*
 * Points the XDG config, cache and data folders into a temporary folder, installs the layer hooks,
 * and runs every test between starting and stopping the playback environment rooted in that
 * folder.
 */
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"
#include "playback_env.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  const QString root = dir.path();
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  playback_test::startEnv(root);
  const int rc = RUN_ALL_TESTS();
  playback_test::stopEnv();
  return rc;
}
