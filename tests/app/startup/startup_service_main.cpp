#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "http/http_utils.h"
#include "service_env.h"

// The main window's start-up against the music service fake: the API over
// HTTPS with the test CA, "api.lirra.test" resolved to 127.0.0.1.
int main(int argc, char** argv) {
  QTemporaryDir dir;
  const QString root = dir.path();
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // test discovery: no fakes needed
  svc::startEnv(root);
  HttpUtils::setStaticHosts({{QString::fromLatin1(svc::kApiHost), QStringLiteral("127.0.0.1")}});
  return RUN_ALL_TESTS();
}
