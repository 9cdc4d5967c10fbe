#pragma once

// The event types of the App's bus (see event_bus.h). Each is an immutable
// value made at the firing site. Lists are shared with the sender: the
// subscribers only read them.
//
// Song, SongList, SongListType and OPUserPlaylistType belong to the catalogue
// and playback code; they are only declared here. Their owners define
// SongListType and OPUserPlaylistType as `enum class X { ... }` (underlying
// type int), so the declarations below match.

#include <QList>
#include <QString>
#include <memory>
#include <vector>

#include "eventbus/bus_event.h"

class Song;
class SongList;
enum class SongListType : int;
enum class OPUserPlaylistType : int;

// Why a user's lists were loaded: by a model, or because a page asked.
enum class QuerySrc { dataModel, page };
// A volume step asked by a hot key.
enum class VolAction { add, dec };

using SharedSongs = std::shared_ptr<const std::vector<std::shared_ptr<Song>>>;
using SharedSongLists = std::shared_ptr<const std::vector<std::shared_ptr<SongList>>>;

// The login state changed: true after a login, false after a logout.
struct LoginChangeEvent : BusEvent {
  explicit LoginChangeEvent(bool isLogin) : isLogin(isLogin) {}
  bool isLogin;
};
// The network type changed; true unless the new type is "none".
struct NetStateChange : BusEvent {
  explicit NetStateChange(bool isConnected) : isConnected(isConnected) {}
  bool isConnected;
};
// The theme, the home window's page or the lyric-style page changed.
struct ThemeChangeEvent : BusEvent {};
// The user asked to refresh the visible page.
struct PageRefreshEvent : BusEvent {};
// The main window was resized (the size is in Utils).
struct WindowSizeEvent : BusEvent {};
// The width of the routed content area changed (logical pixels).
struct WindowInnerSizeEvent : BusEvent {
  explicit WindowInnerSizeEvent(double width) : width(width) {}
  double width;
};
// The desktop-lyric window was shown or hidden.
struct ShowDeskLyric : BusEvent {};
// The play mode was switched.
struct PlayModeEvent : BusEvent {};
// A volume step was asked by a hot key.
struct VolumeChangeEvent : BusEvent {
  explicit VolumeChangeEvent(VolAction action) : action(action) {}
  VolAction action;
};
// The song information of the current play list was fetched.
struct FetchSongInfoCompleteEvent : BusEvent {};
// A song entered the play history.
struct HistoryPlaylistEvent : BusEvent {};
// These songs were liked or unliked locally.
struct CollectSongEvent : BusEvent {
  explicit CollectSongEvent(SharedSongs songs) : songs(std::move(songs)) {}
  SharedSongs songs;
};
// The liked-songs list of the user changed.
struct RefreshUserCollectSongEvent : BusEvent {};
// The service accepted a like or unlike of songs.
struct FavCollectSong : BusEvent {};
// A list was written into the user's liked-songs database.
struct RefreshCollectPages : BusEvent {};
// Songs were added to or removed from one list of the user on the service.
struct NotifyRefreshUserPlaylistEvent : BusEvent {
  NotifyRefreshUserPlaylistEvent(qint64 playListId, SongListType listType,
                                 OPUserPlaylistType opType, SharedSongs songs)
      : playListId(playListId), listType(listType), opType(opType), songs(std::move(songs)) {}
  qint64 playListId;
  SongListType listType;
  OPUserPlaylistType opType;
  SharedSongs songs;
};
// The information (name, cover, count) of a created list was refreshed.
struct NotifyRefreshUserSelfListInfoEvent : BusEvent {};
// The left menu switched between collected (true) and created lists (false).
struct NotifyReLoadUserListEvent : BusEvent {
  explicit NotifyReLoadUserListEvent(bool isCollect) : isCollect(isCollect) {}
  bool isCollect;
};
// The created lists of user userId (-1: nobody logged in) are now lists.
struct RefreshUserCreatePlaylistEvent : BusEvent {
  RefreshUserCreatePlaylistEvent(qint64 userId, SharedSongLists lists, QuerySrc querySrc)
      : userId(userId), lists(std::move(lists)), querySrc(querySrc) {}
  qint64 userId;
  SharedSongLists lists;
  QuerySrc querySrc;
};
// The collected lists (playlists and albums) of user userId are now lists.
struct RefreshCollectPlaylistEvent : BusEvent {
  RefreshCollectPlaylistEvent(qint64 userId, SharedSongLists lists, QuerySrc querySrc)
      : userId(userId), lists(std::move(lists)), querySrc(querySrc) {}
  qint64 userId;
  SharedSongLists lists;
  QuerySrc querySrc;
};
// The user confirmed the deletion of this created list.
struct DelPlaylistEvent : BusEvent {
  explicit DelPlaylistEvent(std::shared_ptr<SongList> songList) : songList(std::move(songList)) {}
  std::shared_ptr<SongList> songList;
};
// The local follow state of this artist was changed.
struct FollowArtistEvent : BusEvent {
  explicit FollowArtistEvent(qint64 artistId) : artistId(artistId) {}
  qint64 artistId;
};
// The service accepted the follow of this artist.
struct FollowedArtistEvent : BusEvent {
  explicit FollowedArtistEvent(qint64 artistId) : artistId(artistId) {}
  qint64 artistId;
};
// The number of followed artists may have changed.
struct NotifyFollowSingerCountChangeEvent : BusEvent {};
// The search result page moved to the tab with this title and index.
struct SearchResultPageChangeEvent : BusEvent {
  SearchResultPageChangeEvent(QString tabName, qint64 index)
      : tabName(std::move(tabName)), index(index) {}
  QString tabName;
  qint64 index;
};
// Arrow down (true) or up (false) in the search box.
struct SearchHintKeyDownEvent : BusEvent {
  explicit SearchHintKeyDownEvent(bool increase) : increase(increase) {}
  bool increase;
};
// A list detail page is to reload its header.
struct NotifyRefreshListHeadPageEvent : BusEvent {
  explicit NotifyRefreshListHeadPageEvent(bool bOperationSort) : bOperationSort(bOperationSort) {}
  bool bOperationSort;
};
// The search result view with this tab title is to reload.
struct SearchResultRefreshEvent : BusEvent {
  explicit SearchResultRefreshEvent(QString tabName) : tabName(std::move(tabName)) {}
  QString tabName;
};
