// LirraMusic's real start-up and windows against a hostile music service:
// the music service fake, scripted to send each answer that a hostile or
// broken copy of the service could send, on a real X server (Xvfb and
// openbox), driven with xdotool. Whatever the answers hold, the program
// starts and stays up, shows the service's text as text, fetches and opens
// nothing that the text names (a canary server and planted files see
// nothing), keeps its log true and answers the user's input.
//
// Songs play as in the player's tests: an in-process double of the download
// bridge hands out one MP3 that a CDN fake serves.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <fstream>
#include <utility>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "channels/channel_registry.h"
#include "data/lyric_data.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "engine/engine_instance.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "main/app_main.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "service_env.h"
#include "testing_dirs.h"
#include "utils/build_settings.h"
#include "utils/encrypt.h"
#include "utils/sp_util.h"

namespace {

using svc::json;

constexpr qint64 kUid = 1001;

std::unique_ptr<lirra::testing::FakeProcess> gCdn;
// Serves nothing: any request it receives came from a service text.
std::unique_ptr<lirra::testing::FakeProcess> gCanary;
QString gPlanted;  // a folder of files that nothing may open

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

QQuickItem* topItem() {
  QQuickWindow* w = mainWindow();
  if (!w) return nullptr;
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return top;
}

QQuickItem* findIn(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* c : root->childItems())
    if (QQuickItem* hit = findIn(c, name)) return hit;
  return nullptr;
}

QQuickItem* item(const QString& name) {
  return findIn(topItem(), name);
}

// Every visible item with a "text" that contains needle.
void textsWith(QQuickItem* root, const QString& needle, QList<QQuickItem*>& out) {
  if (!root || !root->isVisible()) return;
  if (root->property("text").toString().contains(needle)) out << root;
  for (QQuickItem* c : root->childItems()) textsWith(c, needle, out);
}

bool click(const QString& name) {
  QQuickItem* it = nullptr;
  if (!waitFor([&] { return (it = item(name)) != nullptr; }, 15000)) {
    std::fprintf(stderr, "no visible item %s\n", qPrintable(name));
    return false;
  }
  const QPoint global = mainWindow()->mapToGlobal(
      it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint());
  if (!xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())}))
    return false;
  settle(150);  // the scene sees the pointer arrive before the press
  return xdotool({"click", "1"});
}

MusicModel& music() {
  return *Store::musicModel;
}

qint64 playingId() {
  const SongPtr s = Store::playListModel ? Store::playListModel->getCurrentSong() : nullptr;
  return s ? s->id : 0;
}

// Watches files for any open or read (inotify) from the moment it is made.
class FileWatch {
 public:
  explicit FileWatch(const QStringList& paths) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const QString& p : paths)
      EXPECT_GE(inotify_add_watch(m_fd, p.toLocal8Bit().constData(), IN_OPEN | IN_ACCESS), 0)
          << p.toStdString();
  }
  ~FileWatch() { ::close(m_fd); }
  // The number of opens and reads seen so far.
  int events() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(m_fd, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        ++m_events;
        p += sizeof(inotify_event) + e->len;
      }
    return m_events;
  }

 private:
  int m_fd;
  int m_events = 0;
};

// The native side of "lr_download": every play task gets the CDN fake's one
// song through the "notifyUrl" event.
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
          const QString url = QStringLiteral("http://127.0.0.1:%1/song.mp3").arg(gCdn->port());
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

json catalogue() {
  std::ifstream in(lirra::testing::sourceDir() + "/testing/fakes/fixtures/catalogue.json");
  return json::parse(in);
}

json& songOf(json& songs, qint64 id) {
  for (json& s : songs)
    if (s["id"] == id) return s;
  throw std::runtime_error("no song " + std::to_string(id));
}

std::string canaryUrl(const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(gCanary->port()) + "/" + name;
}

std::string plantedUrl(const std::string& name) {
  return "file://" + gPlanted.toStdString() + "/" + name;
}

// A markup text that would load the canary's picture, or the planted file,
// if it were shown as rich text.
std::string imgTag(const std::string& url) {
  return "<img src=\"" + url + "\" width=64 height=64>";
}

