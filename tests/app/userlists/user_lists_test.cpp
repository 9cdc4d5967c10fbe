// The logged-in user's lists against the music service fake: loading after
// a login (stored copy, re-check chain, paging), likes and collects changed
// at once and undone exactly when the service refuses, and the own-list
// operations with their answers and toasts.
#include <QElapsedTimer>
#include <QFile>
#include <QQuickItem>
#include <QTimer>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../service/service_env.h"
#include "config/global_config.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/toast.h"
#include "http/reply_tracker.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "models/playlist/playlist_sqlite_db.h"
#include "models/playlist/sqlite_proxy.h"
#include "models/user_model.h"
#include "userlists_fixture.h"
#include "utils/sp_util.h"

using namespace svc;
using userlists_test::ids;

namespace {

// The logged-in user in every test; its id matches the "1001" key under which the fake keeps this
// user's lists, and the token SetUp gives it.
constexpr qint64 kUid = 1001;
// A second user of the fake, used to show that each user reads his own file, and to load another
// user's lists.
constexpr qint64 kOther = 1002;
// Id of the liked list in the fake; its song pages are asked at
// /api/service/playlist/9001/musicList.
constexpr qint64 kFavId = 9001;

// Both ends are included: range(101, 350) holds the 250 ids 101 through 350, which at 100 a page
// makes three pages.
json range(int from, int to) {
  json a = json::array();
  for (int i = from; i <= to; ++i) a.push_back(i);
  return a;
}

// Builds a user whose id and token match one of the two users SetUp puts into the fake.
User user(qint64 id) {
  User u;
  u.id = id;
  u.token = "tok-" + QString::number(id);
  UserInfo info;
  info.id = id;
  info.nickname = id == kUid ? QStringLiteral("小明") : QStringLiteral("小红");
  u.userInfo = info;
  return u;
}

// The favorite count is set so tests can see a like raise it and a refusal lower it back.
SongPtr song(qint64 id, int favorite = 0) {
  auto s = userlists_test::song(id);
  s->albumPic = "https://img.lirra.test/a.jpg";  // no base-info fetch
  s->favorite = favorite;
  return s;
}

// Rows of a table, read with a connection of the test's own (not the App's
// access layer), the way any other reader of the file would see them.
qint64 rowCount(const QString& file, const QString& table) {
  // If the open, prepare or step fails, for example because the file or table does not exist yet,
  // the result stays -1, so a wait for a count cannot hold by accident.
  const QByteArray path = QFile::encodeName(userlists_test::databaseDir() + "/" + file);
  sqlite3* db = nullptr;
  qint64 n = -1;
  if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Waits up to 2 s on a lock held by the App's writer instead of failing at once.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    const QByteArray sql = ("SELECT COUNT(*) FROM " + table).toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    // Finalizing a null statement and closing a null handle are harmless in SQLite, so both run on
    // every path, including a failed open that still set db.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

QString dbName(qint64 uid) {
  return SelfCollectSongDatabase::nameFor(uid);
}

// Writes a liked list straight into the user's file, as an earlier session would have; the fake is
// not touched, so the stored copy and the fake can differ.
void storeLiked(qint64 uid, const QList<qint64>& songIds) {
  SongList l = userlists_test::list(kFavId, "stored", songIds);
  l.type = SongListType::myFav;
  SelfCollectSongDatabase db(uid);
  // Blocks until the rows are written, so they exist before the test logs in.
  syncAwait(db.flush(l));
}

// Runs the loop until pred holds (generous: answers of the loopback fake).
bool spinUntilShort(const std::function<bool()>& pred) {
  return spinUntil(pred);
}

// Runs the loop until pred holds or the App has settled: no request and no
// statement in flight, and a few turns of the loop found nothing more to do.
// Only the App clock's timers can then move things on.
bool spinUntilSettled(const std::function<bool()>& pred) {
  // Real time caps the wait at 20 s, so a pred that never holds cannot hang the suite.
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer tick;
  tick.start(2);  // wakes the loop while it waits for network events
  int quietTurns = 0;
  // Any request or statement seen in flight resets the quiet count: a reply arriving on the third
  // quiet turn starts it again from 0.
  while (!pred() && quietTurns < 5 && elapsed.elapsed() < 20000) {
    // This blocks until an event comes; the 2 ms timer makes one come soon, so the in-flight
    // counters are read again.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const bool idle = ReplyTracker::inFlight() == 0 && SqliteFactory::jobsInFlight() == 0;
    quietTurns = idle ? quietTurns + 1 : 0;
  }
  return pred();
}

// Nothing more happens until the App clock moves.
void settle() {
  // With a pred that never holds, this returns only after 5 idle turns in a row, or after 20 s.
  spinUntilSettled([] { return false; });
}

// Moves the App clock in steps of 100 ms, letting the App settle after
// each, until pred holds or maxMs of App time passed.
bool advanceUntil(const std::function<bool()>& pred, qint64 maxMs) {
  // Checks before each step, so a pred already true costs no App time; with maxMs 5000 there are
  // up to 51 checks, and the clock moves 100 ms after each failed one. Retries and re-check chains
  // wait on this clock, so spinning alone never reaches them.
  for (qint64 t = 0; t <= maxMs; t += 100) {
    if (spinUntilSettled(pred)) return true;
    testClock().advance(100);
  }
  // One last wait in real time, for work the final step started.
  return spinUntil(pred);
}

// Shared fixture: a fake holding two users with empty lists, no stored files, the first user
// logged in, and the App's toasts and bus events recorded in the fields below.
class UserLists : public ServiceTest {
 protected:
  // Order matters: each user's database is closed before its file is removed, so no open
  // connection keeps the old rows, and the user is set before the source is reset and initialised,
  // so init sees someone logged in.
  void SetUp() override {
    ServiceTest::SetUp();
    // Every list, answer code, failing page and replaced envelope starts empty; tests fill in only
    // the keys they need.
    setState({{"users",
               {{{"id", kUid}, {"token", "tok-1001"}, {"nickname", "小明"}},
                {{"id", kOther}, {"token", "tok-1002"}, {"nickname", "小红"}}}},
              {"userlists", json::object()},
              {"userlist_codes", json::object()},
              {"userlist_fail_pages", json::object()},
              {"envelopes", json::object()}});
    // Drops any fault that an earlier test injected.
    apiControl("DELETE", "/__control/faults");
    for (qint64 uid : {kUid, kOther}) {
      SelfCollectSongDatabase db(uid);
      syncAwait(db.close());
      QFile::remove(userlists_test::databaseDir() + "/" + dbName(uid));
    }
    syncAwait(SpUtil::setBool("isLogin", true));
    model.setUserForTesting(user(kUid));
    UserModel::setCurrent(&model);
    src().resetForTesting();
    src().init(&model);

    // Toasts are shown on the home window's body item, so one is in place before any call can
    // raise a toast.
    GlobalConfig::setHomeBodyItem(&homeBody);
    toasts.clear();
    // homeBody is the context object, so TearDown can disconnect just this handler; changed also
    // fires when a toast hides, so only a showing toast is recorded.
    QObject::connect(Toast::instance(), &Toast::changed, &homeBody, [this] {
      if (Toast::instance()->showing()) toasts << Toast::instance()->text();
    });
    // Each subscription stays in subs until TearDown clears it.
    subs.push_back(eventBus().on<RefreshUserCollectSongEvent>(
        [this](const RefreshUserCollectSongEvent&) { ++likedEvents; }));
    subs.push_back(eventBus().on<NotifyRefreshUserPlaylistEvent>(
        [this](const NotifyRefreshUserPlaylistEvent& e) { listEvents.push_back(e); }));
    subs.push_back(eventBus().on<RefreshUserCreatePlaylistEvent>(
        [this](const RefreshUserCreatePlaylistEvent& e) { createEvents.push_back(e); }));
    subs.push_back(eventBus().on<RefreshCollectPlaylistEvent>(
        [this](const RefreshCollectPlaylistEvent& e) { collectEvents.push_back(e); }));
  }
  // Clears the user first, then moves the App clock 2 minutes, so every pending retry or re-check
  // fires now while nobody is logged in, and not during the next test.
  void TearDown() override {
    // Ends every chain: the loaders find nobody logged in.
    model.setUserForTesting(std::nullopt);
    testClock().advance(120000);
    // Disconnects before the body item is unset, so no late toast is recorded into a fixture being
    // torn down.
    QObject::disconnect(Toast::instance(), nullptr, &homeBody, nullptr);
    GlobalConfig::setHomeBodyItem(nullptr);
    src().resetForTesting();
    UserModel::setCurrent(nullptr);
    subs.clear();
    ServiceTest::TearDown();
  }

  // The App's single source of the user's lists; SetUp and TearDown reset it because it outlives
  // each test.
  static MyPlaylistSource& src() { return MyPlaylistSource::getInstance(); }
  static QList<qint64> liked() { return ids(*src().myCollectSongList->songs); }
  // The liked list of the fake and of this App as they are before a test.
  void givenLiked(const QList<qint64>& songIds) {
    json a = json::array();
    for (qint64 i : songIds) a.push_back(i);
    setState({{"userlists", {{"1001", {{"fav", {{"id", kFavId}, {"songs", a}}}}}}}});
    SongList l(kFavId, "小明喜欢的音乐");
    for (qint64 i : songIds) l.songs->append(song(i));
    src().updateMyCollectSong(l);
    spinUntilShort([&] { return rowCount(dbName(kUid), "songs_data") == songIds.size(); });
  }
  // The liked ids as the fake now holds them, after whatever the App sent.
  json fakeLiked() {
    return apiControl("GET", "/__control/state")["userlists"]["1001"]["fav"]["songs"];
  }
  // A missed toast fails the expectation, with the text in the message, but the test goes on.
  void waitToast(const QString& text) {
    EXPECT_TRUE(spinUntilShort([&] { return toasts.contains(text); })) << text.toStdString();
  }

  // Made current in SetUp; the fixture owns it, so TearDown unsets it before it is destroyed.
  UserModel model;
  QQuickItem homeBody;
  QStringList toasts;
  int likedEvents = 0;
  std::vector<NotifyRefreshUserPlaylistEvent> listEvents;
  std::vector<RefreshUserCreatePlaylistEvent> createEvents;
  std::vector<RefreshCollectPlaylistEvent> collectEvents;
  std::vector<Subscription> subs;
};

// A login alone must load the liked list in three pages of 100, 100 and 50 songs, plus the created
// and the collected lists; the collected entry of sourceType 5 counts as a songlist and the one of
// 6 as an album.
TEST_F(UserLists, LoginLoadsAllThreeListsAndStoresTheLikedSongs) {
  setState({{"userlists",
             {{"1001",
               {{"fav", {{"id", kFavId}, {"songs", range(101, 350)}}},
                {"created", {{{"id", 8001}, {"name", "跑步"}, {"songs", {1001, 1002}}}}},
                {"collect",
                 {{{"id", 7001}, {"name", "晴天合集"}, {"sourceType", 5}},
                  {{"albumId", 501},
                   {"name", "晴天以后"},
                   {"sourceType", 6},
                   {"artists", json::array()}}}}}}}}});
  eventBus().fire(LoginChangeEvent{true});

  // On a timeout, the count reached is printed.
  ASSERT_TRUE(spinUntilShort([] { return src().myCollectSongList->songs->size() == 250; }))
      << liked().size();
  const SongList& fav = *src().myCollectSongList;
  EXPECT_EQ(fav.id, kFavId);
  EXPECT_EQ(fav.name, "小明喜欢的音乐");
  EXPECT_EQ(fav.type, SongListType::myFav);
  EXPECT_EQ(fav.sourceType, 5);
  EXPECT_EQ(fav.creatorId, kUid);
  EXPECT_EQ(fav.lSrc, "我的->音乐->我喜欢的");
  EXPECT_EQ(fav.musicCount(), 250);
  EXPECT_EQ(liked().first(), 101);
  EXPECT_EQ(src().myCollectSongMap.size(), 250);

  // The pages go out in order 1, 2, 3, with 100 per page and source 5, the liked list's
  // sourceType.
  const json pages = apiRequests("/api/service/playlist/9001/musicList");
  ASSERT_EQ(pages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i]["query"]["pn"], std::to_string(i + 1));
    EXPECT_EQ(pages[i]["query"]["rn"], "100");
    EXPECT_EQ(pages[i]["query"]["source"], "5");
  }
  EXPECT_TRUE(spinUntilShort([] { return rowCount(dbName(kUid), "songs_data") == 250; }));

