/*
 * Tests the App's start-up in its main-window, desktop-lyric and web-title-bar roles, plus the
 * crash-report plugin, with no service reachable. The main-window tests go through startMain,
 * which installs a StartupEnvironment with a fixed screen width and device, a server-configuration
 * fetch that throws, and a hidden window, then creates an engine instance and spins the event loop
 * until StartupTrace holds "lr_app_channel". Assertions then read the trace steps, the preferences
 * through SpUtil, the Store's build order and providers, and the log file. The helpers spinUntil
 * and await drive the Qt event loop until a predicate holds or a coroutine ends, and loopback TCP
 * servers answer HTTP so picture loading and its failures can be checked.
 */
#include <gtest/gtest.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QQmlComponent>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

#include "channels/channel_registry.h"
#include "config/global_config.h"
#include "data/song_list.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "desktop_lyric/desktop_lyric_page_model.h"
#include "engine/engine_instance.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"
#include "extensions/toast.h"
#include "extensions/velmo_vexo.h"
#include "log/lr_log.h"
#include "main/app_main.h"
#include "main/startup_trace.h"
#include "models/dialog_control_model.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "pages/dialog/base_dialog_model.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/generate_utils.h"
#include "utils/lr_platte_util.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

namespace {

// Formats a QStringList as its elements joined by comma and space, the shape gtest's PrintTo hook
// takes for readable values.
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << l.join(", ").toStdString();
}

