// The real window against the music service fake, driven with the pointer
// and the keyboard (xdotool): the user button and its menu (the login
// dialog, the membership purchase dialog), creating a list from the left
// menu's "+", liking the playing song (and the rollback of a refused like),
// and adding the playing song to an own list from the queue drawer. Without
// a sound device the player moves on through the stream: checks name the
// songs by what the service received.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <optional>

#include <gtest/gtest.h>

#include "engine/engine_instance.h"
#include "extensions/dialog_utils.h"
#include "http/http_utils.h"
#include "main/app_main.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "service_env.h"
#include "utils/encrypt.h"
#include "utils/sp_util.h"

namespace {

using svc::json;

constexpr qint64 kUid = 1001;

bool waitFor(const std::function<bool()>& pred, int ms = 30000) {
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
    if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isVisible() && q->isExposed()) return q;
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

// The item's centre in the window once it has stopped moving: two looks
// 50 ms apart agree. Items of a panel that slides in (the queue drawer's
// rows) move under a pointer aimed at them too early, and on a loaded
// machine the slide takes several times its 200 ms.
bool restingCentre(const QString& name, QPointF* scene) {
  QElapsedTimer t;
  t.start();
  std::optional<QPointF> last;
  while (t.elapsed() < 15000) {
    if (QQuickItem* it = item(name)) {
      const QPointF now = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
      if (last && *last == now) {
        *scene = now;
        return true;
      }
      last = now;
    } else {
      last.reset();
    }
    settle(50);
  }
  return false;
}

// Moves the real pointer onto the item's centre, as a user does: where it
// rests, and again should it have moved while the pointer went there.
bool hover(const QString& name) {
  for (int aim = 0; aim < 5; ++aim) {
    QPointF scene;
    if (!restingCentre(name, &scene)) {
      std::fprintf(stderr, "no visible item %s at rest\n", qPrintable(name));
      return false;
    }
    const QPoint global = mainWindow()->mapToGlobal(scene.toPoint());
    if (!xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())}))
      return false;
    settle(150);  // the scene sees the pointer arrive before the press
    QPointF now;
    if (restingCentre(name, &now) && now == scene) return true;
  }
  std::fprintf(stderr, "item %s kept moving\n", qPrintable(name));
  return false;
}

// ... and clicks there.
bool click(const QString& name) {
  return hover(name) && xdotool({"click", "1"});
}

bool type(const QString& text) {
  return xdotool({"type", "--delay", "20", text});
}

QString textOf(const QString& name) {
  QQuickItem* it = item(name);
  return it ? it->property("text").toString() : QString();
}

json userLists() {
  return svc::apiControl("GET", "/__control/state")["userlists"][std::to_string(kUid)];
}

json createdLists() {
  return userLists()["created"];
}

// The account with a liked list and two own lists. With covers, the
// catalogue's pictures come from the fake; without, they never load.
void givenAccount(bool covers) {
  svc::setState(
      {{"users",
        {{{"id", kUid},
          {"token", "tok-1001"},
          {"userInfo", {{"id", kUid}, {"nickname", "莉拉听众"}}},
          {"payInfo", {{"isVip", 0}, {"vipType", 0}}}}}},
       {"userlists",
        {{std::to_string(kUid),
          {{"fav", {{"id", 9001}, {"songs", json::array({1003})}}},
           {"created",
            {{{"id", 8001}, {"name", "跑步时听"}, {"isPrivate", 0}, {"songs", {1005, 1006}}},
             {{"id", 8002}, {"name", "夜读"}, {"isPrivate", 0}, {"songs", json::array()}}}},
           {"collect", json::array()}}}}},
       {"userlist_codes", json::object()},
       {"products", json::array()},
       {"picture_base", covers ? json(svc::env().api->url("/pictures/")) : json(nullptr)}});
}

// What a login before left behind: the App restores it at start.
void storeLogin() {
  svc::syncAwait(SpUtil::getInstance());
  const json user{{"id", kUid}, {"token", "tok-1001"}};
  const QString cipher = svc::syncAwait(Encrypt::aesEncrypt(QString::fromStdString(user.dump())));
  svc::syncAwait(SpUtil::setString("encryptedUser", cipher));
  svc::syncAwait(SpUtil::setBool("isLogin", true));
  svc::syncAwait(SpUtil::setBool("isOfflineLogin", false));
  svc::syncAwait(SpUtil::setString("net", "wifi"));
  SpUtil::flush();
}

