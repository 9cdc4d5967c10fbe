// The player in the real window of the App's real start-up, on a real X
// server, driven with the pointer and the keyboard (xdotool): the player
// bar's controls, the preview's marker and its unlock dialogs, the volume
// popup, the play page's word-timed lyric, the desktop-lyric window, the
// playing-queue drawer and deleting an own list from its page.
//
// Songs really play: the settings of the build say "player/audioOutput"
// null, an in-process double of the download bridge answers every play task
// with one 20-second MP3 (a preview's task with a 60-second clip) that a CDN fake on
// loopback serves. The stream is the catalogue's songs 1001 to 1005; 1001
// and 1002 have the word-timed lyric (lines at 1.0, 5.2 and 9.5 s), the
// others none.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <utility>

#include <gtest/gtest.h>

#include "channels/channel_registry.h"
#include "data/song.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "desktop_lyric/desktop_lyric_page_model.h"
#include "engine/engine_instance.h"
#include "extensions/dialog_utils.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/http_utils.h"
#include "main/app_main.h"
#include "models/dialog_control_model.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "pages/dialog/base_dialog_model.h"
#include "service_env.h"
#include "utils/build_settings.h"
#include "utils/encrypt.h"
#include "utils/sp_util.h"
#include "widget/lyric/karaoke_lyric_view.h"
#include "widget/lyric/lyric_line_model.h"

namespace {

using svc::json;

constexpr qint64 kUid = 1001;
constexpr double kSongSeconds = 20;

std::unique_ptr<lirra::testing::FakeProcess> gCdn;

bool waitFor(const std::function<bool()>& pred, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.start(10);
  while (!pred() && t.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  return pred();
}

void settle(int ms) {
  waitFor([] { return false; }, ms);
}

bool xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  const bool ok = p.waitForFinished(10000) && p.exitCode() == 0;
  if (!ok)
    std::fprintf(stderr, "xdotool %s failed: %s\n", qPrintable(args.join(' ')),
                 p.readAllStandardError().constData());
  return ok;
}

QQuickWindow* mainWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* q = qobject_cast<QQuickWindow*>(w);
        q && q->isVisible() && q->isExposed() &&
        !(DesktopLyricLink::controller() && DesktopLyricLink::controller()->window() == q))
      return q;
  return nullptr;
}

QQuickItem* findIn(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* c : root->childItems())
    if (QQuickItem* hit = findIn(c, name)) return hit;
  return nullptr;
}

QQuickItem* item(const QString& name) {
  QQuickWindow* w = mainWindow();
  if (!w) return nullptr;
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return findIn(top, name);
}

// Whether a visible text of the window reads text.
bool textShownIn(QQuickItem* root, const QString& text) {
  if (!root || !root->isVisible()) return false;
  if (root->property("text").toString() == text) return true;
  for (QQuickItem* c : root->childItems())
    if (textShownIn(c, text)) return true;
  return false;
}
QQuickItem* topItem() {
  QQuickWindow* w = mainWindow();
  if (!w) return nullptr;
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return top;
}
bool textShown(const QString& text) {
  return textShownIn(topItem(), text);
}

// The visible full play page (the compact one lives on the recommendation
// page).
QQuickItem* fullPlayPageIn(QQuickItem* root) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == "playPage" && root->property("isFullPage").toBool()) return root;
  for (QQuickItem* c : root->childItems())
    if (QQuickItem* hit = fullPlayPageIn(c)) return hit;
  return nullptr;
}

bool moveTo(QPointF scene) {
  const QPoint global = mainWindow()->mapToGlobal(scene.toPoint());
  if (!xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())}))
    return false;
  settle(150);  // the scene sees the pointer arrive before the press
  return true;
}

// The point of the item at the fractions (fx, fy) of its box, in the scene.
QPointF pointOf(QQuickItem* it, double fx = 0.5, double fy = 0.5) {
  return it->mapToScene(QPointF(it->width() * fx, it->height() * fy));
}

