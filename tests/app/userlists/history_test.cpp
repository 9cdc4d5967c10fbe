// The play history: songs to the front, the 200 bound in memory and in the
// table, kept across a restart; the list history and its files.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "log/lr_log.h"
#include "models/playlist/history_playlist_source.h"
#include "models/playlist/my_playlist_source.h"
#include "userlists_fixture.h"
#include "utils/file_util.h"

using namespace userlists_test;

namespace {

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = databaseDir();
    // What an earlier test's writes still have on their way (the history's
    // unawaited writes) finishes before its database connection is closed.
    // The connection's worker answers in order: a query of ours answered
    // means the earlier ones were, and their continuations run on the events
    // processed after it (which may ask again: a few rounds).
    const QString path = dir + "/songDB.db";
    for (int round = 0; round < 5 && QFileInfo::exists(path); ++round) {
      SqliteConnectionPtr c = QCoro::waitFor(SqliteFactory::instance().open(path));
      if (c) QCoro::waitFor(c->execute(QStringLiteral("SELECT 1")));
      QElapsedTimer drain;
      drain.start();
      while (drain.elapsed() < 30)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    restart();
    QFile::remove(dir + "/songDB.db");
    QDir(FileUtil::appCacheDirectory() + "/hist").removeRecursively();
    restart();
    h().setCurrentListId({});
  }
  static HistoryPlaylistSource& h() { return HistoryPlaylistSource::getInstance(); }
  // A new run of the App: memory gone, the files stay.
  void restart() {
    const QString path = dir + "/songDB.db";
    if (QFileInfo::exists(path))
      QCoro::waitFor(QCoro::waitFor(SqliteFactory::instance().open(path))->close());
    h().resetForTest();
  }
  QList<qint64> shown() const { return ids(*h().histSongList.songs); }
  QString dir;
};

TEST_F(History, ReplayedSongMovesToTheFrontAndSurvivesARestart) {
  int events = 0;
  auto sub =
      eventBus().on<HistoryPlaylistEvent>(nullptr, [&](const HistoryPlaylistEvent&) { ++events; });
  for (qint64 id : {1, 2, 3, 2}) QCoro::waitFor(h().addHistorySong(song(id)));
  QCoreApplication::processEvents();
  EXPECT_EQ(shown(), (QList<qint64>{2, 3, 1}));
  EXPECT_EQ(events, 4);
  EXPECT_EQ(rowCount("songDB.db", "hist_song"), 3);

  restart();
  QCoro::waitFor(h().loadHistSongs());
  EXPECT_EQ(shown(), (QList<qint64>{2, 3, 1}));
  EXPECT_EQ(h().histSongList.songs->first()->lSrc, "我的->音乐->最近播放");
  EXPECT_GT(h().histOrd(*h().histSongList.songs->first()),
            h().histOrd(*h().histSongList.songs->last()));
}

TEST_F(History, RowNumbersFollowTheSongsIdentityNotTheObject) {
  for (qint64 id : {1, 2, 3}) QCoro::waitFor(h().addHistorySong(song(id)));
  restart();
  QCoro::waitFor(h().loadHistSongs());
  ASSERT_EQ(shown(), (QList<qint64>{3, 2, 1}));
  // The player records copies of its songs: a copy finds the row of the
  // song it copies.
  const qint64 first = h().histOrd(*h().histSongList.songs->first());
  EXPECT_GT(first, 0);
  EXPECT_EQ(h().histOrd(*song(3)), first);
  EXPECT_EQ(h().histOrd(*song(0)), 0);
  EXPECT_EQ(h().histOrd(*song(99)), 0);

  // Replaying the oldest song gives it a new, highest row; the trim bound
  // that follows comes from the song that is now last.
  QCoro::waitFor(h().addHistorySong(song(1)));
  EXPECT_EQ(shown(), (QList<qint64>{1, 3, 2}));
  EXPECT_GT(h().histOrd(*song(1)), first);
  EXPECT_LT(h().histOrd(*song(2)), h().histOrd(*song(3)));
}

