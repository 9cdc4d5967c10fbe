#pragma once

// CurrentSongWatch: a view model's registration as a current-song observer
// of PlayListModel, removed again when the watch goes (or never made when
// there is no queue). The callback runs on every current-song notification
// (it ignores the list, position and arguments, as views do) only while the
// context object lives.

#include <QObject>
#include <QPointer>
#include <functional>

#include "data/song.h"
#include "models/playback/play_list_model.h"

class CurrentSongWatch {
 public:
  CurrentSongWatch() = default;
  CurrentSongWatch(PlayListModel* queue, QObject* context, std::function<void()> onChange);
  ~CurrentSongWatch();
  CurrentSongWatch(const CurrentSongWatch&) = delete;
  CurrentSongWatch& operator=(const CurrentSongWatch&) = delete;

  PlayListModel* queue() const { return m_queue; }
  // The playing song, or null (no queue, empty list).
  SongPtr current() const;

 private:
  QPointer<PlayListModel> m_queue;
  PlayListModel::ObserverId m_id{};
  bool m_registered = false;
};
