#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <ctime>

#include "main/installed_hooks.h"
#include "test_support.h"

namespace {
QString gRoot;
}

QString testsupport::xdgRoot() {
  return gRoot;
}

int main(int argc, char** argv) {
  QTemporaryDir dir;
  gRoot = dir.path();
  qputenv("XDG_CONFIG_HOME", (gRoot + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (gRoot + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (gRoot + "/data").toLocal8Bit());
  // Dates are checked under a fixed zone (UTC+8, no summer time).
  qputenv("TZ", "Asia/Shanghai");
  tzset();
  QGuiApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