bool hover(const QString& name, double fx = 0.5, double fy = 0.5) {
  QQuickItem* it = nullptr;
  if (!waitFor([&] { return (it = item(name)) != nullptr; }, 15000)) {
    std::fprintf(stderr, "no visible item %s\n", qPrintable(name));
    return false;
  }
  return moveTo(pointOf(it, fx, fy));
}

bool click(const QString& name, double fx = 0.5, double fy = 0.5) {
  return hover(name, fx, fy) && xdotool({"click", "1"});
}

MusicModel& music() {
  return *Store::musicModel;
}

qint64 playingId() {
  const SongPtr s = Store::playListModel ? Store::playListModel->getCurrentSong() : nullptr;
  return s ? s->id : 0;
}

json userLists() {
  return svc::apiControl("GET", "/__control/state")["userlists"][std::to_string(kUid)];
}

bool fakeHasList(qint64 id) {
  const json lists = userLists();
  for (const auto& l : lists["created"])
    if (l["id"] == id) return true;
  return false;
}

bool appHasList(qint64 id) {
  for (const SongListPtr& l : MyPlaylistSource::getInstance().mySelfPlaylist)
    if (l->id == id) return true;
  return false;
}

int deleteListRequests() {
  int n = 0;
  for (const auto& r : svc::apiRequests("/api/service/playlist"))
    if (r.value("method", "") == "DELETE") ++n;
  return n;
}

json previewRight() {
  const std::string clip = "http://127.0.0.1:" + std::to_string(gCdn->port()) + "/clip.mp3";
  return {{"status", 3},
          {"audition",
           {{"id", 1001},
            {"duration", 240},
            {"start", 60},
            {"end", 90},
            {"url", clip},
            {"https", clip},
            {"format", "mp3"},
            {"br", 128}}}};
}

// The native side of "lr_download": every play task gets the CDN fake's
// one song (a clip's task its clip) through the "notifyUrl" event.
class BridgeDouble : public QObject {
 public:
  void install() {
    m_channel.setMethodCallHandler(
        this, [this](const toolkit::MethodCall& call, toolkit::MethodReply reply) {
          if (call.method == QLatin1String("initP2P")) {
            reply.success(true);
            return;
          }
          if (call.method != QLatin1String("dlTask")) {
            reply.notImplemented();
            return;
          }
          const QVariantMap task = call.arguments.toMap().value("taskInfo").toMap();
          const QString path = QUrl(task.value("url").toString()).path();
          const QString url = QStringLiteral("http://127.0.0.1:%1/%2")
                                  .arg(gCdn->port())
                                  .arg(path.contains("clip") ? "clip.mp3" : "song.mp3");
          reply.success(url);
          m_events.send(QVariantMap{{"eventName", "notifyUrl"},
                                    {"id", task.value("resId")},
                                    {"taskType", QString::number(task.value("taskType").toInt())},
                                    {"url", url}});
        });
  }

 private:
  toolkit::MethodChannel m_channel{QStringLiteral("lr_download")};
  toolkit::EventChannel m_events{QStringLiteral("lr_download_event")};
};

// The account with two own lists (8001 holds the songs 1005 and 1006).
void givenService(const json& extra = json::object()) {
  json lyric = {{"file", "wordtimed.lrcx"}, {"lrcx", 1}};
  json state = {
      {"users",
       {{{"id", kUid},
         {"token", "tok-1001"},
         {"userInfo", {{"id", kUid}, {"nickname", "莉拉听众"}}},
         {"payInfo", {{"isVip", 0}, {"vipType", 0}}}}}},
      {"userlists",
       {{std::to_string(kUid),
         {{"fav", {{"id", 9001}, {"songs", json::array()}}},
          {"created",
           {{{"id", 8001}, {"name", "跑步时听"}, {"isPrivate", 0}, {"songs", {1005, 1006}}},
            {{"id", 8002}, {"name", "夜读"}, {"isPrivate", 0}, {"songs", json::array()}}}},
          {"collect", json::array()}}}}},
      {"userlist_codes", json::object()},
      {"recommend_pages", {{1001, 1002, 1003, 1004, 1005}, {1006, 1007, 1008, 1009, 1010}}},
      {"lyrics", {{"1001", lyric}, {"1002", lyric}}},
      {"play_rights", json::object()},
      {"products", json::array()},
      // Covers from the fake, as a listener has them: the first song opens
      // (paused) once its cover's colours are known.
      {"picture_base", svc::env().api->url("/pictures/")}};
  state.update(extra);
  svc::setState(state);
}

