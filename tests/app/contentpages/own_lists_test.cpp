// The liked songs, the play history and the own playlist pages: fetching,
// the stored liked list and its database, login changes and list events.

#include <gtest/gtest.h>

#include "data/playlist_data.h"
#include "eventbus/events.h"
#include "models/playlist/history_playlist_source.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "models/playlist/playlist_sqlite_db.h"
#include "pages/detail/history_playlist_page.h"
#include "pages/detail/my_collect_songs_page.h"
#include "pages/detail/my_self_playlist_page.h"
#include "route/route_control_manager.h"
#include "scripted_service.h"
#include "utils/app_clock.h"

using namespace contenttest;

namespace {

// Id of the stored liked list; the paths "service/playlist/900/musicList" in the tests below only
// match while this stays 900.
constexpr qint64 kLikedId = 900;

// A song with only an id and the name "song <id>", which is all the checks below compare.
SongPtr song(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  return s;
}

// Keeps the order of the songs, so that an EXPECT_EQ on the result checks order as well as
// content.
QList<qint64> ids(const SongSeq& songs) {
  QList<qint64> out;
  for (const SongPtr& s : songs) out.append(s->id);
  return out;
}

// n consecutive ids starting at from; range(1001, 450) is 1001 up to 1450.
QList<qint64> range(qint64 from, int n) {
  QList<qint64> out;
  for (int i = 0; i < n; ++i) out.append(from + i);
  return out;
}

// Packs ids into the shared song vector that NotifyRefreshUserPlaylistEvent carries.
SharedSongs shared(const QList<qint64>& songIds) {
  auto v = std::make_shared<std::vector<SongPtr>>();
  for (qint64 id : songIds) v->push_back(song(id));
  return v;
}

// The stored liked list (as a login loads it) and the same in the
// database of the user -1 (nobody logged in in these tests).
void storeLiked(const QList<qint64>& songIds) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  // Resets the singleton first, so no list left by an earlier test is mixed into this one.
  src.resetForTesting();
  SongList& liked = *src.myCollectSongList;
  liked.id = kLikedId;
  liked.sourceType = 5;
  liked.type = SongListType::myFav;
  liked.songs->clear();
  for (qint64 id : songIds) liked.songs->append(song(id));
  SelfCollectSongDatabase db(-1);
  // Waits for the write, so the page started afterwards finds these songs in the database.
  QCoro::waitFor(db.update(liked));
  // Closing is done here because no page exists yet, so no rewrite of a page can still be running
  // on this connection.
  QCoro::waitFor(db.close());
}

// Reads through the App's shared connection of the file and leaves it open:
// closing it here would fail a rewrite of the page that is still running.
QList<qint64> databaseSongs() {
  SelfCollectSongDatabase db(-1);
  const std::optional<SongList> stored = QCoro::waitFor(db.load());
  // Nothing stored reads as an empty list, so a missing row and an empty liked list compare equal.
  return stored ? ids(*stored->songs) : QList<qint64>();
}