// Bounded by time, not by rounds: a busy loop (timers, replies) can run
// thousands of rounds in a fraction of a second.
bool spinUntil(const std::function<bool()>& pred) {
  // Each round blocks at most 5 ms for events, so the 15 s bound is checked often even when
  // nothing arrives.
  QElapsedTimer clock;
  clock.start();
  while (!pred() && clock.elapsed() < 15000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  // The predicate is evaluated once more so the result reflects the final state, not only whether
  // the time ran out.
  return pred();
}

// Runs a coroutine to completion on the current thread by spinning the event loop; the task must
// finish within spinUntil's 15 seconds, as its result is then read from out.
template <class T>
T await(QCoro::Task<T> task) {
  std::optional<T> out;
  auto run = [&]() -> QCoro::Task<> { out.emplace(co_await std::move(task)); };
  // The wrapper task is kept in a local so it stays alive while the loop spins and can still fill
  // out.
  auto t = run();
  spinUntil([&] { return out.has_value(); });
  return std::move(*out);
}

// Starts the App's main window with a fake screen, device and a server
// configuration fetch that fails at once (there is no service here).
toolkit::EngineInstance* startMain(QStringList args, double screenWidth = 1920,
                                   QString guid = "guid-1234") {
  StartupEnvironment env;
  env.primaryScreenWidth = [screenWidth]() -> std::optional<double> { return screenWidth; };
  env.deviceInfo = [guid] { return toolkit::DeviceInfo{guid, "12", "Test Model"}; };
  // The throw comes before co_return, so every call fails at once and start-up takes its
  // no-service path; co_return is what makes the lambda a coroutine.
  env.fetchServerConfig = []() -> QCoro::Task<> {
    throw std::runtime_error("service unreachable");
    co_return;
  };
  env.showWindow = false;
  setStartupEnvironment(env);
  toolkit::EngineHost::setEntryPoint(
      [](toolkit::EngineInstance& i, const QStringList& a) { appMain(i, a); });
  toolkit::EngineInstance* inst = toolkit::EngineHost::createInstance(args);
  // "lr_app_channel" is the last trace step of a main-window start-up, so callers continue only
  // once start-up has finished; on timeout the steps reached so far are printed.
  EXPECT_TRUE(spinUntil([] { return StartupTrace::contains("lr_app_channel"); }))
      << StartupTrace::steps().join(",").toStdString();
  return inst;
}

TEST(AppStartup, MainWindowRunsItsStepsInOrder) {
  toolkit::EngineInstance* inst = startMain({"channelId:abc", "showConsole"});
  // With a 1920 wide screen the window is 1046x718; the narrow-screen test shows that 1919 gives
  // 1046x670. The environment step records the release environment and its API base.
  const QStringList expected{"role:main",    "debugPrint",
                             "preferences",  "parseArgs",
                             "GlobalConfig", "environment:Env.release https://127.0.0.1:9/api/",
                             "identity",     "netState",
                             "LRLog",        "windowSize:1046x718",
                             "window",       "lyricMessageHandler",
                             "store",        "viewTree",
                             "serverConfig", "lr_app_channel"};
  EXPECT_EQ(StartupTrace::steps(), expected);
  EXPECT_TRUE(showConsole());
  EXPECT_EQ(inst->window()->size(), QSize(1046, 718));
  EXPECT_EQ(inst->window()->title(), "莉拉音乐");
  // Utils keeps the window size in static accessors that lower code reads without a window
  // pointer.
  EXPECT_EQ(Utils::width(), 1046);
  EXPECT_EQ(Utils::height(), 718);
  ASSERT_NE(inst->rootItem(), nullptr);
  EXPECT_EQ(inst->rootItem()->objectName(), "mainPage");

  // Identity: the machine GUID, its MD5 and the wire values.
  EXPECT_EQ(SpUtil::getString("dev_id"), "guid-1234");
  // UUID is derived, not generated: it is the MD5 of whatever dev_id holds.
  EXPECT_EQ(SpUtil::getString("UUID"), generateMd5("guid-1234"));
  EXPECT_EQ(SpUtil::getString("platform"), "mac");
  EXPECT_EQ(SpUtil::getString("OSV"), "12");
  EXPECT_EQ(SpUtil::getString("brand"), "Test Model");
  // parseArgs first stored "abc" from "channelId:abc"; the later start-up steps overwrite the
  // channel with "dmg".
  EXPECT_EQ(SpUtil::getString("channel"), "dmg") << "the start-up replaces what parseArgs stored";
  // The default true makes this pass only if false was actually stored.
  EXPECT_FALSE(SpUtil::getBool("new_dev_id_v2", true));
  EXPECT_EQ(SpUtil::getString("buildNumber"), "54");
  // Reads the store file directly, bypassing SpUtil, to check that keys land on disk under the
  // "velmo." prefix.
  QSettings raw(SpUtil::storeFilePath(), QSettings::IniFormat);
  EXPECT_EQ(raw.value("velmo.dev_id").toString(), "guid-1234");

  // Store: twelve built in order, eleven published.
  EXPECT_EQ(
      Store::buildOrder(),
      (QStringList{"HomeStateModel", "UserModel", "PlayListModel", "MusicModel", "ConfigModel",
                   "ZelAdFreePlayModel", "ZelPaidFreeListenCardModel", "SearchKeywordModel",
                   "UpgradeModel", "DialogControlModel", "SingerByFollowModel", "HotkeyModel"}));
  // The providers are name and object pairs; every published object must be non-null.
  QStringList published;
  for (const auto& p : Store::providers()) {
    published << p.first;
    EXPECT_NE(p.second, nullptr) << p.first.toStdString();
  }
  EXPECT_EQ(published.size(), 11);
  EXPECT_EQ(published.first(), "routeControlManager");
  EXPECT_EQ(published.last(), "singerByFollowModel");
  // dialogControlModel is built but not published, which is why eleven of twelve appear;
  // routeControlManager is published without being in the build order.
  EXPECT_FALSE(published.contains("dialogControlModel"));
  EXPECT_EQ(UserModel::current(), Store::userModel) << "the Store's account model ran its init";

  // The file logger starts on <cache>/lrlog once the folder is there.
  const QString logDir = QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME")) + "/LirraMusic/lrlog";
  // The logger opens its file asynchronously, so the path is polled rather than read at once.
  ASSERT_TRUE(spinUntil([] { return !LRLog::logFilePath().isEmpty(); }));
  EXPECT_EQ(QFileInfo(LRLog::logFilePath()).absolutePath(), logDir);
  debugPrint("after start-up");
  QFile log(LRLog::logFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains("initLogger init finish")) << text.toStdString();
  // Text sent through debugPrint also reaches the file log, tagged "debugPrint/ ".
  EXPECT_TRUE(text.contains("debugPrint/ "))
      << "debug prints go to the log with the tag debugPrint";
  EXPECT_TRUE(text.contains("after start-up"));
}

// Answers every request on loopback with one picture; counts the requests.
class PictureServer {
 public:
  // Encodes a single-colour 4x4 PNG once and serves those bytes on any free loopback port; url()
  // carries the port picked by listen.
  explicit PictureServer(quint32 argb) {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(argb);
    QBuffer buffer(&m_png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    m_server.listen(QHostAddress::LocalHost);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = m_server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        // A request is answered only once a read holds the blank line that ends the HTTP header.
        if (!socket->readAll().contains("\r\n\r\n")) return;
        // Counted per complete header, so the test can check that the picture was fetched exactly
        // once.
        ++requests;
        socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n"
            "Content-Length: " +
            QByteArray::number(m_png.size()) + "\r\n\r\n" + m_png);
        // The reply announces Connection: close and the socket closes, so each request gets its
        // own connection; deleteLater frees the socket on disconnect.
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
  }
  QString url() const {
    return QStringLiteral("http://127.0.0.1:%1/a.png").arg(m_server.serverPort());
  }
  int requests = 0;

 private:
  QTcpServer m_server;
  QByteArray m_png;
};

// The lower floors reach the views and the service client through what the
// start-up installs: toasts, the unlock dialog of the models and the album
// palette's pictures.
TEST(AppStartup, InstallsWhatTheLowerFloorsReach) {
  startMain({});
  // A non-null root context is taken as the sign that the home body is shown and its services are
  // installed.
  ASSERT_TRUE(spinUntil([] { return GlobalConfig::rootContext() != nullptr; }))
      << "the home body is shown";

  Utils::showToast("toast from below");
  EXPECT_TRUE(Toast::instance()->showing());
  EXPECT_EQ(Toast::instance()->text(), "toast from below");
  Toast::cancel();

  // The free-time dialog opens on the dialog host's default route; it is closed again so it does
  // not stay open afterwards.
  EXPECT_TRUE(DialogControlModel::openFreeTimeDialog(FreeTimeType::listen));
  EXPECT_TRUE(SafeDialogHost::instance()->isOpen(BaseDialogModel::kDefaultRouteName));
  SafeDialogHost::instance()->close(BaseDialogModel::kDefaultRouteName);

  PictureServer pictures(0xFF1E90FF);
  // The image is one solid colour, so its palette's main colour must equal the fill colour
  // 0xFF1E90FF.
  const LRPlatteColor palette = await(colors::getImageLRColor(pictures.url()));
  EXPECT_EQ(pictures.requests, 1);
  EXPECT_EQ(palette.mainColor, 0xFF1E90FFu) << "the picture came through the service client";
}

// A picture that cannot be shown is one line in the log: not an uncaught
// error, not a crash report. Kinds: an error answer, nothing listening, and
// bytes that are no picture.
TEST(AppStartup, AFailedPictureIsOneLineInTheLog) {
  QStringList reports;
  QObject ctx;
  toolkit::EngineInstance* inst = startMain({});
  ASSERT_TRUE(spinUntil([] { return GlobalConfig::rootContext() != nullptr; }));
  ASSERT_TRUE(spinUntil([] { return !LRLog::logFilePath().isEmpty(); }));
  // Any crash report sent over "velmo_vexo" is collected here; ctx ties the handler's lifetime to
  // this test.
  toolkit::MethodChannel("velmo_vexo")
      .setMethodCallHandler(&ctx, [&](const toolkit::MethodCall& c, toolkit::MethodReply reply) {
        if (c.method == "postCatchedException")
          reports << c.arguments.toMap().value("crash_message").toString();
        reply.success(true);
      });
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QObject::connect(&server, &QTcpServer::newConnection, [&server] {
    QTcpSocket* socket = server.nextPendingConnection();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      const QByteArray head = socket->readAll();
      if (!head.contains("\r\n\r\n")) return;
      // Paths containing "/busy-" get a 500 answer; every other path gets 200 with seven bytes
      // that are no PNG.
      socket->write(head.contains("/busy-")
                        ? "HTTP/1.1 500 Internal Server Error\r\n"
                          "Connection: close\r\nContent-Length: 4\r\n\r\nbusy"
                        : "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
                          "Connection: close\r\nContent-Length: 7\r\n\r\nnot png");
      socket->disconnectFromHost();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  });
  const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort());
  // The error answer's picture twice: the second view is told at once that
  // it failed a moment ago.
  const QStringList names{base + "busy-cover.png", "http://127.0.0.1:1/nobody-cover.png",
                          base + "garbled-cover.png", base + "busy-cover.png"};
  for (int i = 0; i < names.size(); ++i) {
    const QString& url = names[i];
    SCOPED_TRACE(url.toStdString());
    // The fixed component URL lets each view's log lines be found by the name FailedPicture.qml.
    QQmlComponent c(inst->engine());
    c.setData(QStringLiteral("import QtQuick\nItem { property alias picture: picture\n"
                             "  Image { id: picture; source: \"%1\" } }")
                  .arg(url)
                  .toUtf8(),
              QUrl("qrc:/lirra/tests/FailedPicture.qml"));
    std::unique_ptr<QObject> view(c.create());
    ASSERT_TRUE(view) << c.errorString().toStdString();
    QObject* image = view->property("picture").value<QObject*>();
    ASSERT_TRUE(image);
    // Status 3 is QML's Image.Error.
    ASSERT_TRUE(spinUntil([&] { return image->property("status").toInt() == 3; })) << "Image.Error";
    // Whatever follows the error has its time: the handlers, a report.
    QElapsedTimer settle;
    settle.start();
    // A fixed 300 ms wait: the predicate turns true only once the time has passed, letting late
    // handlers or reports arrive.
    spinUntil([&] { return settle.elapsed() > 300; });
    QFile log(LRLog::logFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The lines of this view (its file) or of its picture.
    const QString name = QUrl(url).fileName();
    // The log grows over the loop and every view's line names FailedPicture.qml, so view i expects
    // i + 1 lines; at i = 2 that is three lines, one per picture so far.
    QStringList lines;
    for (const QString& line : QString::fromUtf8(log.readAll()).split('\n'))
      if (line.contains(name) || line.contains("FailedPicture.qml")) lines << line;
    EXPECT_EQ(lines.size(), i + 1) << lines.join("\n").toStdString();
    EXPECT_FALSE(lines.join("\n").contains("uncaught"));
    if (i == 3) {
      // The fourth URL repeats the first busy picture, and its single line must say it is not
      // fetched again.
      EXPECT_TRUE(lines.last().contains("not fetched again")) << lines.last().toStdString();
    }
  }
  EXPECT_EQ(reports, QStringList{}) << "a picture is no crash";
}

TEST(AppStartup, SongListsFetchSongInformationFromStartUpOn) {
  startMain({});
  auto list = std::make_shared<SongList>();
  auto song = std::make_shared<Song>();
  // Without an album picture the fetch yields the default colour 0xFF268CDA.
  song->id = 77;  // no album picture: the default colour, nothing loaded
  list->songs->append(song);
  int done = 0;
  // The returned task is kept in fetch so it stays alive; the callback counts completions.
  auto fetch = SongList::fetchSongInfo(list, 0, 1, [&](SongList&, int) { ++done; });
  ASSERT_TRUE(spinUntil([&] { return done == 1; }));
  ASSERT_TRUE(song->albumQsColor) << "the song information fetch ran";
  EXPECT_EQ(song->albumQsColor->rgba(), 0xFF268CDAu);
}

TEST(AppStartup, NarrowScreenGivesTheSmallWindowAndEmptyGuidARandomId) {
  // A GUID of "null" is treated as no GUID, and start-up falls back to a random id.
  startMain({}, 1919, "null");
  EXPECT_TRUE(StartupTrace::contains("windowSize:1046x670"));
  const QString devId = SpUtil::getString("dev_id");
  // Matches a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(
      QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
          .match(devId)
          .hasMatch())
      << devId.toStdString();
  EXPECT_EQ(SpUtil::getString("UUID"), generateMd5(devId));
}

