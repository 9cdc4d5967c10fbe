/*
 * Points the XDG config, cache and data homes into a temporary directory before the application
 * object exists, installs the layer hooks, and loads SpUtil once before the tests run.
 */
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"
#include "sync_await.h"
#include "utils/sp_util.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  const QString root = dir.path();
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
  QGuiApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests runs nothing, so SpUtil isn't loaded then.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  apptest::syncAwait(SpUtil::getInstance());
  return RUN_ALL_TESTS();
}
