#include "main/app_main.h"
#include "http/reply_tracker.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlContext>
#include <QScreen>
#include <QSslConfiguration>
#include <QUrl>

#include "config/global_config.h"
#include "config/host_config.h"
#include "config/net_state_info.h"
#include "data/song_list.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "desktop_lyric/desktop_lyric_window.h"
#include "engine/engine_instance.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "extensions/toast.h"
#include "extensions/velmo_vexo.h"
#include "home/home_setup.h"
#include "home/home_view_types.h"
#include "http/api_service.h"
#include "http/http_utils.h"
#include "http/log_poster.h"
#include "http/picture_network.h"
#include "log/lr_log.h"
#include "main/installed_hooks.h"
#include "main/method_channel_app.h"
#include "main/startup_trace.h"
#include "models/hotkey_model.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/playback/song_info_ext.h"
#include "models/playlist/catalogue_http.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/sqlite_proxy.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "pages/account_views.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"
#include "utils/generate_utils.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"
#include "utils/utils.h"

namespace {

bool gShowConsole = false;

StartupEnvironment defaultEnvironment() {
  StartupEnvironment env;
  env.primaryScreenWidth = []() -> std::optional<double> {
    QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return std::nullopt;
    return s->geometry().width();
  };
  env.deviceInfo = [] { return toolkit::readDeviceInfo(); };
  env.fetchServerConfig = []() -> QCoro::Task<> { co_await ApiService::getServerConfig(); };
  return env;
}

StartupEnvironment gStartupEnv = defaultEnvironment();

QString sizeText(const QSizeF& s) {
  return QStringLiteral("Size(%1, %2)").arg(s.width(), 0, 'f', 1).arg(s.height(), 0, 'f', 1);
}

void runDesktopLyric(toolkit::EngineInstance& instance, const QStringList& args) {
  StartupTrace::record("role:desktopLyric");
  if (DesktopLyricWindow::run(instance, args))
    StartupTrace::record(QStringLiteral("lyricPage:%1").arg(instance.windowId()));
}

// What a song list fetches for a song that has no information yet.
QCoro::Task<> fetchSongInfoOf(SongPtr song) {
  co_await SongExt::fetchSongInfo(std::move(song));
}

QCoro::Task<> mainBody(toolkit::EngineInstance* instance, QStringList args) {
  // 1. Every debug print, and every message of Qt's message log, goes to
  // the local log from now on; the file is flushed and closed at exit.
  setDebugPrintSink([](const QString& text, const std::source_location& where) {
    LRLog::logInfo("debugPrint", "", text, where);
  });
  LRLog::installMessageHandler();
  installLogPoster();
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
    // Requests still waiting end first: their coroutines may still write.
    ReplyTracker::abortAll();
    SqliteFactory::instance().closeAll();
    SpUtil::flush();
    LRLog::stopFileLogger();
  });
  // What the lower floors reach of the higher ones (toasts, the palette's
  // pictures, the unlock and login dialogs of the models).
  installLayerHooks();
  StartupTrace::record("debugPrint");
  // 2.
  gShowConsole = args.contains(QStringLiteral("showConsole"));
  LRLog::setShowConsole(gShowConsole);
  // 3-5: the media player, hot keys and window manager are set up by their
  // own layers (playback and home window) when they are built.
  // 6.
  co_await SpUtil::getInstance();
  StartupTrace::record("preferences");
  // 7.
  parseArgs(args);
  debugPrint("parseArgs finish");
  StartupTrace::record("parseArgs");
  // 8.
  setLrStartTime(SpUtil::getInt("lrStartTime", AppClock::nowMs()));
  // 9.
  co_await GlobalConfig::init();
  debugPrint("GlobalConfig init finish");
  // Every TLS client of the process, the views' picture loads among them,
  // trusts the settings' extra CA file besides the system roots (the demo's
  // and the tests' CA; empty in a release), as the App's requests do.
  QSslConfiguration::setDefaultConfiguration(HttpUtils::tlsConfiguration());
  StartupTrace::record("GlobalConfig");
  // 10. Not awaited.
  GuardedZone::guarded([]() -> QCoro::Task<> {
    const QString folder = co_await FileUtil::getInstance().requestAppCachePath();
    LRLog::startFileLogger(folder);
    debugPrint("initLogger init finish");
    // A damaged preferences file was found before the log could take it.
    if (const QString note = SpUtil::damagedFileNote(); !note.isEmpty())
      LRLog::logError(QStringLiteral("SpUtil"), QStringLiteral("getInstance"), note);
  }());
  // 11.
  const QString baseUrl = HostConfig::checkHostConfig();
  debugPrint("env: " + envToString(HostConfig::env()) + " baseUrl: " + baseUrl);
  StartupTrace::record("environment:" + envToString(HostConfig::env()) + " " + baseUrl);
  // 12. Device identity.
  if (SpUtil::getBool("new_dev_id_v2", true)) {
    SpUtil::remove("dev_id");
    SpUtil::setBool("new_dev_id_v2", false);
  }
  const toolkit::DeviceInfo device = gStartupEnv.deviceInfo();
  QString devId = SpUtil::getString("dev_id");
  if (devId.isEmpty())
    devId =
        StringExt::isEmptyOrNull(device.systemGuid) ? generateRandomDeviceId() : device.systemGuid;
  SpUtil::setString("dev_id", devId);
  SpUtil::setString("platform", "mac");
  SpUtil::setString("OSV", device.osRelease);
  SpUtil::setString("brand", device.modelName);
  SpUtil::setString("UUID", generateMd5(devId));
  SpUtil::setString("channel", "dmg");
  // On disk before the views start: the native host reads the identity
  // from the store's file.
  SpUtil::flush();
  debugPrint("infoPlugin sysInfo init finish");
  StartupTrace::record("identity");
  // 13. Not awaited.
  GuardedZone::guarded(NetStateInfo::initNetConfig());
  StartupTrace::record("netState");
  // 14.
  LRLog::init();
  debugPrint("LRLog init finish");
  StartupTrace::record("LRLog");
  // 15.
  const QSizeF size = co_await calWindowSize();
  debugPrint("_calWindowSize init size:" + sizeText(size));
  Utils::setSize(size.width(), size.height());
  StartupTrace::record(QStringLiteral("windowSize:%1x%2").arg(size.width()).arg(size.height()));
  // 16. The window: hidden title bar (frameless), centred, minimum size.
  QQuickWindow* w = instance->window();
  w->setTitle(QStringLiteral("莉拉音乐"));
  w->setFlags(Qt::Window | Qt::FramelessWindowHint);
  w->setMinimumSize(QSize(1046, 670));
  w->resize(size.toSize());
  w->setColor(Qt::transparent);
  if (QScreen* screen = w->screen())
    w->setPosition(screen->availableGeometry().center() - QPoint(w->width() / 2, w->height() / 2));
  if (gStartupEnv.showWindow) {
    QPointer<QQuickWindow> guard(w);
    QMetaObject::invokeMethod(
        w,
        [guard] {
          if (guard) {
            guard->show();
            guard->requestActivate();
          }
        },
        Qt::QueuedConnection);
  }
  debugPrint("ready to show");
  StartupTrace::record("window");
  // 17. Messages of the desktop-lyric window to window 0.
  DesktopLyricLink::install(instance->windowId());
  StartupTrace::record("lyricMessageHandler");
  // 18. The models and the view tree. The catalogue models ask the service
  // through the service client from their first request on.
  CatalogueService::setRequester(serviceClientCatalogueRequester());
  SongList::setDefaultSongFetcher(fetchSongInfoOf);
  // Pictures of the views: http(s) only, with the App's TLS settings.
  static PictureNetworkFactory pictures;
  instance->engine()->setNetworkAccessManagerFactory(&pictures);
  Store::init(instance->engine()->rootContext());
  // The hot keys are shortcuts of the home window.
  Store::hotkeyModel->attachWindow(instance->window());
  // The player listeners of the lyric link need MusicModel.
  DesktopLyricLink::listenToPlayer();
  registerAllViewTypes();
  installAccountViews(instance->engine(), Store::userModel);
  StartupTrace::record("store");
  // The home frame's models, published before the root view loads.
  setUpHomeFrame(w, instance->engine()->rootContext());
  if (QQuickItem* root = instance->loadRoot(QUrl("qrc:/lirra/main/MainPage.qml"))) {
    GlobalConfig::setMainPageItem(root);
    StartupTrace::record("viewTree");
  }
  // 19. Not awaited: the server configuration, then "lr_app_channel".
  GuardedZone::guarded([]() -> QCoro::Task<> {
    try {
      co_await gStartupEnv.fetchServerConfig();
    } catch (const std::exception& e) {
      debugPrint(QStringLiteral("config error: ") + QString::fromUtf8(e.what()));
    }
    StartupTrace::record("serverConfig");
    MethodChannelApp::instance();
    StartupTrace::record("lr_app_channel");
  }());
}

}  // namespace