// Members are built before SetUp, so the ScriptedService is already the service's requester when a
// page starts, and the pages made in test bodies are destroyed before it.
class OwnLists : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under manual time, timers on AppClock move only when stepUntil advances it, so retries and
    // delays happen in a fixed order.
    AppClock::useManualTime(1700000000000);
    // The service's liked-list header: none unless a test gives one.
    MyCollectSongsPage::setHeaderFetcherForTesting(
        [this](qint64 userId) -> QCoro::Task<std::optional<PlayListInfo>> {
          // Records each user id the page asks a header for; with nobody logged in this is -1.
          headerAsks.append(userId);
          co_return header;
        });
  }
  void TearDown() override {
    // Undoes every hook SetUp installed and resets the liked-list singleton, so the next test
    // starts without this one's state.
    MyCollectSongsPage::setHeaderFetcherForTesting({});
    AppClock::useRealTime();
    MyPlaylistSource::getInstance().resetForTesting();
  }
  // Steps manual time until pred holds.
  bool stepUntil(const std::function<bool()>& pred) {
    // At most 40 rounds: each drains the queue and advances one second only if pred is still
    // false, so pred is checked at no more than 40 s of manual time.
    for (int i = 0; i < 40 && !pred(); ++i) {
      drain();
      if (!pred()) AppClock::advance(1000);
    }
    drain();
    return pred();
  }
  std::unique_ptr<MyCollectSongsPage> likedPage() {
    // The route history is attached before start(), so route actions pushed later reach the page.
    auto page = std::make_unique<MyCollectSongsPage>();
    page->setRouteHistory(&history);
    page->start();
    return page;
  }

  ScriptedService service;
  RouteControlManager history;
  // Returned by the header fetcher; left empty, the page gets no header.
  std::optional<PlayListInfo> header;
  QList<qint64> headerAsks;
};

}  // namespace

// Every page request gets no usable answer; the page still shows the stored 30 songs as loaded
// with nothing more to load, and neither the stored list nor the database is emptied.
TEST_F(OwnLists, LikedOfflineShowsTheStoredListAndLeavesTheDatabase) {
  storeLiked(range(1, 30));
  service.on("service/playlist/900/musicList", [](const Query&) { return std::nullopt; });
  auto page = likedPage();
  ASSERT_TRUE(stepUntil([&] { return !page->fetching() && page->listStarted(); }));
  EXPECT_EQ(service.pages("service/playlist/900/musicList").size(), 4);
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(ids(*page->model()->songList.songs), range(1, 30));
  EXPECT_EQ(page->refreshController()->status(), RefreshController::NoMore);
  EXPECT_EQ(ids(*MyPlaylistSource::getInstance().myCollectSongList->songs), range(1, 30));
  EXPECT_EQ(databaseSongs(), range(1, 30));
}

// 450 songs in pages of 100 take pages 1 to 5, the last holding 50; the result replaces the 3
// stored songs in the service's order.
TEST_F(OwnLists, LikedOnlineReplacesTheStoredListInTheServicesOrder) {
  storeLiked(range(1, 3));
  service.playlist(kLikedId, 450, 1001);
  auto page = likedPage();
  ASSERT_TRUE(stepUntil([&] { return !page->fetching() && page->listStarted(); }));
  EXPECT_EQ(service.pages("service/playlist/900/musicList"),
            QStringList({"1", "2", "3", "4", "5"}));
  EXPECT_EQ(ids(*page->model()->songList.songs), range(1001, 450));
  EXPECT_EQ(ids(*MyPlaylistSource::getInstance().myCollectSongList->songs), range(1001, 450));
  // The database is written after the page shows its songs, so the test waits until all 450 rows
  // can be read.
  ASSERT_TRUE(spinUntil([&] { return databaseSongs().size() == 450; }));
  EXPECT_EQ(databaseSongs(), range(1001, 450));
}

TEST_F(OwnLists, AReaderDuringAReplaceSeesTheOldListOrTheNewOne) {
  storeLiked(range(1, 30));
  SongList next(kLikedId, QStringLiteral("liked"));
  next.sourceType = 5;
  for (qint64 id : range(101, 60)) next.songs->append(song(id));
  bool done = false;
  // The rewrite runs as its own task, and the flag is set only once update() has finished.
  auto replace = [](SongList l, bool* flag) -> QCoro::Task<> {
    SelfCollectSongDatabase db(-1);
    co_await db.update(std::move(l));
    *flag = true;
  }(next, &done);
  // Every read between the start and the end of the rewrite.
  QList<QList<qint64>> seen;
  // Up to 200 reads while the rewrite runs; each must see the whole old list or the whole new one,
  // never a mix or a partial list.
  for (int i = 0; i < 200 && !done; ++i) seen.append(databaseSongs());
  ASSERT_TRUE(spinUntil([&] { return done; }));
  seen.append(databaseSongs());
  for (const QList<qint64>& s : seen)
    EXPECT_TRUE(s == range(1, 30) || s == range(101, 60)) << "a read saw " << s.size() << " songs";
  EXPECT_EQ(seen.last(), range(101, 60));
}

