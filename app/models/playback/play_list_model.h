#pragma once

// PlayListModel: the play queue of the main window.
//
// It holds the current list (the one SongList that is playing: any list a
// screen handed to playback, or the recommendation stream, which is current
// at start-up and after every change of account), shuffles it in shuffle
// mode and returns to the user's order, deletes songs from it, tells its
// observers when the list or the playing song changed, and asks for the song
// information around the playing song. It also answers the small questions
// screens ask about the user's own lists.
//
// The queue logic itself is PlayQueue's (queue(): the play mode, next and
// previous positions); this model adds the fetching, the login handling and
// the change notification (`changed`) that views rebuild on.
//
// Players: MusicModel installs its stop and play operations with
// setPlayerHooks() at its own init; until then deleting the playing song only
// removes it, and playFromList only notifies.
//
// Life cycle: Store builds one and calls init() once; it lives for the run.
// All calls on the App thread; no locks. Observer callbacks may remove
// themselves (or other observers) while a notification runs.

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <functional>
#include <memory>

#include <QCoroTask>

#include "data/song_list.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "http/delayed_check.h"
#include "models/playback/play_queue.h"

class CallGate;
class UserModel;

class PlayListModel : public QObject {
  Q_OBJECT
  // What the views show of the queue. currentSong: {"id", "name", "artist",
  // "artistId", "album", "albumId", "albumPic", "duration"} of the playing
  // song (empty without one); currentList: {"id", "name", "type", "playPos",
  // "count"} of the current list.
  Q_PROPERTY(QVariantMap currentSong READ currentSongInfo NOTIFY currentSongChanged)
  Q_PROPERTY(QVariantMap currentList READ currentListInfo NOTIFY currentListChanged)
 public:
  using ListCallback = PlayQueue::ListCallback;
  using SongChangeCallback = PlayQueue::SongChangeCallback;
  using SongsDeletedCallback = PlayQueue::SongsDeletedCallback;
  using ObserverId = PlayQueue::ObserverId;
  using PendingPlay = std::function<void()>;

  explicit PlayListModel(QObject* parent = nullptr, RandomGenerator random = RandomGenerator());
  ~PlayListModel() override;

  // Keeps the user model, starts the history store and the recommendation
  // stream, makes the main stream current (without the setter's shuffle) and
  // follows login changes.
  void init(UserModel* userModel);
  UserModel* userModel() const { return m_userModel; }

  // The queue logic: play mode, next/previous positions (MusicModel).
  PlayQueue& queue() { return m_queue; }
  const PlayQueue& queue() const { return m_queue; }
  void setPlayerHooks(PlayQueue::PlayerHooks hooks);

  // ------------------------------------------------------------ the queue
  const SongListPtr& currentList() const { return m_queue.currentList(); }
  // Nothing for the current object; else drops the kept order, makes list
  // current and shuffles it in shuffle mode.
  void setCurrentList(const SongListPtr& list);
  // The user's order while the current list is shuffled, else null.
  const SongListPtr& orderedList() const { return m_queue.orderedList(); }
  // The playing song; null for an empty list or a position outside it.
  SongPtr getCurrentSong() const { return m_queue.getCurrentSong(); }

  // Plays list from position (not awaited), then notifies.
  void playFromList(const SongListPtr& list, int position);
  // Empties list (songs, count, position, seed song) and tells the
  // list-modify observers.
  void clearSongList(const SongListPtr& list);

  // Shuffles the current list with the playing song first, keeping the
  // user's order (never the recommendation stream); undo returns to it with
  // the position on the playing song.
  void randomizeCurrentList();
  void undoRandomize();

  // Removes the song at index of list (for the recommendation stream index
  // counts from the playing song, as the queue drawer shows it). Deleting
  // the playing song stops the player and plays the song that then stands
  // at the play position. An index outside the list does nothing; a list
  // that is not current changes without notifications.
  QCoro::Task<> delSelectSong(SongListPtr list, int index);
  void delFromOrdered(const SongPtr& song);

  // ------------------------------------------------------------ observers
  ObserverId addListModifyObserver(ListCallback cb) {
    return m_queue.addListModifyObserver(std::move(cb));
  }
  ObserverId addSongChangeObserver(SongChangeCallback cb) {
    return m_queue.addSongChangeObserver(std::move(cb));
  }
  ObserverId addSongsDeletedObserver(SongsDeletedCallback cb) {
    return m_queue.addSongsDeletedObserver(std::move(cb));
  }
  void removeObserver(ObserverId id) { m_queue.removeObserver(id); }

  void notifyListModify(const SongListPtr& list) {
    m_queue.notifyListModify(list);
    if (list == currentList()) Q_EMIT currentListChanged();
  }
  // MusicModel's play passes true and {"listChanged", "cutSongType"}; every
  // other caller false and the empty map.
  void notifyCurrentSongChange(bool playChanged, const QVariantMap& moreArgs = {}) {
    m_queue.notifyCurrentSongChange(playChanged, moreArgs);
    Q_EMIT currentSongChanged();
  }
  // The playing song's information arrived or changed.
  void notifyCurrentSongInfo() { Q_EMIT currentSongChanged(); }