void setStartupEnvironment(StartupEnvironment env) {
  StartupEnvironment d = defaultEnvironment();
  if (!env.primaryScreenWidth) env.primaryScreenWidth = d.primaryScreenWidth;
  if (!env.deviceInfo) env.deviceInfo = d.deviceInfo;
  if (!env.fetchServerConfig) env.fetchServerConfig = d.fetchServerConfig;
  gStartupEnv = std::move(env);
}

StartupEnvironment& startupEnvironment() {
  return gStartupEnv;
}

bool isValidChannel(const QString& channel) {
  for (QChar c : channel) {
    const ushort u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    QStringLiteral("-_.!~*'()").contains(c);
    if (!ok) return false;
  }
  return true;
}

void parseArgs(const QStringList& arguments) {
  if (!SpUtil::isLoaded()) return;
  for (const QString& a : arguments) {
    if (!a.startsWith(QLatin1String("channelId:"))) continue;
    const QStringList parts = a.split(QLatin1Char(':'));
    if (parts.size() != 2) continue;
    if (isValidChannel(parts[1]) && parts[1] != SpUtil::getString("channel", QString()))
      SpUtil::setString("channel", parts[1]);
    else if (isValidChannel(parts[1]) && parts[1].isEmpty() && !SpUtil::containsKey("channel"))
      SpUtil::setString("channel", parts[1]);
  }
}