// With nothing stored, the songs shown must come from the held fetch once it is released: 5 songs
// and a succeeded state.
TEST_F(OwnLists, LikedFetchShowsItsSongsEvenWithAnEmptyStore) {
  storeLiked({});
  service.playlist(kLikedId, 5, 1);
  service.hold("service/playlist/900/musicList");
  auto page = likedPage();
  ASSERT_TRUE(spinUntil([&] { return service.pending() == 1; }));
  service.release();
  ASSERT_TRUE(spinUntil([&] { return page->songCount() == 5; }));
  drain();
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
}

// Only page 2 is held, so page 1 (100 songs) is already shown when the login changes; the songs
// fetched before the change must not replace the stored 2 songs.
TEST_F(OwnLists, ALoginChangeDuringTheFetchNeverWritesTheOldUsersSongs) {
  storeLiked(range(1, 2));
  service.playlist(kLikedId, 250, 5001);
  service.hold("service/playlist/900/musicList",
               [](const Query& q) { return q.value("pn") == QLatin1String("2"); });
  auto page = likedPage();
  ASSERT_TRUE(spinUntil([&] { return service.pending() == 1; }));
  EXPECT_EQ(page->songCount(), 100);
  eventBus().fire(LoginChangeEvent{true});
  drain();
  service.release();
  ASSERT_TRUE(stepUntil([&] { return !page->fetching(); }));
  EXPECT_EQ(ids(*MyPlaylistSource::getInstance().myCollectSongList->songs), range(1, 2));
  EXPECT_EQ(databaseSongs(), range(1, 2));
}

// 350 songs would need pages 1 to 4; after the logout only pages 1 and 2 are ever asked for, and
// the held page 2 adds nothing to the cleared page.
TEST_F(OwnLists, ALogoutDuringTheFetchStopsAddingTheOldUsersPagesToThePage) {
  storeLiked(range(1, 2));
  service.playlist(kLikedId, 350, 5001);
  service.hold("service/playlist/900/musicList",
               [](const Query& q) { return q.value("pn") == QLatin1String("2"); });
  auto page = likedPage();
  ASSERT_TRUE(spinUntil([&] { return service.pending() == 1; }));
  ASSERT_EQ(page->songCount(), 100);
  eventBus().fire(LoginChangeEvent{false});
  drain();
  EXPECT_EQ(page->songCount(), 0) << "the logout cleared the page";
  service.release();
  ASSERT_TRUE(stepUntil([&] { return !page->fetching(); }));
  EXPECT_EQ(page->songCount(), 0) << "no page of the old user came after";
  EXPECT_EQ(service.pages("service/playlist/900/musicList"), QStringList({"1", "2"}))
      << "and no further page was asked for";
  EXPECT_EQ(databaseSongs(), range(1, 2));
}

// While the first page request is held, returning to the page and pulling past the end must not
// send a second request.
TEST_F(OwnLists, ReturningWhileTheFetchRunsStartsNoSecondFetch) {
  storeLiked({});
  service.playlist(kLikedId, 250, 1);
  service.hold("service/playlist/900/musicList");
  auto page = likedPage();
  ASSERT_TRUE(spinUntil([&] { return service.pending() == 1; }));
  history.pushAction(RouteAction::page(QStringLiteral("likeMusicPage")));
  page->refreshController()->pulledPastEnd(true);  // a load-more as well
  drain();
  EXPECT_EQ(service.requests("service/playlist/900/musicList").size(), 1);
  service.release();
  ASSERT_TRUE(stepUntil([&] { return !page->fetching(); }));
  EXPECT_EQ(page->songCount(), 250) << "one fetch filled the page";

  // Back on the page once the fetch ended: the whole list again.
  service.clearRequests();
  // Leaving for another page and coming back after the fetch ended fetches the whole list again:
  // 250 songs in pages 1, 2 and 3.
  history.pushAction(RouteAction::page(QStringLiteral("recentPlayPage")));
  history.pushAction(RouteAction::page(QStringLiteral("likeMusicPage")));
  ASSERT_TRUE(stepUntil([&] { return !page->fetching(); }));
  EXPECT_EQ(service.pages("service/playlist/900/musicList"), QStringList({"1", "2", "3"}));
  EXPECT_EQ(page->songCount(), 250);
}

