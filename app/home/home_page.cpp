/*
 * Drives the main window's shell: it wires the window manager, the tray and a play-list observer
 * to the view, turns window events into hiding, quitting, maximizing and pausing the rendering,
 * and runs the ordered exit sequence. The home index lives in a file-level value; changing it
 * calls one rebuild hook and then fires a ThemeChangeEvent, and each HomePage installs that hook
 * for itself in its constructor and clears it in its destructor. gCurrent points to the last
 * HomePage constructed until that page is destroyed. QML view sources are looked up by type name
 * in the ":/lirra" resources, which are indexed once, on first use.
 */
#include "home/home_page.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QHash>
#include <QPainterPath>
#include <QPolygon>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "config/global_config.h"
#include "data/song.h"
#include "desktop_lyric/desktop_lyric_module.h"
#include "eventbus/events.h"
#include "log/lr_log.h"
#include "lr_download/method_channel_lr_download.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "route/route_control_manager.h"
#include "tray/tray_icon.h"
#include "utils/app_clock.h"
#include "utils/sp_util.h"
#include "utils/utils.h"
#include "window/window_manager.h"

namespace {
// Shared by every HomePage and read through home_page::kHomeIndex; 1 means the play page.
int gHomeIndex = 0;
// Holds one hook at a time: each HomePage constructor replaces it and each destructor clears it.
std::function<void()> gRebuildHook;
HomePage* gCurrent = nullptr;

// How long hiding waits for the window to leave full screen before it hides
// anyway (a window manager may never report it).
constexpr qint64 kLeaveFullScreenWaitMs = 1500;

const QHash<QString, QString>& qmlFiles() {
  // The first file found for a base name wins, and the path gets a "qrc" prefix, so
  // ":/lirra/x/Foo.qml" is stored as "qrc:/lirra/x/Foo.qml" under "Foo".
  static const QHash<QString, QString> files = [] {
    QHash<QString, QString> out;
    QDirIterator it(QStringLiteral(":/lirra"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString type = QFileInfo(path).completeBaseName();
      if (!out.contains(type)) out.insert(type, QStringLiteral("qrc") + path);
    }
    return out;
  }();
  return files;
}
}  // namespace

int home_page::kHomeIndex() {
  return gHomeIndex;
}

void home_page::setHomeIndexRebuildHook(std::function<void()> hook) {
  gRebuildHook = std::move(hook);
}

void home_page::changeKHomeIndex(HomeIndexEnums value) {
  gHomeIndex = int(value);
  // The hook runs first, then the ThemeChangeEvent makes each ThemeState rebuild.
  if (gRebuildHook) gRebuildHook();
  eventBus().fire(ThemeChangeEvent{});
}

HomePage::HomePage(QObject* parent) : ThemeState(parent) {
  gCurrent = this;
  // appDestroy skips any step left empty.
  m_exit = defaultExitSteps();
  // The layer switch of this window is rebuilt through the model.
  home_page::setHomeIndexRebuildHook([this] { emit homeIndexChanged(); });
}

HomePage::~HomePage() {
  // The observer is removed only when one was added and the play-list model still exists.
  if (m_hasSongObserver && Store::playListModel)
    Store::playListModel->removeObserver(int(m_songObserver));
  if (m_windowManager) disconnect(m_windowManager, nullptr, this, nullptr);
  if (m_tray) disconnect(m_tray, nullptr, this, nullptr);
  ThemeState::dispose();
  home_page::setHomeIndexRebuildHook(nullptr);
  // gCurrent is reset only while it still points to this page.
  if (gCurrent == this) gCurrent = nullptr;
}

HomePage* HomePage::current() {
  return gCurrent;
}

HomePage::ExitSteps HomePage::defaultExitSteps() {
  ExitSteps s;
  // The lyric window counts as created while DesktopLyricModule has a controller.
  s.lyricWindowCreated = [] { return DesktopLyricModule::controller() != nullptr; };
  s.closeLyricWindow = []() -> QCoro::Task<> {
    if (auto* c = DesktopLyricModule::controller()) c->close();
    co_return;
  };
  s.unInitPlayer = []() -> QCoro::Task<> {
    if (Store::musicModel) co_await Store::musicModel->unInitPlayer();
  };
  // No App-scope hot key is registered outside the hot-key model, which
  // releases its own with the window; nothing else to unregister here.
  s.unregisterAllHotKeys = []() -> QCoro::Task<> { co_return; };
  s.unInitP2P = []() -> QCoro::Task<> {
    MethodChannelLrDownload::instance()->unInitP2P();
    co_return;
  };
  s.destroyWindow = [this]() -> QCoro::Task<> {
    // The window is destroyed first, then the application is asked to leave its event loop.
    if (m_windowManager) m_windowManager->destroy();
    QCoreApplication::quit();
    co_return;
  };
  return s;
}

QRegion home_page::frameShape(QSize size, double radius) {
  const QRect all(QPoint(0, 0), size);
  // A radius of zero or less, or an empty size, gives the whole rectangle as the region.
  if (radius <= 0 || size.isEmpty()) return QRegion(all);
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(all), radius, radius);
  // The rounded outline is turned into an integer polygon, so the mask's corners are stepped
  // rather than smooth.
  return QRegion(rounded.toFillPolygon().toPolygon());
}