  QVariantMap currentSongInfo() const;
  QVariantMap currentListInfo() const;
  void notifyListDelSongs(const SongListPtr& list, const QList<SongPtr>& songs) {
    m_queue.notifyListDelSongs(list, songs);
  }

  // ------------------------------------------------------------ song information
  // For the recommendation stream: a page when fewer than 5 songs remain
  // after position (see RecommendPlaylist). For other lists: the information
  // of the two songs after position. Answers the list fetched, or null when
  // nothing was fetched.
  QCoro::Task<SongListPtr> checkSongFetch(int position, int fetchSongInfoN = 10000,
                                          QString reason = QStringLiteral("checkSongFetch"));
  // The first fetch of this run (first page and its first two songs); a
  // call while it runs waits for the same fetch; later calls return at once.
  QCoro::Task<> initialFetch();
  // After each fetched song and after each stream page: runs the waiting
  // play once the current list has songs, and fires
  // FetchSongInfoCompleteEvent.
  void onFetchSongComplete(SongList& list, int index);
  // State of the first fetch: notFetch -> request -> finish; never reset.
  FetchState fetchState() const { return m_fetchState; }

  // A play asked for while the current list was still empty; run (once) when
  // songs have arrived. The callback clears it itself.
  const PendingPlay& pendingPlay() const { return m_pendingPlay; }
  void setPendingPlay(PendingPlay play) { m_pendingPlay = std::move(play); }

  // On every login change: the first fetch, and on a change of account the
  // main stream becomes current holding only the song that was playing.
  void onUserState();

  // ------------------------------------------------------------ the user's lists
  // (asked of MyPlaylistSource)

  // True when song's id is above 0 and a liked song has that id.
  bool bCheckInMyCollectSongList(const SongPtr& song) const;
  // True when a collected list has this id and this type.
  bool isCollectedPlayList(qint64 id, SongListType type) const;
  // The first created list with this id, or null.
  SongListPtr findMyCreatePlaylist(qint64 id) const;
  // Hands the lists to MyPlaylistSource::doCollectSongList (not awaited).
  void doCollectSongList(const QList<SongListPtr>& lists);

  // ------------------------------------------------------------ user-list requests
  // (play_list_model_user_lists.cpp)
  // Page-by-page loads of a user's collected lists and of a list's songs,
  // and the refresh of a created list's information. A page without an
  // answer is asked again after 1 s (AppClock), at most reTryCount times; a
  // page that arrived gives the next page 3 retries again. Each call returns
  // after all of its pages, retries included.

  // Refreshes the created list with that id from the service, then fires
  // NotifyRefreshUserSelfListInfoEvent and notifies. Callers do not wait.
  QCoro::Task<> updateCurrentPlaylistInfo(qint64 listId);
  // Re-reads a list's information ("service/playlist/info/<id>") into the
  // list; false for no list or a failed call, true also when the service no
  // longer has the list. Never throws.
  QCoro::Task<bool> doGetCurrentPlaylistInfo(SongListPtr list);
  // The left menu's reload of a user's created / collected lists: the
  // logged-in user's through MyPlayListUtil's loaders, another user's read
  // once and fired as RefreshUserCreatePlaylistEvent /
  // RefreshCollectPlaylistEvent (an empty list when the call failed).
  QCoro::Task<> loadVisitCurrentUserCreatePlaylist(qint64 userId);
  QCoro::Task<> loadVisitCurrentUserCollectPlaylist(qint64 userId,
                                                    QuerySrc querySrc = QuerySrc::dataModel);

  // Answers false to stop the paging after the page just appended.
  using PlaylistProgress = std::function<bool(const QList<SongListPtr>&)>;
  // Appends the collected lists of userId ("service/collect/4/list", rn a
  // page) to result while pn <= total / rn + 1. requestState ends success
  // when the pages arrived, failed when a page failed for good or was
  // answered with a code other than "200".
  static QCoro::Task<> doCircleGetPlaylist(
      qint64 userId, std::shared_ptr<QList<SongListPtr>> result, PlaylistProgress onProgress = {},
      int pn = 1, int reTryCount = 3, ResultHttpRequestStatePtr requestState = {}, int rn = 50);
  // Appends every song of the list ("service/playlist/<id>/musicList", 100 a
  // page) and sets its stored count to the service's total. success only
  // when every page arrived; failed when any page failed for good, was
  // refused or could not be read (the songs of the pages before it stay).
  static QCoro::Task<HttpRequestState> doCircleGetSongs(SongListPtr list, int pn = 1,
                                                        int reTryCount = 3);
  // ------------------------------------------------------------ end of the user-list requests

 Q_SIGNALS:
  // The list or the playing song changed (views that rebuild on the whole
  // queue); currentSongChanged and currentListChanged follow it.
  void changed();
  void currentSongChanged();
  void currentListChanged();

 private:
  PlayQueue m_queue;
  UserModel* m_userModel = nullptr;
  FetchState m_fetchState = FetchState::notFetch;
  PendingPlay m_pendingPlay;
  std::shared_ptr<CallGate> m_initialFetchGate;  // set while the first fetch runs
  Subscription m_loginSub;
};
