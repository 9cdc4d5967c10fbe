// The desktop lyric and the player bar on a real X server: xdotool moves
// and clicks the real pointer, and the test waits for what the windows
// receive; the lyric window's "home" brings back a minimised main window.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "desktop_lyric/desktop_lyric_page.h"
#include "desktop_lyric/desktop_lyric_page_model.h"
#include "desktop_lyric/desktop_lyric_window.h"
#include "engine/engine_instance.h"
#include "home/home_view_types.h"
#include "home/player_bar/play_progress_model.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "sync_await.h"
#include "utils/sp_util.h"

namespace {

// Polls in 20 ms event-processing slices until the predicate holds or ms elapse. It returns a
// final check so a late success still counts.
bool spinUntil(const std::function<bool()>& done, int ms = 8000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Runs xdotool and waits up to 10 s. An ASSERT here returns only from this helper, so the calling
// test carries on after a failure.
void xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  ASSERT_TRUE(p.waitForFinished(10000)) << "xdotool " << args.join(' ').toStdString();
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// xdotool takes whole global screen coordinates, so fractions are cut off.
void moveTo(QPointF p) {
  xdotool({"mousemove", QString::number(int(p.x())), QString::number(int(p.y()))});
}

// A plain window that counts the presses it receives.
class BelowWindow : public QRasterWindow {
 public:
  // Counts presses that reach this window, which is how a click through the locked lyric is
  // detected.
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
  // Drawing nothing is enough for the window to be exposed.
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

TEST(DeskLyricX11, ALockedLyricLetsClicksThroughExceptOnItsLockButton) {
  // xdotool moves the X pointer, so the windows must be on the xcb platform.
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  BelowWindow below;
  // Spans the area where the lyric opens at (200, 200), so a click through the lyric lands here.
  below.setGeometry(50, 50, 1000, 600);
  below.show();
  ASSERT_TRUE(spinUntil([&] { return below.isExposed(); }));

  // Instances started with "multi_window" as their first argument run the lyric window. The main
  // instance, created with no arguments, runs nothing.
  toolkit::EngineHost::setEntryPoint([](toolkit::EngineInstance& i, const QStringList& args) {
    if (!args.isEmpty() && args.first() == "multi_window") DesktopLyricWindow::run(i, args);
  });
  toolkit::EngineInstance* main = toolkit::EngineHost::createInstance({});
  DesktopLyricLink::install(main->windowId());
  // The position is saved before the toggle so the lyric opens over the window below.
  apptest::syncAwait(SpUtil::setDouble("deskLyricX", 200));
  apptest::syncAwait(SpUtil::setDouble("deskLyricY", 200));
  ASSERT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  toolkit::EngineInstance* lyric = DesktopLyricLink::controller();
  auto* page = lyric->findChild<DesktopLyricPageModel*>();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(
      spinUntil([&] { return lyric->window()->isExposed() && page->location().has_value(); }));
  // Puts the lyric above the window below.
  lyric->window()->raise();

  // A new window shows its controls; the pointer over the window keeps
  // them shown.
  const auto frame = [&] { return *page->location(); };
  moveTo(QPointF(frame().x + 100, frame().y + 100));
  EXPECT_TRUE(spinUntil([&] { return page->isHover(); }));

  page->toggleLock();
  ASSERT_TRUE(page->isLock());
  ASSERT_TRUE(
      spinUntil([&] { return lyric->window()->flags().testFlag(Qt::WindowTransparentForInput); }));
  // A click on the lyric reaches the window below.
  moveTo(QPointF(frame().x + 120, frame().y + 110));
  xdotool({"click", "1"});
  EXPECT_TRUE(spinUntil([&] { return below.presses == 1; })) << "the click passed through";
  EXPECT_TRUE(page->isLock());

  // Over the lock button the window takes clicks again, and the button
  // unlocks it.
  moveTo(QPointF(frame().x + frame().width - 29, frame().y + 26));
  ASSERT_TRUE(
      spinUntil([&] { return !lyric->window()->flags().testFlag(Qt::WindowTransparentForInput); }));
  ASSERT_TRUE(spinUntil([&] { return page->hovered(); }));
  // Let the scene know where the pointer is before the press.
  moveTo(QPointF(frame().x + frame().width - 28, frame().y + 27));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  xdotool({"click", "1"});
  EXPECT_TRUE(spinUntil([&] { return !page->isLock(); })) << "the lock button unlocks";
  // Still 1: the unlocking click went to the lyric, not through it.
  EXPECT_EQ(below.presses, 1);
  EXPECT_FALSE(lyric->window()->flags().testFlag(Qt::WindowTransparentForInput));

  // Resets the link and destroys the instances so the next test can install its own.
  DesktopLyricLink::resetForTesting();
  toolkit::EngineHost::destroyAll();
}

TEST(DeskLyricX11, HomeBringsBackTheMinimisedMainWindowStillMaximised) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  toolkit::EngineHost::setEntryPoint([](toolkit::EngineInstance& i, const QStringList& args) {
    if (!args.isEmpty() && args.first() == "multi_window") DesktopLyricWindow::run(i, args);
  });
  toolkit::EngineInstance* main = toolkit::EngineHost::createInstance({});
  DesktopLyricLink::install(main->windowId());
  // A 600 px normal width makes "width > 1000" a sign of maximisation.
  main->window()->setGeometry(100, 100, 600, 400);
  main->window()->showMaximized();
  ASSERT_TRUE(spinUntil([&] { return main->window()->isExposed(); }));
  // The window manager's answer can take a while on a loaded machine.
  ASSERT_TRUE(spinUntil([&] { return main->window()->width() > 1000; }, 20000)) << "maximised";
  ASSERT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  toolkit::EngineInstance* lyric = DesktopLyricLink::controller();
  ASSERT_NE(lyric, nullptr);

  // Adding Minimized to Maximized iconifies the window while keeping its maximised state.
  main->window()->setWindowStates(Qt::WindowMaximized | Qt::WindowMinimized);
  ASSERT_TRUE(spinUntil([&] { return !main->window()->isExposed(); })) << "iconified";
  // The lyric window's "home" button.
  const toolkit::MethodResult r = apptest::syncAwait(
      toolkit::WindowMessenger::invokeMethod(lyric->windowId(), main->windowId(), "home", ""));
  EXPECT_TRUE(r.ok()) << r.errorMessage.toStdString();
  EXPECT_TRUE(spinUntil([&] { return main->window()->isExposed(); })) << "shown again";
  // The window manager reports the states after the window shows.
  EXPECT_TRUE(spinUntil([&] {
    const Qt::WindowStates s = main->window()->windowStates();
    return !(s & Qt::WindowMinimized) && (s & Qt::WindowMaximized);
  })) << "no longer minimised, still maximised";
  EXPECT_TRUE(spinUntil([&] { return main->window()->width() > 1000; })) << "still maximised";

  DesktopLyricLink::resetForTesting();
  toolkit::EngineHost::destroyAll();
}

TEST(PlayerBarX11, DraggingTheProgressLineSeeksOnceAtTheRelease) {
  MusicModel music;
  PlayListModel queue;
  // The store pointers stay set for this test and are cleared at its end.
  Store::musicModel = &music;
  Store::playListModel = &queue;
  registerAllViewTypes();
  QQuickWindow window;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("musicModel", &music);
  QQmlComponent component(&engine, QUrl("qrc:/lirra/home/player_bar/PlayProgressIndicator.qml"));
  std::unique_ptr<QObject> obj(component.create());
  ASSERT_TRUE(obj) << component.errorString().toStdString();
  auto* line = qobject_cast<QQuickItem*>(obj.get());
  line->setParentItem(window.contentItem());
  // An 800 px line, 40 px down in a 60 px tall window.
  line->setWidth(800);
  line->setY(40);
  window.setGeometry(100, 100, 800, 60);
  window.show();
  ASSERT_TRUE(spinUntil([&] { return window.isExposed(); }));

  auto* progress = line->findChild<PlayProgressModel*>();
  ASSERT_NE(progress, nullptr);
  QList<qint64> seeks;
  // The source reports a 200000 ms song, so seeks scale to that length.
  progress->setSource({[] { return qint64(0); }, [] { return qint64(200'000); },
                       [] { return false; }, [] { return SongPtr(); }});
  // The seek action only records the position it is given.
  progress->setActions({[&](qint64 ms) -> QCoro::Task<> {
                          seeks << ms;
                          co_return;
                        },
                        {}});
  progress->musicListen();
  QList<bool> states;
  QObject::connect(progress, &PlayProgressModel::dragStateChanged, [&](bool d) { states << d; });

  // The global point at the line's left end, at its vertical middle.
  const QPoint origin = window.mapToGlobal(QPoint(0, int(line->y() + line->height() / 2)));
  moveTo(origin + QPointF(100, 0));
  xdotool({"mousedown", "1"});
  // Moves to x 150, 250 and 400 with the button held.
  for (int x : {150, 250, 400}) moveTo(origin + QPointF(x, 0));
  // At least two drag updates before checking that no seek was made.
  ASSERT_TRUE(spinUntil([&] { return progress->dragCount() >= 2; }));
  EXPECT_TRUE(seeks.isEmpty()) << "nothing while dragging";
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(spinUntil([&] { return !states.isEmpty() && !states.last(); }));
  ASSERT_EQ(seeks.size(), 1);
  // Release at x 400: (400 - 4.5) / (800 - 9) = 395.5 / 791 = 0.5, so about 100000 ms, within
  // 2000.
  EXPECT_NEAR(double(seeks.first()), 200'000.0 * (400 - 4.5) / (800 - 9), 2000);
  // Exactly one drag start and one drag end.
  EXPECT_EQ(states, (QList<bool>{true, false}));
  Store::musicModel = nullptr;
  Store::playListModel = nullptr;
}

int main(int argc, char** argv) {
  // Config, cache and data go under a temporary directory that is removed at exit.
  QTemporaryDir dir;
  const QString root = dir.path();
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) {
    // Listing needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
  }
  QGuiApplication app(argc, argv);
  // The settings store is ready before any test calls SpUtil setters.
  apptest::syncAwait(SpUtil::getInstance());
  return RUN_ALL_TESTS();
}
