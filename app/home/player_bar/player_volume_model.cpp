/*
 * Drives the volume button and its popup slider and forwards changes to MusicModel. The popup
 * opens on hover or a volume hot key and closes through a single-shot timer. When the timer fires,
 * hidePopup keeps the popup open while the pointer is still over the button or the popup.
 */
#include "home/player_bar/player_volume_model.h"

#include <algorithm>

#include "models/music_model.h"
#include "models/provider_store.h"
#include "utils/app_clock.h"
#include "widget/music_signals.h"

PlayerVolumeModel::PlayerVolumeModel(MusicModel* music, QObject* parent)
    : QObject(parent), m_music(music) {
  m_hideTimer = new AppTimer(this);
  m_hideTimer->setSingleShot(true);
  connect(m_hideTimer, &AppTimer::timeout, this, &PlayerVolumeModel::hidePopup);
  if (m_music)
    onMusicChanged(m_music.data(), this, music_values::volume | music_values::mute,
                   [this] { emit volumeChanged(); });
  // Hot keys arrive on the event bus and share the popup and timer with hover.
  m_volumeKeys = eventBus().on<VolumeChangeEvent>(
      this, [this](const VolumeChangeEvent& e) { onVolumeKey(e.action); });
}

PlayerVolumeModel::PlayerVolumeModel(QObject* parent)
    : PlayerVolumeModel(Store::musicModel, parent) {}

bool PlayerVolumeModel::mute() const {
  return m_music && m_music->mute();
}

double PlayerVolumeModel::shownVolume() const {
  if (!m_music || m_music->mute()) return 0;
  return m_music->volume();
}

void PlayerVolumeModel::toggleMute() {
  if (m_music) m_music->setMute(!m_music->mute());
}

void PlayerVolumeModel::buttonEntered() {
  m_overButton = true;
  showPopup();
}

void PlayerVolumeModel::buttonLeft() {
  m_overButton = false;
  hideLater(kLeaveHideMs);
}

void PlayerVolumeModel::popupEntered() {
  // No show is needed here; entering the popup only blocks a pending hide.
  m_overPopup = true;
}

void PlayerVolumeModel::popupLeft() {
  m_overPopup = false;
  hideLater(kLeaveHideMs);
}

void PlayerVolumeModel::sliderMoved(double value) {
  if (m_music) m_music->setVolume(value);
}

void PlayerVolumeModel::onVolumeKey(VolAction action) {
  showPopup();
  if (m_music) {
    // Stepping starts from 0 while muted, so the first up step gives 10. Example: 95 plus 10 is
    // clamped to 100.
    const double base = m_music->mute() ? 0 : m_music->volume();
    const double next = std::clamp(action == VolAction::add ? base + 10 : base - 10, 0.0, 100.0);
    m_music->setVolume(next);
  }
  hideLater(kHotKeyHideMs);
}

void PlayerVolumeModel::showPopup() {
  if (m_popupShown) return;
  m_popupShown = true;
  emit popupShownChanged();
}

void PlayerVolumeModel::hidePopup() {
  // A hide that finds the pointer over either area does nothing, and nothing reschedules it until
  // the next leave or key.
  if (hovering() || !m_popupShown) return;
  m_popupShown = false;
  emit popupShownChanged();
}

void PlayerVolumeModel::hideLater(qint64 ms) {
  m_hideTimer->start(ms);
}