TEST_F(History, StartRefreshesListEntriesFromTheUsersLists) {
  auto mk = [](qint64 id, SongListType t, const QString& name) {
    auto l = std::make_shared<SongList>(id, name);
    l->type = t;
    return l;
  };
  QCoro::waitFor(h().addHistPlayList(mk(10, SongListType::song, "old name")));
  QCoro::waitFor(h().addHistPlayList(mk(20, SongListType::album, "old album")));
  restart();

  auto& mine = MyPlaylistSource::getInstance();
  const auto ownBefore = mine.mySelfPlaylist;
  const auto collectedBefore = mine.collectPlaylist;
  mine.mySelfPlaylist = {mk(10, SongListType::song, "renamed")};
  mine.collectPlaylist = {mk(20, SongListType::album, "renamed album")};
  h().init();
  // Done when both files hold the new names.
  auto written = [] {
    auto holds = [](const QString& name, const char* text) {
      QFile f(FileUtil::appCacheDirectory() + "/hist/" + name);
      return f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
    };
    return holds("histPlaylist.json", "renamed") && holds("histAlbumList.json", "renamed album");
  };
  for (int turn = 0; turn < 10000 && !written(); ++turn)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  mine.mySelfPlaylist = ownBefore;
  mine.collectPlaylist = collectedBefore;
  ASSERT_EQ(h().histPlayList.size(), 1);
  EXPECT_EQ(h().histPlayList[0]->name, "renamed");
  ASSERT_EQ(h().histAlbumList.size(), 1);
  EXPECT_EQ(h().histAlbumList[0]->name, "renamed album");

  // The refreshed entries are written back.
  restart();
  QCoro::waitFor(h().loadHistPlaylist(false));
  QCoro::waitFor(h().loadHistPlaylist(true));
  ASSERT_EQ(h().histPlayList.size(), 1);
  EXPECT_EQ(h().histPlayList[0]->name, "renamed");
  ASSERT_EQ(h().histAlbumList.size(), 1);
  EXPECT_EQ(h().histAlbumList[0]->name, "renamed album");
}

