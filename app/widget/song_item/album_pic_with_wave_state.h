#pragma once

// AlbumPicWithWaveState: the song cover's state. playing holds while the
// queue's current song exists, has an id above 0 and has this song's id; it
// is recomputed on every current-song notification and notifies only when
// it changed. The play icon shows while asked for (showPlayIcon) and the
// song is not playing; only then is the cover a tap target.

#include <QObject>
#include <QVariant>
#include <memory>

#include "data/song.h"

class CurrentSongWatch;
class PlayListModel;

class AlbumPicWithWaveState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant song READ song WRITE setSong NOTIFY songChanged)
  Q_PROPERTY(bool showPlayIcon READ showPlayIcon WRITE setShowPlayIcon NOTIFY stateChanged)
  Q_PROPERTY(bool playing READ playing NOTIFY stateChanged)
  Q_PROPERTY(bool playIconShown READ playIconShown NOTIFY stateChanged)
 public:
  // The queue is Store's unless one is given.
  explicit AlbumPicWithWaveState(QObject* parent = nullptr);
  AlbumPicWithWaveState(PlayListModel* queue, QObject* parent);
  ~AlbumPicWithWaveState() override;

  QVariant song() const;
  void setSong(const QVariant& song);
  void setSongPtr(const SongPtr& song);
  bool showPlayIcon() const { return m_showPlayIcon; }
  void setShowPlayIcon(bool show);
  bool playing() const { return m_playing; }
  bool playIconShown() const { return m_showPlayIcon && !m_playing; }

  static bool isPlaying(const SongPtr& current, qint64 songId);
  // The current-song observer.
  void notifyPlaySong();

 signals:
  void songChanged();
  void stateChanged();

 private:
  std::unique_ptr<CurrentSongWatch> m_watch;
  SongPtr m_song;
  bool m_showPlayIcon = false;
  bool m_playing = false;
};