void storeLogin() {
  const json user{{"id", kUid}, {"token", "tok-1001"}};
  const QString cipher = svc::syncAwait(Encrypt::aesEncrypt(QString::fromStdString(user.dump())));
  svc::syncAwait(SpUtil::setString("encryptedUser", cipher));
  svc::syncAwait(SpUtil::setBool("isLogin", true));
  svc::syncAwait(SpUtil::setBool("isOfflineLogin", false));
  SpUtil::flush();
}

class PlayerX11 : public ::testing::Test {
 protected:
  void start(bool loggedIn) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    svc::syncAwait(SpUtil::getInstance());
    svc::syncAwait(SpUtil::setString("net", "wifi"));
    if (loggedIn) storeLogin();
    m_bridge.install();
    StartupEnvironment env;
    env.primaryScreenWidth = []() -> std::optional<double> { return 1600; };
    env.deviceInfo = [] { return toolkit::DeviceInfo{"guid-e2e", "12", "Test Model"}; };
    env.showWindow = true;
    setStartupEnvironment(env);
    toolkit::EngineHost::setEntryPoint(
        [](toolkit::EngineInstance& i, const QStringList& a) { appMain(i, a); });
    toolkit::EngineHost::createInstance({});
    ASSERT_TRUE(waitFor([] { return item("playerBar") && Store::musicModel; }))
        << "the home window shows with its player bar";
    ASSERT_TRUE(waitFor([] { return playingId() == 1001; }))
        << "the stream's first song is loaded, playing " << playingId();
    mainWindow()->raise();
    mainWindow()->requestActivate();
    settle(300);
  }
  // Starts playing from the bar unless it plays already.
  static bool play() {
    if (!music().playing() && !click("playPauseButton")) return false;
    return waitFor([] { return music().playing(); });
  }
  BridgeDouble m_bridge;
};

TEST_F(PlayerX11, TheBarPlaysPausesSkipsAndChangesTheMode) {
  start(false);
  EXPECT_FALSE(music().playing()) << "the first song waits paused";
  // It waits without mpv, which starts with the first play.
  ASSERT_TRUE(waitFor([] { return music().player()->hasPendingMedium(); }))
      << "the first song is opened paused";
  EXPECT_FALSE(music().player()->isStarted());
  const SongPtr first = Store::playListModel->getCurrentSong();
  ASSERT_TRUE(first);
  EXPECT_EQ(music().duration(), qint64(first->duration) * 1000)
      << "its length is the song's own until the player has it";
  ASSERT_TRUE(click("playPauseButton"));
  ASSERT_TRUE(waitFor([] { return music().playing() && music().position() > 0; }))
      << "the play button plays";
  ASSERT_TRUE(click("playPauseButton"));
  ASSERT_TRUE(waitFor([] { return !music().playing(); })) << "and pauses";
  // The player's last position reports may still be on their way when the
  // pause is asked; what counts is that the song then stands still.
  settle(250);
  const qint64 paused = music().position();
  settle(400);
  EXPECT_LE(music().position(), paused + 50) << "a paused song does not move on";

  ASSERT_TRUE(click("nextButton"));
  ASSERT_TRUE(waitFor([] { return playingId() == 1002; })) << "next: " << playingId();
  ASSERT_TRUE(click("previousButton"));
  ASSERT_TRUE(waitFor([] { return playingId() == 1001; })) << "previous: " << playingId();

  const int mode = music().playMode();
  ASSERT_TRUE(click("playModeButton"));
  EXPECT_TRUE(waitFor([&] { return music().playMode() != mode; }))
      << "the mode button switches the mode";
}