void HomePage::updateFrameShape() {
  // Masks are applied only under software rendering; any other graphics API returns without
  // touching the window's shape.
  if (!m_window || !m_window->rendererInterface() ||
      m_window->rendererInterface()->graphicsApi() != QSGRendererInterface::Software)
    return;
  // A radius of zero sets an empty region, which clears any earlier mask.
  m_window->setMask(frameRadius() > 0 ? home_page::frameShape(m_window->size(), frameRadius())
                                      : QRegion());
}

void HomePage::attach(QQuickWindow* window, toolkit::WindowManager* windowManager,
                      toolkit::TrayIcon* tray) {
  m_window = window;
  if (window) {
    connect(window, &QWindow::widthChanged, this, &HomePage::updateFrameShape);
    connect(window, &QWindow::heightChanged, this, &HomePage::updateFrameShape);
    // The mask also follows each rebuild, not only each resize.
    connect(this, &HomePage::rebuild, this, &HomePage::updateFrameShape);
    updateFrameShape();
  }
  m_windowManager = windowManager;
  m_tray = tray;
  // 1.
  ThemeState::initState(window);
  // 2.
  m_playPageFlag = home_page::kHomeIndex() == 1;
  // 3.
  if (m_tray) {
    connect(m_tray, &toolkit::TrayIcon::mouseDown, this, [this](toolkit::TrayIcon::Button b) {
      onTrayMouseDown(b == toolkit::TrayIcon::Button::left);
    });
    connect(m_tray, &toolkit::TrayIcon::menuItemClicked, this, [this](const QString& key) {
      // The task starts at once; its handle is dropped, so the click handling is not awaited.
      auto t = onTrayMenuItemClick(key);
      Q_UNUSED(t);
    });
  }
  if (m_windowManager) {
    connect(m_windowManager, &toolkit::WindowManager::windowEvent, this, &HomePage::onWindowEvent);
    // 4.
    m_windowManager->setPreventClose(true);
  }
  // 5.
  if (Store::playListModel) {
    m_currentSong = Store::playListModel->getCurrentSong();
    m_songObserver = quint64(Store::playListModel->addSongChangeObserver(
        [this](const SongListPtr&, int, bool, const QVariantMap&) {
          SongPtr now = Store::playListModel->getCurrentSong();
          // Only a change of the current song rebuilds; play-list changes that keep the same song
          // are ignored.
          if (now != m_currentSong) {
            m_currentSong = now;
            emit rebuild();
          }
        }));
    m_hasSongObserver = true;
  }
  // 6. Not awaited.
  auto t = setUpTray();
  Q_UNUSED(t);
}

QCoro::Task<> HomePage::setUpTray() {
  if (!m_tray) co_return;
  m_tray->setIcon(QStringLiteral(":/lirra/assets/images/tray_logo.png"));
  m_tray->setContextMenu({{QStringLiteral("show_window"), QStringLiteral("打开莉拉音乐")},
                          {QStringLiteral("exit_app"), QStringLiteral("退出")}});
  emit rebuild();
  co_return;
}

int HomePage::homeIndex() const {
  return home_page::kHomeIndex();
}

bool HomePage::showsPlayBack() const {
  // The play-back layer shows only on the recommend page and only while a song is current.
  return GlobalConfig::isRecommendPage() && m_currentSong != nullptr;
}

void HomePage::changeKHomeIndex(int index) {
  // Any index other than 1 maps to home.
  home_page::changeKHomeIndex(index == 1 ? HomeIndexEnums::playpage : HomeIndexEnums::home);
}

void HomePage::openEndDrawer() {
  // The drawer state emits only on a real change, so a repeated open or close is silent.
  if (m_endDrawerOpen) return;
  m_endDrawerOpen = true;
  emit endDrawerChanged();
}

void HomePage::closeEndDrawer() {
  if (!m_endDrawerOpen) return;
  m_endDrawerOpen = false;
  emit endDrawerChanged();
}

void HomePage::onPageChanged() {
  const bool playPage = home_page::kHomeIndex() == 1;
  if (playPage != m_playPageFlag) {
    m_playPageFlag = playPage;
    emit rebuild();
  }
  // The background follows every change of the route history.
  emit rebuild();
}

void HomePage::showMainWindow() {
  if (m_windowManager) m_windowManager->show();
}

void HomePage::onTrayMouseDown(bool left) {
  if (left)
    showMainWindow();
  else if (m_tray)
    m_tray->popUpContextMenu();
}

QCoro::Task<> HomePage::onTrayMenuItemClick(QString key) {
  if (key == QLatin1String("show_window"))
    showMainWindow();
  else if (key == QLatin1String("exit_app"))
    co_await appDestroy();
}

