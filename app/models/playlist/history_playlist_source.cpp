#include "models/playlist/history_playlist_source.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/playlist/my_playlist_source.h"
#include "models/playlist/playlist_sqlite_db.h"
#include "utils/file_util.h"

namespace {
const QString kSrc = QString::fromUtf8("我的->音乐->最近播放");
const QString kTable = QString::fromUtf8("hist_song");

std::string_view view(const QByteArray& b) {
  return std::string_view(b.constData(), size_t(b.size()));
}
}  // namespace

HistoryPlaylistSource& HistoryPlaylistSource::getInstance() {
  static HistoryPlaylistSource s;
  return s;
}

void HistoryPlaylistSource::resetForTest() {
  histSongList.clear();
  m_histOrd.clear();
  histPlayList.clear();
  histAlbumList.clear();
  m_songDb = nullptr;
}

bool HistoryPlaylistSource::isReservedId(qint64 id) {
  static const QList<qint64> ids{-5, -9, -11, -12, -13, -14, -16};
  return ids.contains(id) || (id >= -1006 && id <= -1000);
}

qint64 HistoryPlaylistSource::histOrd(const Song& song) const {
  // Only songs with an id have a row; every copy of a song shares it.
  return song.id > 0 ? m_histOrd.value(song.id, 0) : 0;
}

void HistoryPlaylistSource::init() {
  // After the first drawn frame: the App loop's next turn.
  QTimer::singleShot(0, [this] {
    GuardedZone::guarded(loadHistSongs());
    GuardedZone::guarded(refreshListHistory(false));
    GuardedZone::guarded(refreshListHistory(true));
  });
}

QCoro::Task<> HistoryPlaylistSource::refreshListHistory(bool albums) {
  co_await loadHistPlaylist(albums);
  // The entries show the names and covers the user's lists have now: the
  // liked list and the own playlists for the played lists, the collected
  // lists for the albums.
  const MyPlaylistSource& mine = MyPlaylistSource::getInstance();
  QList<SongListPtr> lists;
  if (albums) {
    lists = mine.collectPlaylist;
  } else {
    if (mine.myCollectSongList) lists.append(mine.myCollectSongList);
    lists.append(mine.mySelfPlaylist);
  }
  updateHistPlayList(lists);
}

QCoro::Task<QString> HistoryPlaylistSource::getListSaveDir() {
  co_return FileUtil::appCacheDirectory() + QString::fromUtf8("/hist");
}

QCoro::Task<bool> HistoryPlaylistSource::_isTableExits() {
  co_return co_await tableExists(m_songDb);
}

QCoro::Task<bool> HistoryPlaylistSource::tableExists(SqliteConnectionPtr db) {
  if (!db) co_return false;
  const QString sql =
      QString::fromUtf8("SELECT * FROM sqlite_master WHERE TYPE = 'table' AND NAME = ?");
  QVariantList params;
  params << kTable;
  const auto rows = co_await db->query(sql, params);
  co_return !rows.isEmpty();
}

QCoro::Task<> HistoryPlaylistSource::loadList(SongList& list) {
  const QString path = co_await getListSaveDir() + QString::fromUtf8("/") + list.saveName();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    qDebug().noquote() << QString::fromUtf8("loadList: read file ") + path +
                              QString::fromUtf8(", error: ") + f.errorString();
    co_return;
  }
  list.loadSimpleString(QString::fromUtf8(f.readAll()));
}

// Every step below works on its own reference to the connection: the member
// may be dropped or replaced while a statement is on its way (a second
// caller found the file gone, a new start of the history), and the
// statements in flight keep the connection they were sent to.
QCoro::Task<SqliteConnectionPtr> HistoryPlaylistSource::ensureDb() {
  SqliteFactory* factory = co_await initSqlite3();
  if (!factory) co_return SqliteConnectionPtr();
  const QString path = factory->databasesPath() + QString::fromUtf8("/songDB.db");
  if (SqliteConnectionPtr current = m_songDb; current && current->isOpen()) {
    if (QFileInfo::exists(path)) co_return current;
    if (m_songDb == current) m_songDb = nullptr;
    co_await current->close();
  }
  SqliteConnectionPtr db;
  QString error;
  bool corrupt = false;
  try {
    db = co_await factory->open(path);
    if (!co_await tableExists(db))
      co_await db->execute(
          QString::fromUtf8("CREATE TABLE IF NOT EXISTS hist_song (ord INTEGER PRIMARY KEY "
                            "AUTOINCREMENT, id INTEGER, path TEXT, json TEXT, time DATETIME)"));
    SongList old(SongListIds::kRecentPlay, QString::fromUtf8("最近播放"));
    co_await loadList(old);
    if (!old.songs->isEmpty()) {
      QList<SqlStatement> batch;
      for (const SongPtr& s : *old.songs)
        if (s)
          batch.append(SqliteConnection::insertStatement(kTable, PlayListSqliteDB::songRow(*s)));
      co_await db->transaction(batch);
    }
    co_await FileUtil::getInstance().deleteFile(co_await getListSaveDir() + QString::fromUtf8("/") +
                                                old.saveName());
  } catch (const SqliteError& e) {
    error = QString::fromUtf8(e.what());
    corrupt = e.isCorrupt();
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!error.isNull()) {
    LRLog::logError(QString::fromUtf8("SongSqliteDataBase"), QString::fromUtf8("_ensureOpen"),
                    QString::fromUtf8("playlistModel openDataBase[") + path +
                        QString::fromUtf8("] catch error: ") + error);
    if (corrupt) {
      if (db) co_await db->close();
      if (m_songDb == db) m_songDb = nullptr;
      co_await FileUtil::getInstance().deleteFile(path);
      co_return SqliteConnectionPtr();
    }
  }
  // A caller that opened the file meanwhile keeps its connection (the
  // factory answers both with the same one while it is open).
  if (db && db->isOpen() && !(m_songDb && m_songDb->isOpen())) m_songDb = db;
  co_return db;
}

