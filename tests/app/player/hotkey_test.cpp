// The hot keys on the home window and the media keys over MPRIS: keys and
// D-Bus calls drive the real MusicModel playing sox-made files.

#include <QCoreApplication>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "config/global_config.h"
#include "extensions/dialog_utils.h"
#include "http/anti_stealing.h"
#include "models/hotkey_model.h"
#include "models/media_keys/mpris_media_keys.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "playback_env.h"
#include "player_env.h"
#include "utils/app_clock.h"

using namespace player_test;

namespace {

// Name of the environment variable the parent test sets on its child process; the MediaKeysOnBus
// test skips whenever it is empty, so it only runs inside the child that dbus-run-session starts.
constexpr const char* kChildEnv = "LIRRA_MPRIS_CHILD";

// The fakes serve every song in full.
void servePlayback() {
  // Playback here waits on real audio, so the App clock runs in real time; the fake is reset,
  // audio files are served from the CDN fakes and the AntiStealing cache is cleared so nothing
  // from an earlier test carries over.
  AppClock::useRealTime();
  playback_test::resetFake();
  playback_test::setState({{"file_base", cdnBase() + "/"}, {"play_rights", json::object()}});
  resetFileFakes();
  AntiStealing::clearCache();
}

// Returns 0 when the queue has no current song, so wait predicates can compare ids without a null
// check.
qint64 currentId() {
  const SongPtr s = queue().getCurrentSong();
  return s ? s->id : 0;
}

class HotkeyTest : public ::testing::Test {
 protected:
  // The fakes are served before anything plays, mode 0 (list loop) is set without a toast, and the
  // window must be active before key clicks reach it; the hot keys are attached last, to that
  // window.
  void SetUp() override {
    servePlayback();
    music().toggleMode(0, /*silent=*/true);
    window.resize(200, 200);
    window.show();
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    hotkeys.attachWindow(&window);
  }
  // Every dialog left open is closed so a later test counts its own dialogs from zero; the home
  // body item is reset because tests point it at a local QQuickItem that is destroyed when the
  // test ends.
  void TearDown() override {
    for (const QVariant& d : SafeDialogHost::instance()->dialogs())
      SafeDialogHost::instance()->close(d.toMap().value("name").toString());
    GlobalConfig::setHomeBodyItem(nullptr);
    syncAwaitStop();
  }
  // Starts a coroutine that awaits MusicModel::stop and raises a flag, then spins the event loop
  // until it is raised, so the next test never starts while a song is still stopping.
  static void syncAwaitStop() {
    bool done = false;
    [](bool* d) -> QCoro::Task<> {
      co_await music().stop();
      *d = true;
    }(&done);
    waitFor([&] { return done; });
  }
  // The target of every key click; SetUp shows and activates it.
  QWindow window;
  // Built on the shared MusicModel and queue, so its keys act on what the tests play.
  HotkeyModel hotkeys{&music(), &queue()};
};

// A dbus-send on the session bus of this process; its standard output.
QString dbusSend(const QStringList& args) {
  // Runs dbus-send with --print-reply against the MPRIS service name and object path, waits up to
  // 10 s for it to exit, and reports its standard error if the exit code is not 0.
  QProcess p;
  p.start(QStringLiteral("dbus-send"),
          QStringList{"--session", "--print-reply",
                      "--dest=" + QString::fromLatin1(MprisMediaKeys::kServiceName),
                      QString::fromLatin1(MprisMediaKeys::kObjectPath)} +
              args);
  waitFor([&] { return p.state() == QProcess::NotRunning; }, 10000);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Callers look for the quoted word "Playing" or "Paused" in the printed reply.
QString playbackStatus() {
  return dbusSend({"org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                   "string:PlaybackStatus"});
}

}  // namespace

TEST_F(HotkeyTest, CtrlRightPlaysTheNextSongAndCtrlLeftThePreviousOne) {
  music().play(makeList(31, {2001, 2002, 2003}), 0);
  ASSERT_TRUE(waitFor([] { return currentId() == 2001 && music().playing(); }));
  QTest::keyClick(&window, Qt::Key_Right, Qt::ControlModifier);
  ASSERT_TRUE(waitFor([] { return currentId() == 2002; }));
  QTest::keyClick(&window, Qt::Key_Left, Qt::ControlModifier);
  ASSERT_TRUE(waitFor([] { return currentId() == 2001; }));
  // The current song is 2001 after Ctrl+Left, so it would become 2002 only if a plain Right were
  // taken as a hot key.
  QTest::keyClick(&window, Qt::Key_Right);  // without Ctrl: nothing
  spinFor(200);
  EXPECT_NE(currentId(), 2002);
}

// The dialog needs a home body item to open over; an empty top route is set before Ctrl+L is
// pressed three times, and only one login dialog may result.
TEST_F(HotkeyTest, CtrlLLoggedOutOpensOneLoginDialog) {
  QQuickItem body;
  GlobalConfig::setHomeBodyItem(&body);
  TopRoute::set(QString());
  for (int i = 0; i < 3; ++i) QTest::keyClick(&window, Qt::Key_L, Qt::ControlModifier);
  spinFor(100);
  const QVariantList open = SafeDialogHost::instance()->dialogs();
  ASSERT_EQ(open.size(), 1);
  EXPECT_EQ(open[0].toMap().value("name").toString(), "dialog_loginPage");
}

TEST_F(HotkeyTest, CtrlWHidesTheWindow) {
  // The window is hidden at once: it is checked without waiting.
  QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(window.isVisible());
}

// Runs the test below in a process of its own on a private session bus.
TEST(MediaKeys, PlayPauseOverAPrivateSessionBus) {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("dbus-send")).isEmpty())
    GTEST_SKIP() << "dbus-run-session or dbus-send is not installed (Debian package dbus)";
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kChildEnv), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The child runs this same test binary with the MediaKeysOnBus filter under dbus-run-session,
  // which gives it a session bus of its own, with the child flag set in its environment.
  child.start(QStringLiteral("dbus-run-session"),
              {"--", QCoreApplication::applicationFilePath(), "--gtest_filter=MediaKeysOnBus.*"});
  ASSERT_TRUE(waitFor([&] { return child.state() == QProcess::NotRunning; }, 120000));
  const QString out = QString::fromUtf8(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  // An exit code of 0 alone would also follow a skipped test; the passed line proves the bus test
  // really ran.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

TEST(MediaKeysOnBus, PlayPauseAndPlayToggleAndTheBusShowsThePlayingState) {
  if (qEnvironmentVariableIsEmpty(kChildEnv))
    GTEST_SKIP() << "runs inside MediaKeys.PlayPauseOverAPrivateSessionBus";
  servePlayback();
  HotkeyModel hotkeys(&music(), &queue());
  // init registers the media keys on the session bus; the next line checks it.
  hotkeys.init();
  ASSERT_TRUE(hotkeys.mediaKeys()->isRegistered());
  music().toggleMode(0, /*silent=*/true);
  music().play(makeList(32, {2004, 2005}), 0);
  ASSERT_TRUE(waitFor([] { return music().playing(); }));
  EXPECT_TRUE(playbackStatus().contains("\"Playing\""));

  dbusSend({"org.mpris.MediaPlayer2.Player.PlayPause"});
  ASSERT_TRUE(waitFor([] { return !music().playing(); }));
  // If the pause were only the gap between songs, the next song would have started by now.
  spinFor(1500);  // longer than a song: paused, not between two songs
  EXPECT_FALSE(music().playing());
  EXPECT_TRUE(playbackStatus().contains("\"Paused\""));

  dbusSend({"org.mpris.MediaPlayer2.Player.Pause"});  // paused already: nothing
  spinFor(300);
  EXPECT_FALSE(music().playing());

  dbusSend({"org.mpris.MediaPlayer2.Player.PlayPause"});
  ASSERT_TRUE(waitFor([] { return music().playing(); }));
  EXPECT_TRUE(playbackStatus().contains("\"Playing\""));

  // Play: what a client that honours CanPlay sends; nothing while playing.
  EXPECT_TRUE(dbusSend({"org.freedesktop.DBus.Properties.Get",
                        "string:org.mpris.MediaPlayer2.Player", "string:CanPlay"})
                  .contains("boolean true"));
  // Play while already playing must change nothing.
  dbusSend({"org.mpris.MediaPlayer2.Player.Play"});
  spinFor(300);
  EXPECT_TRUE(music().playing());
  dbusSend({"org.mpris.MediaPlayer2.Player.PlayPause"});
  ASSERT_TRUE(waitFor([] { return !music().playing(); }));
  // Play from the paused state resumes.
  dbusSend({"org.mpris.MediaPlayer2.Player.Play"});
  ASSERT_TRUE(waitFor([] { return music().playing(); }));
}
