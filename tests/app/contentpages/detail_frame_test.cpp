// The list detail frame: counting answers, the header's fallbacks, playing
// copies of the list, and the fetch-all loop with its retries on manual time.

#include <gtest/gtest.h>

#include "pages/common/content_player.h"
#include "pages/detail/base_playlist_page.h"
#include "scripted_service.h"
#include "utils/app_clock.h"

using namespace contenttest;

namespace {

// A route list with sourceType 5, given by id.
SongListPtr listArg(qint64 id) {
  auto l = std::make_shared<SongList>(id, QStringLiteral("跑步"));
  l->sourceType = 5;
  return l;
}

// A frame page started on a list: its own header counts at once, its list
// request only sets Loading, so the loop below is the only thing that asks.
std::unique_ptr<BasePlaylistPage> framePage(qint64 id) {
  auto page = std::make_unique<BasePlaylistPage>();
  // The songs' pSrc is built as parent name, "->", page name, which is checked in the fetch-all
  // test.
  page->setRouteList(listArg(id));
  page->setParentName(QStringLiteral("我的->音乐"));
  page->setPageName(QStringLiteral("自建歌单"));
  page->start();
  return page;
}

// done is set when the loop's coroutine ends, all holds what it returned, and callbacks counts
// calls of the callback passed in.
struct LoopRun {
  bool done = false;
  bool all = false;
  int callbacks = 0;
};

// Starts the loop and steps manual time a second at a time until it ends.
void runLoop(BasePlaylistPage* page, LoopRun& run) {
  // The run record is taken by reference, so the stepping loop below sees the coroutine's results
  // as they are written.
  auto task = [](BasePlaylistPage* p, LoopRun& r) -> QCoro::Task<> {
    std::function<void()> callback = [&r] { r.callbacks += 1; };
    auto loop = p->doCircleGetAllListInfo(true, std::move(callback));
    r.all = co_await std::move(loop);
    r.done = true;
  };
  auto t = task(page, run);
  // At most 50 steps. Each step drains pending work and, if the loop is still running, moves
  // manual time by one retry delay so that a waiting retry can fire.
  for (int i = 0; i < 50 && !run.done; ++i) {
    drain();
    if (!run.done) AppClock::advance(BasePlaylistPage::kRetryDelayMs);
  }
  drain();
}

class DetailFrame : public ::testing::Test {
 protected:
  // Manual time lets a retry wait pass only when runLoop advances it. Real time is restored so
  // that other tests are unaffected.
  void SetUp() override { AppClock::useManualTime(1700000000000); }
  void TearDown() override { AppClock::useRealTime(); }
  ScriptedService service;
};

}  // namespace

TEST_F(DetailFrame, FetchAllReadsEveryPageOfAHundred) {
  struct Case {
    int total;
    QStringList pages;
  };
  // 200 songs: the third page is asked for and holds nothing.
  for (const Case& c : {Case{250, {"1", "2", "3"}}, Case{200, {"1", "2", "3"}}, Case{0, {"1"}}}) {
    SCOPED_TRACE(c.total);
    service.clearRequests();
    service.playlist(40, c.total);
    auto page = framePage(40);
    LoopRun run;
    runLoop(page.get(), run);
    ASSERT_TRUE(run.done);
    EXPECT_TRUE(run.all);
    EXPECT_EQ(service.pages("service/playlist/40/musicList"), c.pages);
    EXPECT_EQ(page->songCount(), c.total);
    EXPECT_EQ(page->total(), c.total);
    EXPECT_EQ(page->refreshController()->status(), RefreshController::NoMore);
    EXPECT_EQ(run.callbacks, 1) << "the callback runs after the first page only";
    EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
    // The songs come in the service's order, with the view's source text.
    if (c.total > 0) {
      EXPECT_EQ(page->model()->songList.songs->first()->id, 1);
      EXPECT_EQ(page->model()->songList.songs->last()->id, c.total);
      EXPECT_EQ(page->model()->songList.songs->first()->pSrc,
                QStringLiteral("我的->音乐->自建歌单"));
    }
  }
}

// Page 1 is asked four times in all, at one retry delay apart, before the loader fails. The
// callback still runs once.
TEST_F(DetailFrame, AFirstPageWithoutAnswerIsTriedFourTimesThenFails) {
  service.on("service/playlist/41/musicList", [](const Query&) { return std::nullopt; });
  auto page = framePage(41);
  LoopRun run;
  runLoop(page.get(), run);
  ASSERT_TRUE(run.done);
  EXPECT_FALSE(run.all);
  EXPECT_EQ(service.pages("service/playlist/41/musicList"), QStringList({"1", "1", "1", "1"}));
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Failed);
  EXPECT_EQ(run.callbacks, 1);
}