QCoro::Task<> HistoryPlaylistSource::trimTable(SqliteConnectionPtr db) {
  if (!db || histSongList.songs->isEmpty()) co_return;
  const QString where = QString::fromUtf8("ord < ?");
  QVariantList params;
  params << histOrd(*histSongList.songs->last());
  co_await db->remove(kTable, where, params);
}

QCoro::Task<> HistoryPlaylistSource::loadHistSongs() {
  const SqliteConnectionPtr db = co_await ensureDb();
  if (!db || !histSongList.songs->isEmpty()) co_return;
  const QString sql = QString::fromUtf8("SELECT * FROM hist_song ORDER BY ord DESC LIMIT ?");
  QVariantList params;
  params << kMaxHistory;
  const auto rows = co_await db->query(sql, params);
  for (const auto& row : rows) {
    SongPtr song;
    try {
      song = Song::fromJson(
          JsonReader::parse(view(row.value(QString::fromUtf8("json")).toString().toUtf8())), kSrc);
    } catch (const std::exception& e) {
      qDebug().noquote() << QString::fromUtf8("loadHistSongs: skipped row, ") +
                                QString::fromUtf8(e.what());
      continue;
    }
    // A song recorded while the rows were loading is already in front,
    // with its own newer row.
    bool present = false;
    for (const SongPtr& s : *histSongList.songs) present = present || s->isSame(*song);
    if (present) continue;
    if (song->id > 0) m_histOrd.insert(song->id, row.value(QString::fromUtf8("ord")).toLongLong());
    histSongList.songs->append(song);
  }
  if (histSongList.songs->size() >= kMaxHistory) co_await trimTable(db);
}

namespace {
void logHistoryWriteError(const char* what, const std::exception& e) {
  LRLog::logError(
      QString::fromUtf8("history"), QString::fromUtf8("addHistorySong"),
      QString::fromUtf8(what) + QString::fromUtf8(" failed: ") + QString::fromUtf8(e.what()));
}
}  // namespace

QCoro::Task<> HistoryPlaylistSource::addHistorySong(SongPtr song) {
  const SqliteConnectionPtr db = co_await ensureDb();
  if (!db || !song) co_return;
  // The list object, not a reference into it: the history may be started
  // anew (its list replaced) while a statement is on its way.
  const auto songs = histSongList.songs;
  const bool fromHistory = m_currentListId && m_currentListId() == SongListIds::kRecentPlay;
  if (fromHistory) {
    bool present = false;
    for (const SongPtr& s : *songs) present = present || s->isSame(*song);
    if (!present) {
      songs->insert(0, song);
      try {
        const qint64 ord = co_await db->insert(kTable, PlayListSqliteDB::songRow(*song));
        if (song->id > 0) m_histOrd.insert(song->id, ord);
      } catch (const std::exception& e) {
        logHistoryWriteError("the history row's insert", e);
      }
    }
  } else {
    songs->removeIf([&](const SongPtr& s) { return s->isSame(*song); });
    songs->insert(0, song);
    if (song->id > 0) {
      try {
        SqlStatement del;
        del.sql = QString::fromUtf8("DELETE FROM hist_song WHERE id = ?");
        del.params << song->id;
        QList<SqlStatement> batch;
        batch << del << SqliteConnection::insertStatement(kTable, PlayListSqliteDB::songRow(*song));
        const auto res = co_await db->transaction(batch);
        m_histOrd.insert(song->id, res.last().lastInsertId);
      } catch (const std::exception& e) {
        logHistoryWriteError("the history row's rewrite", e);
      }
    }
  }
  if (songs->size() > kMaxHistory - 1) {
    while (songs->size() > kMaxHistory) {
      const SongPtr dropped = songs->takeLast();
      if (dropped->id > 0) m_histOrd.remove(dropped->id);
    }
    try {
      co_await trimTable(db);
    } catch (const std::exception& e) {
      logHistoryWriteError("the history table's trim", e);
    }
  }
  eventBus().fire(HistoryPlaylistEvent{});
}

