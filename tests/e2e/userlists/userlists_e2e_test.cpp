// The liked songs end to end: a restored login loads them and the database
// file holds them, a refused like is rolled back in the running App and in
// the file, and a restart with the service down shows the stored copy. Also
// the two callers of the list operations in the App: the desktop-lyric
// window's like command and the playlist creation flow.
#include <QQuickItem>

#include <gtest/gtest.h>

#include "config/global_config.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "engine/engine_instance.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "models/playlist/playlist_create.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "service_env.h"
#include "userlists_e2e_env.h"

using namespace e2e;
using svc::apiControl;
using svc::apiRequests;
using svc::setState;

namespace {

QList<qint64> range(qint64 from, qint64 to) {
  QList<qint64> out;
  for (qint64 i = from; i <= to; ++i) out.append(i);
  return out;
}

json toJson(const QList<qint64>& ids) {
  json a = json::array();
  for (qint64 i : ids) a.push_back(i);
  return a;
}

QStringList texts(const QList<qint64>& ids) {
  QStringList out;
  for (qint64 i : ids) out << QString::number(i);
  return out;
}

// The fake's account and its liked list.
void givenService(const QList<qint64>& liked) {
  setState({{"users", {{{"id", kUid}, {"token", "tok-1001"}, {"nickname", "小明"}}}},
            {"userlists",
             {{"1001",
               {{"fav", {{"id", kFavId}, {"songs", toJson(liked)}}}, {"created", json::array()}}}}},
            {"userlist_codes", json::object()}});
}

json fakeUserLists() {
  return apiControl("GET", "/__control/state")["userlists"]["1001"];
}

QList<qint64> fakeLiked() {
  QList<qint64> out;
  const json lists = fakeUserLists();
  for (const auto& v : lists["fav"]["songs"]) out.append(v.get<qint64>());
  return out;
}

SongPtr song(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  s->albumPic = QStringLiteral("https://img.lirra.test/a.jpg");  // no base-info fetch
  return s;
}

QStringList count(const QString& db) {
  return sqliteQuery(db, "select count(*) from songs_data");
}

QStringList storedIds(const QString& db) {
  return sqliteQuery(db, "select id from songs_data order by ord");
}

// Starts the App with the stored login of kUid and waits until it shows the
// n liked songs of the service and has written them.
QString startLoggedIn(int n) {
  storeLogin(kUid, "tok-1001");
  startApp();
  EXPECT_TRUE(waitFor([&] {
    return Store::userModel && Store::userModel->isLogin() && likedIds().size() == n;
  })) << "liked: "
      << likedIds().size();
  const QString db = likedDatabase(kUid);
  EXPECT_TRUE(waitFor([&] { return count(db) == QStringList{QString::number(n)}; }))
      << count(db).join(",").toStdString();
  return db;
}

TEST(LikedSongsE2E, RestoredLoginLoadsTheLikedSongsAndTheDatabaseHoldsThem) {
  const QList<qint64> liked = range(101, 350);  // three pages of 100
  givenService(liked);
  const QString db = startLoggedIn(liked.size());

  // The account model restored the stored login with its token.
  const json logins = apiRequests("/api/ucenter/users/login");
  ASSERT_FALSE(logins.empty());
  const json body = json::parse(logins[0]["body"].get<std::string>());
  EXPECT_EQ(body["token"], "tok-1001");
  EXPECT_EQ(body["uid"], kUid);

  EXPECT_EQ(likedIds(), liked);
  EXPECT_EQ(MyPlaylistSource::getInstance().myCollectSongList->id, kFavId);
  EXPECT_EQ(MyPlaylistSource::getInstance().myCollectSongMap.size(), liked.size());
  EXPECT_EQ(storedIds(db), texts(liked)) << "rows in the service's order";
  EXPECT_EQ(sqliteQuery(db, "select id from song_list"), QStringList{QString::number(kFavId)});
}

TEST(LikedSongsE2E, RefusedLikeIsRolledBackInTheAppAndTheDatabase) {
  const QList<qint64> liked = range(101, 105);
  givenService(liked);
  const QString db = startLoggedIn(liked.size());

  setState({{"userlist_codes", {{"service/playlist/music", "20007"}}}});
  QList<SongPtr> songs{song(999)};
  svc::syncAwait(MyPlayListUtil::submitMyCollectSong(true, songs));
  EXPECT_EQ(likedIds().value(0), 999) << "liked at once, before the service answers";

  ASSERT_TRUE(waitFor([] { return apiRequests("/api/service/playlist/music").size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return likedIds() == liked; })) << "the refused like is undone";
  EXPECT_FALSE(MyPlaylistSource::getInstance().myCollectSongMap.contains(999));
  const json sent =
      json::parse(apiRequests("/api/service/playlist/music")[0]["body"].get<std::string>());
  EXPECT_EQ(sent["musicIdList"], json::array({999}));
  EXPECT_EQ(fakeLiked(), liked);
  EXPECT_EQ(storedIds(db), texts(liked));

  // The next accepted like rewrites the file: with its song, without 999.
  setState({{"userlist_codes", json::object()}});
  QList<SongPtr> next{song(106)};
  svc::syncAwait(MyPlayListUtil::submitMyCollectSong(true, next));
  QList<qint64> expected = liked;
  expected.prepend(106);
  EXPECT_TRUE(waitFor([&] { return storedIds(db) == texts(expected); }))
      << storedIds(db).join(",").toStdString();
  EXPECT_EQ(likedIds(), expected);
  EXPECT_EQ(fakeLiked(), expected);
}

TEST(LikedSongsE2E, RestartWithTheServiceDownShowsTheStoredLikedSongs) {
  const QList<qint64> liked = range(201, 230);
  givenService(liked);
  storeLogin(kUid, "tok-1001");

  const ChildResult first = runAppChild(liked.size());
  ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
  ASSERT_TRUE(first.result.is_object()) << first.output.toStdString();
  EXPECT_EQ(first.result["liked"], toJson(liked));
  const QString db = QString::fromStdString(first.result["database"].get<std::string>());
  EXPECT_EQ(count(db), QStringList{"30"});

  // The service and everything it stands for go away.
  svc::env().api.reset();
  svc::env().log.reset();

  const ChildResult second = runAppChild(liked.size());
  ASSERT_EQ(second.exitCode, 0) << second.output.toStdString();
  ASSERT_TRUE(second.result.is_object()) << second.output.toStdString();
  EXPECT_TRUE(second.result["login"].get<bool>()) << "the stored login holds without an answer";
  EXPECT_EQ(second.result["liked"], toJson(liked));
  EXPECT_EQ(storedIds(db), texts(liked)) << "a failed fetch leaves the stored copy";
}

TEST(LikedSongsE2E, LyricWindowLikeCommandTogglesTheCurrentSong) {
  const QList<qint64> liked = range(101, 103);
  givenService(liked);
  startLoggedIn(liked.size());

  auto queue = std::make_shared<SongList>(1, QStringLiteral("queue"));
  queue->songs->append(song(777));
  Store::playListModel->setCurrentList(queue);
  ASSERT_TRUE(Store::playListModel->getCurrentSong());
  ASSERT_EQ(Store::playListModel->getCurrentSong()->id, 777);
  // The command comes from the lyric window that window 0 created.
  if (!DesktopLyricLink::controller()) {
    ASSERT_TRUE(svc::syncAwait(DesktopLyricLink::toggleLyricWindow()));
  }
  const int lyric = DesktopLyricLink::controller()->windowId();
  auto call = [lyric](const QVariant& likedNow) {
    return svc::syncAwait(
        toolkit::WindowMessenger::invokeMethod(lyric, 0, QStringLiteral("likeSong"), likedNow));
  };

  // Without the home window's body nothing happens (the start-up's home
  // body is taken away for this step).
  GlobalConfig::setHomeBodyItem(nullptr);
  EXPECT_TRUE(call(false).ok());
  EXPECT_EQ(likedIds(), liked);

  QQuickItem body;
  GlobalConfig::setHomeBodyItem(&body);
  // false: not liked yet, so the command likes it.
  EXPECT_TRUE(call(false).ok());
  EXPECT_EQ(likedIds().value(0), 777);
  EXPECT_TRUE(waitFor([] { return fakeLiked().value(0) == 777; }));
  // true: liked now, so the command takes the like away.
  EXPECT_TRUE(call(true).ok());
  EXPECT_EQ(likedIds(), liked);
  EXPECT_TRUE(waitFor([&] { return fakeLiked() == liked; }));
  EXPECT_EQ(apiRequests("/api/service/playlist/music").size(), 1u);
  EXPECT_EQ(apiRequests("/api/service/playlist/music/delete").size(), 1u);
  GlobalConfig::setHomeBodyItem(nullptr);
}

TEST(LikedSongsE2E, PlaylistCreationCreatesTheListAndAddsItsSongs) {
  givenService(range(101, 102));
  startLoggedIn(2);
  // The created lists' load has answered, so it cannot replace ours.
  ASSERT_TRUE(waitFor([] { return !apiRequests("/api/service/playlist/userCreate").empty(); }));
  waitFor([] { return false; }, 1000);

  QList<SongPtr> songs{song(101), song(102)};
  svc::syncAwait(addSongsToNewListCallBack(QStringLiteral("跑步"), false, songs));

  const json created = apiRequests("/api/service/playlist");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(json::parse(created[0]["body"].get<std::string>()),
            (json{{"name", "跑步"}, {"private", 0}}));
  const qint64 id = fakeUserLists()["created"][0]["id"].get<qint64>();
  const auto& own = MyPlaylistSource::getInstance().mySelfPlaylist;
  ASSERT_FALSE(own.isEmpty());
  EXPECT_EQ(own.first()->id, id);
  EXPECT_EQ(own.first()->name, QStringLiteral("跑步"));
  EXPECT_TRUE(waitFor([] { return fakeUserLists()["created"][0]["songs"].size() == 2; }));
  EXPECT_EQ(fakeUserLists()["created"][0]["songs"], json::array({102, 101}));
}

}  // namespace
