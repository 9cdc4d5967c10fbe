// Main of the followed-artists tests: temporary XDG folders, the service
// tests' fakes and preferences (service_env.h), started only when tests run
// (not for test discovery).
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "service_env.h"
#include "utils/sp_util.h"

int main(int argc, char** argv) {
  QTemporaryDir dir;
  const QString root = dir.path();
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  svc::startEnv(root);
  svc::syncAwait(SpUtil::getInstance());
  // The preferences the start-up writes before any request.
  svc::syncAwait([]() -> QCoro::Task<> {
    co_await SpUtil::setString(QStringLiteral("net"), QStringLiteral("wifi"));
    co_await SpUtil::setString(QStringLiteral("dev_id"), QStringLiteral("dev-0001"));
    co_await SpUtil::setString(QStringLiteral("version"), QStringLiteral("1.2.0"));
    co_await SpUtil::setString(QStringLiteral("platform"), QStringLiteral("mac"));
    co_await SpUtil::setString(QStringLiteral("channel"), QStringLiteral("dmg"));
    co_await SpUtil::setString(QStringLiteral("brand"), QStringLiteral("TestBook"));
    co_await SpUtil::setInt(QStringLiteral("cgi_frequency"), 0);
  }());
  return RUN_ALL_TESTS();
}