  // The created and collected lists arrive apart from the liked list, so they are waited for on
  // their own.
  ASSERT_TRUE(spinUntilShort(
      [] { return !src().mySelfPlaylist.isEmpty() && src().collectPlaylist.size() == 2; }));
  EXPECT_EQ(src().mySelfPlaylist.first()->id, 8001);
  EXPECT_EQ(src().favSonglist().size(), 1);
  EXPECT_EQ(src().favAlbumList().size(), 1);
  EXPECT_EQ(src().favSonglist().first()->lSrc, "我的->音乐->收藏歌单");
  ASSERT_TRUE(spinUntilShort([&] { return !createEvents.empty() && !collectEvents.empty(); }));
  EXPECT_EQ(createEvents.back().userId, kUid);
  EXPECT_EQ(createEvents.back().lists->size(), 1u);
  EXPECT_EQ(collectEvents.back().lists->size(), 2u);
  // at(0) throws if the collected lists were never asked, which fails the test.
  const json collectQuery = apiRequests("/api/service/collect/4/list").at(0)["query"];
  EXPECT_EQ(collectQuery["fromUid"], "1001");
  EXPECT_EQ(collectQuery["rn"], "50");

  // A logout empties all three; the file stays for the next login.
  model.setUserForTesting(std::nullopt);
  // The user is cleared before the logout event; the list then falls back to its unloaded name and
  // id 0.
  eventBus().fire(LoginChangeEvent{false});
  ASSERT_TRUE(spinUntilShort([] { return src().myCollectSongList->songs->isEmpty(); }));
  EXPECT_EQ(src().myCollectSongList->name, "未初始化");
  EXPECT_EQ(src().myCollectSongList->id, 0);
  EXPECT_TRUE(src().mySelfPlaylist.isEmpty());
  EXPECT_TRUE(src().collectPlaylist.isEmpty());
  EXPECT_TRUE(src().myCollectSongMap.isEmpty());
  // Read at once, since a logout does not touch the file.
  EXPECT_EQ(rowCount(dbName(kUid), "songs_data"), 250);
}

