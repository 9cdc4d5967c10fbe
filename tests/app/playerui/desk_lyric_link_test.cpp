// The main window's side of the desktop-lyric link against a real lyric
// window (a second engine instance in this process, offscreen): placement,
// one window for every show, what is sent while hidden, and the checks of
// the calls window 0 accepts.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "data/lyric_data.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "desktop_lyric/desktop_lyric_page_model.h"
#include "desktop_lyric/desktop_lyric_window.h"
#include "engine/engine_instance.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "sync_await.h"
#include "utils/sp_util.h"

namespace {

using desk_lyric::DisplayArea;

bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

class DeskLyricLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"deskLyricX", "deskLyricY", "deskLyricDevicePixelRatio", "deskLyricShow",
                          "deskLyricFontSize", "deskLyricFontColor", "desk_lyric_open_fl"})
      apptest::syncAwait(SpUtil::remove(k));
    toolkit::EngineHost::setEntryPoint([](toolkit::EngineInstance& i, const QStringList& args) {
      if (!args.isEmpty() && args.first() == "multi_window") DesktopLyricWindow::run(i, args);
    });
    main = toolkit::EngineHost::createInstance({});
    DesktopLyricLink::setFacility(
        {[] {
           return QList<DisplayArea>{{QRectF(0, 0, 1920, 1080), QRectF(0, 25, 1920, 1055)},
                                     {QRectF(1920, 0, 1280, 1024), QRectF(1920, 0, 1280, 1024)}};
         },
         [] { return 2.0; }});
    DesktopLyricLink::install(main->windowId());
  }
  void TearDown() override {
    DesktopLyricLink::resetForTesting();
    toolkit::EngineHost::destroyAll();
  }
  DesktopLyricPageModel* page() const {
    auto* c = DesktopLyricLink::controller();
    return c ? c->findChild<DesktopLyricPageModel*>() : nullptr;
  }
  toolkit::MethodResult fromLyric(const QString& method, const QVariant& arg, int sender = -2) {
    if (sender == -2) sender = DesktopLyricLink::controller()->windowId();
    return apptest::syncAwait(toolkit::WindowMessenger::invokeMethod(sender, 0, method, arg));
  }
  toolkit::EngineInstance* main = nullptr;
};

}  // namespace

TEST(DeskLyricPlacement, SavedPositionOrTheDefaultOnTheFirstDisplay) {
  const QList<DisplayArea> displays = {{QRectF(0, 0, 1920, 1080), QRectF(0, 25, 1920, 1055)},
                                       {QRectF(1920, 0, 1280, 1024), QRectF(1920, 0, 1280, 1024)}};
  const struct {
    const char* name;
    double x, y;
    int font;
    QRectF frame;
    bool usedDefault;
  } rows[] = {
      {"nothing saved", -1, -1, 24, QRectF(960 - 318, 270, 636, 192), true},
      {"saved, on screen", 100, 100, 24, QRectF(100, 100, 636, 192), false},
      {"saved on the second display", 2000, 500, 24, QRectF(2000, 500, 636, 192), false},
      {"touching the top of the visible area", 100, 25, 24, QRectF(960 - 318, 270, 636, 192), true},
      {"one inside the top", 100, 26, 24, QRectF(100, 26, 636, 192), false},
      {"touching the right edge", 1920 - 636, 100, 24, QRectF(960 - 318, 270, 636, 192), true},
      {"across two displays", 1800, 100, 24, QRectF(960 - 318, 270, 636, 192), true},
      {"small font, narrower window", -1, -1, 16, QRectF(960 - 218, 270, 436, 192), true},
  };
  for (const auto& r : rows) {
    const desk_lyric::Placement p = desk_lyric::placeWindow(r.x, r.y, r.font, displays);
    EXPECT_EQ(p.frame, r.frame) << r.name;
    EXPECT_EQ(p.usedDefault, r.usedDefault) << r.name;
  }
}

