#pragma once

// MyPlaylistSource: the logged-in listener's own lists, as the left menu and
// the user's home page show them: the liked songs, the lists the listener
// created and the playlists and albums the listener collected.
//
// Only the liked songs are kept on disk (SelfCollectSongDatabase, one file
// per user); after a login the stored copy is shown first and the three
// loaders of MyPlayListUtil then replace what they fetch, each repeated on
// the re-check chain (5, 10, 15, ... s) until it succeeds or the user logs
// out. A like, an unlike, a collect or an uncollect changes these lists at
// once, before the service answers; MyPlayListUtil undoes the change when the
// service refuses it.
//
// Notifications: changed() is the model's notifier; the list events of the
// bus (RefreshUserCollectSongEvent, CollectSongEvent,
// RefreshUserCreatePlaylistEvent, RefreshCollectPlaylistEvent) carry the
// changes to screens that do not hold this model.
//
// Thread rule: App thread only. The lists are changed only on the App loop;
// asynchronous loads apply their answers to the lists current at that time.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/song_list.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "http/delayed_check.h"

class UserModel;

// A like or unlike applied locally, as MyPlayListUtil needs it to undo it
// exactly: the songs given, the favourite-count step applied to each (+1,
// -1, or 0 where an unlike found 0) and the songs whose liked state changed.
struct CollectSongChange {
  bool bCollect = true;
  QList<SongPtr> songs;
  QList<int> favoriteSteps;
  QList<SongPtr> changed;
};

class MyPlaylistSource : public QObject {
  Q_OBJECT
 public:
  static MyPlaylistSource& getInstance();

  // The liked songs, newest first. Replaced as a whole by the stored copy at
  // a login; changed in place otherwise.
  SongListPtr myCollectSongList;
  // Song id -> song, exactly the ids of myCollectSongList's songs.
  QHash<qint64, SongPtr> myCollectSongMap;
  // The lists the user created, in the service's order (new ones first).
  QList<SongListPtr> mySelfPlaylist;
  // Collected playlists and albums (sourceType 6), in the service's order
  // (new ones first).
  QList<SongListPtr> collectPlaylist;

  // Subscribes to LoginChangeEvent; called once by PlayListModel::init.
  void init(UserModel* userModel);
  // Reloads for the current login state (not awaited) and notifies.
  void onUserState();
  QCoro::Task<> loadUserPlaylist();
  // The liked list's information and songs; hands itself to the re-check
  // chain after each attempt.
  QCoro::Task<> loadMyCollectSongList(ResultHttpRequestStatePtr requestState);
  // Fetches every liked song. On success the songs replace the liked list
  // and the user's file; after a failure both stay as they were (a fetch
  // that broke off part-way never overwrites the full stored copy).
  QCoro::Task<HttpRequestState> packageMyCollectSongWithLoginSuc();
  // A list that the liked-songs page fetched completely.
  void updateMyCollectSong(const SongList& list);

  // Likes (true) or unlikes (false) songs locally; appends the ids whose
  // state changed to changedIds.
  void setCollectSongLocally(bool bCollect, const QList<SongPtr>& songs, QList<qint64>& changedIds);
  // The same, answering what was changed (for an exact undo).
  CollectSongChange applyCollectSongLocally(bool bCollect, const QList<SongPtr>& songs);
  // Takes back exactly what applyCollectSongLocally did: the favourite
  // steps, and the changed songs only (a failed unlike puts them back in
  // front of the list).
  void undoCollectSongLocally(const CollectSongChange& change);

  // Collects the lists that are not collected and uncollects those that are
  // (same id and type), at once; then asks the service and undoes the
  // change when it refuses or fails.
  QCoro::Task<> doCollectSongList(QList<SongListPtr> lists);

  // Entries of list (default collectPlaylist) that are not albums / albums.
  QList<SongListPtr> favSonglist(std::optional<QList<SongListPtr>> list = std::nullopt) const;
  QList<SongListPtr> favAlbumList(std::optional<QList<SongListPtr>> list = std::nullopt) const;

  void _clearMyCollectData();

  // The logged-in user as these lists need it: id (-1 when nobody), name
  // ("未登录" when none or empty) and head picture.
  bool isLogin() const;
  qint64 userId() const;
  QString userName() const;
  QString userIcon() const;

  // Fires RefreshUserCreatePlaylistEvent / RefreshCollectPlaylistEvent with
  // the current lists.
  void fireCreateListsChanged(QuerySrc querySrc);
  void fireCollectListsChanged(QuerySrc querySrc);
  static SharedSongLists snapshot(const QList<SongListPtr>& lists);
  static SharedSongs snapshot(const QList<SongPtr>& songs);

  // Tests: the state before the first login event, no subscription.
  void resetForTesting();

 signals:
  void changed();

 private:
  MyPlaylistSource();  // _internal
  void notifyListeners() { emit changed(); }
  void rebuildMap();
  void rollbackData(const QList<SongListPtr>& added, const QList<SongListPtr>& removed);
  UserModel* userModel() const;

  QPointer<UserModel> m_userModel;
  Subscription m_loginSub;
};