// A fetch that breaks off at some page keeps the list and the file as they
// were; the re-check chain then loads the whole list.
TEST_F(UserLists, FailedFetchKeepsTheFullStoredCopyUntilTheChainSucceeds) {
  // Runs with page 1 failing, then page 2, so both a fetch with no page in hand and one with a
  // page in hand are covered; a logout ends each round so the next starts fresh.
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    const QList<qint64> stored{101, 102, 103, 104, 105, 106, 107, 108, 109, 110};
    // 10 stored songs against 250 in the fake, so a partial fetch would show in either count.
    storeLiked(kUid, stored);
    setState({{"userlists", {{"1001", {{"fav", {{"id", kFavId}, {"songs", range(101, 350)}}}}}}},
              {"userlist_fail_pages", {{"9001", {failing}}}}});
    // Clears the requests recorded in the last round, so the count below is this round's.
    resetFakes();
    eventBus().fire(LoginChangeEvent{true});

    // The page is asked 4 times (3 retries 1 s apart), then given up; the
    // service client repeats each failed transfer once over HTTP-DNS.
    ASSERT_TRUE(advanceUntil(
        [&] {
          // The retries wait on the App clock, hence advanceUntil with up to 5 s; 4 attempts, each
          // sent twice, make 8.
          const json r = apiRequests("/api/service/playlist/9001/musicList");
          int n = 0;
          for (const auto& q : r) n += q["query"]["pn"] == std::to_string(failing);
          return n == 8;
        },
        5000));
    // With page 2 failing, page 1 had come in, yet the list and map must still hold the 10 stored
    // songs.
    EXPECT_TRUE(spinUntilShort([] { return src().myCollectSongMap.size() == 10; }));
    EXPECT_EQ(liked(), stored);
    EXPECT_EQ(rowCount(dbName(kUid), "songs_data"), 10);

    // Meanwhile the stored songs work: an unlike is sent and kept.
    syncAwait(MyPlayListUtil::submitMyCollectSong(false, {src().myCollectSongList->songs->at(0)}));
    ASSERT_TRUE(spinUntilShort(
        [] { return apiRequests("/api/service/playlist/music/delete").size() == 1; }));
    EXPECT_EQ(liked().size(), 9);

    // Once the fault is gone, the re-check chain on the App clock must load 250 minus the unliked
    // song within 12 s.
    setState({{"userlist_fail_pages", json::object()}});
    EXPECT_TRUE(advanceUntil([] { return src().myCollectSongList->songs->size() == 249; }, 12000));
    EXPECT_TRUE(spinUntilShort([] { return rowCount(dbName(kUid), "songs_data") == 249; }));

    model.setUserForTesting(std::nullopt);
    eventBus().fire(LoginChangeEvent{false});
    // A minute of App time lets pending chain steps fire while logged out; the user is set again
    // for the next round.
    testClock().advance(60000);
    spinUntilShort([] { return src().myCollectSongList->songs->isEmpty(); });
    model.setUserForTesting(user(kUid));
  }
}

