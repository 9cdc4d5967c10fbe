// The per-user liked-songs database: written and read back, the rules of
// the song rows, tables recreated, damaged files replaced.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "models/playlist/playlist_sqlite_db.h"
#include "userlists_fixture.h"

using namespace userlists_test;

namespace {

class SongDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = databaseDir();
    ASSERT_FALSE(dir.isEmpty());
    for (qint64 uid : {1001, 1002, -1}) {
      SelfCollectSongDatabase db(uid);
      QCoro::waitFor(db.sqliteDb()._ensureOpen());
      QCoro::waitFor(db.close());
      QFile::remove(dir + "/" + SelfCollectSongDatabase::nameFor(uid));
    }
  }
  QString dir;
};

TEST_F(SongDb, LikedSongsOfAUserAreWrittenAndReadBackInOrder) {
  SongList liked = list(77, "我喜欢的音乐", {5, 3, 9});
  liked.creatorId = 1001;
  SelfCollectSongDatabase db(1001);
  QCoro::waitFor(db.flush(liked));
  EXPECT_TRUE(QFileInfo::exists(dir + "/1001_self_collect_songlist.db"));

  SelfCollectSongDatabase again(1001);
  auto loaded = QCoro::waitFor(again.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, 77);
  EXPECT_EQ(loaded->name, "我喜欢的音乐");
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{5, 3, 9}));
  EXPECT_EQ(loaded->songs->at(1)->name, "song 3");
  EXPECT_EQ(loaded->songs->at(0)->lSrc, "我的->音乐->上一次播放列表");

  // Another user's file is another list.
  SelfCollectSongDatabase other(1002);
  EXPECT_FALSE(QCoro::waitFor(other.load()).has_value());
}

TEST_F(SongDb, SongRowsSkipBadIdsAndKeepTheLastOfADuplicate) {
  SelfCollectSongDatabase db(1001);
  QCoro::waitFor(db.flush(list(1, "l", {4, 0, 7, -3, 4, 8})));
  auto loaded = QCoro::waitFor(db.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{7, 4, 8}));
  EXPECT_EQ(rowCount("1001_self_collect_songlist.db", "song_list"), 1);
}

TEST_F(SongDb, UpdateReplacesSongsAndListRowAndFiresRefresh) {
  SelfCollectSongDatabase db(1001);
  QCoro::waitFor(db.flush(list(1, "old", {1, 2, 3})));
  int refreshed = 0;
  auto sub =
      eventBus().on<RefreshCollectPages>(nullptr, [&](const RefreshCollectPages&) { ++refreshed; });
  QCoro::waitFor(db.update(list(2, "new", {9, 8})));
  QCoreApplication::processEvents();
  auto loaded = QCoro::waitFor(db.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, 2);
  EXPECT_EQ(loaded->name, "new");
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{9, 8}));
  EXPECT_EQ(rowCount("1001_self_collect_songlist.db", "song_list"), 1);
  EXPECT_EQ(refreshed, 1);
}

TEST_F(SongDb, RewritesOfOneFileDoNotInterleave) {
  SelfCollectSongDatabase a(1001), b(1001);
  auto t1 = a.flush(list(1, "first", {1, 2, 3, 4}));
  auto t2 = b.flush(list(2, "second", {7, 8}));
  QCoro::waitFor(t1);
  QCoro::waitFor(t2);
  auto loaded = QCoro::waitFor(a.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->name, "second");
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{7, 8}));
}

TEST_F(SongDb, LoadNeedsBothSongsAndListRow) {
  SelfCollectSongDatabase db(1001);
  QCoro::waitFor(db.sqliteDb().updateSongList(list(1, "only header", {})));
  EXPECT_FALSE(QCoro::waitFor(db.load()).has_value());
  QCoro::waitFor(db.sqliteDb().clearSql());
  QCoro::waitFor(db.sqliteDb().updateSongs(*list(1, "x", {3}).songs));
  EXPECT_FALSE(QCoro::waitFor(db.load()).has_value());
}

TEST_F(SongDb, DroppedTableAndDeletedFileAreRecreated) {
  SelfCollectSongDatabase db(1001);
  QCoro::waitFor(db.flush(list(1, "l", {1, 2})));
  auto conn = QCoro::waitFor(db.sqliteDb()._ensureOpen());
  QCoro::waitFor(conn->execute("DROP TABLE song_list"));
  EXPECT_FALSE(QCoro::waitFor(db.load()).has_value());  // recreated, empty
  EXPECT_EQ(rowCount("1001_self_collect_songlist.db", "song_list"), 0);
  EXPECT_EQ(rowCount("1001_self_collect_songlist.db", "songs_data"), 2);

  ASSERT_TRUE(QFile::remove(dir + "/1001_self_collect_songlist.db"));
  QCoro::waitFor(db.flush(list(3, "after delete", {6})));
  auto loaded = QCoro::waitFor(db.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->name, "after delete");
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{6}));
}

