// The artist page (its three first requests, per-tab paging, the follow
// button, counts and playing) and the user home page (labels, events, the
// routes of its cards).

#include <gtest/gtest.h>

#include "eventbus/events.h"
#include "models/follow_singer_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/user_model.h"
#include "pages/common/content_player.h"
#include "pages/detail/artist/detail_artist_page.h"
#include "pages/user_home_page/my_home_page.h"
#include "route/page_routers.h"
#include "scripted_service.h"
#include "widget/song_item/song_list_grid_model.h"

using namespace contenttest;

namespace {

// An artist with songs and albums of the given numbers, paged by rn.
void artist(ScriptedService& s, qint64 id, int fans, int songs, int albums) {
  // Header answer for the artist id: the fan and song counts come from the arguments, while
  // description and alias stay empty. The header drives countLine and hasHeader below.
  s.on(QStringLiteral("service/artist/%1").arg(id), [=](const Query&) {
    return ok(Json{{"artistInfo",
                    {{"id", id},
                     {"name", "林一川"},
                     {"pic", "https://img.lirra.test/ar.jpg"},
                     {"fansCnt", fans},
                     {"musicCnt", songs},
                     {"desc", ""},
                     {"aliasName", ""}}}});
  });
  // Songs answer for 1-based page pn of size rn, cut from a run of `songs` numbered songs. For
  // example, songs 45, rn 20, pn 3 gives n = max(0, min(20, 45 - 40)) = 5 songs starting at 41.
  s.on(QStringLiteral("service/artist/music/%1").arg(id), [=](const Query& q) {
    const int pn = q.value("pn").toInt(), rn = q.value("rn").toInt();
    // The page must send the artist id as a query value as well as in the path.
    EXPECT_EQ(q.value("artistId"), QString::number(id));
    // The outer max keeps a page past the end at zero songs instead of a negative count.
    const int n = std::max(0, std::min(rn, songs - (pn - 1) * rn));
    return ok(Json{
        {"total", songs}, {"rn", rn}, {"pn", pn}, {"resultList", songsJson((pn - 1) * rn + 1, n)}});
  });
  // Albums answer. Album ids are 500 plus the zero-based index. With pn 2, rn 20 and albums 25,
  // the loop runs i = 20..24 and gives five albums, 520..524.
  s.on(QStringLiteral("service/artist/album/%1").arg(id), [=](const Query& q) {
    const int pn = q.value("pn").toInt(), rn = q.value("rn").toInt();
    Json list = Json::array();
    for (int i = (pn - 1) * rn; i < std::min(albums, pn * rn); ++i)
      list.push_back({{"albumId", 500 + i},
                      {"name", "专辑"},
                      {"pic", ""},
                      {"artist", "林一川"},
                      {"artistId", id},
                      {"showtime", "2019-07-31"}});
    // Past the last album the answer is an empty object, with no total and no list at all, not an
    // empty list.
    if (list.empty()) return ok(Json::object());
    return ok(Json{{"total", albums}, {"rn", rn}, {"pn", pn}, {"resultList", list}});
  });
}

// The follow model and the argument (id, source path, trace id) are set before start(), which
// sends the first requests. The source path later becomes the page's pSrc with "->歌手详情页" added.
std::unique_ptr<DetailArtistPage> artistPage(qint64 id, SingerByFollowModel* follow) {
  auto page = std::make_unique<DetailArtistPage>();
  page->setFollowModel(follow);
  page->setArgument(ArtistPageParam{id, QStringLiteral("搜索->歌手"), QStringLiteral("tid")});
  page->start();
  return page;
}

// Pulling past the end asks the current tab for its next page. The wait ends once the footer
// leaves Loading, whether it ends as Idle, NoMore or a failure.
void loadMore(DetailArtistPage& page) {
  page.refreshController()->pulledPastEnd(true);
  spinUntil([&] { return page.refreshController()->status() != RefreshController::Loading; });
  drain();
}

}  // namespace