QCoro::Task<QSizeF> calWindowSize() {
  const std::optional<double> width = gStartupEnv.primaryScreenWidth();
  if (width && *width >= 1920) co_return QSizeF(1046, 718);
  co_return QSizeF(1046, 670);
}

bool showConsole() {
  return gShowConsole;
}

bool methodChannelAppInstalled() {
  return MethodChannelApp::exists();
}

AppRole appMain(toolkit::EngineInstance& instance, const QStringList& arguments) {
  if (!arguments.isEmpty() && arguments.first() == QLatin1String("multi_window")) {
    runDesktopLyric(instance, arguments);
    return AppRole::desktopLyric;
  }
  if (toolkit::TitleBarFacility::accepts(arguments)) {
    StartupTrace::record("role:webTitleBar");
    if (toolkit::TitleBarFacility::run(instance, arguments,
                                       QUrl("qrc:/lirra/main/TitleBarPage.qml")))
      StartupTrace::record("titleBar");
    return AppRole::webTitleBar;
  }
  StartupTrace::record("role:main");
  toolkit::EngineInstance* inst = &instance;
  VelmoVexo::postCatchedException([inst, arguments]() { return mainBody(inst, arguments); },
                                  [](const QString& error) {
                                    debugPrint(error);
                                    return false;
                                  },
                                  inst);
  return AppRole::mainWindow;
}
