// A second LirraMusic of the same user shows the first one's windows and
// ends: the socket protocol in process, the reopen rule on plain windows, and
// two real launches.

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>
#include <memory>

#include <gtest/gtest.h>

#include "../../meshload/support/loopback_hosts.h"
#include "engine/engine_instance.h"
#include "single_instance.h"
#include "testing_dirs.h"

namespace {

// The program, built beside the tests.
const QString kMusicBin = QString::fromStdString(lirra::testing::binaryDir() + "/host/LirraMusic");

QTemporaryDir* gRuntime = nullptr;

bool spinUntil(const std::function<bool()>& pred, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  return pred();
}

}  // namespace

TEST(SingleInstance, TheSecondAsksTheFirstToShowItsWindows) {
  host::SingleInstance first(QStringLiteral("t1.sock"));
  EXPECT_EQ(first.socketPath(), gRuntime->filePath("t1.sock"));
  ASSERT_FALSE(first.notifyRunningOrListen()) << "nobody runs yet";
  ASSERT_TRUE(first.isListening());
  QSignalSpy reopen(&first, &host::SingleInstance::reopenRequested);

  host::SingleInstance second(QStringLiteral("t1.sock"));
  EXPECT_TRUE(second.notifyRunningOrListen()) << "the first one answers";
  EXPECT_FALSE(second.isListening());
  ASSERT_TRUE(spinUntil([&] { return reopen.count() == 1; }));

  host::SingleInstance third(QStringLiteral("t1.sock"));
  EXPECT_TRUE(third.notifyRunningOrListen());
  ASSERT_TRUE(spinUntil([&] { return reopen.count() == 2; })) << "every later launch";

  // Only the user may connect.
  EXPECT_EQ(QFile::permissions(first.socketPath()) &
                (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
            QFile::Permissions());
}

TEST(SingleInstance, ASocketLeftByAnEndedProcessIsTakenOver) {
  const QString path = gRuntime->filePath("t2.sock");
  {
    QFile stale(path);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  }
  host::SingleInstance next(QStringLiteral("t2.sock"));
  EXPECT_FALSE(next.notifyRunningOrListen());
  EXPECT_TRUE(next.isListening());

  host::SingleInstance other(QStringLiteral("t2.sock"));
  EXPECT_TRUE(other.notifyRunningOrListen());
}

TEST(SingleInstance, ReopenShowsTheApplicationsWindowsButTheIgnoredOnes) {
  EXPECT_EQ(host::showWindowsForReopen(), 0) << "no windows: nothing shown";
  // The home window (hidden: closed to the tray), a second instance's
  // window that is shown, and a window of the multi-window facility.
  toolkit::EngineInstance* home = toolkit::EngineHost::createInstance({});
  toolkit::EngineInstance* other = toolkit::EngineHost::createInstance({});
  toolkit::EngineInstance* ignored = toolkit::EngineHost::createWindow("{}");
  ASSERT_TRUE(home && other && ignored);
  other->show();
  // Qt's own top-level windows: the tray icon's menu after it closed, and a
  // tooltip.
  QWindow trayMenu, tooltip;
  trayMenu.setFlags(Qt::Popup);
  tooltip.setFlags(Qt::ToolTip);
  trayMenu.show();
  trayMenu.hide();

  EXPECT_EQ(host::showWindowsForReopen(), 2);
  EXPECT_TRUE(home->window()->isVisible());
  EXPECT_TRUE(other->window()->isVisible());
  EXPECT_FALSE(ignored->window()->isVisible()) << "keeps its state";
  EXPECT_FALSE(trayMenu.isVisible()) << "the closed tray menu stays closed";
  EXPECT_FALSE(tooltip.isVisible());
  ignored->show();
  host::showWindowsForReopen();
  EXPECT_TRUE(ignored->window()->isVisible()) << "still its own state";
  toolkit::EngineHost::destroyAll();
}

TEST(SingleInstance, ASecondLaunchOfTheProgramShowsTheFirstAndExits) {
  QTemporaryDir xdg;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", gRuntime->path());
  env.insert("XDG_CONFIG_HOME", xdg.filePath("config"));
  env.insert("XDG_CACHE_HOME", xdg.filePath("cache"));
  env.insert("XDG_DATA_HOME", xdg.filePath("data"));
  // Every service host a closed loopback port: nothing leaves the machine.
  const QString settings = xdg.filePath("settings.ini");
  {
    QFile f(settings);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "[api]\nreleaseHost=127.0.0.1:9\nstagingHost=127.0.0.1:9\ntestHost=127.0.0.1:9\nsignKey="
        "abcdefgh\n"
        "[log]\nbaseUrl=http://127.0.0.1:9/\ntestBaseUrl=http://127.0.0.1:9/\n");
  }
  env.insert("LIRRA_SETTINGS", settings);
  // Meshload's service hosts on loopback too.
  meshloadtest::writeLoopbackHosts(
      xdg.filePath("cache/LirraMusic/cache/data.cache/zo2d").toStdString());

  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::SeparateChannels);
  QByteArray firstOut;
  QObject::connect(&first, &QProcess::readyReadStandardOutput,
                   [&] { firstOut += first.readAllStandardOutput(); });
  first.start(kMusicBin, {"--quit-after=60000"});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(spinUntil([&] { return firstOut.contains("LirraMusic: Meshload"); }, 60000))
      << firstOut.constData();

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(kMusicBin, QStringList());
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  const QByteArray secondOut = second.readAllStandardOutput();
  EXPECT_TRUE(secondOut.contains("already running")) << secondOut.constData();
  EXPECT_FALSE(secondOut.contains("Meshload")) << "it started nothing of its own";

  ASSERT_TRUE(spinUntil([&] { return firstOut.contains("LirraMusic: reopen,"); }, 30000))
      << firstOut.constData();
  EXPECT_EQ(first.state(), QProcess::Running) << "the first one keeps running";
  first.terminate();
  first.waitForFinished(30000);
}

int main(int argc, char** argv) {
  QTemporaryDir runtime;
  gRuntime = &runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