void givenService(const json& extra = json::object()) {
  json state = {
      {"users",
       {{{"id", kUid},
         {"token", "tok-1001"},
         {"userInfo", {{"id", kUid}, {"nickname", "听众"}}},
         {"payInfo", {{"isVip", 0}, {"vipType", 0}}}}}},
      {"recommend_pages", {{1001, 1002, 1003, 1004, 1005}, {1006, 1007, 1008, 1009, 1010}}},
      {"play_rights", json::object()},
      {"lyrics", json::object()},
      {"raw_answers", json::object()},
      {"catalogue_patch", nullptr},
      {"recommend_envelope", nullptr},
      // Covers from this fake, over TLS with the test CA: they load, so no
      // song waits for its palette's time limit.
      {"picture_base",
       "https://127.0.0.1:" + std::to_string(svc::env().api->port()) + "/pictures/"}};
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

QString logText() {
  QFile f(LRLog::logFilePath());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class HostileX11 : public ::testing::Test {
 protected:
  // Starts the App; true once its window shows the stream's first song
  // (firstSong; 0: any song).
  void start(bool loggedIn, qint64 firstSong = 1001) {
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
    ASSERT_TRUE(waitFor([&] { return firstSong ? playingId() == firstSong : playingId() > 0; }))
        << "the stream's first song is loaded, playing " << playingId();
    // Loaded into the player (paused): a click before that is the start's
    // own play request repeated, which the player drops.
    ASSERT_TRUE(waitFor([] { return music().duration() > 0; })) << "the song is in the player";
    mainWindow()->raise();
    mainWindow()->requestActivate();
    settle(300);
  }
  // The program answers: the play button plays, and pauses again. The
  // first play loads the player's library and starts its core, which took
  // more than 5 s with eight of these programs under the sanitizers at once.
  static void answersInput() {
    ASSERT_TRUE(click("playPauseButton"));
    EXPECT_TRUE(waitFor([] { return music().playing(); }, 30000)) << "the play button plays";
    ASSERT_TRUE(click("playPauseButton"));
    EXPECT_TRUE(waitFor([] { return !music().playing(); }, 30000)) << "and pauses";
  }
  BridgeDouble m_bridge;
};

TEST_F(HostileX11, HotWordsNested200000DeepLeaveTheStartUpAndThePlayer) {
  // Hot words are fetched at every start; this answer used to kill the
  // program about a second later.
  givenService({{"raw_answers",
                 {{"search/topic/word/list",
                   {{"nest", 200000},
                    {"prefix", R"({"code":200,"msg":"success","data":{"hotWord":)"},
                    {"suffix", "}}"}}}}}});
  start(false);
  ASSERT_TRUE(waitFor([] { return !svc::apiRequests("/api/search/topic/word/list").empty(); }))
      << "the hot words were asked";
  ASSERT_TRUE(waitFor([] { return logText().contains("nested deeper than 100 levels"); }, 5000))
      << "the answer is refused with its reason in the log";
  settle(1500);
  ASSERT_NE(mainWindow(), nullptr) << "still up";
  answersInput();
}

TEST_F(HostileX11, MarkupInServiceTextsIsShownAsTextAndLoadsNothing) {
  json cat = catalogue();
  json& songs = cat["songs"];
  const std::string forged = "\r\n2026-01-01 00:00:00.000 E forged/line [x:1] pwned\x1b[2J";
  for (qint64 id = 1001; id <= 1005; ++id) {
    json& s = songOf(songs, id);
    s["name"] = imgTag(canaryUrl("name.png")) + "晴天" + forged;
    s["songName"] = s["name"];
    s["artist"] = imgTag(plantedUrl("cover.png"));
    s["artists"] = json::array({{{"id", 301}, {"name", imgTag(canaryUrl("artist.png"))}}});
    s["album"] = imgTag(canaryUrl("album.png"));
    // Pictures that are local files or inline data.
    s["albumPic"] = plantedUrl("cover.png");
    s["albumPic120"] = id == 1001 ? plantedUrl("cover.png") : "data:image/png;base64,iVBORw0KGgo=";
    s["artistPic"] = plantedUrl("hostname");
  }
  cat["hotWords"] =
      json::array({{{"key", imgTag(canaryUrl("hot.png"))}, {"type", 1}, {"icon", ""}}});
  json users =
      json::array({{{"id", kUid},
                    {"token", "tok-1001"},
                    {"userInfo", {{"id", kUid}, {"nickname", imgTag(canaryUrl("nick.png"))}}},
                    {"payInfo", {{"isVip", 0}, {"vipType", 0}}}}});
  givenService(
      {{"catalogue_patch", {{"songs", songs}, {"hotWords", cat["hotWords"]}}}, {"users", users}});
  FileWatch watch({gPlanted + "/cover.png", gPlanted + "/hostname"});
  start(true);
  // The player bar, then the full play page with the song's picture.
  QList<QQuickItem*> shown;
  ASSERT_TRUE(waitFor([&] {
    shown.clear();
    textsWith(topItem(), QStringLiteral("<img src="), shown);
    return !shown.isEmpty();
  })) << "the markup is shown as the text it is";
  for (QQuickItem* t : shown) {
    if (t->metaObject()->indexOfProperty("textFormat") >= 0) {
      EXPECT_EQ(t->property("textFormat").toInt(), 0) << "Text.PlainText";
    }
  }
  ASSERT_TRUE(click("playerBarCover"));  // opens the full play page
  ASSERT_TRUE(waitFor([] {
    QQuickItem* p = item("playPage");
    return p && p->property("isFullPage").toBool();
  })) << "the full play page shows";
  settle(2000);  // its picture, the palette and every cover had their time
  answersInput();

  EXPECT_EQ(watch.events(), 0) << "no planted file was opened or read";
  EXPECT_TRUE(gCanary->requests().empty()) << gCanary->requests().dump();
  // The song names went into the log as one line each.
  const QString log = logText();
  ASSERT_TRUE(log.contains(QStringLiteral("forged/line"))) << "the names are logged";
  for (const QString& line : log.split('\n'))
    EXPECT_FALSE(line.startsWith(QStringLiteral("2026-01-01 00:00:00.000 E forged")))
        << "a forged line: " << line.toStdString();
  EXPECT_FALSE(log.contains(QChar(0x1b)) || log.contains(QChar('\r')));
}

TEST_F(HostileX11, MarkupOnTheDiscoverPageIsShownAsTextAndLoadsNothing) {
  // Ranking names, block titles, AI-card titles and playlist names and
  // pictures of the Discover page.
  json cat = catalogue();
  for (json& m : cat["modules"]) m["name"] = imgTag(canaryUrl("block.png"));
  for (json& r : cat["rankings"]) {
    r["name"] = imgTag(canaryUrl("ranking.png"));
    r["pic"] = plantedUrl("cover.png");
  }
  for (json& a : cat["aiLists"]) {
    a["title"] = imgTag(canaryUrl("ai.png"));
    a["subTitle"] = imgTag(plantedUrl("cover.png"));
  }
  for (json& l : cat["playlists"]) {
    l["name"] = imgTag(canaryUrl("list.png"));
    l["pic"] = plantedUrl("cover.png");
    l["description"] = imgTag(canaryUrl("description.png"));
    l["creatorName"] = imgTag(canaryUrl("creator.png"));
    l["creatorIcon"] = plantedUrl("hostname");
  }
  givenService({{"catalogue_patch",
                 {{"modules", cat["modules"]},
                  {"rankings", cat["rankings"]},
                  {"aiLists", cat["aiLists"]},
                  {"playlists", cat["playlists"]}}}});
  FileWatch watch({gPlanted + "/cover.png", gPlanted + "/hostname"});
  start(false);
  ASSERT_TRUE(click("menuCell_discoverPage"));
  QList<QQuickItem*> shown;
  ASSERT_TRUE(waitFor([&] {
    shown.clear();
    textsWith(item("discMainPage"), QStringLiteral("<img src="), shown);
    return shown.size() >= 3;
  })) << "the blocks show their markup as text";
  settle(1500);  // the covers had their time
  answersInput();
  EXPECT_EQ(watch.events(), 0) << "no planted file was opened or read";
  EXPECT_TRUE(gCanary->requests().empty()) << gCanary->requests().dump();
}

TEST_F(HostileX11, OneBadSongLeavesTheRestOfTheRecommendationPage) {
  json cat = catalogue();
  json page = json::array({{{"id", "not a number"}, {"name", "坏"}},
                           songOf(cat["songs"], 1002),
                           songOf(cat["songs"], 1003)});
  givenService({{"recommend_envelope", {{"code", 200}, {"data", {{"musicList", page}}}}}});
  start(false, 1002);
  EXPECT_EQ(Store::playListModel->getCurrentSong()->id, 1002) << "the first song that reads";
  EXPECT_TRUE(logText().contains(QRegularExpression(
      QStringLiteral("W recommend/record skipped \\[.*\\] musicList\\[0\\].id: "))))
      << "the bad record is logged";
  answersInput();
}

TEST_F(HostileX11, ALongTitleIsCutBeforeItShowsAndThePlayerAnswers) {
  // 100,000 characters used to make the bar's scrolling title take 140-170 %
  // CPU and clicks answer after about 2 s.
  json cat = catalogue();
  json& songs = cat["songs"];
  songOf(songs, 1001)["name"] = std::string(100000, 'W');
  givenService({{"catalogue_patch", {{"songs", songs}}}});
  start(false);
  QQuickItem* title = nullptr;
  ASSERT_TRUE(waitFor([&] { return (title = item("playerBarTitle")) != nullptr; }));
  EXPECT_LE(title->property("text").toString().size(), 257) << "the title is cut before it shows";
  EXPECT_LT(title->width(), 4000) << "and laid out at that size";
  // The bar's title is what cost the processor; cut, the player answers
  // (its first play also starts mpv, which a time bound here would count).
  answersInput();
}

// Refused while it comes (above the lyric client's bound) or, below that,
// before it is decoded and parsed.
TEST_F(HostileX11, AnOversizedLyricIsRefusedBeforeParsingAndNeverCached) {
  std::string lyric;
  for (int i = 0; lyric.size() < 700 * 1024; ++i)
    lyric += "[00:" + std::to_string(10 + i % 50) + ".00]" + std::string(60, 'x') + "\n";
  givenService({{"lyrics", {{"1001", {{"text", lyric}, {"lrcx", 0}}}}}});
  start(false);
  ASSERT_TRUE(waitFor([] {
    return logText().contains("bytes or more refused, more than 786432") ||
           logText().contains("bytes refused, more than 524288");
  })) << "the lyric is refused with its reason";
  answersInput();
  const SongPtr song = Store::playListModel->getCurrentSong();
  EXPECT_TRUE(!song->lyricData || song->lyricData->lines.empty()) << "nothing of it parsed";
  // Nothing of it in the lyric cache.
  QDirIterator files(qEnvironmentVariable("XDG_CACHE_HOME"), QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString f = files.next();
    EXPECT_FALSE(QFileInfo(f).fileName().startsWith(QStringLiteral("1001.lrc"))) << f.toStdString();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir dir;
  const QString root = dir.path();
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
  {
    QFile f(svc::env().settingsPath);
    if (!f.open(QIODevice::Append)) return 2;
    f.write("[player]\naudioOutput=null\n");
    f.write(QStringLiteral("[lyric]\nbaseUrl=https://%1:%2/api/\n")
                .arg(QString::fromLatin1(svc::kApiHost))
                .arg(svc::env().api->port())
                .toUtf8());
  }
  BuildSettings::reload();
  const QString files = root + "/files";
  QDir().mkpath(files);
  lirra::testing::makeAudio((files + "/song.mp3").toStdString(), 20);
  gCdn = std::make_unique<lirra::testing::FakeProcess>(
      "cdn_fake", std::vector<std::string>{"--root", files.toStdString()});
  const QString empty = root + "/canary";
  QDir().mkpath(empty);
  gCanary = std::make_unique<lirra::testing::FakeProcess>(
      "cdn_fake", std::vector<std::string>{"--root", empty.toStdString()});
  // Files a hostile answer names: a real picture and a text.
  gPlanted = root + "/planted";
  QDir().mkpath(gPlanted);
  {
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::red);
    picture.save(gPlanted + "/cover.png");
    QFile host(gPlanted + "/hostname");
    if (host.open(QIODevice::WriteOnly)) host.write("planted-host\n");
  }
  HttpUtils::setStaticHosts({{QString::fromLatin1(svc::kApiHost), QStringLiteral("127.0.0.1")}});
  givenService();
  const int rc = RUN_ALL_TESTS();
  // As the program ends (host/main.cpp): its loop's end emits aboutToQuit,
  // where the start-up ends the requests and statements still running (the
  // write of a like the last test made, say). exit(), not quit(): quit()
  // first asks the windows to close, and the main window only hides.
  QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
  app.exec();
  gCanary.reset();
  gCdn.reset();
  return rc;
}
