/*
 * Keeps the player bar's progress line in step with the player and turns a drag or click into a
 * single seek on release. Reads go through the Source callbacks and writes through the Actions
 * callbacks, so setSource/setActions can replace the player. musicListen() pulls position and
 * duration and recomputes the fraction and any preview range. change() counts drag steps in
 * m_dragCount, which mutes musicListen(). changeEndAsync() seeks or asks for an unlock, then
 * resets the count and resumes following the player.
 */
#include "home/player_bar/play_progress_model.h"

#include <algorithm>

#include "data/song_pay_info.h"
#include "models/dialog_control_model.h"
#include "models/music_model.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "widget/music_signals.h"

PlayProgressModel::PlayProgressModel(MusicModel* music, PlayListModel* queue,
                                     DialogControlModel* dialogs, QObject* parent)
    : QObject(parent), m_music(music), m_queue(queue), m_dialogs(dialogs) {
  // The default seek is skipped when the MusicModel is gone.
  m_actions.seek = [this](qint64 ms) -> QCoro::Task<> {
    if (m_music) co_await m_music->seek(ms);
  };
  m_actions.unlockPreview = [this](SongPtr song) {
    if (m_dialogs) m_dialogs->unlockPay3Music(std::move(song), true);
  };
  m_source.position = [this] { return m_music ? m_music->position() : 0; };
  m_source.duration = [this] { return m_music ? m_music->duration() : 0; };
  m_source.isAudition = [this] { return m_music && m_music->isAudition(); };
  m_source.currentSong = [this] { return m_queue ? m_queue->getCurrentSong() : SongPtr(); };
  // musicListen() runs on each position, duration or preview change, and once below so a model
  // created mid-song starts at the right place.
  if (m_music)
    onMusicChanged(m_music.data(), this,
                   music_values::position | music_values::duration | music_values::isAudition,
                   [this] { musicListen(); });
  musicListen();
}

PlayProgressModel::PlayProgressModel(QObject* parent)
    : PlayProgressModel(Store::musicModel, Store::playListModel, Store::dialogControlModel,
                        parent) {}

double PlayProgressModel::cornerRadius(double trackHeight) const {
  return m_previewStartFraction > 0 ? 0 : trackHeight / 2 + 16;
}

void PlayProgressModel::musicListen() {
  // 1. Not while the user drags, nor until the drag's seek completed.
  if (m_dragCount >= 1) return;
  // 2.
  qint64 position = m_source.position();
  qint64 length = m_source.duration();
  bool rangeChanged = false;
  // 3, 4.
  if (m_source.isAudition()) {
    const SongPtr song = m_source.currentSong();
    // Without a song, pay info or clip, a preview falls through with the player's own position and
    // duration and keeps the last range.
    const std::shared_ptr<Music30sPartInfo> clip = song && song->payInfo
                                                       ? song->payInfo->music30sPartInfo
                                                       : std::shared_ptr<Music30sPartInfo>();
    if (clip) {
      // Clip times are seconds. Example: start 30, end 60, duration 200 gives 30000 to 60000 ms of
      // a 200000 ms song, fractions 0.15 and 0.3. A clip position of 5000 becomes 35000, so
      // progress is 0.175.
      m_previewStart = qint64(clip->start) * 1000;
      m_previewEnd = qint64(clip->end) * 1000;
      length = qint64(clip->duration) * 1000;
      position += m_previewStart;
      if (length > 0) {
        const double startF = double(m_previewStart) / double(length);
        const double endF = double(m_previewEnd) / double(length);
        rangeChanged = startF != m_previewStartFraction || endF != m_previewEndFraction;
        m_previewStartFraction = startF;
        m_previewEndFraction = endF;
      }
    }
  } else {
    // Leaving a preview clears the range; the flag makes the clear notify even when progress stays
    // the same.
    rangeChanged = m_previewStartFraction != 0 || m_previewEndFraction != 0;
    m_previewStartFraction = 0;
    m_previewEndFraction = 0;
  }
  // Only the move between zero and non-zero length counts, so hasLength notifies without a signal
  // on every duration tick.
  const bool lengthChanged = (length > 0) != (m_length > 0);
  m_position = position;
  m_length = length;
  // 5, 6.
  const double p = length > 0 ? std::clamp(double(position) / double(length), 0.0, 1.0) : 0.0;
  if (p != m_progress || rangeChanged || lengthChanged) {
    m_progress = p;
    emit progressChanged();
  }
}

void PlayProgressModel::change(double value) {
  // With no length a step does nothing, so no drag starts and changeEnd has nothing to seek.
  if (m_length == 0) return;
  ++m_dragCount;
  // Only the second step shows the drag, so a single click never raises the mask.
  if (m_dragCount == 2) emit dragStateChanged(true);
  m_progress = std::clamp(value, 0.0, 1.0);
  emit dragUpdate(m_progress, qint64(double(m_length) * m_progress), m_length);
  emit progressChanged();
}

void PlayProgressModel::changeEnd() {
  changeEndAsync();
}

QCoro::Task<> PlayProgressModel::changeEndAsync() {
  QPointer<PlayProgressModel> self(this);
  // Example: 0.2 of a 200000 ms song with a preview range of 30000 to 60000 gives a target of
  // 40000. It is inside the range, so the seek is to clip position 10000.
  const qint64 target = qint64(double(m_length) * m_progress);
  if (m_length != 0 && m_dragCount > 0) {
    const bool audition = m_source.isAudition();
    if (audition) {
      if (m_previewStart <= target && target <= m_previewEnd) {
        co_await m_actions.seek(target - m_previewStart);
      } else {
        const SongPtr song = m_source.currentSong();
        if (song && m_actions.unlockPreview) m_actions.unlockPreview(song);
      }
    } else {
      co_await m_actions.seek(target);
    }
  }
  // The object may be destroyed while the seek is awaited; touching members after that would use
  // freed memory.
  if (!self) co_return;
  m_dragCount = 0;
  emit dragStateChanged(false);
  emit progressChanged();
  // Follow the player again from where it now stands.
  musicListen();
}
