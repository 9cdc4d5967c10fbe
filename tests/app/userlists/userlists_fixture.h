#pragma once

#include <QDir>
#include <QFile>
#include <exception>
#include <optional>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "data/song.h"
#include "data/song_list.h"
#include "models/playlist/sqlite_proxy.h"

namespace userlists_test {

// QCoro::waitFor for a task that may throw. QCoro's own waitFor never
// returns when the task throws: its helper coroutine ends by the exception
// before it quits the nested loop. This one hands the exception on.
template <class T>
T waitRethrowing(QCoro::Task<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  auto run = [&]() -> QCoro::Task<> {
    try {
      result.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
  };
  QCoro::waitFor(run());
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline QString databaseDir() {
  SqliteFactory* f = QCoro::waitFor(initSqlite3());
  return f ? f->databasesPath() : QString();
}

inline SongPtr song(qint64 id, const QString& name = {}) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = name.isEmpty() ? QStringLiteral("song %1").arg(id) : name;
  s->artist = QStringLiteral("歌手");
  return s;
}

inline SongList list(qint64 id, const QString& name, const QList<qint64>& ids) {
  SongList l(id, name);
  for (qint64 i : ids) l.songs->append(song(i));
  return l;
}

inline QList<qint64> ids(const SongSeq& songs) {
  QList<qint64> out;
  for (const auto& s : songs) out.append(s->id);
  return out;
}

// Rows of a table read through a connection of its own.
inline qint64 rowCount(const QString& file, const QString& table) {
  auto conn = QCoro::waitFor(SqliteFactory::instance().open(databaseDir() + "/" + file));
  const auto rows = QCoro::waitFor(conn->query("SELECT COUNT(*) AS n FROM " + table));
  return rows.first().value("n").toLongLong();
}

}  // namespace userlists_test
