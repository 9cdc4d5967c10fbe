// The playlist, album, chart and AI playlist pages over the scripted
// service: their requests, paging by load-more, and when they fail.

#include <gtest/gtest.h>

#include "pages/detail/detail_ai_page.h"
#include "pages/detail/detail_album_page.h"
#include "pages/detail/detail_playlist_page.h"
#include "pages/detail/detail_ranking_page.h"
#include "scripted_service.h"

using namespace contenttest;

namespace {

// The route list has an empty name and the given sourceType (0 by default). start() sends the
// page's first requests.
template <class Page>
std::unique_ptr<Page> opened(qint64 id, int sourceType = 0) {
  auto arg = std::make_shared<SongList>(id, QString());
  arg->sourceType = sourceType;
  auto page = std::make_unique<Page>();
  page->setRouteList(arg);
  page->start();
  return page;
}

// Settled means the loader has left Loading, either Succeed or Failed.
bool settled(BasePlaylistPage& page) {
  return page.loaderState()->state() != ViewLoaderState::Loading;
}

// Pulls the list past its end, as the load-more list does, and waits for
// the footer to settle.
void loadMore(BasePlaylistPage& page) {
  page.refreshController()->pulledPastEnd(true);
  spinUntil([&] { return page.refreshController()->status() != RefreshController::Loading; });
  drain();
}

// A playlist header with sourceType 5, used wherever the header should succeed.
Json playlistHeader(qint64 id) {
  return Json{{"id", id},
              {"name", "长跑"},
              {"pic", "https://img.lirra.test/p.jpg"},
              {"creatorName", "乐迷"},
              {"creatorId", 8},
              {"description", "慢慢跑"},
              {"sourceType", 5}};
}

}  // namespace

// The source query comes from the route's sourceType. Page 1 shows 100 of the 250 songs, and two
// load-mores bring in pages 2 and 3.
TEST(DetailPages, APlaylistPagesByLoadMoreUpToItsLastPage) {
  ScriptedService service;
  service.on("service/playlist/info/7005", [](const Query& q) {
    EXPECT_EQ(q.value("source"), QStringLiteral("5"));
    return ok(playlistHeader(7005));
  });
  service.playlist(7005, 250);
  auto page = opened<DetailPlaylistPage>(7005, 5);
  ASSERT_TRUE(spinUntil([&] { return settled(*page); }));
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(page->title(), QStringLiteral("长跑"));
  EXPECT_EQ(page->descText(), QStringLiteral("慢慢跑"));
  EXPECT_EQ(page->songCount(), 100);
  EXPECT_EQ(page->refreshController()->status(), RefreshController::Idle);
  loadMore(*page);
  loadMore(*page);
  EXPECT_EQ(service.pages("service/playlist/7005/musicList"), QStringList({"1", "2", "3"}));
  EXPECT_EQ(page->songCount(), 250);
  EXPECT_EQ(page->refreshController()->status(), RefreshController::NoMore);
  EXPECT_EQ(service.requests("service/playlist/info/7005").size(), 3)
      << "every load-more asks for the header again";
  EXPECT_EQ(page->model()->songList.songs->first()->pSrc, QString())
      << "the playlist page has no name part";
}

TEST(DetailPages, APlaylistAnswerWithoutPageNumberCountsAsPageOne) {
  ScriptedService service;
  service.on("service/playlist/info/:id", [](const Query&) { return refused(); });
  // The answer has no pageNum, and the ids start at pn * 1000, so each page's songs are distinct.
  service.on("service/playlist/7009/musicList", [](const Query& q) {
    return ok(Json{{"total", 250}, {"list", songsJson(q.value("pn").toInt() * 1000, 100)}});
  });
  auto page = opened<DetailPlaylistPage>(7009, 5);
  ASSERT_TRUE(spinUntil([&] { return settled(*page); }));
  // A header code other than "200" still counts.
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
  loadMore(*page);
  // With no page number in the answer, the first answer is taken as page 1, so the next load-more
  // asks for page 2.
  EXPECT_EQ(service.pages("service/playlist/7009/musicList"), QStringList({"1", "2"}));
}

TEST(DetailPages, APlaylistWithoutHeaderAnswerOrWithAFailedPageFails) {
  ScriptedService service;
  service.on("service/playlist/info/:id", [](const Query&) { return std::nullopt; });
  service.playlist(7001, 12);
  auto page = opened<DetailPlaylistPage>(7001, 5);
  // The test waits until the list has been asked for, so that both answers have been handled
  // before the state is checked.
  ASSERT_TRUE(
      spinUntil([&] { return service.requests("service/playlist/:id/musicList").size() == 1; }));
  drain();
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Failed)
      << "songs arrived, but the header failed";

  // For the retry, the header now succeeds and the list is refused; either failing leaves the page
  // Failed.
  service.on("service/playlist/info/:id", [](const Query&) { return ok(playlistHeader(7001)); });
  service.on("service/playlist/7001/musicList", [](const Query&) { return refused(); });
  page->retry();
  drain();
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Failed);
}