TEST(AppStartup, AppChannelOnInitStoresOnlyValidChangedChannels) {
  startMain({});
  toolkit::MethodChannel app("lr_app_channel");
  // The rows run in order; a rejected channel leaves the one stored by the previous row, so
  // "bad/chan", "" and "a b" all keep "my_chan-1".
  const struct {
    const char* channel;
    const char* stored;
  } rows[] = {{"my_chan-1", "my_chan-1"},
              {"bad/chan", "my_chan-1"},
              {"", "my_chan-1"},
              {"a b", "my_chan-1"},
              {"Ok.(x)", "Ok.(x)"}};
  for (const auto& r : rows) {
    const auto result = await(app.invokeMethod("onInit", QVariantMap{{"channel", r.channel}}));
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(result.value.isValid()) << "answers no value";
    EXPECT_EQ(SpUtil::getString("channel"), r.stored) << r.channel;
  }
  // A method other than onInit still answers success.
  EXPECT_TRUE(await(app.invokeMethod("other", QVariant())).ok());
}

TEST(AppStartup, LyricMessagesStoreTypedPreferencesAndRefuseWrongTypes) {
  startMain({});
  // Window 0 takes calls only from the lyric window it created.
  ASSERT_TRUE(await(DesktopLyricLink::toggleLyricWindow()));
  const int lyric = DesktopLyricLink::controller()->windowId();
  auto call = [lyric](const char* m, QVariant v) {
    return await(toolkit::WindowMessenger::invokeMethod(lyric, 0, m, v));
  };
  // A call from any other window id fails and must not change the preference.
  EXPECT_EQ(await(toolkit::WindowMessenger::invokeMethod(lyric + 1, 0, "changeFontSize", 30)).kind,
            toolkit::MethodResult::Error);
  EXPECT_NE(SpUtil::getInt("deskLyricFontSize"), 30);
  EXPECT_TRUE(call("changeFontSize", 30).ok());
  EXPECT_EQ(SpUtil::getInt("deskLyricFontSize"), 30);
  // A value of the wrong type is refused and the earlier value of 30 stays.
  EXPECT_EQ(call("changeFontSize", "big").kind, toolkit::MethodResult::Error);
  EXPECT_EQ(SpUtil::getInt("deskLyricFontSize"), 30);
  EXPECT_TRUE(call("changeFontColor", "gray").ok());
  EXPECT_EQ(SpUtil::getString("deskLyricFontColor"), "gray");
  EXPECT_EQ(call("changeFontColor", 3).kind, toolkit::MethodResult::Error);
  // Only some colour names are accepted: "gray" is stored, "red" is refused.
  EXPECT_EQ(call("changeFontColor", "red").kind, toolkit::MethodResult::Error);
  EXPECT_EQ(SpUtil::getString("deskLyricFontColor"), "gray");
  EXPECT_TRUE(call("changeOpenFL", false).ok());
  EXPECT_FALSE(SpUtil::getBool("desk_lyric_open_fl", true));
  EXPECT_TRUE(call("lyricWindowDidMove", QVariantMap{{"deskLyricX", 10.5},
                                                     {"deskLyricY", 20.0},
                                                     {"deskLyricDevicePixelRatio", 2.0}})
                  .ok());
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), 10.5);
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricDevicePixelRatio", 1), 2.0);
  // A map with a non-numeric position is refused as a whole, leaving deskLyricX at 10.5.
  EXPECT_EQ(call("lyricWindowDidMove", QVariantMap{{"deskLyricX", "left"}}).kind,
            toolkit::MethodResult::Error);
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), 10.5);
  EXPECT_TRUE(call("unknownMethod", 1).ok());

  // "close" hides the window and stores that it is closed.
  EXPECT_TRUE(SpUtil::getBool("deskLyricShow", false));
  int shown = 0;
  // The subscription lives while s is in scope; "close" must publish ShowDeskLyric once.
  Subscription s = eventBus().on<ShowDeskLyric>([&](const ShowDeskLyric&) { ++shown; });
  EXPECT_TRUE(call("close", QString()).ok());
  EXPECT_FALSE(SpUtil::getBool("deskLyricShow", true));
  EXPECT_FALSE(DesktopLyricLink::isLyricWindowShown());
  EXPECT_TRUE(spinUntil([&] { return shown == 1; }));
  // Clears the lyric link's window state before the next test.
  DesktopLyricLink::resetForTesting();
}