TEST_F(OwnLists, LikedSongEventsAddOnceAtTheTopAndRemoveEveryRow) {
  storeLiked({});
  service.playlist(kLikedId, 2, 1);
  auto page = likedPage();
  ASSERT_TRUE(stepUntil([&] { return !page->fetching() && page->listStarted(); }));
  ASSERT_EQ(ids(*page->model()->songList.songs), QList<qint64>({1, 2}));

  // Song 2 is already in the list, so only 7, 8 and 9 are added, at the top in the event's order:
  // {7, 8, 9, 1, 2}.
  eventBus().fire(NotifyRefreshUserPlaylistEvent(kLikedId, SongListType::myFav,
                                                 OPUserPlaylistType::add, shared({7, 8, 9, 2})));
  drain();
  EXPECT_EQ(ids(*page->model()->songList.songs), QList<qint64>({7, 8, 9, 1, 2}));
  // Another list's event changes nothing here.
  eventBus().fire(
      NotifyRefreshUserPlaylistEvent(5, SongListType::song, OPUserPlaylistType::add, shared({50})));
  // A second row of song 8, so the delete below must remove every row of that song and not only
  // the first.
  page->model()->songList.songs->append(song(8));
  eventBus().fire(NotifyRefreshUserPlaylistEvent(kLikedId, SongListType::myFav,
                                                 OPUserPlaylistType::delete_, shared({8})));
  drain();
  EXPECT_EQ(ids(*page->model()->songList.songs), QList<qint64>({7, 9, 1, 2}));
  EXPECT_FALSE(page->songIds().contains(8));
}

// With no list id and no header the page must reach NoData and send no request to any playlist
// path; the ":id" pattern matches every id.
TEST_F(OwnLists, WithoutAListIdTheHeaderSuppliesItOrThePageShowsNoData) {
  MyPlaylistSource::getInstance().resetForTesting();
  auto page = likedPage();
  ASSERT_TRUE(stepUntil([&] { return page->loaderState()->state() != ViewLoaderState::Loading; }));
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::NoData)
      << "no header and no id: the page does not stay loading";
  EXPECT_TRUE(service.requests("service/playlist/:id/musicList").isEmpty());
  EXPECT_EQ(headerAsks, QList<qint64>({-1}));

  // This time the header gives id 901 and 2 songs, so a single page is enough, and the stored
  // liked list takes the header's id.
  MyPlaylistSource::getInstance().resetForTesting();
  PlayListInfo h;
  h.id = 901;
  h.name = QStringLiteral("乐迷喜欢的音乐");
  h.musicCount = 2;
  header = h;
  service.playlist(901, 2, 1);
  auto second = likedPage();
  ASSERT_TRUE(stepUntil([&] { return second->listStarted() && !second->fetching(); }));
  EXPECT_EQ(service.pages("service/playlist/901/musicList"), QStringList({"1"}));
  EXPECT_EQ(second->info().id, 901);
  EXPECT_EQ(second->title(), QStringLiteral("乐迷喜欢的音乐"));
  EXPECT_EQ(second->songCount(), 2);
  EXPECT_EQ(MyPlaylistSource::getInstance().myCollectSongList->id, 901)
      << "the page's list is the stored liked list";
}

