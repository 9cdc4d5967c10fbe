// The home window's model: the close rule, the tray menu, the exit
// sequence's order (read back from the local log), pausing and resuming
// rendering, the corner radius, the layer switch, and the root's key and
// start-up rules.
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

#include "eventbus/events.h"
#include "home/app_root.h"
#include "home/home_page.h"
#include "home_test_support.h"
#include "theme/screen_scale.h"
#include "theme/skin_color.h"
#include "tray/tray_icon.h"
#include "utils/app_clock.h"
#include "utils/sp_util.h"
#include "window/window_manager.h"

namespace {

using hometest::drain;

// A home window over a plain window; its last exit step records instead of
// ending the test program.
struct Window {
  QWindow window;
  toolkit::WindowManager wm{&window};
  toolkit::TrayIcon tray;
  HomePage home;
  int destroyed = 0;
  explicit Window(bool lyricWindow = false) {
    HomePage::ExitSteps steps = home.defaultExitSteps();
    steps.destroyWindow = [this]() -> QCoro::Task<> {
      ++destroyed;
      co_return;
    };
    if (lyricWindow) {
      steps.lyricWindowCreated = [] { return true; };
      steps.closeLyricWindow = []() -> QCoro::Task<> { co_return; };
    }
    home.setExitSteps(steps);
    window.resize(1046, 670);
    home.attach(nullptr, &wm, &tray);
    window.show();
    drain();
  }
  QStringList exitLines() const { return hometest::logLines("home/exit"); }
};

// The exit messages the lines end with, in line order.
QStringList messages(const QStringList& lines) {
  static const QStringList known{"start exit",
                                 "lyric window closed",
                                 "player released",
                                 "hot keys unregistered",
                                 "tray removed",
                                 "download channel released",
                                 "end"};
  QStringList out;
  for (const QString& l : lines)
    for (const QString& m : known)
      if (l.trimmed().endsWith(m)) out.append(m);
  return out;
}

TEST(HomeWindow, CloseRuleTable) {
  struct Row {
    const char* name;
    std::optional<int> setting;
    bool exits;
  };
  const Row rows[] = {
      {"absent", std::nullopt, false}, {"0", 0, false}, {"1", 1, true}, {"2", 2, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.setting)
      hometest::await(SpUtil::setInt("settingCloseWin", *r.setting));
    else
      hometest::await(SpUtil::remove("settingCloseWin"));
    Window w;
    ASSERT_TRUE(w.window.isVisible());
    EXPECT_TRUE(w.wm.isPreventClose());
    w.window.close();
    drain();
    EXPECT_TRUE(w.home.renderingPaused());
    if (r.exits) {
      EXPECT_TRUE(hometest::spinUntil([&] { return w.destroyed == 1; }));
      EXPECT_TRUE(w.home.exiting());
    } else {
      EXPECT_FALSE(w.window.isVisible());
      EXPECT_FALSE(w.home.exiting());
      EXPECT_EQ(w.destroyed, 0);
      // The tray brings it back, and focus draws it again.
      w.tray.deliverMouseDown(toolkit::TrayIcon::Button::left);
      drain();
      EXPECT_TRUE(w.window.isVisible());
      w.home.onWindowEvent("focus");
      EXPECT_FALSE(w.home.renderingPaused());
    }
  }
  hometest::await(SpUtil::remove("settingCloseWin"));
}

TEST(HomeWindow, CloseInFullScreenHidesOnceTheWindowHasLeftIt) {
  AppClock::useManualTime(1'700'000'000'000);
  hometest::await(SpUtil::setInt("settingCloseWin", 0));
  Window w;
  w.wm.setFullScreen(true);
  drain();
  ASSERT_TRUE(w.wm.isFullScreen());
  // Leaving full screen, the window reports its resize before its state.
  w.window.close();
  drain();
  EXPECT_FALSE(w.wm.isFullScreen());
  EXPECT_FALSE(w.window.isVisible()) << "hidden without waiting for the fallback";
  AppClock::advance(1500);
  drain();
  EXPECT_FALSE(w.window.isVisible());
  EXPECT_EQ(w.destroyed, 0);
  hometest::await(SpUtil::remove("settingCloseWin"));
  AppClock::useRealTime();
}

TEST(HomeWindow, TrayMenuShowsTheWindowAndExitsWhateverThePreference) {
  hometest::await(SpUtil::setInt("settingCloseWin", 0));
  Window w;
  drain();
  ASSERT_EQ(w.tray.menu().size(), 2);
  EXPECT_EQ(w.tray.menu()[0].key, "show_window");
  EXPECT_EQ(w.tray.menu()[0].label, "打开莉拉音乐");
  EXPECT_EQ(w.tray.menu()[1].key, "exit_app");
  EXPECT_EQ(w.tray.menu()[1].label, "退出");
  EXPECT_TRUE(w.tray.hasIcon());
  EXPECT_TRUE(w.tray.iconPath().endsWith("tray_logo.png"));

  w.window.hide();
  w.tray.deliverMenuItemClick("show_window");
  drain();
  EXPECT_TRUE(w.window.isVisible());
  w.tray.deliverMenuItemClick("no_such_item");
  drain();
  EXPECT_EQ(w.destroyed, 0);

  w.tray.deliverMenuItemClick("exit_app");
  EXPECT_TRUE(hometest::spinUntil([&] { return w.destroyed == 1; }));
  EXPECT_FALSE(w.tray.hasIcon());
  hometest::await(SpUtil::remove("settingCloseWin"));
}

TEST(HomeWindow, ExitStepsRunInOrderAndOnce) {
  const QStringList expected{"start exit",   "player released",           "hot keys unregistered",
                             "tray removed", "download channel released", "end"};
  {
    Window w;
    const int before = int(w.exitLines().size());
    hometest::await(w.home.appDestroy());
    hometest::await(w.home.appDestroy());
    EXPECT_EQ(w.destroyed, 1);
    // No desktop-lyric window was created: that step is skipped.
    EXPECT_EQ(messages(w.exitLines().mid(before)), expected);
  }
  {
    Window w(/*lyricWindow=*/true);
    const int before = int(w.exitLines().size());
    hometest::await(w.home.appDestroy());
    QStringList withLyric = expected;
    withLyric.insert(1, "lyric window closed");
    EXPECT_EQ(messages(w.exitLines().mid(before)), withLyric);
  }
}

TEST(HomeWindow, RenderingPausesOnMinimiseAndResumesOnFocusWithOneFrame) {
  Window w;
  w.home.onWindowEvent("focus");  // running: nothing to resume
  EXPECT_EQ(w.home.requestedFrames(), 0);
  w.home.onWindowEvent("minimize");
  EXPECT_TRUE(w.home.renderingPaused());
  w.home.onWindowEvent("minimize");
  w.home.onWindowEvent("focus");
  EXPECT_FALSE(w.home.renderingPaused());
  EXPECT_EQ(w.home.requestedFrames(), 1);
  w.home.onWindowEvent("focus");
  EXPECT_EQ(w.home.requestedFrames(), 1);
  // Events that change nothing.
  for (const char* e :
       {"blur", "restore", "move", "moved", "resized", "enter-full-screen", "docked"})
    w.home.onWindowEvent(e);
  EXPECT_FALSE(w.home.renderingPaused());
}

TEST(HomeWindow, MaximisedWindowHasSquareCornersAndRefreshesTheSize) {
  Window w;
  EXPECT_DOUBLE_EQ(w.home.frameRadius(), 8);
  int sizeEvents = 0;
  Subscription s = eventBus().on<WindowSizeEvent>([&](const WindowSizeEvent&) { ++sizeEvents; });
  w.home.onWindowEvent("maximize");
  EXPECT_DOUBLE_EQ(w.home.frameRadius(), 0);
  w.home.onWindowEvent("unmaximize");
  EXPECT_DOUBLE_EQ(w.home.frameRadius(), 8);
  w.home.onWindowEvent("resize");
  drain();
  EXPECT_EQ(sizeEvents, 3);
}

TEST(HomeWindow, FrameShapeIsTheRoundedRectangle) {
  struct Row {
    QPoint at;
    bool inside;
  };
  const QRegion rounded = home_page::frameShape(QSize(100, 50), 8);
  const Row rows[] = {
      {{0, 0}, false}, {{1, 1}, false}, {{99, 0}, false}, {{0, 49}, false}, {{99, 49}, false},
      {{8, 8}, true},  {{50, 0}, true}, {{0, 25}, true},  {{99, 25}, true}, {{50, 49}, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(rounded.contains(r.at), r.inside) << r.at.x() << "," << r.at.y();
  EXPECT_EQ(home_page::frameShape(QSize(100, 50), 0), QRegion(0, 0, 100, 50)) << "square corners";
}

// The software renderer (this program's) draws no shader: the window's shape
// cuts the corners, follows its size and goes while maximised.
TEST(HomeWindow, UnderTheSoftwareRendererTheWindowShapeCutsTheCorners) {
  QQuickWindow window;
  window.resize(300, 200);
  HomePage home;
  home.attach(&window, nullptr, nullptr);
  ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(window.mask().contains(QPoint(150, 100)));
  window.resize(400, 250);
  EXPECT_FALSE(window.mask().contains(QPoint(399, 249)));
  EXPECT_TRUE(window.mask().contains(QPoint(399, 125)));
  home.onWindowEvent("maximize");
  EXPECT_TRUE(window.mask().isEmpty()) << "no shape while maximised";
  home.onWindowEvent("unmaximize");
  EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));
  drain();
}

TEST(HomeWindow, LayerSwitchRebuildsAndRecolours) {
  Window w;
  QSignalSpy index(&w.home, &HomePage::homeIndexChanged);
  int themes = 0;
  Subscription s = eventBus().on<ThemeChangeEvent>([&](const ThemeChangeEvent&) { ++themes; });
  w.home.changeKHomeIndex(1);
  drain();
  EXPECT_EQ(home_page::kHomeIndex(), 1);
  EXPECT_EQ(w.home.homeIndex(), 1);
  EXPECT_EQ(index.count(), 1);
  EXPECT_GE(themes, 1);
  w.home.changeKHomeIndex(0);
  EXPECT_EQ(home_page::kHomeIndex(), 0);
}

TEST(AppRoot, SpaceKeyDownIsTheOnlyKeyTaken) {
  DodUrUvara root;
  struct Row {
    int key;
    bool down, repeat, handled;
  };
  const Row rows[] = {
      {Qt::Key_Space, true, false, true},   {Qt::Key_Space, true, true, false},
      {Qt::Key_Space, false, false, false}, {Qt::Key_A, true, false, false},
      {Qt::Key_Return, true, false, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(root.onKeyEvent(r.key, r.down, r.repeat), r.handled) << r.key << r.down << r.repeat;
  EXPECT_FALSE(hometest::logLines("key board space toggle").isEmpty());
}

TEST(AppRoot, ThemeFollowsThePreferenceOnEveryRebuild) {
  hometest::await(SpUtil::setBool("isDark", false));
  DodUrUvara root;
  root.initState(nullptr);
  EXPECT_FALSE(root.isDark());
  const QColor light = root.colors()->value("C1").value<QColor>();
  QSignalSpy rebuilt(&root, &ThemeState::rebuild);
  SkinColors::changeTheme(true);
  EXPECT_TRUE(hometest::spinUntil([&] { return rebuilt.count() > 0; }));
  EXPECT_TRUE(root.isDark());
  EXPECT_NE(root.colors()->value("C1").value<QColor>(), light);
  EXPECT_EQ(root.colors()->value("C1").value<QColor>(), root.color("C1"));
  SkinColors::changeTheme(false);
  EXPECT_TRUE(hometest::spinUntil([&] { return !root.isDark(); }));
  EXPECT_EQ(root.colors()->value("C1").value<QColor>(), light);
}

TEST(ScreenScale, DesignUnitsFollowTheWindowSize) {
  struct Row {
    QSizeF window;
    double n, w, h, sp;
  };
  const Row rows[] = {
      {{1080, 670}, 100, 100, 100, 100},          // the design size itself
      {{1046, 670}, 380, 368.037, 380, 368.037},  // the start-up size
      {{1046, 718}, 18, 17.433, 19.290, 17.433},  // on a wide primary screen
      {{2160, 1340}, 12, 24, 24, 24},             // twice the design size
      {{1920, 670}, 14, 24.889, 14, 24.889},      // fonts follow the width only
      {{0, 0}, 50, 50, 50, 50},                   // before the first layout
      {{-5, 335}, 20, 20, 10, 20},                // no usable width
  };
  for (const Row& r : rows) {
    const ScreenScale s = ScreenScale::forWindow(r.window);
    EXPECT_NEAR(s.w(r.n), r.w, 0.001) << r.window.width() << "x" << r.window.height();
    EXPECT_NEAR(s.h(r.n), r.h, 0.001) << r.window.width() << "x" << r.window.height();
    EXPECT_NEAR(s.sp(r.n), r.sp, 0.001) << r.window.width() << "x" << r.window.height();
  }
}

TEST(AppRoot, TheScaleFollowsEveryResizeOfTheWindow) {
  QQuickWindow window;
  window.resize(1080, 670);
  DodUrUvara root;
  root.initState(&window);
  EXPECT_DOUBLE_EQ(root.w(200), 200);
  QSignalSpy changed(&root, &DodUrUvara::scaleChanged);
  window.resize(1620, 670);
  EXPECT_GE(changed.count(), 1);
  EXPECT_DOUBLE_EQ(root.w(200), 300);
  EXPECT_DOUBLE_EQ(root.sp(12), 18);
  EXPECT_DOUBLE_EQ(root.h(670), 670);
  window.resize(1620, 1005);
  EXPECT_DOUBLE_EQ(root.h(670), 1005);
  EXPECT_DOUBLE_EQ(root.sp(12), 18) << "font sizes follow the width only";
}

TEST(AppRoot, StartTimingRecord) {
  const QVariantMap f = DodUrUvara::startTimingFields(1'700'000'012'345, 1'700'000'010'000);
  EXPECT_EQ(f.value("SHOWAD_TIME").toLongLong(), 0);
  EXPECT_EQ(f.value("STARTTM").toLongLong(), 2345);
}

}  // namespace