// After the user switch only the second user's stored song shows, and the map is rebuilt, not
// merged.
TEST_F(UserLists, AfterAnotherUserLogsInHisStoredSongsShow) {
  storeLiked(kUid, {1, 2, 3});
  storeLiked(kOther, {7});
  // The service answers nothing usable: only the stored copies show.
  apiControl("POST", "/__control/faults",
             {{"path", "/api/service/playlist/fond"}, {"status", 500}});
  // The fault makes the liked-list path answer HTTP 500, so nothing from the service replaces the
  // stored copy.
  eventBus().fire(LoginChangeEvent{true});
  ASSERT_TRUE(spinUntilShort([] { return liked() == QList<qint64>{1, 2, 3}; }));

  model.setUserForTesting(std::nullopt);
  eventBus().fire(LoginChangeEvent{false});
  model.setUserForTesting(user(kOther));
  eventBus().fire(LoginChangeEvent{true});
  ASSERT_TRUE(spinUntilShort([] { return liked() == QList<qint64>{7}; })) << liked().size();
  EXPECT_EQ(src().myCollectSongMap.keys(), QList<qint64>{7});
}

// setCollectSongLocally changes list, counts and favorites without a request; changed gets only
// the ids whose liked state moved.
TEST_F(UserLists, LocalLikeAndUnlikeRules) {
  givenLiked({1, 2, 3});
  src().myCollectSongList->storedMusicCount = 0;
  QList<qint64> changed;
  auto a = song(10, 5), b = src().myCollectSongList->songs->at(1), c = song(11, 0);
  const int bFavorite = b->favorite;
  // a and c are not liked yet; b is the liked song 2, so it only raises its count.
  src().setCollectSongLocally(true, {a, b, c}, changed);
  EXPECT_EQ(changed, (QList<qint64>{10, 11}));
  // New songs go to the front one at a time, so 11, given last, ends first.
  EXPECT_EQ(liked(), (QList<qint64>{11, 10, 1, 2, 3}));
  EXPECT_EQ(src().myCollectSongList->musicCount(), 5)
      << "3 songs with a stored count of 0, then two likes";
  EXPECT_EQ(a->favorite, 6);
  EXPECT_EQ(b->favorite, bFavorite + 1) << "an already liked song only counts";

  // The same id twice is removed at once and counted once.
  src().myCollectSongList->songs->append(song(2));
  src().myCollectSongList->storedMusicCount = 6;
  changed.clear();
  auto z = song(2, 0);
  // Unliking id 2 removes both copies but lowers the stored count once, 6 to 5.
  src().setCollectSongLocally(false, {z}, changed);
  EXPECT_EQ(changed, QList<qint64>{2});
  EXPECT_EQ(liked(), (QList<qint64>{11, 10, 1, 3}));
  EXPECT_EQ(src().myCollectSongList->storedMusicCount, 5);
  EXPECT_EQ(z->favorite, 0) << "never below 0";
  // Two calls of setCollectSongLocally, two refresh events.
  EXPECT_TRUE(spinUntilShort([this] { return likedEvents == 2; })) << "one per change";
}

// One answer case of a like: the fake's code, whether the local change survives it, and the toast
// expected.
struct LikeRow {
  // Also names the test instance, through the lambda of INSTANTIATE_TEST_SUITE_P.
  const char* name;
  const char* code;  // the fake's answer code; nullptr: HTTP 500
  bool kept;
  const char* toast;  // nullptr: none
};

class LikeAnswers : public UserLists, public ::testing::WithParamInterface<LikeRow> {};