TEST_F(OwnLists, HistoryShowsTheKeptHistoryAndFollowsIt) {
  // The history page reads this singleton's list directly and never asks the service.
  SongList& hist = HistoryPlaylistSource::getInstance().histSongList;
  hist.songs->clear();
  hist.songs->append({song(1), song(2)});
  HistoryPlaylistPage page;
  page.start();
  EXPECT_EQ(page.loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(page.songCount(), 2);
  EXPECT_EQ(page.pSrc(), QStringLiteral("左侧->播放历史->播放历史"));
  hist.songs->prepend(song(3));
  eventBus().fire(HistoryPlaylistEvent{});
  drain();
  EXPECT_EQ(ids(*page.model()->songList.songs), QList<qint64>({3, 1, 2}));
  EXPECT_TRUE(service.requests("service/playlist/:id/musicList").isEmpty());
  // Empties the singleton so later tests do not start with these songs.
  hist.songs->clear();
}

TEST_F(OwnLists, OwnPlaylistMovesAnAddedSongToTheTopAndClosesWhenDeleted) {
  int headers = 0;
  // The header answers on a later loop turn, as the service does.
  MySelfPlaylistPage::setHeaderRefresherForTesting([&](SongListPtr l) -> QCoro::Task<bool> {
    ++headers;
    auto get = CatalogueService::get(makeCatalogueRequest("service/playlist/info/31"));
    co_await std::move(get);
    co_return l != nullptr;
  });
  service.playlist(31, 3, 1);
  auto arg = std::make_shared<SongList>(31, QStringLiteral("跑步"));
  arg->sourceType = 5;
  MySelfPlaylistPage page;
  page.setRouteList(arg);
  page.start();
  ASSERT_TRUE(stepUntil([&] { return page.loaderState()->state() == ViewLoaderState::Succeed; }));
  ASSERT_TRUE(stepUntil([&] { return !page.fetching(); }));
  ASSERT_EQ(ids(*page.model()->songList.songs), QList<qint64>({1, 2, 3}));

  // Song 3 is already in the list, so it moves to the top instead of being added twice, and 9 is
  // added after it: {3, 9, 1, 2} with 4 entries in the song map.
  eventBus().fire(NotifyRefreshUserPlaylistEvent(31, SongListType::song, OPUserPlaylistType::add,
                                                 shared({3, 9})));
  drain();
  EXPECT_EQ(ids(*page.model()->songList.songs), QList<qint64>({3, 9, 1, 2}));
  EXPECT_EQ(page.songMap().size(), 4);
  EXPECT_EQ(headers, 2) << "a change asks for the header again";

  int closes = 0;
  QObject::connect(&page, &BasePlaylistPage::closeRequested, [&] { ++closes; });
  // Deleting list 32 must not close the page; deleting list 31 closes it exactly once.
  eventBus().fire(DelPlaylistEvent(std::make_shared<SongList>(32, QString())));
  eventBus().fire(DelPlaylistEvent(std::make_shared<SongList>(31, QString())));
  drain();
  EXPECT_EQ(closes, 1);

  // A header refresh that reports false must leave the second page in the Failed state.
  MySelfPlaylistPage failing;
  MySelfPlaylistPage::setHeaderRefresherForTesting([](SongListPtr) -> QCoro::Task<bool> {
    auto get = CatalogueService::get(makeCatalogueRequest("service/playlist/info/31"));
    co_await std::move(get);
    co_return false;
  });
  failing.setRouteList(arg);
  failing.start();
  ASSERT_TRUE(stepUntil([&] { return !failing.fetching(); }));
  EXPECT_EQ(failing.loaderState()->state(), ViewLoaderState::Failed);
  // Removes the hook so other tests use the page's own header refresh.
  MySelfPlaylistPage::setHeaderRefresherForTesting({});
}