TEST_F(History, AFailedWriteOfARefreshedListHistoryIsLogged) {
  auto list = std::make_shared<SongList>(10, QStringLiteral("old name"));
  list->type = SongListType::song;
  h().histPlayList = {list};
  // The history folder cannot be made: a file stands in its place.
  {
    QFile blocker(FileUtil::appCacheDirectory() + "/hist");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  auto renamed = std::make_shared<SongList>(10, QStringLiteral("renamed"));
  renamed->type = SongListType::song;
  h().updateHistPlayList({renamed});
  auto logged = [] {
    QFile f(LRLog::logFilePath());
    return f.open(QIODevice::ReadOnly) && f.readAll().contains("histPlaylist.json not written");
  };
  // Bounded by time, not by rounds: the write runs on another thread and a
  // round without events returns at once.
  QElapsedTimer waited;
  waited.start();
  while (!logged() && waited.elapsed() < 15000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  QFile::remove(FileUtil::appCacheDirectory() + "/hist");
  EXPECT_EQ(h().histPlayList[0]->name, "renamed");
  EXPECT_TRUE(logged()) << "the failure is in the local log";
}

TEST_F(History, SongsWithoutIdStayInMemoryOnly) {
  QCoro::waitFor(h().addHistorySong(song(0)));
  QCoro::waitFor(h().addHistorySong(song(0)));
  QCoro::waitFor(h().addHistorySong(song(5)));
  EXPECT_EQ(shown(), (QList<qint64>{5, 0, 0}));
  EXPECT_EQ(rowCount("songDB.db", "hist_song"), 1);
}

TEST_F(History, PlayingFromTheHistoryKeepsItsOrder) {
  for (qint64 id : {1, 2, 3}) QCoro::waitFor(h().addHistorySong(song(id)));
  h().setCurrentListId([] { return SongListIds::kRecentPlay; });
  QCoro::waitFor(h().addHistorySong(song(1)));
  EXPECT_EQ(shown(), (QList<qint64>{3, 2, 1}));
  QCoro::waitFor(h().addHistorySong(song(9)));
  EXPECT_EQ(shown(), (QList<qint64>{9, 3, 2, 1}));
}

// A song recorded while the history starts anew and every connection is
// closed (the exit's close), at each step of the recording in turn: the
// recording finishes on the connection it opened (its statements after the
// close fail and are logged), and the history works again afterwards.
TEST_F(History, ARecordingPendingAtTheCloseFinishesOnItsOwnConnection) {
  const QString path = dir + "/songDB.db";
  // One turn of the App loop: the next answer of a worker (bounded by time).
  auto oneTurn = [] {
    QTimer wake;
    wake.start(200);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  };
  for (int turns = 0; turns < 8; ++turns) {
    SCOPED_TRACE(turns);
    QCoro::Task<> pending = h().addHistorySong(song(100 + turns));
    for (int t = 0; t < turns; ++t) oneTurn();
    h().resetForTest();
    SqliteFactory::instance().closeAll();
    QCoro::waitFor(std::move(pending));
    QFile::remove(path);
  }
  QCoro::waitFor(h().addHistorySong(song(1)));
  EXPECT_EQ(shown(), QList<qint64>{1});
  restart();
  QCoro::waitFor(h().loadHistSongs());
  EXPECT_EQ(shown(), QList<qint64>{1}) << "the recording after the close is stored";
}

TEST_F(History, TrimmedTo200InMemoryAndTableAcrossRestart) {
  for (qint64 id = 1; id <= 201; ++id) QCoro::waitFor(h().addHistorySong(song(id)));
  ASSERT_EQ(h().histSongList.songs->size(), 200);
  EXPECT_EQ(h().histSongList.songs->first()->id, 201);
  EXPECT_EQ(h().histSongList.songs->last()->id, 2);
  EXPECT_EQ(rowCount("songDB.db", "hist_song"), 200);

  restart();
  QCoro::waitFor(h().loadHistSongs());
  ASSERT_EQ(h().histSongList.songs->size(), 200);
  EXPECT_EQ(h().histSongList.songs->first()->id, 201);
  EXPECT_EQ(h().histSongList.songs->last()->id, 2);
}

TEST_F(History, StartWithMoreRowsLoadsNewestAndDeletesOlder) {
  auto db = QCoro::waitFor(h().ensureDb());
  ASSERT_TRUE(db);
  QList<SqlStatement> rows;
  for (qint64 id = 1; id <= 230; ++id)
    rows.append(
        SqliteConnection::insertStatement("hist_song", {{"id", id},
                                                        {"path", ""},
                                                        {"json", song(id)->asSimpleString()},
                                                        {"time", "2024-05-01 20:15:03.123"}}));
  QCoro::waitFor(db->transaction(rows));
  QCoro::waitFor(h().loadHistSongs());
  EXPECT_EQ(h().histSongList.songs->size(), 200);
  EXPECT_EQ(h().histSongList.songs->first()->id, 230);
  EXPECT_EQ(rowCount("songDB.db", "hist_song"), 200);
}

TEST_F(History, OldHistoryFileIsMovedOnce) {
  restart();
  QFile::remove(dir + "/songDB.db");
  QDir().mkpath(FileUtil::appCacheDirectory() + "/hist");
  const QString old = FileUtil::appCacheDirectory() + "/hist/list--5.json";
  QFile f(old);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(("[" + song(40)->asSimpleString() + "," + song(41)->asSimpleString() + "]").toUtf8());
  f.close();
  QCoro::waitFor(h().loadHistSongs());
  EXPECT_FALSE(QFileInfo::exists(old));
  EXPECT_EQ(rowCount("songDB.db", "hist_song"), 2);
  EXPECT_EQ(shown(), (QList<qint64>{41, 40}));
}

TEST_F(History, CorruptFileIsDeletedAndRecreated) {
  QCoro::waitFor(h().addHistorySong(song(1)));
  restart();
  {
    QFile f(dir + "/songDB.db");
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.write(QByteArray(4096, 'x'));
  }
  EXPECT_FALSE(QCoro::waitFor(h().ensureDb()));
  EXPECT_FALSE(QFileInfo::exists(dir + "/songDB.db"));
  QCoro::waitFor(h().addHistorySong(song(2)));
  EXPECT_EQ(rowCount("songDB.db", "hist_song"), 1);
}

TEST_F(History, ListHistoryFiltersMovesAndWritesFiles) {
  auto mk = [](qint64 id, SongListType t, const QString& name) {
    auto l = std::make_shared<SongList>(id, name);
    l->type = t;
    return l;
  };
  QCoro::waitFor(h().addHistPlayList(mk(10, SongListType::song, "a")));
  QCoro::waitFor(h().addHistPlayList(mk(20, SongListType::album, "alb")));
  QCoro::waitFor(h().addHistPlayList(mk(11, SongListType::song, "b")));
  QCoro::waitFor(h().addHistPlayList(mk(10, SongListType::song, "a")));
  for (auto skipped : {mk(-5, SongListType::song, "h"), mk(-1003, SongListType::song, "r"),
                       mk(30, SongListType::radio, "radio"), mk(31, SongListType::ranking, "rank"),
                       mk(32, SongListType::ai, "ai")})
    QCoro::waitFor(h().addHistPlayList(skipped));
  auto stream = mk(33, SongListType::song, "stream");
  stream->isRecommendStream = true;
  QCoro::waitFor(h().addHistPlayList(stream));

  ASSERT_EQ(h().histPlayList.size(), 2);
  EXPECT_EQ(h().histPlayList[0]->id, 10);
  EXPECT_EQ(h().histPlayList[1]->id, 11);
  ASSERT_EQ(h().histAlbumList.size(), 1);

  QFile f(FileUtil::appCacheDirectory() + "/hist/histPlaylist.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.startsWith('[') && text.endsWith(']'));
  EXPECT_EQ(text.count(",\n"), 1);

  restart();
  QCoro::waitFor(h().loadHistPlaylist(false));
  QCoro::waitFor(h().loadHistPlaylist(true));
  ASSERT_EQ(h().histPlayList.size(), 2);
  EXPECT_EQ(h().histPlayList[0]->name, "a");
  ASSERT_EQ(h().histAlbumList.size(), 1);
  EXPECT_EQ(h().histAlbumList[0]->name, "alb");
}

}  // namespace
