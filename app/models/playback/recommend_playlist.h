#pragma once

// RecommendPlaylist: the endless recommendation streams.
//
// Two stream lists live for the whole run: the main stream recommendList
// (id -2, "推荐"), which is the current play list at start-up and after a
// change of account, and the temporary stream tempRecommendList (id -15,
// "歌单"), which plays a stream started elsewhere (a song chosen in a search
// result starts one that begins with that song). A stream grows at its end:
// whenever fewer than 5 songs remain after the playing one, the next page is
// asked of "service/music/recommendList" and appended. Streams are never
// shuffled and never wrap around (PlayQueue).
//
// Per stream: idle -> fetching (fetchState request, fetchFuture set) ->
// finish or failed. Only one page request per stream is in flight; a trigger
// that finds one running waits for it instead of sending another. A failed
// page leaves the stream as it was and is asked again by the next trigger.
//
// Reached through getInstance(); PlayListModel::init calls init() once.
// App thread only.

#include <QObject>
#include <QPointer>
#include <memory>

#include <QCoroTask>

#include "data/song_list.h"
#include "utils/call_gate.h"

class PlayListModel;

// The page fetch of one stream while it runs (SongList::fetchFuture).
struct RecommendFetch {
  CallGate done;
};

class RecommendPlaylist : public QObject {
  Q_OBJECT
 public:
  using FetchCallback = SongList::FetchCallback;

  static constexpr int kRefillBelow = 5;  // songs left after the playing one
  static constexpr int kAllSongs = 10000;

  static RecommendPlaylist& getInstance();

  // Builds both lists anew and binds the play-list model whose current list
  // the triggers look at.
  void init(PlayListModel* playListModel);

  const SongListPtr& recommendList() const { return m_recommendList; }
  const SongListPtr& tempRecommendList() const { return m_tempRecommendList; }

  // When the current play list is a stream and fewer than 5 songs remain
  // after position: the next page (see fetchRecommend). While that stream's
  // page is already on its way, waits for it and answers null; null also
  // when nothing was to be fetched.
  QCoro::Task<SongListPtr> checkRecommendStreamFetch(int position, QString reason,
                                                     FetchCallback cb = {},
                                                     int fetchSongInfoN = kAllSongs);
  // Asks for the next page of list and appends its songs; then calls
  // cb(list, old length) (also after a failure) and fetches the information
  // of the first fetchSongInfoN new songs, the rest in the background.
  QCoro::Task<SongListPtr> fetchRecommend(FetchCallback cb, SongListPtr list, int fetchSongInfoN);

  // Plays the songs of list as the temporary stream from its first song,
  // carrying the list's name, play position and RecommendInfo. Nothing for
  // an empty list.
  void playTempRecommendSongList(const SongList& list);

 Q_SIGNALS:
  void changed();

 private:
  RecommendPlaylist() = default;

  QPointer<PlayListModel> m_playListModel;
  SongListPtr m_recommendList = std::make_shared<SongList>();
  SongListPtr m_tempRecommendList = std::make_shared<SongList>();
};