// Damages the file so that SQLite can no longer read it.
void garbleHeader(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  f.write(QByteArray(4096, 'x'));
}
void garbleSchemaPage(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.seek(100));  // page 1 after the file header: the schema table
  f.write(QByteArray(300, char(0xff)));
}

TEST_F(SongDb, DamagedFileIsReplacedAndNothingElseIsLost) {
  for (auto garble : {garbleHeader, garbleSchemaPage}) {
    SelfCollectSongDatabase keep(1002);
    QCoro::waitFor(keep.flush(list(5, "kept", {11, 12})));
    {
      SelfCollectSongDatabase db(1001);
      QCoro::waitFor(db.flush(list(1, "l", {1, 2})));
      QCoro::waitFor(db.close());
    }
    const QString path = dir + "/1001_self_collect_songlist.db";
    garble(path);

    SelfCollectSongDatabase db(1001);
    EXPECT_FALSE(QCoro::waitFor(db.load()).has_value());
    EXPECT_FALSE(QFileInfo::exists(path));  // deleted at the failing open

    QCoro::waitFor(db.flush(list(2, "fresh", {3})));
    auto loaded = QCoro::waitFor(db.load());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{3}));

    auto kept = QCoro::waitFor(keep.load());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(ids(*kept->songs), (QList<qint64>{11, 12}));
    QCoro::waitFor(db.close());
  }
}

TEST_F(SongDb, UnreadableRowsAreSkippedAndTheRestLoads) {
  SelfCollectSongDatabase db(1001);
  QCoro::waitFor(db.flush(list(7, "liked", {1, 2, 3, 4})));
  auto conn = QCoro::waitFor(db.sqliteDb()._ensureOpen());
  QCoro::waitFor(
      conn->execute("UPDATE songs_data SET json = ? WHERE id = 2", {"{\"id\": 2, \"name\":"}));
  QCoro::waitFor(conn->execute("UPDATE songs_data SET json = ? WHERE id = 4", {"[]"}));
  auto loaded = QCoro::waitFor(db.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{1, 3}));
  EXPECT_EQ(loaded->name, "liked");

  // A damaged header keeps the songs; the list has its default header.
  QCoro::waitFor(conn->execute("UPDATE song_list SET json = ?", {"not json"}));
  loaded = QCoro::waitFor(db.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{1, 3}));
  EXPECT_EQ(loaded->name, "上一次播放列表");
}

TEST_F(SongDb, CloseWithoutOpenLeavesOthersOpen) {
  SelfCollectSongDatabase a(1001);
  QCoro::waitFor(a.flush(list(1, "l", {1})));
  SelfCollectSongDatabase b(1001);
  QCoro::waitFor(b.close());
  EXPECT_TRUE(QCoro::waitFor(a.load()).has_value());
}