TEST(AppStartup, DesktopLyricRoleShowsOnlyTheLyricPage) {
  toolkit::EngineHost::setEntryPoint(
      [](toolkit::EngineInstance& i, const QStringList& a) { appMain(i, a); });
  // The arguments "multi_window" and "3" select the desktop-lyric role for window 3; no
  // preferences are loaded in that role.
  toolkit::EngineInstance* inst = toolkit::EngineHost::createInstance({"multi_window", "3", ""});
  EXPECT_EQ(inst->windowId(), 3);
  EXPECT_EQ(StartupTrace::steps(), (QStringList{"role:desktopLyric", "lyricPage:3"}));
  EXPECT_FALSE(SpUtil::isLoaded()) << "no preferences in the lyric instance";
  ASSERT_NE(inst->rootItem(), nullptr);
  EXPECT_EQ(inst->rootItem()->objectName(), "desktopLyricPage");
  EXPECT_EQ(inst->rootItem()->property("windowId").toInt(), 3);
  auto* page = inst->findChild<DesktopLyricPageModel*>();
  ASSERT_NE(page, nullptr);
  // Without settings passed in, the lyric page's font size is 24.
  EXPECT_EQ(page->fontSize(), 24);

  toolkit::EngineInstance* second =
      toolkit::EngineHost::createWindow(R"({"fontSize":30,"fontColor":"black"})");
  ASSERT_NE(second->rootItem(), nullptr);
  auto* secondPage = second->findChild<DesktopLyricPageModel*>();
  ASSERT_NE(secondPage, nullptr);
  EXPECT_EQ(secondPage->fontSize(), 30);
  EXPECT_EQ(secondPage->fontColor(), "black");
  EXPECT_EQ(second->arguments().first(), "multi_window");
}

