/*
 * Tracks whether a cover's song is the queue's current song. A CurrentSongWatch on the queue calls
 * notifyPlaySong on each current-song notification. Both that call and setSongPtr recompute
 * playing through isPlaying and emit stateChanged, which also drives playIconShown.
 */
#include "widget/song_item/album_pic_with_wave_state.h"

#include "models/playback/current_song_watch.h"
#include "models/provider_store.h"
#include "widget/song_item/song_view_data.h"

AlbumPicWithWaveState::AlbumPicWithWaveState(QObject* parent)
    : AlbumPicWithWaveState(Store::playListModel, parent) {}

AlbumPicWithWaveState::AlbumPicWithWaveState(PlayListModel* queue, QObject* parent)
    : QObject(parent),
      m_watch(std::make_unique<CurrentSongWatch>(queue, this, [this] { notifyPlaySong(); })) {}

AlbumPicWithWaveState::~AlbumPicWithWaveState() = default;

bool AlbumPicWithWaveState::isPlaying(const SongPtr& current, qint64 songId) {
  // An id of 0 or below never matches, so a current song without a real id marks no cover as
  // playing.
  return current && current->id > 0 && current->id == songId;
}

QVariant AlbumPicWithWaveState::song() const {
  return QVariant::fromValue(m_song);
}

void AlbumPicWithWaveState::setSong(const QVariant& song) {
  setSongPtr(song_view::songOf(song));
}

void AlbumPicWithWaveState::setSongPtr(const SongPtr& song) {
  if (song == m_song) return;
  m_song = song;
  emit songChanged();
  // A cover given another song starts afresh.
  const bool playing = m_song && isPlaying(m_watch->current(), m_song->id);
  m_playing = playing;
  emit stateChanged();
}

void AlbumPicWithWaveState::setShowPlayIcon(bool show) {
  if (show == m_showPlayIcon) return;
  m_showPlayIcon = show;
  emit stateChanged();
}

void AlbumPicWithWaveState::notifyPlaySong() {
  const bool playing = m_song && isPlaying(m_watch->current(), m_song->id);
  if (playing == m_playing) return;
  m_playing = playing;
  emit stateChanged();
}