TEST(DetailPages, AnAlbumShowsItsHeaderAndFailsWithoutAlbumInfo) {
  ScriptedService service;
  service.on("service/album/501", [](const Query&) {
    return ok(Json{{"albumInfo",
                    {{"albumId", 501},
                     {"name", "晴天以后"},
                     {"pic", "https://img.lirra.test/a.jpg"},
                     {"info", "一张专辑"},
                     {"artistId", 301},
                     {"artist", "林一川"},
                     {"showtime", "2019-07-31"},
                     {"artists", Json::array()}}}});
  });
  // The songs answer reports a total of 7 and returns all 7 at once, so the footer ends at NoMore.
  service.on("service/album/music/:id", [](const Query& q) {
    return ok(Json{
        {"total", 7}, {"rn", 100}, {"pn", q.value("pn").toInt()}, {"resultList", songsJson(1, 7)}});
  });
  auto page = opened<DetailAlbumPage>(501, 6);
  ASSERT_TRUE(spinUntil([&] { return settled(*page); }));
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(page->title(), QStringLiteral("晴天以后"));
  EXPECT_EQ(page->descText(), QStringLiteral("一张专辑"));
  EXPECT_EQ(page->songCount(), 7);
  EXPECT_EQ(page->refreshController()->status(), RefreshController::NoMore);
  EXPECT_EQ(page->model()->songList.songs->first()->pSrc, QStringLiteral("专辑详情页"));

  // Without albumInfo the album page fails, even though the songs path still answers.
  service.on("service/album/502", [](const Query&) { return ok(Json::object()); });
  auto noInfo = opened<DetailAlbumPage>(502, 6);
  ASSERT_TRUE(spinUntil([&] { return settled(*noInfo); }));
  drain();
  EXPECT_EQ(noInfo->loaderState()->state(), ViewLoaderState::Failed);
}

// A chart is one page of 100 asked with pn 1 and rn 100. Its description is "更新时间: " followed by
// pub, and a load-more sends nothing.
TEST(DetailPages, AChartShowsOneHundredSongsAndNoMore) {
  ScriptedService service;
  service.on("service/bang/16/musics", [](const Query& q) {
    EXPECT_EQ(q.value("pn"), QStringLiteral("1"));
    EXPECT_EQ(q.value("rn"), QStringLiteral("100"));
    return ok(Json{{"id", 16},
                   {"name", "热歌榜"},
                   {"pic", "https://img.lirra.test/b.jpg"},
                   {"pub", "今天"},
                   {"musics", songsJson(1, 100)}});
  });
  auto page = opened<DetailRankingPage>(16);
  ASSERT_TRUE(spinUntil([&] { return settled(*page); }));
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(page->songCount(), 100);
  EXPECT_EQ(page->title(), QStringLiteral("热歌榜"));
  EXPECT_EQ(page->descText(), QStringLiteral("更新时间: 今天"));
  EXPECT_EQ(page->refreshController()->status(), RefreshController::NoMore);
  loadMore(*page);
  EXPECT_EQ(service.requests("service/bang/16/musics").size(), 1)
      << "no load-more after the one page";

  service.on("service/bang/17/musics", [](const Query&) { return std::nullopt; });
  auto failed = opened<DetailRankingPage>(17);
  ASSERT_TRUE(spinUntil([&] { return settled(*failed); }));
  EXPECT_EQ(failed->loaderState()->state(), ViewLoaderState::Failed);
}

TEST(DetailPages, AnAiPlaylistIsNamedByItsAnswerAndFailsWithoutMusicList) {
  ScriptedService service;
  service.on("service/home/aiPlaylistDetail", [](const Query& q) -> std::optional<CatalogueReply> {
    // Index 2 answers only a title. Without musicList the page fails.
    if (q.value("index") == QLatin1String("2")) return ok(Json{{"title", "午后"}});
    return ok(Json{{"title", "午后"}, {"subTitle", "慵懒的午后"}, {"musicList", songsJson(1, 8)}});
  });
  // The route id is sent as the index query value.
  auto page = opened<DetailAIPage>(1);
  ASSERT_TRUE(spinUntil([&] { return settled(*page); }));
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
  // A zero-width space follows each character of the answered title.
  EXPECT_EQ(page->title(), QStringLiteral("午\u200b后\u200b"));
  EXPECT_EQ(page->descText(), QStringLiteral("慵懒的午后"));
  EXPECT_EQ(page->songCount(), 8);
  EXPECT_EQ(page->pageName(), QStringLiteral("ai歌单"));

  auto failed = opened<DetailAIPage>(2);
  ASSERT_TRUE(spinUntil([&] { return settled(*failed); }));
  EXPECT_EQ(failed->loaderState()->state(), ViewLoaderState::Failed);
}
