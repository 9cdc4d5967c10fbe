#pragma once

// PlayListSqliteDB keeps one song list (its header row and its songs) in two
// tables of one SQLite file of the database folder; SelfCollectSongDatabase is
// the per-user liked-songs file "<uid>_self_collect_songlist.db".
//
// Every operation first (re)opens the file and creates missing tables. A file
// SQLite reports as damaged while it is opened is deleted, so that the next
// operation starts a new, empty database. Rewrites of one file (update, flush)
// run one after another, never interleaved.

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/song_list.h"
#include "models/playlist/sqlite_proxy.h"

class PlayListSqliteDB {
 public:
  PlayListSqliteDB(QString dbName, QString songTableName, QString listTableName);

  const QString& dbName() const { return m_dbName; }
  QCoro::Task<SqliteConnectionPtr> _ensureOpen();
  QCoro::Task<bool> _isTableExits(QString table);
  QCoro::Task<> _clearTable(QString table);
  QCoro::Task<> clearSql();
  QCoro::Task<bool> saveSql(SongList list);
  QCoro::Task<std::optional<SongList>> loadSql();
  QCoro::Task<std::optional<SongSeq>> _loadSongData();
  QCoro::Task<> updateSongList(SongList list);
  QCoro::Task<> updateSongs(SongSeq songs);
  QCoro::Task<bool> _saveSongsToSql(SongSeq songs);
  // Replaces the stored songs and the list row in one transaction: a reader
  // sees the old list or the new one, and a failure (or a crash) keeps the
  // old one. Answers false when the file cannot be opened.
  QCoro::Task<bool> replaceAll(SongList list);
  static QVariantMap _asDbSaveListData(const SongList& list);
  static QVariantMap songRow(const Song& song);
  QCoro::Task<> close();

 private:
  QCoro::Task<> writeListRow(SqliteConnectionPtr db, SongList list);
  QString songsCreate() const;
  QString listCreate() const;

  QString m_dbName;
  QString m_songTable;
  QString m_listTable;
  SqliteConnectionPtr m_database;
};

class SelfCollectSongDatabase {
 public:
  explicit SelfCollectSongDatabase(qint64 userId);
  static QString nameFor(qint64 userId);

  const QString& dbName() const { return m_dbName; }
  PlayListSqliteDB& sqliteDb() { return m_sqliteDb; }

  QCoro::Task<> update(SongList list);
  QCoro::Task<> flush(SongList list);
  QCoro::Task<std::optional<SongList>> load();
  QCoro::Task<> close();

 private:
  QString m_dbName;
  PlayListSqliteDB m_sqliteDb;
};
