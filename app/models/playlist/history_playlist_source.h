#pragma once

// HistoryPlaylistSource: what was played on this machine, for every account.
// The 200 newest songs live in the table hist_song of "songDB.db" (database
// folder); the 200 newest played lists and albums in "hist/histPlaylist.json"
// and "hist/histAlbumList.json" under the application cache directory.

#include <QHash>
#include <QList>
#include <functional>

#include <qcoro/qcorotask.h>

#include "data/song_list.h"
#include "models/playlist/sqlite_proxy.h"

class HistoryPlaylistSource {
 public:
  static constexpr int kMaxHistory = 200;
  static HistoryPlaylistSource& getInstance();

  SongList histSongList{SongListIds::kRecentPlay, QStringLiteral("最近播放")};
  QList<SongListPtr> histPlayList;
  QList<SongListPtr> histAlbumList;

  // The id of the list the player plays now (the play-list model's).
  void setCurrentListId(std::function<qint64()> fn) { m_currentListId = std::move(fn); }

  // On the next loop turn: loads the song history and both list histories;
  // each list history is then refreshed from the user's lists
  // (updateHistPlayList).
  void init();
  QCoro::Task<> addHistorySong(SongPtr song);
  QCoro::Task<> addHistPlayList(SongListPtr list);
  QCoro::Task<> loadHistSongs();
  QCoro::Task<> loadHistPlaylist(bool albums);
  QCoro::Task<> saveHistPlaylist(bool albums, bool flush = false);
  void updateHistPlayList(const QList<SongListPtr>& lists);
  QCoro::Task<QString> getListSaveDir();
  QCoro::Task<SqliteConnectionPtr> ensureDb();
  QCoro::Task<> loadList(SongList& list);
  QCoro::Task<bool> _isTableExits();

  // The row number of a song of histSongList, by the song's id (0 until it
  // has one; always 0 for a song without an id).
  qint64 histOrd(const Song& song) const;

  // Drops the in-memory state and the handle (a new start of the App).
  void resetForTest();

 private:
  HistoryPlaylistSource() = default;
  static bool isReservedId(qint64 id);
  QCoro::Task<> trimTable(SqliteConnectionPtr db);
  static QCoro::Task<bool> tableExists(SqliteConnectionPtr db);
  // Reads a list history file, then refreshes its entries from the user's
  // current lists.
  QCoro::Task<> refreshListHistory(bool albums);

  SqliteConnectionPtr m_songDb;
  std::function<qint64()> m_currentListId;
  // Song id -> row number in hist_song, for the songs of histSongList.
  QHash<qint64, qint64> m_histOrd;
};