TEST(AppStartup, WebTitleBarRole) {
  toolkit::EngineHost::setEntryPoint(
      [](toolkit::EngineInstance& i, const QStringList& a) { appMain(i, a); });
  toolkit::EngineInstance* inst =
      toolkit::EngineHost::createInstance({toolkit::TitleBarFacility::kArgument, "Help"});
  EXPECT_EQ(StartupTrace::steps(), (QStringList{"role:webTitleBar", "titleBar"}));
  ASSERT_NE(inst->rootItem(), nullptr);
  EXPECT_EQ(inst->rootItem()->objectName(), "titleBarPage");
  EXPECT_EQ(inst->rootItem()->property("titleText").toString(), "Help");
  EXPECT_FALSE(SpUtil::isLoaded());
}

TEST(AppStartup, ParseArgsChannelRule) {
  // parseArgs writes through SpUtil, so the preferences are loaded first.
  await([]() -> QCoro::Task<bool> {
    co_await SpUtil::getInstance();
    co_return true;
  }());
  const struct {
    QStringList args;
    const char* channel;  // nullptr: absent
  } rows[] = {
      {{"channelId:abc"}, "abc"}, {{"channelId:a:b"}, "abc"}, {{"channelId:a b"}, "abc"},
      {{"xchannelId:zz"}, "abc"}, {{"channelId:"}, ""},       {{"channelId:x", "channelId:y"}, "y"},
  };
  for (const auto& r : rows) {
    parseArgs(r.args);
    EXPECT_EQ(SpUtil::getString("channel", "absent"), r.channel) << r.args.join(" ").toStdString();
  }
}

