/*
 * Turns window shortcuts and system media keys into player actions. attachWindow binds Ctrl with
 * the arrow keys, L and W to previous, next, volume, like and hide. init registers an MPRIS
 * media-key listener and mirrors the player's playing state to it. Actions go to the music and
 * queue models given at construction, or to Store's when these are null. Hiding a full-screen
 * window first restores it and then waits for the visibility change or a timer; m_hidePending
 * allows only one such wait at a time.
 */
#include "models/hotkey_model.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWindow>
#include <functional>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "models/media_keys/mpris_media_keys.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_play_list_util.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/sp_util.h"

namespace {
// One login opener shared by all instances, used by doFav when nobody is logged in.
std::function<QCoro::Task<>()> gLoginOpener;
}  // namespace

HotkeyModel::HotkeyModel(MusicModel* music, PlayListModel* queue, QObject* parent)
    : QObject(parent),
      m_music(music ? music : Store::musicModel),
      m_queue(queue ? queue : Store::playListModel) {}

HotkeyModel::~HotkeyModel() {
  // Cancels a pending hide timer so its callback cannot run on a destroyed model.
  AppClock::cancel(m_hideTimer);
  qDeleteAll(m_shortcuts);
}

void HotkeyModel::init() {
  // The stored preference is read once here; a missing value counts as true.
  m_openMedium = SpUtil::getBool(QString::fromLatin1(kOpenMediumKey), true);
  // Registers the media-key listener only once, even if init runs again.
  if (!m_mediaKeys) {
    m_mediaKeys = new MprisMediaKeys(this);
    connect(m_mediaKeys, &MprisMediaKeys::mediaKey, this, &HotkeyModel::onMediaKey);
    m_mediaKeys->registerOnBus();
  }
  if (m_music) {
    connect(m_music, &MusicModel::playingChanged, this, &HotkeyModel::onPlayingChanged);
    // Pushes the current playing state right away, so the media keys start in step with the
    // player.
    onPlayingChanged();
  }
}

void HotkeyModel::attachWindow(QWindow* window) {
  // Attaching the same window again keeps its shortcuts. A new window replaces all of them.
  if (!window || m_window == window) return;
  qDeleteAll(m_shortcuts);
  m_shortcuts.clear();
  m_window = window;
  const auto add = [this, window](int key, std::function<void()> handler) {
    auto* shortcut =
        new QShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key(key))), window);
    // The shortcuts fire only while this window is active.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, std::move(handler));
    m_shortcuts << shortcut;
  };
  add(Qt::Key_Left, [this] { pre(); });
  add(Qt::Key_Right, [this] { next(); });
  add(Qt::Key_Up, [] { eventBus().fire(VolumeChangeEvent{VolAction::add}); });
  add(Qt::Key_Down, [] { eventBus().fire(VolumeChangeEvent{VolAction::dec}); });
  add(Qt::Key_L, [this] { doFav(); });
  add(Qt::Key_W, [this] { hideWindow(); });
}

void HotkeyModel::setOpenMedium(bool value) {
  if (m_openMedium == value) return;
  m_openMedium = value;
  // The preference write runs in the background, and changed is emitted before it completes.
  GuardedZone::guarded([](bool v) -> QCoro::Task<> {
    co_await SpUtil::setBool(QString::fromLatin1(kOpenMediumKey), v);
  }(value));
  emit changed();
}

void HotkeyModel::pre() {
  if (m_music) GuardedZone::guarded(m_music->prePlay());
}

void HotkeyModel::next() {
  if (m_music) GuardedZone::guarded(m_music->nextMusic(false, /*manual=*/true));
}

void HotkeyModel::setLoginOpener(std::function<QCoro::Task<>()> opener) {
  gLoginOpener = std::move(opener);
}

void HotkeyModel::doFav() {
  const UserModel* user = UserModel::current();
  if (!user || !user->isLogin()) {
    // The opener is copied before the call, so replacing it during the call cannot destroy the
    // running function.
    const std::function<QCoro::Task<>()> opener = gLoginOpener;
    if (opener)
      GuardedZone::guarded(opener());
    else
      lrLogError("hotkey", "fav", QStringLiteral("no login opener installed"));
    return;
  }
  if (!m_queue) return;
  const SongPtr song = m_queue->getCurrentSong();
  if (!song) return;
  // Liking toggles: a song already in the collection is removed, any other song is added.
  const bool liked = m_queue->bCheckInMyCollectSongList(song);
  GuardedZone::guarded(MyPlayListUtil::submitMyCollectSong(!liked, {song}, true));
}

void HotkeyModel::onMediaKey(MediaKey key) {
  debugPrint(QStringLiteral("MediaKey===") + mediaKeyName(key) + QStringLiteral("="));
  if (!m_music) return;
  switch (key) {
    case MediaKey::playPause:
      m_music->togglePlay();
      break;
    case MediaKey::rewind:
      pre();
      break;
    case MediaKey::fastForward:
      next();
      break;
    case MediaKey::pause:
      debugPrint(QStringLiteral("isPlaying===") +
                 (m_music->playing() ? QStringLiteral("true") : QStringLiteral("false")) +
                 QStringLiteral("="));
      // The pause key only stops playback and never starts it.
      if (m_music->playing()) m_music->togglePlay();
      break;
  }
}

void HotkeyModel::onPlayingChanged() {
  if (!m_music || !m_mediaKeys) return;
  const bool playing = m_music->playing();
  // Skips the update when the media-key state already matches.
  if (playing == m_mediaKeys->playing()) return;
  debugPrint(QStringLiteral("_audioPlayerListener===") +
             (playing ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral("="));
  m_mediaKeys->setPlaying(playing);
}

void HotkeyModel::hideWindow() {
  // A second hide request while one is waiting is ignored.
  if (!m_window || m_hidePending) return;
  if (m_window->visibility() != QWindow::FullScreen) {
    m_window->hide();
    return;
  }
  // Leaving full screen is asynchronous on most window managers: hide once
  // it is done, or after the time limit when the event never comes.
  m_hidePending = true;
  // Non-full-screen visibility ends the wait. finishHide disconnects this handler again.
  connect(m_window, &QWindow::visibilityChanged, this, [this](QWindow::Visibility v) {
    if (v != QWindow::FullScreen) finishHide();
  });
  // Fallback for when no visibility change arrives within kLeaveFullScreenLimitMs.
  m_hideTimer = AppClock::singleShot(kLeaveFullScreenLimitMs, this, [this] {
    qWarning("hot keys: the window did not leave full screen in time; hiding it");
    finishHide();
  });
  m_window->showNormal();
}

void HotkeyModel::finishHide() {
  // Whichever of the signal and the timer comes first does the hide; the flag makes the later one
  // a no-op.
  if (!m_hidePending) return;
  m_hidePending = false;
  AppClock::cancel(m_hideTimer);
  m_hideTimer = 0;
  if (!m_window) return;
  disconnect(m_window, &QWindow::visibilityChanged, this, nullptr);
  m_window->hide();
}