TEST_F(PlayerX11, APreviewShowsItsMarkerAndItsUnlockDialogs) {
  givenService({{"play_rights", {{"1001", previewRight()}}}});
  start(false);
  const QString unlockDialog = QString::fromLatin1(BaseDialogModel::kDefaultRouteName);
  // The first song opens paused; its unlock dialog waits until it plays,
  // so that nothing over the window takes the click on play.
  ASSERT_TRUE(waitFor([] { return music().isAudition() && music().player()->hasPendingMedium(); }))
      << "1001 opens as a preview (paused: it waits for its play)";
  settle(500);
  EXPECT_FALSE(SafeDialogHost::instance()->isOpen(unlockDialog))
      << "no unlock dialog before the listener plays";
  ASSERT_TRUE(click("playPauseButton"));
  ASSERT_TRUE(waitFor([] { return music().isAudition() && music().playing(); }))
      << "one click plays 1001 as a preview";
  // Playing it offers the unlock.
  ASSERT_TRUE(waitFor([&] { return SafeDialogHost::instance()->isOpen(unlockDialog); }))
      << "the preview's unlock dialog opens as it plays";
  SafeDialogHost::instance()->close(unlockDialog);
  ASSERT_TRUE(waitFor([&] { return !SafeDialogHost::instance()->isOpen(unlockDialog); }));
  settle(2000);  // its backdrop fades out
  QQuickItem* marker = nullptr;
  ASSERT_TRUE(waitFor([&] { return (marker = item("previewMarker")) != nullptr; }))
      << "the progress line marks the preview's end";
  QQuickItem* line = item("progressLine");
  ASSERT_NE(line, nullptr);
  // The marker stands at 90 / 240 of the line.
  const double markerAt = (marker->mapToItem(line, QPointF(0, 0)).x()) / line->width();
  EXPECT_NEAR(markerAt, 90.0 / 240, 0.03);

  // The preview tag opens the free-time unlock dialog.
  ASSERT_TRUE(waitFor([] { return item("previewTag") != nullptr; })) << "the preview tag shows";
  EXPECT_TRUE(textShown("试听中，解锁VIP曲库"));
  ASSERT_TRUE(click("previewTag"));
  ASSERT_TRUE(waitFor([] {
    return SafeDialogHost::instance()->isOpen(
        QString::fromLatin1(BaseDialogModel::kDefaultRouteName));
  })) << "the tag opens the unlock dialog";
  SafeDialogHost::instance()->close(QString::fromLatin1(BaseDialogModel::kDefaultRouteName));
  ASSERT_TRUE(waitFor([] {
    return !SafeDialogHost::instance()->isOpen(
        QString::fromLatin1(BaseDialogModel::kDefaultRouteName));
  })) << "the dialog closes";
  settle(2000);  // its backdrop fades out

  // A click at 200 of 240 seconds lies outside the preview: no seek, its
  // dialog instead.
  QList<bool> asked;
  QObject::connect(Store::dialogControlModel, &DialogControlModel::unlockPay3MusicRequested,
                   Store::dialogControlModel, [&](SongPtr, bool listen) { asked << listen; });
  // The closed dialog's layer may still take the first click.
  for (int i = 0; i < 3 && asked.isEmpty(); ++i) {
    ASSERT_TRUE(click("progressLine", 200.0 / 240, 0.7));
    waitFor([&] { return !asked.isEmpty(); }, 3000);
  }
  ASSERT_FALSE(asked.isEmpty()) << "the release asks for the dialog";
  EXPECT_EQ(asked, QList<bool>{true});
  EXPECT_TRUE(waitFor([] {
    return SafeDialogHost::instance()->isOpen(
        QString::fromLatin1(BaseDialogModel::kDefaultRouteName));
  })) << "the preview's unlock dialog opens";
  // A seek to 200 s would put the clip at 140 s; it is not 60 s long.
  EXPECT_LT(music().position(), 60000) << "no seek to 200 s";
}

