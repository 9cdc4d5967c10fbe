#pragma once

// HotkeyModel: keyboard control of playback.
//
// Hot keys: six Ctrl combinations, handled while a window they are attached
// to (the home window, attachWindow) has the keyboard focus:
//   Ctrl+Left  previous song (MusicModel::prePlay)
//   Ctrl+Right next song (MusicModel::nextMusic, manual)
//   Ctrl+Up    VolumeChangeEvent add    Ctrl+Down  VolumeChangeEvent dec
//   Ctrl+L     like or unlike the current song; logged out: the login
//              dialog (one, however often it is pressed)
//   Ctrl+W     hideWindow
// They are window shortcuts, not system-wide grabs: X11 without a desktop
// portal offers no portable global grab.
//
// Media keys: the MPRIS 2 player of MprisMediaKeys on the session bus, which
// works whatever window is in front. play/pause toggles; rewind and fast
// forward go to the previous and next song; pause pauses only while
// playing. Every change of the player's playing state is published there.
//
// hideWindow: a window in full screen first leaves it and waits for that (at
// most kLeaveFullScreenLimitMs on the App clock), then hides; the App keeps
// running (tray and playback).
//
// openMedium mirrors the preference "hotkey_open_medium" (default true);
// nothing registers or drops keys by it.
//
// Store builds it last and calls init; the start-up attaches the home
// window.
//
// Thread rule: App thread only.

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>

#include <QCoroTask>

class MprisMediaKeys;
class MusicModel;
class PlayListModel;
class QShortcut;
class QWindow;
enum class MediaKey;

class HotkeyModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool openMedium READ openMedium WRITE setOpenMedium NOTIFY changed)
 public:
  static constexpr qint64 kLeaveFullScreenLimitMs = 1000;
  static constexpr const char* kOpenMediumKey = "hotkey_open_medium";

  // Models null: Store's.
  explicit HotkeyModel(MusicModel* music = nullptr, PlayListModel* queue = nullptr,
                       QObject* parent = nullptr);
  ~HotkeyModel() override;

  // Reads the preference, registers the media keys, follows the playing
  // state.
  void init();
  // The hot keys on that window (its own keyboard events only).
  void attachWindow(QWindow* window);

  bool openMedium() const { return m_openMedium; }
  void setOpenMedium(bool value);

  void hideWindow();
  void onMediaKey(MediaKey key);
  MprisMediaKeys* mediaKeys() const { return m_mediaKeys; }

  // The login dialog that Ctrl+L opens when nobody is logged in is a view
  // (LoginPage::open): the start-up installs it (installModelViews,
  // main/model_views.h). Without one the key writes an error line.
  static void setLoginOpener(std::function<QCoro::Task<>()> opener);

 Q_SIGNALS:
  void changed();

 private:
  void pre();
  void next();
  void doFav();
  void onPlayingChanged();
  void finishHide();

  QPointer<MusicModel> m_music;
  QPointer<PlayListModel> m_queue;
  MprisMediaKeys* m_mediaKeys = nullptr;
  QPointer<QWindow> m_window;
  QList<QShortcut*> m_shortcuts;
  bool m_openMedium = false;
  bool m_hidePending = false;
  quint64 m_hideTimer = 0;
};
