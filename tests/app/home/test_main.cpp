// GoogleTest main with a QGuiApplication (offscreen), temporary XDG folders
// and the preferences loaded; the App's local log goes to <tmp>/log.
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "home_test_support.h"
#include "log/lr_log.h"
#include "main/installed_hooks.h"
#include "utils/sp_util.h"

namespace hometest {
QString gLogFolder;
QString logFolder() {
  return gLogFolder;
}
}  // namespace hometest

int main(int argc, char** argv) {
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (dir.path() + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (dir.path() + "/data").toLocal8Bit());
  QGuiApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  hometest::gLogFolder = dir.path() + "/log";
  QDir().mkpath(hometest::gLogFolder);
  LRLog::startFileLogger(hometest::gLogFolder);
  hometest::await(SpUtil::getInstance());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