TEST_F(PlayerX11, TheVolumePopupShowsOnHoverAndTheHotKeysStepByTen) {
  start(false);
  ASSERT_TRUE(hover("volumeButton"));
  QQuickItem* slider = nullptr;
  ASSERT_TRUE(waitFor([&] { return (slider = item("volumeSlider")) != nullptr; }))
      << "the popup shows";
  // From the button straight up into the slider in one move (a quick hand;
  // the slider reaches above the bar), then a click a quarter down it: 75.
  ASSERT_TRUE(moveTo(pointOf(slider, 0.5, 0.25)));
  ASSERT_NE(item("volumePopup"), nullptr) << "the popup stays open";
  ASSERT_TRUE(xdotool({"click", "1"}));
  EXPECT_TRUE(waitFor([] { return std::abs(music().volume() - 75) <= 2; }, 5000))
      << "the click sets the volume: " << music().volume();
  EXPECT_FALSE(music().mute());
  // Leaving the button and the popup hides it.
  ASSERT_TRUE(moveTo(QPointF(300, 300)));
  EXPECT_TRUE(waitFor([] { return item("volumePopup") == nullptr; })) << "the popup hides";

  const int v = music().volume();
  xdotool({"key", "ctrl+Up"});
  ASSERT_TRUE(waitFor([&] { return music().volume() == std::min(100, v + 10); }))
      << "Ctrl+Up: " << music().volume();
  EXPECT_TRUE(waitFor([] { return item("volumePopup") != nullptr; })) << "the key shows the popup";
  xdotool({"key", "ctrl+Down"});
  xdotool({"key", "ctrl+Down"});
  EXPECT_TRUE(waitFor([&] { return music().volume() == std::max(0, v - 10); }))
      << "Ctrl+Down twice: " << music().volume();
}

TEST_F(PlayerX11, ThePlayPageLyricFollowsThePositionAndALineClickSeeksAndPlays) {
  start(false);
  // Played and paused again: the full play page follows the player.
  ASSERT_TRUE(play());
  ASSERT_TRUE(click("playPauseButton"));
  ASSERT_TRUE(waitFor([] { return !music().playing(); }));
  ASSERT_TRUE(click("playerBarCover"));  // opens the full play page
  KaraokeLyricView* view = nullptr;
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* page = fullPlayPageIn(topItem());
    QQuickItem* it = page ? findIn(page, "playPageLyric") : nullptr;
    view = qobject_cast<KaraokeLyricView*>(it);
    return view && view->model() && view->model()->count() >= 3;
  })) << "the word-timed lyric of 1001 shows: page "
      << (fullPlayPageIn(topItem()) != nullptr) << ", no-lyric text "
      << (item("noLyricText") != nullptr) << ", lines "
      << (view && view->model() ? view->model()->count() : -1);
  EXPECT_FALSE(music().playing());
  EXPECT_LE(view->playingIndex(), 0) << "before the first line ends";

  // A click on the third line (9.5 s) seeks there and plays.
  int y = -1;
  for (int at = 0; at < int(view->height()) && y < 0; at += 2)
    if (view->lineAt(at) == 2) y = at;
  ASSERT_GE(y, 0) << "the third line is on the page";
  ASSERT_TRUE(moveTo(view->mapToScene(QPointF(view->width() / 3, y))));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(waitFor([] { return music().playing() && music().position() >= 9500; }))
      << "seeks to the line and plays: " << music().position();
  EXPECT_TRUE(waitFor([&] { return view->playingIndex() == 2; }))
      << "the playing line follows the position: " << view->playingIndex();

  // 1003 has no lyric. The next button acts after the double-click
  // interval, so the second click waits for the first to have acted.
  ASSERT_TRUE(click("nextButton"));
  ASSERT_TRUE(waitFor([] { return playingId() == 1002; })) << playingId();
  ASSERT_TRUE(click("nextButton"));
  ASSERT_TRUE(waitFor([] { return playingId() == 1003; })) << playingId();
  EXPECT_TRUE(waitFor([] { return item("noLyricText") != nullptr; })) << "\"暂无歌词\"";
  EXPECT_TRUE(textShown("暂无歌词"));
}