TEST(AppStartup, ShowConsoleOnlyForTheExactElement) {
  // Each near miss, with a prefix, other case or a trailing space, leaves the console off.
  startMain({"--showConsole", "SHOWCONSOLE", "showConsole "});
  EXPECT_FALSE(showConsole());
}

TEST(AppStartup, StoredDeviceIdIsDroppedOnceThenKept) {
  // An old id is written straight into the store file before start-up; afterwards dev_id holds the
  // new GUID instead.
  QSettings raw(SpUtil::storeFilePath(), QSettings::IniFormat);
  raw.setValue("velmo.dev_id", "old-id");
  raw.sync();
  startMain({}, 1920, "guid-new");
  EXPECT_EQ(SpUtil::getString("dev_id"), "guid-new");
}

// Serves as the handler's QObject context and records each report's message and detail.
struct ReportRecorder : QObject {
  QStringList messages;
  QStringList details;
};

TEST(CrashReportPlugin, IgnoreListAndReports) {
  ReportRecorder rec;
  toolkit::MethodChannel("velmo_vexo")
      .setMethodCallHandler(&rec, [&rec](const toolkit::MethodCall& c, toolkit::MethodReply reply) {
        if (c.method == "postCatchedException") {
          rec.messages << c.arguments.toMap().value("crash_message").toString();
          rec.details << c.arguments.toMap().value("crash_detail").toString();
        }
        reply.success(true);
      });
  QStringList logged;
  // The callback receives every uncaught error string; the test counts six calls, reported or not.
  VelmoVexo::postCatchedException([]() -> QCoro::Task<> { co_return; },
                                  [&](const QString& e) {
                                    logged << e;
                                    return false;
                                  });
  // Only the plain "connection reset by peer" and the null-pointer text pass the ignore list and
  // are sent as reports.
  const struct {
    const char* text;
    bool reported;
  } rows[] = {
      {"SocketException: Connection reset by peer (OS Error)", false},
      {"connection reset by peer", true},
      {"HttpErrorType.connectionTimeout: took too long", false},
      {"Failed host lookup: 'api'", false},
      {"No route to host", false},
      {"null pointer in player bar", true},
  };
  for (const auto& r : rows) GuardedZone::handleUncaught(r.text, "frame #0");
  spinUntil([&] { return rec.messages.size() == 2; });
  // One more event round after the two reports lets an unexpected third report arrive before the
  // comparison.
  QCoreApplication::processEvents();
  EXPECT_EQ(rec.messages, (QStringList{"connection reset by peer", "null pointer in player bar"}));
  EXPECT_EQ(rec.details.value(0), "frame #0");
  EXPECT_EQ(logged.size(), 6) << "every error reaches the callback";
  // The ignore pattern is a single string with 18 "|" separators.
  EXPECT_EQ(VelmoVexo::ignoreBugReg().count("|"), 18);

  // An error thrown in a guarded task started long after start-up.
  GuardedZone::guarded([]() -> QCoro::Task<> {
    // The zero sleep moves the throw past an event-loop turn, so the failure happens after
    // guarded() has returned.
    co_await AppClock::sleep(0);
    throw std::runtime_error("late failure in a timer");
  }());
  EXPECT_TRUE(spinUntil([&] { return rec.messages.size() == 3; }));
  EXPECT_EQ(rec.messages.value(2), "late failure in a timer");
}

TEST(CrashReportPlugin, InitSendsTheFixedArguments) {
  QObject ctx;
  QVariantMap seen;
  toolkit::MethodChannel("velmo_vexo")
      .setMethodCallHandler(&ctx,
                            [&seen](const toolkit::MethodCall& c, toolkit::MethodReply reply) {
                              seen = c.arguments.toMap();
                              reply.success(true);
                            });
  EXPECT_TRUE(await(VelmoVexo::init()));
  EXPECT_EQ(seen.value("useNimbra"), QVariant(true));
  EXPECT_EQ(seen.value("initDelay").toInt(), 0);
  EXPECT_TRUE(seen.contains("channel"));
  // The channel argument is present but null, not missing.
  EXPECT_EQ(seen.value("channel").typeId(), QMetaType::Nullptr);
  // The app id is sent as a ten-character string.
  EXPECT_EQ(seen.value("appId").toString().size(), 10);
  toolkit::MethodChannel("velmo_vexo").clearMethodCallHandler();
  // With no handler on the channel, init reports failure instead of success.
  EXPECT_FALSE(await(VelmoVexo::init())) << "no native end";
}

}  // namespace