// Page 3 gets no answer four times; the 200 songs before it stay. The footer remains Idle, so a
// later load-more can try again.
TEST_F(DetailFrame, ALaterPageFailingKeepsThePagesBefore) {
  service.playlist(42, 250);
  // This handler replaces the one that playlist() registered. It answers pageNum and total itself,
  // and no answer at all for page 3.
  service.on("service/playlist/42/musicList", [&](const Query& q) -> std::optional<CatalogueReply> {
    if (q.value("pn") == QLatin1String("3")) return std::nullopt;
    Json data{{"pageNum", q.value("pn").toInt()},
              {"total", 250},
              {"list", songsJson((q.value("pn").toInt() - 1) * 100 + 1, 100)}};
    return ok(data);
  });
  auto page = framePage(42);
  LoopRun run;
  runLoop(page.get(), run);
  ASSERT_TRUE(run.done);
  EXPECT_FALSE(run.all);
  EXPECT_EQ(service.pages("service/playlist/42/musicList"),
            QStringList({"1", "2", "3", "3", "3", "3"}));
  EXPECT_EQ(page->songCount(), 200);
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(page->refreshController()->status(), RefreshController::Idle);
  EXPECT_EQ(run.callbacks, 1) << "a later page never calls the callback";
}

// A refused answer, unlike a missing one, gets no retry and no callback.
TEST_F(DetailFrame, AnotherCodeFailsAtOnceWithoutCallback) {
  service.on("service/playlist/43/musicList", [](const Query&) { return refused(); });
  auto page = framePage(43);
  LoopRun run;
  runLoop(page.get(), run);
  EXPECT_EQ(service.pages("service/playlist/43/musicList"), QStringList({"1"}));
  EXPECT_EQ(page->loaderState()->state(), ViewLoaderState::Failed);
  EXPECT_EQ(run.callbacks, 0);
}

// 450 songs would need five pages. Page 2 is held so that the page can be destroyed while that
// request is in flight.
TEST_F(DetailFrame, LeavingThePageStopsTheLoop) {
  service.playlist(44, 450);
  service.hold("service/playlist/44/musicList",
               [](const Query& q) { return q.value("pn") == QLatin1String("2"); });
  auto page = framePage(44);
  LoopRun run;
  auto task = [](BasePlaylistPage* p, LoopRun& r) -> QCoro::Task<> {
    std::function<void()> callback = [&r] { r.callbacks += 1; };
    auto loop = p->doCircleGetAllListInfo(true, std::move(callback));
    r.all = co_await std::move(loop);
    r.done = true;
  }(page.get(), run);
  // A single pending request means page 1 has been taken in (100 songs) and page 2 is waiting.
  ASSERT_TRUE(spinUntil([&] { return service.pending() == 1; }));
  EXPECT_EQ(page->songCount(), 100);
  page.reset();  // the view left the tree while page 2 was on the way
  service.release();
  // After release the loop still ends, returning false, and asks for no page beyond 2.
  ASSERT_TRUE(spinUntil([&] { return run.done; }));
  EXPECT_FALSE(run.all);
  EXPECT_EQ(service.pages("service/playlist/44/musicList"), QStringList({"1", "2"}));
}

// The loader needs two answers. start() counts the frame's header as one, and doRequestSuc
// supplies the second.
TEST_F(DetailFrame, TwoAnswersMakeTheLoaderSucceed) {
  BasePlaylistPage page;
  page.setRouteList(listArg(45));
  page.start();  // the frame's header counts one
  EXPECT_EQ(page.loaderState()->state(), ViewLoaderState::Loading);
  page.doRequestSuc();
  EXPECT_EQ(page.loaderState()->state(), ViewLoaderState::Succeed);
  page.doRequest(false);  // a load-more counts anew
  EXPECT_EQ(page.answerCount(), 1);
}

TEST_F(DetailFrame, HeaderCoverDateAndPlaying) {
  auto arg = listArg(46);
  arg->createTime = QStringLiteral("2023-05-07 10:00:00");
  BasePlaylistPage page;
  page.setRouteList(arg);
  page.start();
  // The creation time is cut to its date and written as 年/月/日.
  EXPECT_EQ(page.formatShowTime(), QStringLiteral("2023年05月07日"));
  EXPECT_TRUE(page.cover().endsWith("playlistIcon/def_playlist_cover.svg"))
      << "an empty list without a cover shows the default cover";

  QList<std::pair<SongListPtr, int>> plays;
  ContentPlayer::setPlayersForTesting({}, [&](SongListPtr l, int p) { plays.append({l, p}); });
  page.onTapAllPlayItem();
  EXPECT_TRUE(plays.isEmpty()) << "play-all of an empty list does nothing";

  auto song = std::make_shared<Song>();
  song->id = 9;
  song->albumPic = QStringLiteral("https://img.lirra.test/album/9.jpg");
  // Once songs exist, the cover falls back to the first song's album picture.
  page.model()->songList.songs->append({song, song, song});
  EXPECT_EQ(page.cover(), song->albumPic) << "the first song's album picture stands in";
  page.onTapItem(2);
  page.onTapAllPlayItem();
  ContentPlayer::setPlayersForTesting({}, {});
  ASSERT_EQ(plays.size(), 2);
  EXPECT_EQ(plays[0].second, 2);
  EXPECT_EQ(plays[1].second, 0);
  // The player gets its own copy, which still holds all three songs and the route list's id.
  EXPECT_NE(plays[0].first.get(), &page.model()->songList) << "a copy is played";
  EXPECT_EQ(plays[0].first->songs->size(), 3);
  EXPECT_EQ(plays[0].first->id, 46);

  // Both the route argument and the model get an unparseable time, so neither can supply a date
  // and the result is empty.
  arg->createTime = QStringLiteral("someday");
  page.model()->songList.createTime = QStringLiteral("someday");
  EXPECT_EQ(page.formatShowTime(), QString());
}