TEST_F(PlayerX11, TheDesktopLyricOpensOnceGetsTheLyricAndThePlayStateButNoPositionWhileHidden) {
  start(false);
  ASSERT_TRUE(click("deskLyricButton"));
  toolkit::EngineInstance* lyric = nullptr;
  DesktopLyricPageModel* page = nullptr;
  ASSERT_TRUE(waitFor([&] {
    lyric = DesktopLyricLink::controller();
    page = lyric ? lyric->findChild<DesktopLyricPageModel*>() : nullptr;
    return page && lyric->window() && lyric->window()->isExposed();
  })) << "the lyric window opens";
  // At a valid position: on the screen.
  const QRect screen = lyric->window()->screen()->geometry();
  EXPECT_TRUE(screen.contains(lyric->window()->geometry().topLeft()))
      << lyric->window()->x() << "," << lyric->window()->y();
  EXPECT_TRUE(waitFor([&] { return page->lyricModel()->count() >= 3; })) << "\"desk_lyric\"";
  EXPECT_FALSE(page->isPlay());
  ASSERT_TRUE(play());
  EXPECT_TRUE(waitFor([&] { return page->isPlay(); })) << "\"playStatus\"";
  EXPECT_TRUE(waitFor([&] { return page->position() > 0; })) << "\"position\" while shown";

  // Hidden, it hears no positions; shown again it is the same window.
  ASSERT_TRUE(click("deskLyricButton"));
  ASSERT_TRUE(waitFor([&] { return !lyric->window()->isVisible(); }));
  // What was sent before the hide may still be on its way to the window.
  double hiddenAt = -1;
  ASSERT_TRUE(waitFor([&] {
    const double p = page->position();
    settle(700);
    return std::exchange(hiddenAt, p) == p;
  })) << "the messages sent while shown have arrived";
  settle(1200);
  EXPECT_EQ(page->position(), hiddenAt) << "no \"position\" while hidden";
  ASSERT_TRUE(click("deskLyricButton"));
  ASSERT_TRUE(waitFor([&] { return lyric->window()->isVisible(); }));
  EXPECT_EQ(DesktopLyricLink::controller(), lyric) << "the window is made once";
  EXPECT_TRUE(waitFor([&] { return page->position() > hiddenAt; }));
}

TEST_F(PlayerX11, TheQueueDrawerPlaysTheRowClickedAndDeletesThePlayingSong) {
  start(true);
  ASSERT_TRUE(click("queueButton"));
  ASSERT_TRUE(waitFor([] { return item("drawerRow_2") != nullptr; }));
  // In the stream the rows start at the playing song: row 2 is 1003.
  settle(500);  // the panel slides in
  ASSERT_TRUE(click("drawerRow_2", 0.3));
  ASSERT_TRUE(waitFor([] { return playingId() == 1003 && music().playing(); }))
      << "the row's real song plays: " << playingId();
  // The wave is on the playing song's cover only.
  ASSERT_TRUE(waitFor([] {
    return item("drawerRow_0") && findIn(item("drawerRow_0"), "playingWave");
  })) << "the playing row (now the first) shows the wave";
  for (const char* other : {"drawerRow_1", "drawerRow_2"})
    if (QQuickItem* row = item(other)) {
      EXPECT_EQ(findIn(row, "playingWave"), nullptr) << other;
    }

  // Deleting the playing song moves on to the next one.
  ASSERT_TRUE(hover("drawerRow_0", 0.3));
  ASSERT_TRUE(click("popMore"));
  ASSERT_TRUE(click("menuRow_delete"));
  ASSERT_TRUE(waitFor([] { return playingId() == 1004; })) << "plays on: " << playingId();
}

