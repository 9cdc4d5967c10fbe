/*
 * Keeps one song list in an SQLite file under the app's database folder: a songs table with one
 * row per song and a list table holding the list's header as JSON, both ordered by an
 * autoincrement ord column. Reads and writes first call _ensureOpen, which asks initSqlite3 for
 * the folder, reopens the file when needed and creates missing tables. Most writes are sent as
 * statement batches through the connection's transaction. SelfCollectSongDatabase names the file
 * by user id and runs update and flush for one file strictly one after another through a FileLock.
 * That lock is a first-come queue of suspended coroutines, each resumed through the Qt event
 * queue.
 */
#include "models/playlist/playlist_sqlite_db.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <deque>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "log/lr_log.h"
#include "utils/app_clock.h"
#include "utils/file_util.h"

namespace {

const QString kDbTag = QString::fromUtf8("SongSqliteDataBase");

// Formats the app clock's milliseconds as local time "yyyy-MM-dd HH:mm:ss.zzz"; the list row
// stores this text in its time column.
QString nowText() {
  return QDateTime::fromMSecsSinceEpoch(AppClock::nowMs())
      .toString(QString::fromUtf8("yyyy-MM-dd HH:mm:ss.zzz"));
}

// One rewrite at a time per file: later callers wait in arrival order.
class FileLock {
 public:
  // When the lock is free, await_ready takes it at once and the caller does not suspend; otherwise
  // the handle is queued. There is no mutex, so acquire and release must run on the one thread
  // that runs the Qt event loop.
  struct Awaiter {
    FileLock* lock;
    bool await_ready() const noexcept {
      if (!lock->m_busy) {
        lock->m_busy = true;
        return true;
      }
      return false;
    }
    void await_suspend(std::coroutine_handle<> h) { lock->m_waiting.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter acquire() { return Awaiter{this}; }
  // With waiters present, m_busy stays true and ownership passes straight to the front waiter, so
  // a newcomer cannot slip in before it. Example: A holds the lock while B and then C wait; A's
  // release resumes B on a later loop turn, and C waits until B releases.
  void release() {
    if (m_waiting.empty()) {
      m_busy = false;
      return;
    }
    auto h = m_waiting.front();
    m_waiting.pop_front();
    // Hand over the lock; the waiter resumes on a later loop turn.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
  }

 private:
  bool m_busy = false;
  std::deque<std::coroutine_handle<>> m_waiting;
};

// One lock per file name, created on first use and kept in a function-local static for the rest of
// the run, so two objects for the same user share it. The FileLock lives on the heap, so the
// returned reference stays valid when the hash grows.
FileLock& lockFor(const QString& dbName) {
  static QHash<QString, std::shared_ptr<FileLock>> locks;
  auto& p = locks[dbName];
  if (!p) p = std::make_shared<FileLock>();
  return *p;
}

// Releases on scope exit, including when the awaited write throws, so waiters are never left
// queued behind a failed rewrite.
struct LockGuard {
  FileLock& l;
  ~LockGuard() { l.release(); }
};

}  // namespace

PlayListSqliteDB::PlayListSqliteDB(QString dbName, QString songTableName, QString listTableName)
    : m_dbName(std::move(dbName)),
      m_songTable(std::move(songTableName)),
      m_listTable(std::move(listTableName)) {}

// ord orders the rows on load. The schema does not keep id unique; the save paths keep one row per
// id by deleting before they insert.
QString PlayListSqliteDB::songsCreate() const {
  return QString::fromUtf8("CREATE TABLE ") + m_songTable +
         QString::fromUtf8(
             " (ord INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, path TEXT, json TEXT, time "
             "DATETIME)");
}

QString PlayListSqliteDB::listCreate() const {
  return QString::fromUtf8("CREATE TABLE ") + m_listTable +
         QString::fromUtf8(
             " (ord INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, json TEXT, time DATETIME)");
}

// Returns a null pointer when the folder cannot be found or the open fails. It reopens when there
// is no connection, the connection reports closed, or the file is gone from disk.
QCoro::Task<SqliteConnectionPtr> PlayListSqliteDB::_ensureOpen() {
  const QString songsSql = songsCreate();
  const QString listSql = listCreate();
  SqliteFactory* factory = co_await initSqlite3();
  if (!factory) co_return SqliteConnectionPtr();
  const QString path = factory->databasesPath() + QString::fromUtf8("/") + m_dbName;
  if (!m_database || !m_database->isOpen() || !QFileInfo::exists(path)) {
    bool corrupt = false;
    QString error;
    try {
      if (m_database) {
        // The stale connection is closed and dropped first, so a failure below leaves m_database
        // null rather than pointing at the old handle.
        co_await m_database->close();
        m_database = nullptr;
      }
      m_database = co_await factory->open(path);
      // Table creation sits inside the try, so a failure here also drops the connection.
      if (!co_await _isTableExits(m_songTable)) co_await m_database->execute(songsSql);
      if (!co_await _isTableExits(m_listTable)) co_await m_database->execute(listSql);
    } catch (const SqliteError& e) {
      error = QString::fromUtf8(e.what());
      corrupt = e.isCorrupt();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    // Any caught error leaves the caller a null connection. Only a corruption report also deletes
    // the file, so the next call creates an empty database.
    if (!error.isNull()) {
      LRLog::logError(kDbTag, QString::fromUtf8("_ensureOpen"),
                      QString::fromUtf8("PlayListSqliteDB openDataBase[") + path +
                          QString::fromUtf8("] catch error: ") + error);
      if (m_database) {
        co_await m_database->close();
        m_database = nullptr;
      }
      if (corrupt) co_await FileUtil::getInstance().deleteFile(path);
    }
    if (!m_database) {
      LRLog::logError(kDbTag, QString::fromUtf8("_ensureOpen"),
                      QString::fromUtf8("Crate ") + m_dbName + QString::fromUtf8(", open ") +
                          m_dbName + QString::fromUtf8(" failed"));
    } else {
      LRLog::logInfo(kDbTag, QString::fromUtf8("_ensureOpen"),
                     QString::fromUtf8("Crate ") + m_dbName + QString::fromUtf8(", open ") +
                         m_dbName + QString::fromUtf8(" success,[") + songsSql +
                         QString::fromUtf8(",") + listSql + QString::fromUtf8("]"));
    }
  } else {
    LRLog::logInfo(kDbTag, QString::fromUtf8("_ensureOpen"),
                   QString::fromUtf8("Operation ") + m_dbName + QString::fromUtf8(", open ") +
                       m_dbName + QString::fromUtf8(" already be opened,[") + m_database->path() +
                       QString::fromUtf8("]"));
    // The connection is already open, yet a table may have been dropped since, so both are checked
    // again. Errors in this branch are not caught and reach the caller.
    if (!co_await _isTableExits(m_listTable)) {
      co_await m_database->execute(listSql);
      LRLog::logInfo(kDbTag, QString::fromUtf8("CREATE TABLE"),
                     m_listTable + QString::fromUtf8(" 不存在,重新创建新表[") + m_listTable +
                         QString::fromUtf8("] in [") + m_database->path() + QString::fromUtf8("]"));
    }
    if (!co_await _isTableExits(m_songTable)) {
      co_await m_database->execute(songsSql);
      LRLog::logInfo(kDbTag, QString::fromUtf8("CREATE TABLE"),
                     m_songTable + QString::fromUtf8(" 不存在,重新创建新表[") + m_songTable +
                         QString::fromUtf8("] in [") + m_database->path() + QString::fromUtf8("]"));
    }
  }
  // The caller gets its own shared pointer, which stays usable even if close later resets
  // m_database.
  SqliteConnectionPtr result = m_database;
  co_return result;
}

// Does not open anything itself and answers false without a connection, so callers run _ensureOpen
// first. The table name is bound as a parameter, not pasted into the SQL.
QCoro::Task<bool> PlayListSqliteDB::_isTableExits(QString table) {
  if (!m_database) co_return false;
  const QString sql =
      QString::fromUtf8("SELECT * FROM sqlite_master WHERE TYPE = 'table' AND NAME = ?");
  QVariantList params;
  params << table;
  const auto rows = co_await m_database->query(sql, params);
  co_return !rows.isEmpty();
}

// Removes rows only when the table exists and logs how many were removed; a missing connection
// returns silently.
QCoro::Task<> PlayListSqliteDB::_clearTable(QString table) {
  auto db = co_await _ensureOpen();
  if (!db) co_return;
  if (co_await _isTableExits(table)) {
    const qint64 n = co_await db->remove(table);
    LRLog::logInfo(kDbTag, QString::fromUtf8("clearTable"),
                   QString::fromUtf8("delete from ") + table + QString::fromUtf8("--delCount=") +
                       QString::number(n));
  }
}

// The two tables are cleared in separate steps, not one transaction, so a failure between them
// leaves the songs cleared and the list row kept.
QCoro::Task<> PlayListSqliteDB::clearSql() {
  co_await _clearTable(m_songTable);
  co_await _clearTable(m_listTable);
}

// A null path is stored as an empty string rather than NULL.
QVariantMap PlayListSqliteDB::songRow(const Song& song) {
  const SongDbRow r = song.asDbSaveData();
  QVariantMap m;
  m.insert(QString::fromUtf8("id"), r.id);
  m.insert(QString::fromUtf8("path"), QString(r.path.isNull() ? QString::fromUtf8("") : r.path));
  m.insert(QString::fromUtf8("json"), r.json);
  m.insert(QString::fromUtf8("time"), r.time);
  return m;
}

// time is the moment of saving, not a value taken from the list.
QVariantMap PlayListSqliteDB::_asDbSaveListData(const SongList& list) {
  QVariantMap m;
  m.insert(QString::fromUtf8("id"), list.id);
  m.insert(QString::fromUtf8("json"), list.asPropertyJson());
  m.insert(QString::fromUtf8("time"), nowText());
  return m;
}

// Skips null songs and ids at or below 0. Each kept song's old rows are deleted and a new row is
// inserted, which moves it to the end in ord order. Example: stored ids 5 then 7, saving 5 gives 7
// then 5. All of this runs in one transaction, so an error rolls the batch back and throws. The
// logged length counts skipped songs too.
QCoro::Task<bool> PlayListSqliteDB::_saveSongsToSql(SongSeq songs) {
  auto db = co_await _ensureOpen();
  if (!db) co_return false;
  QList<SqlStatement> batch;
  for (const SongPtr& s : songs) {
    if (!s || s->id <= 0) continue;
    SqlStatement del;
    del.sql = QString::fromUtf8("DELETE FROM ") + m_songTable + QString::fromUtf8(" WHERE id=?");
    del.params << s->id;
    batch.append(del);
    // A QVariantMap iterates in key order, so the columns come out as id, json, path, time.
    batch.append(SqliteConnection::insertStatement(m_songTable, songRow(*s)));
  }
  co_await db->transaction(batch);
  LRLog::logInfo(kDbTag, QString::fromUtf8("saveSongsToSql"),
                 QString::fromUtf8("Operation ") + m_dbName +
                     QString::fromUtf8(", add songs,length:") + QString::number(songs.size()));
  co_return true;
}

// Appends a list row without removing older ones; res holds the single insert's result, so first()
// gives the new rowid.
QCoro::Task<> PlayListSqliteDB::writeListRow(SqliteConnectionPtr db, SongList list) {
  QList<SqlStatement> batch;
  batch << SqliteConnection::insertStatement(m_listTable, _asDbSaveListData(list));
  const auto res = co_await db->transaction(batch);
  LRLog::logInfo(kDbTag, QString::fromUtf8("saveListToSql"),
                 QString::fromUtf8("存储 ") + m_listTable + QString::fromUtf8(" SongList [") +
                     QString::number(res.first().lastInsertId) + QString::fromUtf8("],name:") +
                     list.name + QString::fromUtf8(",id:") + QString::number(list.id));
}

// The list row and the songs go in two separate transactions. Older list rows remain, and loadSql
// reads the lowest-ord one, so this row is not the one loaded unless the list table was empty.
// list.songs must not be null.
QCoro::Task<bool> PlayListSqliteDB::saveSql(SongList list) {
  auto db = co_await _ensureOpen();
  if (!db) co_return false;
  co_await writeListRow(db, list);
  const bool ok = co_await _saveSongsToSql(*list.songs);
  LRLog::logInfo(kDbTag, QString::fromUtf8("saveListToSql"),
                 QString::fromUtf8("Operation ") + m_dbName + QString::fromUtf8(", add ") +
                     m_listTable + QString::fromUtf8(" SongList,name:") + list.name +
                     QString::fromUtf8(",id:") + QString::number(list.id));
  co_return ok;
}

// Returns false only when the file cannot be opened; a failing statement rolls back and throws
// instead.
QCoro::Task<bool> PlayListSqliteDB::replaceAll(SongList list) {
  auto db = co_await _ensureOpen();
  if (!db) co_return false;
  QList<SqlStatement> batch;
  // Emptying the songs table first drops every song that is not in the new list.
  batch.append({QString::fromUtf8("DELETE FROM ") + m_songTable, {}});
  // Example: ids 3, 8, 3 leave two rows, 8 and then 3.
  for (const SongPtr& s : *list.songs) {
    if (!s || s->id <= 0) continue;
    // One row per song id, at the song's last place (as the saves do).
    SqlStatement del;
    del.sql = QString::fromUtf8("DELETE FROM ") + m_songTable + QString::fromUtf8(" WHERE id=?");
    del.params << s->id;
    batch.append(del);
    batch.append(SqliteConnection::insertStatement(m_songTable, songRow(*s)));
  }
  // Leaves exactly one list row, the one loadSql reads.
  batch.append({QString::fromUtf8("DELETE FROM ") + m_listTable, {}});
  batch.append(SqliteConnection::insertStatement(m_listTable, _asDbSaveListData(list)));
  co_await db->transaction(batch);
  LRLog::logInfo(kDbTag, QString::fromUtf8("replaceAll"),
                 QString::fromUtf8("Operation ") + m_dbName + QString::fromUtf8(", replaced ") +
                     m_listTable + QString::fromUtf8(" SongList,name:") + list.name +
                     QString::fromUtf8(",id:") + QString::number(list.id) +
                     QString::fromUtf8(",songs:") + QString::number(list.songs->size()));
  co_return true;
}

// _clearTable runs _ensureOpen again and may drop or replace the connection, so m_database is
// checked again and used instead of db.
QCoro::Task<> PlayListSqliteDB::updateSongList(SongList list) {
  auto db = co_await _ensureOpen();
  if (!db) co_return;
  co_await _clearTable(m_listTable);
  if (!m_database) co_return;
  co_await writeListRow(m_database, list);
}

// Has no open check of its own. Without a connection the clear returns silently, and the false
// from _saveSongsToSql is ignored.
QCoro::Task<> PlayListSqliteDB::updateSongs(SongSeq songs) {
  co_await _clearTable(m_songTable);
  co_await _saveSongsToSql(std::move(songs));
}

// Answers nothing only without a connection; an empty table gives an empty sequence. Songs come
// back in ord order.
QCoro::Task<std::optional<SongSeq>> PlayListSqliteDB::_loadSongData() {
  auto db = co_await _ensureOpen();
  if (!db) co_return std::nullopt;
  const auto rows = co_await db->query(QString::fromUtf8("SELECT * FROM ") + m_songTable +
                                       QString::fromUtf8(" ORDER BY ord ASC"));
  SongSeq songs;
  for (const auto& row : rows) {
    // One unreadable row (damaged text, a write of another version) must
    // not keep every other song, and every later list load, from loading.
    const QByteArray text = row.value(QString::fromUtf8("json")).toString().toUtf8();
    try {
      songs.append(
          Song::fromJson(JsonReader::parse(std::string_view(text.constData(), size_t(text.size()))),
                         QString::fromUtf8("我的->音乐->上一次播放列表")));
    } catch (const std::exception& e) {
      LRLog::logError(
          kDbTag, QString::fromUtf8("loadSongData"),
          QString::fromUtf8("Operation ") + m_dbName + QString::fromUtf8(", skipped row ord=") +
              row.value(QString::fromUtf8("ord")).toString() + QString::fromUtf8(" of ") +
              m_songTable + QString::fromUtf8(": ") + QString::fromUtf8(e.what()));
    }
  }
  LRLog::logInfo(kDbTag, QString::fromUtf8("loadSongData"),
                 QString::fromUtf8("Operation ") + m_dbName +
                     QString::fromUtf8(", load songs from ") + m_songTable +
                     QString::fromUtf8(",length:") + QString::number(songs.size()));
  co_return songs;
}

// Answers nothing when there are no songs, even if a list row exists. m_database is the connection
// _loadSongData just opened, and only the lowest-ord list row is read.
QCoro::Task<std::optional<SongList>> PlayListSqliteDB::loadSql() {
  auto songs = co_await _loadSongData();
  if (!songs || songs->isEmpty()) co_return std::nullopt;
  const auto rows = co_await m_database->query(QString::fromUtf8("SELECT * FROM ") + m_listTable +
                                               QString::fromUtf8(" ORDER BY ord ASC"));
  if (rows.isEmpty()) co_return std::nullopt;
  // id 0 and this name stay unless the stored JSON replaces them.
  SongList list(0, QString::fromUtf8("上一次播放列表"));
  *list.songs = *songs;
  const QByteArray text = rows.first().value(QString::fromUtf8("json")).toString().toUtf8();
  try {
    list.fromJson(JsonReader::parseObject(std::string_view(text.constData(), size_t(text.size()))));
  } catch (const std::exception& e) {
    // The songs are what matters; the header keeps its defaults.
    LRLog::logError(kDbTag, QString::fromUtf8("loadSql"),
                    QString::fromUtf8("Operation ") + m_dbName +
                        QString::fromUtf8(", unreadable row of ") + m_listTable +
                        QString::fromUtf8(": ") + QString::fromUtf8(e.what()));
  }
  co_return list;
}

// Does nothing without a connection; the next read or write reopens the file.
QCoro::Task<> PlayListSqliteDB::close() {
  if (!m_database) co_return;
  co_await m_database->close();
  m_database = nullptr;
}

// ---------------------------------------------------------------- per user

QString SelfCollectSongDatabase::nameFor(qint64 userId) {
  // The id is an integer, so the name can hold no path separator.
  return QString::number(userId) + QString::fromUtf8("_self_collect_songlist.db");
}

// m_dbName is declared before m_sqliteDb, so it is already set when passed here.
SelfCollectSongDatabase::SelfCollectSongDatabase(qint64 userId)
    : m_dbName(nameFor(userId)),
      m_sqliteDb(m_dbName, QString::fromUtf8("songs_data"), QString::fromUtf8("song_list")) {}

// The guard's scope ends before the event fires, so listeners run after the lock is released. The
// event fires even when nothing was stored; if replaceAll throws, it does not fire.
QCoro::Task<> SelfCollectSongDatabase::update(SongList list) {
  FileLock& lock = lockFor(m_dbName);
  co_await lock.acquire();
  {
    LockGuard guard{lock};
    if (!co_await m_sqliteDb.replaceAll(list))
      LRLog::logError(kDbTag, QString::fromUtf8("update"),
                      m_dbName + QString::fromUtf8(": cannot open, the list is not stored"));
  }
  eventBus().fire(RefreshCollectPages{});
}

// Same rewrite as update but fires no refresh event; the lock is held until the coroutine ends.
QCoro::Task<> SelfCollectSongDatabase::flush(SongList list) {
  FileLock& lock = lockFor(m_dbName);
  co_await lock.acquire();
  LockGuard guard{lock};
  if (!co_await m_sqliteDb.replaceAll(list))
    LRLog::logError(kDbTag, QString::fromUtf8("flush"),
                    m_dbName + QString::fromUtf8(": cannot open, the list is not stored"));
}

// load and close take no file lock.
QCoro::Task<std::optional<SongList>> SelfCollectSongDatabase::load() {
  co_return co_await m_sqliteDb.loadSql();
}

QCoro::Task<> SelfCollectSongDatabase::close() {
  co_await m_sqliteDb.close();
}