// State that lives in one connection only (a TEMP table, the WAL files of
// an open database) shows whether the connection is the same one and whether
// it was closed.
TEST(SqliteProxy, OneLongLivedConnectionPerFileClosedAtExit) {
  const QString path = databaseDir() + "/lifetime_test.db";
  {
    auto conn = QCoro::waitFor(SqliteFactory::instance().open(path));
    QCoro::waitFor(conn->execute("CREATE TEMP TABLE IF NOT EXISTS marker (x INTEGER)"));
  }
  // Every later operation, from any store object, finds the same
  // connection, even when nobody held it in between.
  for (qint64 uid : {1001, 1002}) {
    SelfCollectSongDatabase db(uid);
    QCoro::waitFor(db.flush(list(1, "l", {1})));
  }
  {
    auto again = QCoro::waitFor(SqliteFactory::instance().open(path));
    EXPECT_EQ(
        QCoro::waitFor(again->query("SELECT name FROM sqlite_temp_master WHERE name = 'marker'"))
            .size(),
        1)
        << "the same connection";
    QCoro::waitFor(again->execute("PRAGMA journal_mode=WAL"));
    QCoro::waitFor(again->execute("CREATE TABLE IF NOT EXISTS t (x INTEGER)"));
    QCoro::waitFor(again->insert("t", {{"x", 1}}));
  }
  ASSERT_TRUE(QFileInfo::exists(path + "-wal")) << "open in WAL mode";

  // At exit every handle is closed: the last close of a WAL database
  // removes its -wal file.
  SqliteFactory::instance().closeAll();
  EXPECT_FALSE(QFileInfo::exists(path + "-wal"));

  // Opening works again after closeAll, with a new connection.
  auto fresh = QCoro::waitFor(SqliteFactory::instance().open(path));
  EXPECT_TRUE(
      QCoro::waitFor(fresh->query("SELECT name FROM sqlite_temp_master WHERE name = 'marker'"))
          .isEmpty());
  EXPECT_EQ(QCoro::waitFor(fresh->query("SELECT x FROM t")).size(), 1)
      << "nothing written was lost";
  QCoro::waitFor(fresh->execute("PRAGMA journal_mode=DELETE"));
  QCoro::waitFor(fresh->close());

  // A store object whose connection closeAll stopped opens a new one.
  SelfCollectSongDatabase db(1001);
  QCoro::waitFor(db.flush(list(2, "after exit", {5})));
  SqliteFactory::instance().closeAll();
  auto loaded = QCoro::waitFor(db.load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(ids(*loaded->songs), (QList<qint64>{5}));
}

// A database still being opened when the exit closes everything: its opener
// fails at once ("database is closed") instead of waiting for a loop turn
// that never comes, no statement is left in flight, and the next open of
// the file works.
TEST(SqliteProxy, AnOpenUnderWayAtTheExitFailsAndTheNextOpenWorks) {
  const QString path = databaseDir() + "/opening_test.db";
  QFile::remove(path);
  QCoro::Task<SqliteConnectionPtr> opening = SqliteFactory::instance().open(path);
  SqliteFactory::instance().closeAll();
  EXPECT_EQ(SqliteFactory::jobsInFlight(), 0);
  EXPECT_TRUE(opening.isReady()) << "the opener ended within the close";
  auto outcome = [](QCoro::Task<SqliteConnectionPtr> t) -> QCoro::Task<std::string> {
    try {
      co_await std::move(t);
      co_return std::string("opened");
    } catch (const SqliteError& e) {
      co_return std::string(e.what());
    }
  };
  EXPECT_EQ(QCoro::waitFor(outcome(std::move(opening))), "database is closed");

  // A caller that goes on to open another file once the first open ended
  // (as the next step of a write may) ends within the close too.
  auto chain = [](QString first, QString second) -> QCoro::Task<std::string> {
    try {
      co_await SqliteFactory::instance().open(first);
    } catch (const SqliteError&) {
    }
    try {
      co_await SqliteFactory::instance().open(second);
      co_return std::string("opened");
    } catch (const SqliteError& e) {
      co_return std::string(e.what());
    }
  };
  QCoro::Task<std::string> chained = chain(path, databaseDir() + "/opening_next_test.db");
  SqliteFactory::instance().closeAll();
  EXPECT_EQ(SqliteFactory::jobsInFlight(), 0);
  EXPECT_TRUE(chained.isReady()) << "the second open ended within the close";
  EXPECT_EQ(QCoro::waitFor(std::move(chained)), "database is closed");

  auto again = QCoro::waitFor(SqliteFactory::instance().open(path));
  ASSERT_TRUE(again && again->isOpen());
  QCoro::waitFor(again->execute("CREATE TABLE IF NOT EXISTS t (x INTEGER)"));
  QCoro::waitFor(again->insert("t", {{"x", 1}}));
  EXPECT_EQ(QCoro::waitFor(again->query("SELECT x FROM t")).size(), 1);
  QCoro::waitFor(again->close());
}

// The exit closes every handle and ends, in whatever order the connections
// and the application object go (the child is this program, see main).
TEST(SqliteProxy, HandlesAreClosedWhateverTheOrderOfTheExit) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LIRRA_SQLITE_EXIT_CHILD", dir.path());
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {});
  ASSERT_TRUE(child.waitForStarted());
  const bool ended = child.waitForFinished(30000);
  if (!ended) child.kill();
  ASSERT_TRUE(ended) << "the exit hangs";
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
  for (const QString name : {"outlives.db", "dropped.db"}) {
    const QString path = dir.path() + "/" + name;
    EXPECT_FALSE(QFileInfo::exists(path + "-wal")) << name.toStdString() << " left open";
    auto conn = QCoro::waitFor(SqliteFactory::instance().open(path));
    EXPECT_EQ(QCoro::waitFor(conn->query("SELECT x FROM t")).size(), 1) << name.toStdString();
    QCoro::waitFor(conn->close());
  }
}

TEST(SqliteProxy, ValuesAreBoundNotJoined) {
  auto conn = QCoro::waitFor(SqliteFactory::instance().open(databaseDir() + "/proxy_test.db"));
  QCoro::waitFor(conn->execute("CREATE TABLE IF NOT EXISTS t (id INTEGER, json TEXT)"));
  QCoro::waitFor(conn->remove("t"));
  const QString hostile = "x'); DROP TABLE t; --";
  QCoro::waitFor(conn->insert("t", {{"id", 1}, {"json", hostile}}));
  const auto rows = QCoro::waitFor(conn->query("SELECT * FROM t WHERE json = ?", {hostile}));
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows.first().value("id").toLongLong(), 1);
  // A failing statement inside a transaction leaves nothing behind.
  EXPECT_THROW(
      waitRethrowing(conn->transaction({{"INSERT INTO t (id, json) VALUES (?, ?)", {2, "a"}},
                                        {"INSERT INTO missing VALUES (1)", {}}})),
      SqliteError);
  EXPECT_EQ(QCoro::waitFor(conn->query("SELECT * FROM t")).size(), 1);
  QCoro::waitFor(conn->close());
}

}  // namespace