// With 45 songs and 25 albums, a first page of 20 fills both tabs. The songs then need 3 pages and
// the albums need 2.
TEST(ArtistPage, TabsPageIndependentlyAndASwitchResetsTheFooter) {
  ScriptedService service;
  SingerByFollowModel follow;
  artist(service, 301, 12345, 45, 25);
  auto page = artistPage(301, &follow);
  ASSERT_TRUE(spinUntil([&] { return page->loaderState()->state() == ViewLoaderState::Succeed; }));
  drain();
  // The first load took one page of 20 from each list.
  EXPECT_EQ(page->songCount(), 20);
  EXPECT_EQ(page->albumGrid()->count(), 20);
  EXPECT_EQ(page->pSrc(), QStringLiteral("搜索->歌手->歌手详情页"));

  // On the songs tab, page 2 adds 20 and page 3 adds the last 5, giving 45.
  loadMore(*page);
  loadMore(*page);
  EXPECT_EQ(service.pages("service/artist/music/301"), QStringList({"1", "2", "3"}));
  EXPECT_EQ(page->songCount(), 45);
  EXPECT_EQ(page->refreshController()->status(), RefreshController::NoMore)
      << "45 songs: 45 / 20 rounds down to 2, so 3 pages";
  // Loading more on the songs tab never touched the album list.
  EXPECT_EQ(service.pages("service/artist/album/301"), QStringList({"1"}));

  int scrolls = 0;
  QObject::connect(page.get(), &DetailArtistPage::scrollToTopRequested, [&] { ++scrolls; });
  // Tab 1 is the album tab. Switching to it asks for one scroll to top and moves the footer from
  // the songs' NoMore back to Idle.
  page->selectTab(1);
  EXPECT_EQ(scrolls, 1);
  EXPECT_EQ(page->refreshController()->status(), RefreshController::Idle)
      << "the album tab may load more";
  // The footer now pages the albums: page 2 holds the remaining 5, giving 25.
  loadMore(*page);
  EXPECT_EQ(service.pages("service/artist/album/301"), QStringList({"1", "2"}));
  EXPECT_EQ(page->albumGrid()->count(), 25);
  EXPECT_EQ(service.pages("service/artist/music/301").size(), 3) << "the songs tab was not asked";
  EXPECT_EQ(page->albumGrid()->playSource(), QStringLiteral("artistDetailPage"));
}

TEST(ArtistPage, CountsAndPlayingTheLoadedSongs) {
  struct Case {
    int fans;
    const char* line;
  };
  // Per these cases, 12345 fans show as "1.2w" while 10000 still shows in full. The song part is
  // the header's musicCnt.
  for (const Case& c : {Case{12345, "粉丝:1.2w  歌曲:45"}, Case{10000, "粉丝:10000  歌曲:45"}}) {
    ScriptedService service;
    SingerByFollowModel follow;
    artist(service, 302, c.fans, 45, 0);
    auto page = artistPage(302, &follow);
    ASSERT_TRUE(spinUntil([&] { return page->hasHeader(); }));
    EXPECT_EQ(page->countLine(), QString::fromUtf8(c.line));
  }

  ScriptedService service;
  SingerByFollowModel follow;
  artist(service, 303, 1, 45, 0);
  auto page = artistPage(303, &follow);
  ASSERT_TRUE(spinUntil([&] { return page->songCount() == 20; }));
  QList<std::pair<SongListPtr, int>> plays;
  // Only the second player slot is given here, and it records each list and start position.
  ContentPlayer::setPlayersForTesting({}, [&](SongListPtr l, int p) { plays.append({l, p}); });
  // Row 2 plays from position 2; playAll starts at 0.
  page->playRow(2);
  page->playAll();
  // The players are cleared before the asserts, so the lambda that captures the local list is not
  // left installed.
  ContentPlayer::setPlayersForTesting({}, {});
  ASSERT_EQ(plays.size(), 2);
  EXPECT_EQ(plays[0].first->id, -12);
  EXPECT_EQ(plays[0].first->name, QStringLiteral("歌手页"));
  EXPECT_EQ(plays[0].second, 2);
  // The played list holds only the loaded page, not the 45 the header reports.
  EXPECT_EQ(plays[0].first->songs->size(), 20) << "only the songs loaded so far";
  EXPECT_EQ(plays[1].second, 0);
}

