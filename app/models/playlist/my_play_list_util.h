#pragma once

// MyPlayListUtil: the listener's changes to lists on the music service, and
// the loaders of MyPlaylistSource. A holder of static operations; the state
// lives in MyPlaylistSource.
//
// Every change is one signed request. A like or unlike changes the local
// liked list first and is undone exactly when the service refuses it (any
// answer but "200", and "20006" for a like, which means the song is liked
// there already); adding songs, removing songs, creating and deleting lists
// change local state only after the service accepted. Each operation tells
// the listener the outcome in a toast and fires the list events that make
// the screens redraw.
//
// Answer codes: "200" accepted, "20006" the song is already in the list,
// "20007" the list holds its limit of 2000 songs (the App does not count).
//
// Thread rule: App thread only.

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/playlist_data.h"
#include "data/song_list.h"
#include "eventbus/events.h"
#include "http/delayed_check.h"
#include "models/playlist/my_playlist_source.h"
#include "utils/json_reader.h"

// The kind of change NotifyRefreshUserPlaylistEvent carries.
enum class OPUserPlaylistType : int { add, delete_ };
// "OPUserPlaylistType.add", "OPUserPlaylistType.delete".
QString toString(OPUserPlaylistType type);

class MyPlayListUtil {
 public:
  using Json = JsonReader::Json;

  // Results of submitAddSongToPlaylist.
  enum AddResult { kAdded = 0, kAddFailed = 1, kAlreadyInList = 2, kLimitReached = 3 };
  // Results of delSongsInPlaylist.
  enum RemoveResult { kRemoved = 0, kRemoveFailed = 1 };

  // The text form of the database's time column.
  static QString localTimeText(const QDateTime& t);

  // ---- loaders (each preload starts its loader on a new re-check chain)
  static void preLoadMyselfListSource();
  static void preLoadMyCreateList(QuerySrc querySrc);
  static void preLoadMyCollectList(QuerySrc querySrc);
  static void preLoadMyCollectSong();
  static QCoro::Task<> _loadMySelfCreatePlaylist(ResultHttpRequestStatePtr requestState);
  static QCoro::Task<> _loadMyCollectPlaylist(ResultHttpRequestStatePtr requestState);
  // The created lists of a user, or none when the service did not answer
  // them ("service/playlist/userCreate").
  static QCoro::Task<std::optional<QList<SongListPtr>>> getSelfPlaylistData(
      qint64 userId, ResultHttpRequestStatePtr requestState = {});
  // The collected lists of a user, all pages, or none when a page failed.
  static QCoro::Task<std::optional<QList<SongListPtr>>> getUserCollectPlaylistSourceData(
      qint64 userId, ResultHttpRequestStatePtr requestState = {});
  // The liked list's information ("service/playlist/fond"), its name made
  // "<creator>喜欢的音乐"; none without a readable answer.
  static QCoro::Task<std::optional<PlayListInfo>> getMyFavSongListInfo(qint64 userId);

  // ---- operations
  // Like (true) or unlike (false); asks for a login first. The request runs
  // after this returns.
  static QCoro::Task<> submitMyCollectSong(bool bCollect, QList<SongPtr> songs,
                                           bool showToast = true);
  static QCoro::Task<int> submitAddSongToPlaylist(qint64 listId, QList<SongPtr> songs);
  static QCoro::Task<int> delSongsInPlaylist(qint64 listId, QList<SongPtr> songs);
  // The new list's id as text, or none.
  static QCoro::Task<std::optional<QString>> createPlaylist(Json params);
  static QCoro::Task<SongListPtr> newOnePlayListAddMySelf(qint64 id, QString name, bool isPrivate);
  static QCoro::Task<SongListPtr> addMySelfPlayList(SongListPtr list);
  static QCoro::Task<bool> delUserCreatePlaylistConfirm(QList<SongListPtr> lists);
  // The collect button: collects the list, or uncollects it when it is
  // collected; nothing while logged out.
  static void setCollectSongList(SongListPtr list);

  // The liked-list requests that submitMyCollectSong starts; change is
  // what to undo when the service refuses.
  static QCoro::Task<> addCollectSongHttp(Json body, CollectSongChange change, bool showToast);
  static QCoro::Task<> removeCollectSongHttp(Json body, CollectSongChange change, bool showToast);

  // Tells the desktop-lyric window the playing song's liked state. The
  // desktop-lyric link installs its sender; the default sends nothing.
  static void setDeskLyricLikeNotifier(std::function<void()> notifier);
  static void sendDeskLyricMusicLikeStatus();
};