TEST_P(LikeAnswers, LikeIsKeptOrUndoneExactly) {
  const LikeRow& row = GetParam();
  givenLiked({1, 2, 3});
  if (row.code)
    setState({{"userlist_codes", {{"service/playlist/music", row.code}}}});
  else
    apiControl("POST", "/__control/faults",
               {{"path", "/api/service/playlist/music"}, {"status", 500}});
  toasts.clear();
  // a (count 5) and c (count 0) are not liked; b is song 2, already liked, so it must not be sent.
  auto a = song(10, 5), c = song(11, 0);
  SongPtr b = src().myCollectSongList->songs->at(1);
  const int bFavorite = b->favorite;

  // The change is made before the answer, so the list is checked at once and the request is waited
  // for after.
  syncAwait(MyPlayListUtil::submitMyCollectSong(true, {a, b, c}, true));
  EXPECT_EQ(liked(), (QList<qint64>{11, 10, 1, 2, 3})) << "changed at once";
  ASSERT_TRUE(spinUntilShort([] { return !apiRequests("/api/service/playlist/music").empty(); }));
  const json body =
      json::parse(std::string(apiRequests("/api/service/playlist/music").at(0)["body"]));
  EXPECT_EQ(body["playListId"], kFavId);
  EXPECT_EQ(body["musicIdList"], json({10, 11})) << "only the songs whose state changed";

  if (row.kept) {
    // This wait is not checked; the toast is checked below for every row.
    spinUntilShort([&] { return row.toast && toasts.contains(row.toast); });
    EXPECT_EQ(liked(), (QList<qint64>{11, 10, 1, 2, 3}));
    EXPECT_EQ(a->favorite, 6);
  } else {
    // On a refusal the two new likes come out again, the favorites return to 5 and 0, and b keeps
    // its place and its old count.
    ASSERT_TRUE(spinUntilShort([] { return liked() == QList<qint64>{1, 2, 3}; })) << row.name;
    EXPECT_EQ(a->favorite, 5);
    EXPECT_EQ(c->favorite, 0);
    EXPECT_EQ(b->favorite, bFavorite) << "the liked song stays liked, with its old count";
    EXPECT_EQ(src().myCollectSongList->musicCount(), 3);
    EXPECT_EQ(src().myCollectSongMap.size(), 3);
  }
  if (row.toast)
    waitToast(QString::fromUtf8(row.toast));
  else
    EXPECT_TRUE(toasts.isEmpty()) << toasts.join(",").toStdString();

  // Only an accepted like is written to the file, reaches the fake and raises a refresh event; the
  // event carries all three given songs, b included.
  if (QString(row.name) == "accepted") {
    EXPECT_TRUE(spinUntilShort([] { return rowCount(dbName(kUid), "songs_data") == 5; }));
    EXPECT_EQ(fakeLiked(), json({11, 10, 1, 2, 3}));
    ASSERT_TRUE(spinUntilShort([&] { return !listEvents.empty(); }));
    EXPECT_EQ(listEvents.back().playListId, kFavId);
    EXPECT_EQ(listEvents.back().listType, SongListType::myFav);
    EXPECT_EQ(listEvents.back().opType, OPUserPlaylistType::add);
    EXPECT_EQ(listEvents.back().songs->size(), 3u);
    // The record names every song given.
    ASSERT_TRUE(spinUntilShort([] {
      for (const auto& r : logRecords())
        if (r.get<std::string>().find("ACT:LIR_FAVOR") != std::string::npos) return true;
      return false;
    }));
    for (const auto& r : logRecords()) {
      const std::string text = r.get<std::string>();
      if (text.find("ACT:LIR_FAVOR") == std::string::npos) continue;
      // The ids come in the order given, a, b, c, and AUID holds three empty values, one per song.
      EXPECT_NE(text.find("|RID:10,2,11|"), std::string::npos) << text;
      EXPECT_NE(text.find("|AUID:,,|"), std::string::npos) << text;
    }
  } else {
    // Every other row, alreadyLiked too though its change stays in memory, must leave the file at
    // the three rows givenLiked wrote.
    EXPECT_EQ(rowCount(dbName(kUid), "songs_data"), 3) << "the file keeps the list the service has";
  }
}

