// GoogleTest main of the liked-songs end-to-end tests: temporary XDG
// folders, the music service fake, and the child role of the restart case.
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "http/http_utils.h"
#include "service_env.h"
#include "userlists_e2e_env.h"

int main(int argc, char** argv) {
  if (e2e::isChild()) {
    // Folders, settings file and fakes are the parent's.
    QGuiApplication app(argc, argv);
    return e2e::childMain();
  }
  QTemporaryDir dir;
  const QString root = dir.path();
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  svc::startEnv(root);
  HttpUtils::setStaticHosts({{QString::fromLatin1(svc::kApiHost), QStringLiteral("127.0.0.1")}});
  return RUN_ALL_TESTS();
}