TEST_F(DeskLyricLinkTest, TheFirstShowCreatesTheWindowLaterShowsReuseIt) {
  int events = 0;
  Subscription s = eventBus().on<ShowDeskLyric>([&](const ShowDeskLyric&) { ++events; });
  EXPECT_EQ(DesktopLyricLink::controller(), nullptr);
  EXPECT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  toolkit::EngineInstance* window = DesktopLyricLink::controller();
  ASSERT_NE(window, nullptr);
  EXPECT_GT(window->windowId(), 0);
  EXPECT_TRUE(DesktopLyricLink::isLyricWindowShown());
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_EQ(window->window()->geometry(), QRect(960 - 318, 270, 636, 192));
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricDevicePixelRatio", 1), 2)
      << "the default position saves the ratio";
  EXPECT_TRUE(SpUtil::getBool("deskLyricShow", false));
  ASSERT_NE(page(), nullptr);
  EXPECT_FALSE(page()->isPlay()) << "paused without a player";
  EXPECT_EQ(page()->lyricModel()->count(), 0) << "no current song: lyric null";

  EXPECT_FALSE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_FALSE(SpUtil::getBool("deskLyricShow", true));
  SpUtil::setDouble("deskLyricX", 300);
  SpUtil::setDouble("deskLyricY", 400);
  EXPECT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  EXPECT_EQ(DesktopLyricLink::controller(), window) << "never created twice";
  EXPECT_EQ(toolkit::EngineHost::windowIds().size(), 2);
  EXPECT_EQ(window->window()->geometry(), QRect(300, 400, 636, 192));
  EXPECT_TRUE(spinUntil([&] { return events == 3; }));
}

TEST_F(DeskLyricLinkTest, PositionFlowsOnlyWhileShownTheRestAlsoWhileHidden) {
  DesktopLyricLink::sendDeskLyricPosition(100);  // before the window exists: nothing
  DesktopLyricLink::sendDeskLyricPlaying(true);
  ASSERT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  DesktopLyricLink::sendDeskLyricPosition(1234);
  EXPECT_TRUE(spinUntil([&] { return page()->position() == 1234; }));
  EXPECT_FALSE(page()->isPlay());

  ASSERT_FALSE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  DesktopLyricLink::sendDeskLyricPosition(5000);
  LyricLine l;
  l.startTime = 0;
  l.mainText = u"hidden";
  l.spanList = std::vector<LyricSpan>();
  DesktopLyricLink::sendDeskLyricData(true, {l});
  DesktopLyricLink::sendDeskLyricPlaying(true);
  SpUtil::setInt("deskLyricFontSize", 16);
  DesktopLyricLink::sendDeskLyricSetting();
  EXPECT_TRUE(spinUntil([&] { return page()->isPlay() && page()->fontSize() == 16; }));
  EXPECT_EQ(page()->lyricModel()->count(), 1);
  EXPECT_TRUE(page()->isFL());
  EXPECT_DOUBLE_EQ(page()->position(), 1234) << "no position while hidden";
}

TEST_F(DeskLyricLinkTest, WindowZeroAcceptsOnlyTheLyricWindowAndTypedArguments) {
  ASSERT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  const int lyric = DesktopLyricLink::controller()->windowId();
  EXPECT_TRUE(fromLyric("changeFontSize", 30).ok());
  EXPECT_EQ(SpUtil::getInt("deskLyricFontSize"), 30);
  EXPECT_TRUE(fromLyric("changeFontColor", "gray").ok());
  EXPECT_TRUE(fromLyric("changeOpenFL", false).ok());
  EXPECT_TRUE(fromLyric("lyricWindowDidMove", QVariantMap{{"deskLyricX", 10.5},
                                                          {"deskLyricY", 20},
                                                          {"deskLyricDevicePixelRatio", 2.0},
                                                          {"deskWidth", "x"}})
                  .ok())
      << "width and height are not used";
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), 10.5);
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricY", -1), 20);
  EXPECT_TRUE(fromLyric("unknownMethod", 1).ok());

  const struct {
    const char* name;
    int sender;
    const char* method;
    QVariant arg;
  } refused[] = {
      {"main window itself", 0, "changeFontSize", 16},
      {"another window", lyric + 1, "changeFontSize", 16},
      {"the window system side", toolkit::WindowMessenger::kNativeSender, "changeFontSize", 16},
      {"size as text", lyric, "changeFontSize", "big"},
      {"size not positive", lyric, "changeFontSize", -3},
      {"unknown colour", lyric, "changeFontColor", "red"},
      {"colour as number", lyric, "changeFontColor", 3},
      {"flag as text", lyric, "changeOpenFL", "no"},
      {"like flag as number", lyric, "likeSong", 1},
      {"frame without y", lyric, "lyricWindowDidMove",
       QVariantMap{{"deskLyricX", 1}, {"deskLyricDevicePixelRatio", 1}}},
      {"frame as text", lyric, "lyricWindowDidMove", "here"},
      {"close with an argument", lyric, "close", 1},
  };
  for (const auto& r : refused)
    EXPECT_EQ(fromLyric(r.method, r.arg, r.sender).kind, toolkit::MethodResult::Error) << r.name;
  EXPECT_EQ(SpUtil::getInt("deskLyricFontSize"), 30);
  EXPECT_EQ(SpUtil::getString("deskLyricFontColor"), "gray");
  EXPECT_FALSE(SpUtil::getBool("desk_lyric_open_fl", true));
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), 10.5);
  EXPECT_TRUE(DesktopLyricLink::isLyricWindowShown());

  EXPECT_TRUE(fromLyric("close", QString()).ok());
  EXPECT_FALSE(DesktopLyricLink::isLyricWindowShown());
  EXPECT_FALSE(DesktopLyricLink::controller()->window()->isVisible()) << "hidden, not destroyed";
  EXPECT_FALSE(SpUtil::getBool("deskLyricShow", true));
}