// The lambda names each instance after its row, e.g.
// Codes/LikeAnswers.LikeIsKeptOrUndoneExactly/limit.
INSTANTIATE_TEST_SUITE_P(
    Codes, LikeAnswers,
    ::testing::Values(LikeRow{"accepted", "200", true, "已添加到我喜欢的"},
                      LikeRow{"alreadyLiked", "20006", true, "歌曲已经被收藏~"},
                      LikeRow{"limit", "20007", false, "歌曲数量达到2000上限"},
                      LikeRow{"otherCode", "30001", false, nullptr},
                      LikeRow{"noAnswer", nullptr, false, "添加到我喜欢歌单失败"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unlike is applied at once; when it is refused, only songs that were liked come back, and at
// the front, not at their old place.
TEST_F(UserLists, RefusedUnlikePutsOnlyTheLikedSongsBackInFront) {
  givenLiked({1, 2, 3});
  setState({{"userlist_codes", {{"service/playlist/music/delete", "30001"}}}});
  SongPtr two = src().myCollectSongList->songs->at(1);
  auto notLiked = song(9, 0);
  // Song 9 was never liked, so only id 2 is sent.
  syncAwait(MyPlayListUtil::submitMyCollectSong(false, {two, notLiked}, false));
  EXPECT_EQ(liked(), (QList<qint64>{1, 3}));
  waitToast("从我喜欢的移除失败");
  EXPECT_EQ(liked(), (QList<qint64>{2, 1, 3}))
      << "back at the front, the song never liked stays out";
  const json body =
      json::parse(std::string(apiRequests("/api/service/playlist/music/delete").at(0)["body"]));
  EXPECT_EQ(body["musicIdList"], json({2}));

  // Nothing liked among the songs: nothing is sent, and an empty call only says so.
  toasts.clear();
  // Liking the already liked song changes nothing, so no request goes out, only a toast.
  syncAwait(MyPlayListUtil::submitMyCollectSong(true, {two}, true));
  waitToast("歌曲已经被收藏~");
  syncAwait(MyPlayListUtil::submitMyCollectSong(true, {}, true));
  waitToast("歌曲操作失败~");
  EXPECT_EQ(apiRequests("/api/service/playlist/music").size(), 0u);
}

// Collects and uncollects change collectPlaylist before the answer and are rolled back when the
// fake refuses.
TEST_F(UserLists, CollectAndUncollectChangeAtOnceAndRollBackOnRefusal) {
  auto playlist = std::make_shared<SongList>(7001, "晴天合集");
  playlist->sourceType = 5;
  auto album = std::make_shared<SongList>(7001, "同号专辑");
  album->sourceType = 6;
  album->type = SongListType::album;
  auto old = std::make_shared<SongList>(7002, "老歌单");
  old->sourceType = 5;
  // Set directly, so old counts as collected without any request.
  src().collectPlaylist = {old};

  // Accepted: the list goes first with its source text and collect time.
  syncAwait(src().doCollectSongList({playlist}));
  EXPECT_EQ(src().collectPlaylist.size(), 2);
  EXPECT_EQ(src().collectPlaylist.first(), playlist);
  EXPECT_EQ(playlist->lSrc, "我的->音乐->收藏歌单");
  EXPECT_FALSE(playlist->collectTime.isEmpty());
  json ops = apiControl("GET", "/__control/state")["collect_ops"];
  // op 2 is a collect, with source 5 and the list id in an array.
  EXPECT_EQ(ops.back(), json({{"source", 5}, {"sourceId", {7001}}, {"op", 2}, {"uid", kUid}}));

  // An album with the same id is another entry.
  syncAwait(src().doCollectSongList({album}));
  // Entries are told apart by id and source type together; the album goes first.
  EXPECT_EQ(src().collectPlaylist.size(), 3);
  ops = apiControl("GET", "/__control/state")["collect_ops"];
  EXPECT_EQ(ops.back()["source"], 6);

  // Refused collect: the list is gone again; refused uncollect: back in front.
  setState({{"userlist_codes", {{"service/collect", "30001"}}}});
  auto fresh = std::make_shared<SongList>(7003, "新歌单");
  fresh->sourceType = 5;
  // The refused collect of fresh leaves album, playlist and old in their order.
  syncAwait(src().doCollectSongList({fresh}));
  EXPECT_EQ(src().collectPlaylist, (QList<SongListPtr>{album, playlist, old}));
  // The refused uncollect puts old back at the front, not at the end where it was.
  syncAwait(src().doCollectSongList({old}));  // already collected: an uncollect
  EXPECT_EQ(src().collectPlaylist, (QList<SongListPtr>{old, album, playlist}));
  // Four requests: playlist, album, fresh and old; the last, the uncollect, carries op 4.
  EXPECT_EQ(apiRequests("/api/service/collect").size(), 4u);
  EXPECT_EQ(json::parse(std::string(apiRequests("/api/service/collect").at(3)["body"]))["op"], 4);
  ASSERT_FALSE(collectEvents.empty());

  // Logged out: the collect button changes nothing.
  model.setUserForTesting(std::nullopt);
  // settle lets any work the call started run out before the checks.
  MyPlayListUtil::setCollectSongList(fresh);
  settle();
  EXPECT_EQ(src().collectPlaylist.size(), 3);
  EXPECT_EQ(apiRequests("/api/service/collect").size(), 4u);
}

// One answer case of adding songs: the fake's code, the result submitAddSongToPlaylist must give,
// and its toast.
struct AddRow {
  const char* name;
  const char* code;  // nullptr: HTTP 500
  int result;
  const char* toast;
};

// Each row starts with no fault and no code and sets only its own; "200" is the fake's normal
// answer, so it sets nothing.
TEST_F(UserLists, AddingSongsToACreatedListAnswersItsResult) {
  setState({{"userlists",
             {{"1001", {{"created", {{{"id", 8001}, {"name", "跑步"}, {"songs", {1001}}}}}}}}}});
  const AddRow rows[] = {{"accepted", "200", 0, "已添加至歌单"},
                         {"present", "20006", 2, "歌曲已存在"},
                         {"limit", "20007", 3, "歌曲数量达到2000上限"},
                         {"other", "30001", 1, "添加失败"},
                         {"noAnswer", nullptr, 1, "添加失败"}};
  for (const AddRow& r : rows) {
    SCOPED_TRACE(r.name);
    apiControl("DELETE", "/__control/faults");
    setState({{"userlist_codes", json::object()}});
    if (!r.code)
      apiControl("POST", "/__control/faults",
                 {{"path", "/api/service/playlist/music"}, {"status", 500}});
    else if (QString(r.code) != "200")
      setState({{"userlist_codes", {{"service/playlist/music", r.code}}}});
    toasts.clear();
    EXPECT_EQ(syncAwait(MyPlayListUtil::submitAddSongToPlaylist(8001, {song(1002), song(1003)})),
              r.result);
    waitToast(QString::fromUtf8(r.toast));
  }
  // Only the accepted row changed the fake's list, which holds the two new songs before 1001, in
  // the order 1003, 1002.
  EXPECT_EQ(apiControl("GET", "/__control/state")["userlists"]["1001"]["created"][0]["songs"],
            json({1003, 1002, 1001}));
  ASSERT_TRUE(spinUntilShort([&] { return !listEvents.empty(); }));
  // The first refresh event, from the accepted add, names a songlist, not the liked list.
  EXPECT_EQ(listEvents.front().listType, SongListType::song);

  // No songs: a failure, and nothing is sent.
  resetFakes();
  toasts.clear();
  // With no songs, the result is 1 and nothing is sent; resetFakes above cleared the requests, so
  // the empty check sees only this call.
  EXPECT_EQ(syncAwait(MyPlayListUtil::submitAddSongToPlaylist(8001, {})), 1);
  waitToast("添加失败");
  EXPECT_TRUE(apiRequests("/api/service/playlist/music").empty());
}

TEST_F(UserLists, RemovingSongsAndDeletingAndCreatingLists) {
  givenLiked({1001, 1002});
  setState({{"userlists",
             {{"1001",
               {{"fav", {{"id", kFavId}, {"songs", {1001, 1002}}}},
                {"created", {{{"id", 8001}, {"name", "跑步"}, {"songs", {1001, 1003}}}}}}}}}});
  resetFakes();

  // List id 0 is refused before anything is sent: result 1 and a toast.
  EXPECT_EQ(syncAwait(MyPlayListUtil::delSongsInPlaylist(0, {song(1001)})), 1);
  waitToast("移除失败");
  EXPECT_TRUE(apiRequests("/api/service/playlist/music/delete").empty())
      << "an id below 1 sends nothing";

  // Result 0 with a toast and a delete_ event for the liked list.
  EXPECT_EQ(syncAwait(MyPlayListUtil::delSongsInPlaylist(kFavId, {song(1001)})), 0);
  waitToast("删除成功");
  ASSERT_TRUE(spinUntilShort([&] { return !listEvents.empty(); }));
  EXPECT_EQ(listEvents.back().listType, SongListType::myFav);
  EXPECT_EQ(listEvents.back().opType, OPUserPlaylistType::delete_);
  EXPECT_EQ(liked(), (QList<qint64>{1001, 1002})) << "the screens drop the songs, not this call";

  // Create, put first, delete.
  const auto id = syncAwait(MyPlayListUtil::createPlaylist({{"name", "新歌单"}, {"private", "1"}}));
  // createPlaylist answers the new id as text; newOnePlayListAddMySelf builds the list with the
  // current user as creator and author and puts it first in mySelfPlaylist.
  ASSERT_TRUE(id.has_value());
  auto created =
      syncAwait(MyPlayListUtil::newOnePlayListAddMySelf(id->toLongLong(), "新歌单", true));
  EXPECT_EQ(src().mySelfPlaylist.first(), created);
  EXPECT_EQ(created->creatorName, "小明");
  EXPECT_EQ(created->sourceType, 5);
  ASSERT_TRUE(created->author.has_value());
  EXPECT_EQ(created->author->id, kUid);
  toasts.clear();
  // A confirmed delete empties mySelfPlaylist and raises a created-lists event with no lists.
  EXPECT_TRUE(syncAwait(MyPlayListUtil::delUserCreatePlaylistConfirm({created})));
  waitToast("删除成功");
  EXPECT_TRUE(src().mySelfPlaylist.isEmpty());
  ASSERT_TRUE(
      spinUntilShort([&] { return !createEvents.empty() && createEvents.back().lists->empty(); }));

  // A refused delete answers false without a toast; an answer without an
  // id creates nothing.
  setState({{"userlist_codes", {{"service/playlist", "30001"}}}});
  // Cleared so the check at the end sees only what these three calls raised.
  toasts.clear();
  EXPECT_FALSE(syncAwait(MyPlayListUtil::delUserCreatePlaylistConfirm({created})));
  EXPECT_FALSE(
      syncAwait(MyPlayListUtil::createPlaylist({{"name", "x"}, {"private", 0}})).has_value());
  // The envelope answers code 200 with an empty data object, so no id can be read.
  setState(
      {{"userlist_codes", json::object()},
       {"envelopes",
        {{"service/playlist", {{"code", 200}, {"msg", "success"}, {"data", json::object()}}}}}});
  EXPECT_FALSE(
      syncAwait(MyPlayListUtil::createPlaylist({{"name", "x"}, {"private", 0}})).has_value());
  EXPECT_TRUE(toasts.isEmpty());
}

// The page loaders of the play-queue model.
TEST_F(UserLists, SongPagesAreRetriedOneSecondApartAndFailuresAreNotHidden) {
  // The play-queue loader is called directly, not through a login.
  setState({{"userlists", {{"1001", {{"fav", {{"id", kFavId}, {"songs", range(101, 300)}}}}}}}});
  resetFakes();
  // 200 songs: pages 1, 2 and a third, empty one.
  auto list = std::make_shared<SongList>(kFavId, "l");
  list->sourceType = 5;
  EXPECT_EQ(syncAwait(PlayListModel::doCircleGetSongs(list)), HttpRequestState::success);
  EXPECT_EQ(list->songs->size(), 200);
  // The stored count is set from the 200 songs received.
  EXPECT_EQ(list->storedMusicCount, 200);
  EXPECT_EQ(apiRequests("/api/service/playlist/9001/musicList").size(), 3u);

  // The second page never comes: the whole fetch answers failed, after the
  // page was asked once and again after 1, 2 and 3 s.
  setState({{"userlist_fail_pages", {{"9001", {2}}}}});
  resetFakes();
  // Page 2 now fails every time, while page 1 still answers.
  auto partial = std::make_shared<SongList>(kFavId, "l");
  partial->sourceType = 5;
  std::optional<HttpRequestState> state;
  // The task is started, not awaited with syncAwait, so advanceUntil can move the App clock that
  // the retries wait on; t keeps it alive until state is set.
  auto run = [&]() -> QCoro::Task<> { state = co_await PlayListModel::doCircleGetSongs(partial); };
  auto t = run();
  ASSERT_TRUE(advanceUntil([&] { return state.has_value(); }, 5000));
  EXPECT_EQ(*state, HttpRequestState::failed);
  // Page 1 stays in the list though the whole fetch answers failed.
  EXPECT_EQ(partial->songs->size(), 100);
  // Each attempt goes out twice: the service client repeats a failed
  // transfer once over HTTP-DNS.
  const json reqs = apiRequests("/api/service/playlist/9001/musicList");
  // 9 requests: page 1 once, then page 2 four times, each sent twice.
  ASSERT_EQ(reqs.size(), 9u);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(reqs[i]["query"]["pn"], "2");
  // No fifth attempt follows.
  testClock().advance(10000);
  // Ten more seconds of App time and a settled loop show that nothing more goes out.
  settle();
  EXPECT_EQ(apiRequests("/api/service/playlist/9001/musicList").size(), 9u);
}

// At 50 per page, 120 collected entries take three requests, of 50, 50 and 20.
TEST_F(UserLists, CollectedListPagesStopWhenProgressSaysSo) {
  json entries = json::array();
  for (int i = 0; i < 120; ++i)
    entries.push_back({{"id", 7100 + i}, {"name", "l"}, {"sourceType", 5}});
  setState({{"userlists", {{"1002", {{"collect", entries}}}}}});
  resetFakes();
  auto all = std::make_shared<QList<SongListPtr>>();
  auto state = std::make_shared<ResultHttpRequestState>();
  syncAwait(PlayListModel::doCircleGetPlaylist(kOther, all, {}, 1, 3, state, 50));
  EXPECT_EQ(all->size(), 120);
  EXPECT_EQ(state->state, HttpRequestState::success);
  EXPECT_EQ(apiRequests("/api/service/collect/4/list").size(), 3u);
  // Lists loaded for a user other than the logged-in one get an empty source text.
  EXPECT_EQ(all->first()->lSrc, "") << "another user's lists carry no source text";

  resetFakes();
  auto some = std::make_shared<QList<SongListPtr>>();
  // A predicate answering false after the first page stops the loading there: 50 entries, one
  // request.
  syncAwait(PlayListModel::doCircleGetPlaylist(kOther, some,
                                               [](const QList<SongListPtr>&) { return false; }));
  EXPECT_EQ(some->size(), 50);
  EXPECT_EQ(apiRequests("/api/service/collect/4/list").size(), 1u);

  // An answer that claims a huge total stops at the same last page as the
  // songs paging.
  setState(
      {{"envelopes",
        {{"service/collect/4/list",
          {{"code", 200}, {"data", {{"total", 2000000000}, {"playLists", json::array()}}}}}}}});
  resetFakes();
  int pages = 0;
  auto none = std::make_shared<QList<SongListPtr>>();
  // The predicate would allow four pages, so the stop after two comes from the loader's own page
  // limit, not from the claimed total.
  syncAwait(PlayListModel::doCircleGetPlaylist(
      kOther, none, [&](const QList<SongListPtr>&) { return ++pages < 5; }, 99998, 3, state, 50));
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(apiRequests("/api/service/collect/4/list").size(), 2u);
  // Restores the normal answer for the rest of the test.
  setState({{"envelopes", json::object()}});

  // Another user's created lists that cannot be read: the event carries none.
  apiControl("POST", "/__control/faults",
             {{"path", "/api/service/playlist/userCreate"}, {"status", 500}});
  // A PlayListModel of its own loads kOther's created lists; with the path failing, the event
  // still fires, for that user.
  PlayListModel playList;
  syncAwait(playList.loadVisitCurrentUserCreatePlaylist(kOther));
  ASSERT_TRUE(spinUntilShort([&] { return !createEvents.empty(); }));
  EXPECT_EQ(createEvents.back().userId, kOther);
  EXPECT_TRUE(createEvents.back().lists->empty());
}

}  // namespace
