#pragma once

// The home window: the only screen of the main window (its view is
// home/HomePage.qml, the model is published as "homePage").
//
// home_page's globals: kHomeIndex (0 home content, 1 full play page) with
// changeKHomeIndex, which rebuilds the layer switch and fires
// ThemeChangeEvent.
//
// The model owns the tray icon and its two-item menu, takes over the close
// button, reacts to the window's events and runs the exit sequence
// (appDestroy):
//   close   "settingCloseWin" absent or 0 hides (leaving full screen first),
//           any other value exits; rendering pauses either way
//   focus   rendering resumes, the window rebuilds
//   (un)maximize  square or round corners, then the window-size refresh
//   minimize      rendering pauses
//   resize        the window-size refresh
// The exit sequence runs its steps one after another, each logged under
// "home"/"exit": start, the desktop-lyric window (when created), the player,
// the hot keys, the tray icon, the download channel, the window, end.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "theme/theme_state.h"
#include "tray/tray_icon.h"
#include "window/window_manager.h"

class QQuickItem;
class QQuickWindow;
class Song;

enum class HomeIndexEnums { home = 0, playpage = 1 };

namespace home_page {
int kHomeIndex();
void changeKHomeIndex(HomeIndexEnums value);
// The layer switch's rebuild hook (none until the switch is first built).
void setHomeIndexRebuildHook(std::function<void()> hook);
// The window's shape for a frame of that corner radius: the whole window
// for radius 0, else the rounded rectangle (whole pixels: a window shape
// has no partial coverage).
QRegion frameShape(QSize size, double radius);
}  // namespace home_page

class HomePage : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(int homeIndex READ homeIndex NOTIFY homeIndexChanged)
  Q_PROPERTY(bool maximized READ maximized NOTIFY rebuild)
  // Corner radius of the outer frame: 8, or 0 while maximised.
  Q_PROPERTY(double frameRadius READ frameRadius NOTIFY rebuild)
  Q_PROPERTY(bool renderingPaused READ renderingPaused NOTIFY renderingChanged)
  Q_PROPERTY(bool endDrawerOpen READ endDrawerOpen NOTIFY endDrawerChanged)
  // Whether the background layer shows the playing song's blurred cover.
  Q_PROPERTY(bool showsPlayBack READ showsPlayBack NOTIFY rebuild)
 public:
  // The exit sequence's steps; the start-up installs the real ones
  // (defaultExitSteps), each awaited before the next.
  struct ExitSteps {
    std::function<QCoro::Task<>()> closeLyricWindow;  // run only when lyricWindowCreated()
    std::function<bool()> lyricWindowCreated;
    std::function<QCoro::Task<>()> unInitPlayer;
    std::function<QCoro::Task<>()> unregisterAllHotKeys;
    std::function<QCoro::Task<>()> unInitP2P;
    // Destroys the main window, which ends the application.
    std::function<QCoro::Task<>()> destroyWindow;
  };

  explicit HomePage(QObject* parent = nullptr);
  ~HomePage() override;

  static HomePage* current();

  // The set-up of the window (in the order of the home window's creation):
  // ThemeState, the listeners, close prevention, the current song, the
  // tray set-up (not awaited).
  void attach(QQuickWindow* window, toolkit::WindowManager* windowManager, toolkit::TrayIcon* tray);
  void setExitSteps(ExitSteps steps) { m_exit = std::move(steps); }
  ExitSteps defaultExitSteps();

  int homeIndex() const;
  bool maximized() const { return m_maximized; }
  double frameRadius() const { return m_maximized ? 0 : 8; }
  bool renderingPaused() const { return m_paused; }
  bool endDrawerOpen() const { return m_endDrawerOpen; }
  bool showsPlayBack() const;
  // Frames asked for by resumeRendering (tests read it).
  int requestedFrames() const { return m_requestedFrames; }

  Q_INVOKABLE void changeKHomeIndex(int index);
  Q_INVOKABLE void openEndDrawer();
  Q_INVOKABLE void closeEndDrawer();

  // Window and tray events.
  Q_INVOKABLE void onWindowEvent(const QString& name);
  void onTrayMouseDown(bool left);
  QCoro::Task<> onTrayMenuItemClick(QString key);
  // The navigation bar's drag area.
  Q_INVOKABLE void startWindowDrag();
  Q_INVOKABLE void toggleMaximize();

  void pauseRendering();
  void resumeRendering();
  // The window-size refresh: stores the size for Utils and fires
  // WindowSizeEvent.
  void resetWindowSize();

  QCoro::Task<> appDestroy();
  // Whether the exit sequence started (a second start is refused).
  bool exiting() const { return m_exiting; }

  toolkit::TrayIcon* tray() const { return m_tray; }
  toolkit::WindowManager* windowManager() const { return m_windowManager; }

  // The QML file of a view type ("PlayerBar", "LeftMenu", a route's page),
  // empty when that view is not built: the frame's slots and the routes
  // show nothing in its place.
  Q_INVOKABLE QString viewSource(const QString& type) const;
  // The home body's item, for the screens that ask whether it is shown
  // (toasts, dialogs) and for its size; the view registers it once built.
  Q_INVOKABLE void registerHomeBody(QQuickItem* item);

 signals:
  void homeIndexChanged();
  void renderingChanged();
  void endDrawerChanged();

 protected:
  void onPageChanged() override;

 private:
  QCoro::Task<> setUpTray();
  void showMainWindow();
  // Under the software renderer, which cannot cut the frame's corners (it
  // draws no shader), the window's shape cuts them.
  void updateFrameShape();

  QPointer<QQuickWindow> m_window;
  QPointer<toolkit::WindowManager> m_windowManager;
  QPointer<toolkit::TrayIcon> m_tray;
  ExitSteps m_exit;
  bool m_playPageFlag = false;
  bool m_maximized = false;
  bool m_paused = false;
  bool m_hooksSaved = false;
  bool m_hooksAttached = true;
  bool m_endDrawerOpen = false;
  bool m_exiting = false;
  int m_requestedFrames = 0;
  std::shared_ptr<Song> m_currentSong;
  quint64 m_songObserver = 0;
  bool m_hasSongObserver = false;
};