TEST_F(DeskLyricLinkTest, HomeBringsBackAMinimisedMainWindowAsItWas) {
  ASSERT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  main->show();
  main->window()->setWindowStates(Qt::WindowMaximized | Qt::WindowMinimized);
  QCoreApplication::processEvents();
  const toolkit::MethodResult r = fromLyric("home", QVariant(QString()));
  EXPECT_TRUE(r.ok()) << r.errorMessage.toStdString();
  EXPECT_TRUE(main->window()->isVisible());
  EXPECT_EQ(main->window()->windowStates(), Qt::WindowMaximized) << "restored, still maximised";

  // A hidden one (closed to the tray) is shown.
  main->hide();
  fromLyric("home", QVariant(QString()));
  EXPECT_TRUE(main->window()->isVisible());
}

TEST_F(DeskLyricLinkTest, CreationArgumentsCarryThePreferences) {
  SpUtil::setInt("deskLyricFontSize", 50);
  SpUtil::setString("deskLyricFontColor", "black");
  const QVariantMap args = DesktopLyricLink::creationArguments(true);
  EXPECT_EQ(args.value("fontSize").toInt(), 50) << "unclamped";
  EXPECT_EQ(args.value("fontColor").toString(), "black");
  EXPECT_FALSE(args.value("isPlay").toBool());
  EXPECT_FALSE(args.value("isLike").toBool());
  EXPECT_FALSE(args.value("isFL").toBool());
  EXPECT_TRUE(args.value("isOpenFL").toBool());
  EXPECT_TRUE(args.value("isAutoShow").toBool());
  EXPECT_EQ(args.value("lyric").toString(), "null");
  EXPECT_EQ(args.size(), 8);
}

#include "home/player_bar/player_bar_model.h"
#include "models/playback/play_list_model.h"

TEST_F(DeskLyricLinkTest, TheBarReopensTheLyricWindowOnceAtItsFirstSongChange) {
  const struct {
    bool stored;
    bool opened;
  } rows[] = {{false, false}, {true, true}};
  for (const auto& r : rows) {
    DesktopLyricLink::resetForTesting();
    DesktopLyricLink::setFacility(
        {[] {
           return QList<DisplayArea>{{QRectF(0, 0, 1920, 1080), QRectF(0, 0, 1920, 1080)}};
         },
         [] { return 1.0; }});
    apptest::syncAwait(SpUtil::setBool("deskLyricShow", r.stored));
    PlayListModel queue;
    PlayerBarModel bar(&queue, nullptr);
    queue.notifyCurrentSongChange(false);
    if (!r.opened) {
      for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
      EXPECT_EQ(DesktopLyricLink::controller(), nullptr);
      continue;
    }
    EXPECT_TRUE(spinUntil([] { return DesktopLyricLink::isLyricWindowShown(); }));
    toolkit::EngineInstance* window = DesktopLyricLink::controller();
    ASSERT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()) == false);
    queue.notifyCurrentSongChange(false);
    queue.notifyCurrentSongChange(false);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(DesktopLyricLink::isLyricWindowShown()) << "only the first change reopens it";
    EXPECT_EQ(DesktopLyricLink::controller(), window);
  }
}

TEST_F(DeskLyricLinkTest, AWindowOpenedBeforeTheBarsFirstSongChangeStaysOpen) {
  PlayListModel queue;
  PlayerBarModel bar(&queue, nullptr);
  // The button, before any song change: it stores "deskLyricShow" = true.
  ASSERT_TRUE(apptest::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  ASSERT_TRUE(SpUtil::getBool("deskLyricShow", false));
  toolkit::EngineInstance* window = DesktopLyricLink::controller();
  queue.notifyCurrentSongChange(false);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(DesktopLyricLink::isLyricWindowShown()) << "the first change does not hide it";
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_EQ(DesktopLyricLink::controller(), window);
}
