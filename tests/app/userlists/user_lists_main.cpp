// GoogleTest main of the user-list tests against the music service fake: a
// QGuiApplication (toasts need the home window's body item), temporary XDG
// folders and the fakes of the service tests.
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../service/service_env.h"
#include "utils/sp_util.h"

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    svc::startEnv(root);
    svc::syncAwait(SpUtil::getInstance());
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