QCoro::Task<> HistoryPlaylistSource::addHistPlayList(SongListPtr list) {
  if (!list || list->isRecommendStream) co_return;
  if (list->type == SongListType::song && isReservedId(list->id)) co_return;
  switch (list->type) {
    case SongListType::radio:
    case SongListType::artist:
    case SongListType::ranking:
    case SongListType::voiceRoom:
    case SongListType::ai:
      co_return;
    default:
      break;
  }
  const bool albums = list->type == SongListType::album;
  auto& target = albums ? histAlbumList : histPlayList;
  if (!target.isEmpty() && target.first()->isSame(*list)) co_return;
  target.removeIf([&](const SongListPtr& e) { return list->isSame(*e); });
  target.insert(0, list);
  if (target.size() >= kMaxHistory) target.remove(kMaxHistory, target.size() - kMaxHistory);
  co_await saveHistPlaylist(albums, true);
}

QCoro::Task<> HistoryPlaylistSource::saveHistPlaylist(bool albums, bool flush) {
  const QString folder = co_await getListSaveDir();
  const QString name =
      albums ? QString::fromUtf8("histAlbumList.json") : QString::fromUtf8("histPlaylist.json");
  if (!co_await FileUtil::getInstance().makeDir(folder)) {
    LRLog::logError(QString::fromUtf8("history"), QString::fromUtf8("saveHistPlaylist"),
                    QString::fromUtf8("cannot make the folder ") + folder +
                        QString::fromUtf8(", ") + name + QString::fromUtf8(" not written"));
    co_return;
  }
  const auto& target = albums ? histAlbumList : histPlayList;
  QByteArray text = "[";
  for (int i = 0; i < target.size(); ++i) {
    text += QByteArray::fromStdString(target[i]->toJson(true).dump());
    if (i + 1 < target.size()) text += ",\n";
  }
  text += "]";
  QFile f(folder + QString::fromUtf8("/") + name);
  const bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                  f.write(text) == text.size() && (!flush || f.flush());
  if (ok)
    qDebug().noquote() << QString::fromUtf8("saveHistPlaylist: write to ") + name +
                              QString::fromUtf8(" complete");
  else
    LRLog::logError(
        QString::fromUtf8("history"), QString::fromUtf8("saveHistPlaylist"),
        QString::fromUtf8("write to ") + name + QString::fromUtf8(" error, ") + f.errorString());
}

QCoro::Task<> HistoryPlaylistSource::loadHistPlaylist(bool albums) {
  // The file name is chosen outside the co_await expression: g++ 12 destroys
  // a temporary of a conditional inside one twice (heap corruption).
  const QString name =
      albums ? QString::fromUtf8("histAlbumList.json") : QString::fromUtf8("histPlaylist.json");
  const QString folder = co_await getListSaveDir();
  const QString path = folder + QString::fromUtf8("/") + name;
  auto& target = albums ? histAlbumList : histPlayList;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    qDebug().noquote() << QString::fromUtf8("loadHistPlaylist: read file ") + path +
                              QString::fromUtf8(", error: ") + f.errorString();
    co_return;
  }
  const QByteArray text = f.readAll();
  target.clear();
  JsonReader::Json arr;
  try {
    arr = JsonReader::parse(view(text));
    if (!arr.is_array()) throw std::runtime_error("not a JSON array");
  } catch (const std::exception& e) {
    qDebug().noquote() << QString::fromUtf8("loadHistPlaylist: read file ") + path +
                              QString::fromUtf8(", error: ") + QString::fromUtf8(e.what());
    co_return;
  }
  for (size_t i = 0; i < arr.size(); ++i) {
    try {
      auto l = std::make_shared<SongList>(0, QString());
      l->fromJson(arr[i], kSrc);
      target.append(l);
    } catch (const std::exception& e) {
      qDebug().noquote() << QString::fromUtf8("loadHistPlaylist: read file ") + path +
                                QString::fromUtf8(", error: ") + QString::fromUtf8(e.what());
    }
  }
}

void HistoryPlaylistSource::updateHistPlayList(const QList<SongListPtr>& lists) {
  int lists_changed = 0, albums_changed = 0;
  for (const SongListPtr& l : lists) {
    if (!l) continue;
    const bool isAlbum = l->type == SongListType::album;
    if (!isAlbum && l->type != SongListType::song && l->type != SongListType::myFav) continue;
    auto& target = isAlbum ? histAlbumList : histPlayList;
    for (const SongListPtr& h : target) {
      if (h->isSame(*l)) {
        if (h->copyProperty(*l)) ++(isAlbum ? albums_changed : lists_changed);
        break;
      }
    }
  }
  // Not awaited by the caller: a failure reaches the zone's handler.
  if (lists_changed) GuardedZone::guarded(saveHistPlaylist(false));
  if (albums_changed) GuardedZone::guarded(saveHistPlaylist(true));
}
