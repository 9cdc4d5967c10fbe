#pragma once

// PlayBackViewModel: the colours of the background under the recommendation
// page (PlayBackView.qml): a vertical gradient for the playing song, top and
// bottom computed from its album colour (0xFF252729 and 0xFF404347 without
// one). A song without an album colour yet has it fetched, and the colours
// follow once it is known and that song is still the one shown.

#include <qcoro/qcorotask.h>
#include <QColor>
#include <QObject>
#include <functional>
#include <memory>

#include "data/song.h"

class CurrentSongWatch;
class PlayListModel;

class PlayBackViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor topColor READ topColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor bottomColor READ bottomColor NOTIFY colorsChanged)
 public:
  using ColorFetcher = std::function<QCoro::Task<bool>(SongPtr)>;
  // The queue is Store's unless one is given.
  explicit PlayBackViewModel(QObject* parent = nullptr);
  PlayBackViewModel(PlayListModel* queue, ColorFetcher fetch, QObject* parent = nullptr);
  ~PlayBackViewModel() override;

  QColor topColor() const { return m_top; }
  QColor bottomColor() const { return m_bottom; }
  SongPtr song() const { return m_song; }

 signals:
  void colorsChanged();

 private:
  void songCheck();
  void computeColors();
  std::unique_ptr<CurrentSongWatch> m_watch;
  ColorFetcher m_fetch;
  SongPtr m_song;
  QColor m_top;
  QColor m_bottom;
};