void HomePage::onWindowEvent(const QString& name) {
  if (name == QLatin1String("close")) {
    // settingCloseWin 0, the default, hides the window; any other value exits the app.
    const qint64 rule = SpUtil::getInt("settingCloseWin", 0);
    // Rendering pauses in both cases before the window goes.
    pauseRendering();
    if (rule == 0) {
      // Leaves full screen first, then hides (not awaited).
      QPointer<HomePage> self(this);
      auto hide = [self] {
        if (self && self->m_windowManager) self->m_windowManager->hide();
      };
      // A full-screen window first leaves full screen; it is hidden on the "leave-full-screen"
      // event or after 1500 ms, whichever comes first.
      if (m_windowManager && m_windowManager->isFullScreen()) {
        auto* wm = m_windowManager.data();
        auto done = std::make_shared<bool>(false);
        auto watch = std::make_shared<QMetaObject::Connection>();
        // once is shared by the event connection and the timer: the flag makes the second caller
        // return, and the first caller drops the connection.
        auto once = [done, watch, hide] {
          if (*done) return;
          *done = true;
          QObject::disconnect(*watch);
          hide();
        };
        // Other window events (a resize, a focus change) come before it.
        *watch = connect(wm, &toolkit::WindowManager::windowEvent, this, [once](const QString& e) {
          if (e == QLatin1String("leave-full-screen")) once();
        });
        // hide checks self, so nothing is hidden for a page that has been destroyed meanwhile.
        AppClock::singleShot(kLeaveFullScreenWaitMs, this, once);
        // The request comes after the watch and the timer are set, so an immediate leave event is
        // not missed.
        wm->setFullScreen(false);
      } else {
        hide();
      }
    } else {
      auto t = appDestroy();
      Q_UNUSED(t);
    }
  } else if (name == QLatin1String("focus")) {
    // Focus resumes rendering and rebuilds; minimize only pauses, and resize only passes the new
    // size on.
    resumeRendering();
    emit rebuild();
  } else if (name == QLatin1String("maximize")) {
    m_maximized = true;
    emit rebuild();
    // The size is read from the window manager, stored through Utils and announced with a
    // WindowSizeEvent.
    resetWindowSize();
  } else if (name == QLatin1String("unmaximize")) {
    m_maximized = false;
    emit rebuild();
    resetWindowSize();
  } else if (name == QLatin1String("minimize")) {
    pauseRendering();
  } else if (name == QLatin1String("resize")) {
    resetWindowSize();
  }
}

void HomePage::pauseRendering() {
  if (!m_hooksSaved) m_hooksSaved = true;
  // renderingChanged fires only when rendering goes from attached to paused, so repeated pauses
  // are silent.
  if (m_hooksAttached) {
    m_hooksAttached = false;
    m_paused = true;
    emit renderingChanged();
  }
}

void HomePage::resumeRendering() {
  if (m_hooksAttached) return;
  m_hooksAttached = true;
  m_paused = false;
  emit renderingChanged();
  // One more frame is counted and the window is asked to draw it now.
  ++m_requestedFrames;
  if (m_window) m_window->update();
}

void HomePage::resetWindowSize() {
  if (!m_windowManager) return;
  const QSize s = m_windowManager->size();
  Utils::setSize(s.width(), s.height());
  eventBus().fire(WindowSizeEvent{});
}

void HomePage::startWindowDrag() {
  if (m_windowManager) m_windowManager->startDragging();
}

void HomePage::toggleMaximize() {
  if (!m_windowManager) return;
  if (m_windowManager->isMaximized())
    m_windowManager->unmaximize();
  else
    m_windowManager->maximize();
}

QCoro::Task<> HomePage::appDestroy() {
  // A second call returns at once, so a tray exit and a close exit never both run the sequence.
  if (m_exiting) co_return;
  m_exiting = true;
  LRLog::logInfo("home", "exit", QStringLiteral("start exit"));
  // The lyric window is closed only when one exists; each later step is awaited in turn and
  // logged, and the tray is removed between the hot keys and the download channel.
  if (m_exit.lyricWindowCreated && m_exit.lyricWindowCreated() && m_exit.closeLyricWindow) {
    co_await m_exit.closeLyricWindow();
    LRLog::logInfo("home", "exit", QStringLiteral("lyric window closed"));
  }
  if (m_exit.unInitPlayer) co_await m_exit.unInitPlayer();
  LRLog::logInfo("home", "exit", QStringLiteral("player released"));
  if (m_exit.unregisterAllHotKeys) co_await m_exit.unregisterAllHotKeys();
  LRLog::logInfo("home", "exit", QStringLiteral("hot keys unregistered"));
  if (m_tray) m_tray->destroy();
  LRLog::logInfo("home", "exit", QStringLiteral("tray removed"));
  if (m_exit.unInitP2P) co_await m_exit.unInitP2P();
  LRLog::logInfo("home", "exit", QStringLiteral("download channel released"));
  // The window step comes last because it also quits the application.
  if (m_exit.destroyWindow) co_await m_exit.destroyWindow();
  LRLog::logInfo("home", "exit", QStringLiteral("end"));
}

QString HomePage::viewSource(const QString& type) const {
  // An unknown type gives an empty string.
  return qmlFiles().value(type);
}

void HomePage::registerHomeBody(QQuickItem* item) {
  GlobalConfig::setHomeBodyItem(item);
}