TEST(ArtistPage, FailuresOfTheFirstLoad) {
  ScriptedService service;
  SingerByFollowModel follow;
  artist(service, 304, 1, 5, 1);
  // Registered after artist(), this handler is the one that answers the songs path, as the Failed
  // state below shows. A missing answer to one of the first requests fails the whole page.
  service.on("service/artist/music/304", [](const Query&) { return std::nullopt; });
  auto page = artistPage(304, &follow);
  ASSERT_TRUE(spinUntil([&] { return page->loaderState()->state() == ViewLoaderState::Failed; }));

  service.on("service/artist/305", [](const Query&) { return refused(); });
  // Artist 306 gets the full script, then its header is replaced by a refusal, while the songs and
  // albums still answer.
  artist(service, 306, 1, 5, 1);
  service.on("service/artist/306", [](const Query&) { return refused(); });
  auto noHeader = artistPage(306, &follow);
  ASSERT_TRUE(spinUntil([&] { return noHeader->songCount() == 5; }));
  drain();
  EXPECT_EQ(noHeader->loaderState()->state(), ViewLoaderState::Succeed)
      << "a header code other than 200 only leaves the header empty";
  EXPECT_FALSE(noHeader->hasHeader());
}

// The songs fail once while the albums succeed. The retry must ask for the songs again without
// appending album page 1 a second time.
TEST(ArtistPage, TheRetryAfterAPartlyFailedFirstLoadStartsTheListsAgain) {
  ScriptedService service;
  SingerByFollowModel follow;
  artist(service, 307, 1, 5, 3);
  service.on("service/artist/music/307", [](const Query&) { return std::nullopt; });
  auto page = artistPage(307, &follow);
  ASSERT_TRUE(spinUntil([&] { return page->loaderState()->state() == ViewLoaderState::Failed; }));
  drain();
  EXPECT_EQ(page->albumGrid()->count(), 3) << "the albums came";

  // Registering the script again replaces the failing songs handler.
  artist(service, 307, 1, 5, 3);  // the songs answer again
  page->retry();
  ASSERT_TRUE(spinUntil([&] { return page->loaderState()->state() == ViewLoaderState::Succeed; }));
  drain();
  EXPECT_EQ(page->songCount(), 5);
  EXPECT_EQ(page->albumGrid()->count(), 3) << "page 1 of the albums once";
  // The model's own album list also holds the 3 albums once, not only the grid.
  EXPECT_EQ(page->model()->artistAlbumList()->resultList->size(), 3);
}

TEST(ArtistPage, FollowingLoggedOutAsksForLoginAndDoesNotFlip) {
  ScriptedService service;
  UserModel user;
  // The current user is a local here, so it is reset to nullptr at the end. Otherwise later tests
  // would reach a destroyed object.
  UserModel::setCurrent(&user);
  int dialogs = 0;
  // The login dialog only counts its calls and returns at once, so nobody is logged in afterwards.
  user.setLoginDialog([&]() -> QCoro::Task<> {
    ++dialogs;
    co_return;
  });
  SingerByFollowModel follow;
  artist(service, 307, 1, 1, 0);
  auto page = artistPage(307, &follow);
  ASSERT_TRUE(spinUntil([&] { return page->hasHeader(); }));
  // doFocus is the follow button's action. Logged out, it opens the login dialog and leaves both
  // the button and the follow list unchanged.
  page->doFocus();
  drain();
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(page->followed());
  EXPECT_TRUE(follow.followSingerList().isEmpty());
  UserModel::setCurrent(nullptr);
}