void startApp() {
  StartupEnvironment env;
  env.primaryScreenWidth = []() -> std::optional<double> { return 1600; };
  env.deviceInfo = [] { return toolkit::DeviceInfo{"guid-e2e", "12", "Test Model"}; };
  env.showWindow = true;
  setStartupEnvironment(env);
  toolkit::EngineHost::setEntryPoint(
      [](toolkit::EngineInstance& i, const QStringList& a) { appMain(i, a); });
  toolkit::EngineHost::createInstance({});
}

class LeftMenuX11 : public ::testing::Test {
 protected:
  void start(bool loggedIn, bool covers = false) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    givenAccount(covers);
    if (loggedIn) storeLogin();
    startApp();
    ASSERT_TRUE(waitFor([] { return item("homeWindow") && item("navUserButton"); }))
        << "the home window shows with its navigation bar";
    if (loggedIn) {
      ASSERT_TRUE(waitFor([] { return textOf("navNickname") == "莉拉听众"; }))
          << "the user button shows the restored user, not " << textOf("navNickname").toStdString();
      ASSERT_TRUE(waitFor([] { return item("playlistRow_1") != nullptr; }))
          << "the left menu shows the own lists";
    }
    mainWindow()->raise();
    mainWindow()->requestActivate();
    settle(300);
  }
  static bool liked(qint64 id) {
    return MyPlaylistSource::getInstance().myCollectSongMap.contains(id);
  }
  static bool fakeLiked(qint64 id) {
    const json lists = userLists();
    for (const auto& v : lists["fav"]["songs"])
      if (v.get<qint64>() == id) return true;
    return false;
  }
  // The song the player bar shows (the recommendation stream's first).
  static qint64 playingId() {
    const SongListPtr l = Store::playListModel ? Store::playListModel->currentList() : nullptr;
    const SongPtr s = l ? l->getCurrentSong() : nullptr;
    return s ? s->id : 0;
  }
};

TEST_F(LeftMenuX11, LoggedOutTheUserButtonOpensTheLoginDialog) {
  start(false);
  EXPECT_EQ(textOf("navNickname"), "未登录");
  ASSERT_TRUE(click("navUserButton"));
  EXPECT_TRUE(waitFor([] { return SafeDialogHost::instance()->isOpen("dialog_loginPage"); }));
  EXPECT_EQ(item("navUserMenuRow_1"), nullptr) << "no user menu while logged out";
}