TEST_F(PlayerX11, TheOwnListPageDeletesTheListOnlyWhenTheServiceDid) {
  start(true);
  QString row;
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < 6 && row.isEmpty(); ++i)
      if (QQuickItem* it = item(QStringLiteral("playlistRow_%1").arg(i));
          it && textShownIn(it, "跑步时听"))
        row = it->objectName();
    return appHasList(8001) && !row.isEmpty();
  })) << "the left menu shows the own list 8001";
  ASSERT_TRUE(click(row));
  ASSERT_TRUE(waitFor([] { return item("deleteListButton") != nullptr; }))
      << "the own list's page shows its delete button";

  // The service refuses: nothing is deleted and no list leaves the menu.
  svc::setState({{"userlist_codes", {{"service/playlist", "30001"}}}});
  ASSERT_TRUE(click("deleteListButton"));
  ASSERT_TRUE(click("delConfirm"));
  ASSERT_TRUE(waitFor([] { return deleteListRequests() == 1; })) << "the delete was asked";
  settle(500);
  EXPECT_TRUE(fakeHasList(8001)) << userLists().dump();
  EXPECT_TRUE(appHasList(8001)) << "no delete event when the service failed";
  EXPECT_NE(item("deleteListButton"), nullptr) << "the page stays";

  svc::setState({{"userlist_codes", json::object()}});
  if (item("delConfirm") == nullptr) {
    ASSERT_TRUE(click("deleteListButton"));
  }
  ASSERT_TRUE(click("delConfirm"));
  ASSERT_TRUE(waitFor([] { return deleteListRequests() == 2; }));
  EXPECT_TRUE(waitFor([] { return !fakeHasList(8001); }));
  EXPECT_TRUE(waitFor([] { return !appHasList(8001); })) << "the list leaves the left menu";
  EXPECT_TRUE(waitFor([] { return textShown("删除成功"); }));
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir dir;
  const QString root = dir.path();
  // LIRRA_E2E_KEEP=1 keeps the folders (the App's local log, the fakes'
  // files) for a look after a failure.
  if (qEnvironmentVariableIntValue("LIRRA_E2E_KEEP")) {
    dir.setAutoRemove(false);
    std::fprintf(stderr, "e2e folders kept in %s\n", qPrintable(root));
  }
  qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (root + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
  qputenv("XDG_RUNTIME_DIR", (root + "/runtime").toLocal8Bit());
  QDir().mkpath(root + "/runtime");
  QFile::setPermissions(root + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  svc::startEnv(root);
  // The player plays without a sound device.
  {
    QFile f(svc::env().settingsPath);
    if (!f.open(QIODevice::Append)) return 2;
    f.write("[player]\naudioOutput=null\n");
    // The lyric service is the music service fake's "mobi.s".
    f.write(QStringLiteral("[lyric]\nbaseUrl=https://%1:%2/api/\n")
                .arg(QString::fromLatin1(svc::kApiHost))
                .arg(svc::env().api->port())
                .toUtf8());
  }
  BuildSettings::reload();
  const QString files = root + "/files";
  QDir().mkpath(files);
  lirra::testing::makeAudio((files + "/song.mp3").toStdString(), kSongSeconds);
  lirra::testing::makeAudio((files + "/clip.mp3").toStdString(), 3 * kSongSeconds, 660);
  gCdn = std::make_unique<lirra::testing::FakeProcess>(
      "cdn_fake", std::vector<std::string>{"--root", files.toStdString()});
  HttpUtils::setStaticHosts({{QString::fromLatin1(svc::kApiHost), QStringLiteral("127.0.0.1")}});
  givenService();
  const int rc = RUN_ALL_TESTS();
  // As the program ends (host/main.cpp): its loop's end emits aboutToQuit,
  // where the start-up ends the requests and statements still running (the
  // write of a like the last test made, say). exit(), not quit(): quit()
  // first asks the windows to close, and the main window only hides.
  QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
  app.exec();
  // As the program ends (host/main.cpp): the App's window, its QML engine
  // and its player, with the render and mpv threads they run, go while the
  // application exists, never during the static destruction after main.
  toolkit::EngineHost::destroyAll();
  gCdn.reset();
  return rc;
}