TEST(UserHome, LabelsFollowTheListsAndOnlyTheUsersOwnEvents) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  // MyPlaylistSource is a process-wide instance, so it is reset here and again at the end, so that
  // no test sees another test's lists.
  src.resetForTesting();
  for (int i = 0; i < 120; ++i) {
    auto s = std::make_shared<Song>();
    s->id = i + 1;
    src.myCollectSongList->songs->append(s);
  }
  MyHomePage home;
  // With nobody logged in, the nickname is 未登录 and the description is empty.
  EXPECT_EQ(home.nickname(), QStringLiteral("未登录"));
  EXPECT_EQ(home.selfDescription(), QString());
  EXPECT_EQ(home.tabLabels(),
            QStringList({"我喜欢 120", "收藏歌单 0", "收藏专辑 0", "自建歌单 0"}));

  QList<std::pair<SongListPtr, int>> plays;
  ContentPlayer::setPlayersForTesting({}, [&](SongListPtr l, int p) { plays.append({l, p}); });
  // Playing a liked song hands over a copy holding all 120 songs, starting at the given row.
  home.playLiked(4);
  ContentPlayer::setPlayersForTesting({}, {});
  ASSERT_EQ(plays.size(), 1);
  EXPECT_EQ(plays[0].second, 4);
  EXPECT_NE(plays[0].first, src.myCollectSongList) << "a copy of the liked list plays";
  EXPECT_EQ(plays[0].first->songs->size(), 120);

  // One collection event carries an album (type album, sourceType 6) and a playlist (sourceType
  // 5). The page sorts them into two tabs by type.
  auto album = std::make_shared<SongList>(501, QStringLiteral("专辑"));
  album->sourceType = 6;
  album->type = SongListType::album;
  auto playlist = std::make_shared<SongList>(7001, QStringLiteral("歌单"));
  playlist->sourceType = 5;
  auto lists =
      std::make_shared<std::vector<SongListPtr>>(std::vector<SongListPtr>{album, playlist});
  // The event for user 77 is dropped, because the current user id is -1 while nobody is logged in.
  eventBus().fire(RefreshCollectPlaylistEvent(77, lists, QuerySrc::dataModel));
  drain();
  EXPECT_TRUE(home.playlistTab().isEmpty()) << "another user's lists are ignored";
  eventBus().fire(RefreshCollectPlaylistEvent(-1, lists, QuerySrc::dataModel));
  drain();
  ASSERT_EQ(home.playlistTab().size(), 1);
  EXPECT_EQ(home.playlistTab()[0], playlist);
  ASSERT_EQ(home.albumTab().size(), 1);
  EXPECT_EQ(home.albumTab()[0], album);

  // The user-created list lives in the source's mySelfPlaylist. The event itself carries an empty
  // list, yet the label reads 1, so the count comes from the source.
  auto created = std::make_shared<SongList>(31, QStringLiteral("跑步"));
  created->creatorId = -1;
  src.mySelfPlaylist = {created};
  eventBus().fire(RefreshUserCreatePlaylistEvent(-1, {}, QuerySrc::dataModel));
  drain();
  EXPECT_EQ(home.tabLabels(),
            QStringList({"我喜欢 120", "收藏歌单 1", "收藏专辑 1", "自建歌单 1"}));
  src.resetForTesting();
}

// Cards are routed by type: an album opens the album page. Otherwise a playlist whose creatorId
// matches the current user (-1 here) opens the own-list page, and any other playlist opens the
// playlist detail page.
TEST(UserHome, CardsOpenTheRightDetailPage) {
  QStringList routes;
  PageRouters::setContentPusher(
      [&](const QString& name, const RouteArgs&) { routes.append(name); });
  auto album = std::make_shared<SongList>(501, QStringLiteral("专辑"));
  album->sourceType = 6;
  album->type = SongListType::album;
  auto own = std::make_shared<SongList>(31, QStringLiteral("跑步"));
  own->creatorId = -1;  // nobody logged in: the user id is -1
  auto other = std::make_shared<SongList>(7001, QStringLiteral("歌单"));
  other->creatorId = 8;
  SongListGridModel grid;
  grid.setListPtrs({album, own, other});
  for (int i = 0; i < 3; ++i) grid.open(i);
  // The pusher captures the local routes list, so it is removed before the test ends.
  PageRouters::setContentPusher({});
  EXPECT_EQ(routes, QStringList({"detailAlbumPage", "mySelfPlaylistPage", "detailPlaylistPage"}));
}