TEST_F(LeftMenuX11, ThePhoneLoginCodeFieldTakesTypedTextWhereverItIsClicked) {
  start(false);
  ASSERT_TRUE(click("navUserButton"));
  ASSERT_TRUE(waitFor([] { return SafeDialogHost::instance()->isOpen("dialog_loginPage"); }));
  QQuickItem* dialog = nullptr;
  ASSERT_TRUE(waitFor([&] { return (dialog = item("loginPage")) != nullptr; }));
  auto* login = dialog->property("login").value<QObject*>();
  ASSERT_NE(login, nullptr);
  QMetaObject::invokeMethod(login, "selectTab", Q_ARG(int, 1));  // "手机号登录"
  QQuickItem* field = nullptr;
  ASSERT_TRUE(waitFor([&] { return (field = item("codeField")) != nullptr; }));
  // Near the top and the bottom of the rounded field, away from the line of
  // text in its middle: where a user clicks it too.
  for (const double fy : {0.15, 0.85}) {
    SCOPED_TRACE(fy);
    const QPointF at = field->mapToScene(QPointF(field->width() * 0.3, field->height() * fy));
    const QPoint global = mainWindow()->mapToGlobal(at.toPoint());
    ASSERT_TRUE(xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())}));
    settle(150);
    ASSERT_TRUE(xdotool({"click", "1"}));
    settle(100);
    ASSERT_TRUE(xdotool({"key", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(type("123456"));
    EXPECT_TRUE(waitFor([] { return textOf("codeInput") == "123456"; }, 5000))
        << "typed: " << textOf("codeInput").toStdString();
  }
}

TEST_F(LeftMenuX11, TheUserMenuShowsTheUserAndOpensThePurchaseDialog) {
  start(true);
  ASSERT_TRUE(click("navUserButton"));
  ASSERT_TRUE(waitFor([] { return item("navUserMenuRow_1") != nullptr; })) << "the menu opens";
  ASSERT_TRUE(click("navUserMenuRow_1"));  // "会员中心"
  EXPECT_TRUE(waitFor([] {
    return SafeDialogHost::instance()->isOpen("dialog_change_play_dialog");
  })) << "the membership purchase dialog opens";
  EXPECT_EQ(item("navUserMenuRow_1"), nullptr) << "choosing a row closes the menu";
}

TEST_F(LeftMenuX11, ThePlusCreatesAListWithANameCutAtTwentyCharacters) {
  start(true);
  ASSERT_TRUE(click("playlistAdd"));
  ASSERT_TRUE(waitFor([] { return item("playlistNameField") != nullptr; }));
  ASSERT_TRUE(click("playlistNameField"));
  ASSERT_TRUE(type("abcdefghijklmnopqrstuvwxy"));  // 25 characters
  ASSERT_TRUE(waitFor([] { return textOf("playlistNameCounter") == "20/20"; }))
      << textOf("playlistNameCounter").toStdString();
  ASSERT_TRUE(click("createConfirm"));
  ASSERT_TRUE(waitFor([] {
    for (const auto& l : createdLists())
      if (l.value("name", "") == "abcdefghijklmnopqrst") return true;
    return false;
  })) << createdLists().dump();
  EXPECT_TRUE(waitFor([] {
    for (const SongListPtr& l : MyPlaylistSource::getInstance().mySelfPlaylist)
      if (l->name == "abcdefghijklmnopqrst") return true;
    return false;
  })) << "the new list reaches the left menu's store";
}

// The song ids of the like requests the fake received, in order.
QList<qint64> likeRequests() {
  QList<qint64> out;
  for (const auto& r : svc::apiRequests("/api/service/playlist/music")) {
    const json body = json::parse(r.value("body", std::string()), nullptr, false);
    if (body.is_object() && body.contains("musicIdList"))
      for (const auto& v : body["musicIdList"]) out << v.get<qint64>();
  }
  return out;
}

TEST_F(LeftMenuX11, ThePlayerBarHeartLikesThePlayingSongAndARefusalRollsItBack) {
  // With covers: a cover that never loads holds the first song's start for
  // the palette's 15 s a song (the stream's first two: 30 s).
  start(true, /*covers=*/true);
  ASSERT_TRUE(waitFor([] { return playingId() > 0 && item("likeButton") != nullptr; }));
  // The service refuses the first like (20007): the heart is rolled back.
  svc::setState({{"userlist_codes", {{"service/playlist/music", "20007"}}}});
  ASSERT_TRUE(click("likeButton"));
  ASSERT_TRUE(waitFor([] { return likeRequests().size() == 1; })) << "the like was asked";
  const qint64 refused = likeRequests().at(0);
  settle(500);
  EXPECT_FALSE(liked(refused)) << "the refused like of " << refused << " is rolled back";
  EXPECT_FALSE(fakeLiked(refused));
  // Accepted: the song is liked in the App and on the service.
  svc::setState({{"userlist_codes", json::object()}});
  ASSERT_TRUE(click("likeButton"));
  ASSERT_TRUE(waitFor([] { return likeRequests().size() == 2; })) << "the like was asked again";
  const qint64 id = likeRequests().at(1);
  EXPECT_TRUE(waitFor([&] { return fakeLiked(id); })) << "the service holds the like of " << id;
  EXPECT_TRUE(waitFor([&] { return liked(id); }));
}

TEST_F(LeftMenuX11, TheQueueDrawerAddsThePlayingSongToAnOwnList) {
  start(true);
  ASSERT_TRUE(waitFor([] { return playingId() > 0; }));
  ASSERT_TRUE(click("queueButton"));
  ASSERT_TRUE(waitFor([] { return item("drawerRow_0") != nullptr; }));
  // In the stream the rows start at the playing song.
  const qint64 id = playingId();
  // The drawer slides in: the pointer goes onto the row and its "more"
  // button where they come to rest.
  ASSERT_TRUE(hover("drawerRow_0"));
  ASSERT_TRUE(click("popMore"));
  ASSERT_TRUE(click("menuRow_addTo"));
  ASSERT_TRUE(waitFor([] { return item("subMenu") != nullptr; }));
  // "创建新歌单", "我喜欢的音乐", then the own lists: "跑步时听" is row 2.
  ASSERT_TRUE(click("menuRow_list_2"));
  EXPECT_TRUE(waitFor([&] {
    for (const auto& l : createdLists())
      if (l["id"] == 8001)
        for (const auto& s : l["songs"])
          if (s.get<qint64>() == id) return true;
    return false;
  })) << createdLists().dump();
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir dir;
  const QString root = dir.path();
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
  HttpUtils::setStaticHosts({{QString::fromLatin1(svc::kApiHost), QStringLiteral("127.0.0.1")}});
  const int rc = RUN_ALL_TESTS();
  // As the program ends (host/main.cpp): its loop's end emits aboutToQuit,
  // where the start-up ends the requests and statements still running (the
  // write of a like the last test made, say). exit(), not quit(): quit()
  // first asks the windows to close, and the main window only hides.
  QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
  app.exec();
  return rc;
}
