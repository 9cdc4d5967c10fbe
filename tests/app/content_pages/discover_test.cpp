// The discover page against the music service fake: the index becomes its
// blocks in order, the blocks' own requests and refresh rules, the ranking
// rows that every chart ends with, the AI playlist's play under the loading
// dialog, and the failed index with its retry.
#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "pages/disc/disc_main_page_model.h"
#include "pages_support.h"

namespace {

using pagestest::json;
using pagestest::PagesTest;
using pagestest::Recorder;

// Song ids of the fixture, repeated to the given length.
json chartIds(int n) {
  json ids = json::array();
  for (int i = 0; i < n; ++i) ids.push_back(1001 + i % 40);
  return ids;
}

json chart(int id, int songs) {
  return {{"id", id},
          {"name", "榜" + std::to_string(id)},
          {"pic", ""},
          {"info", ""},
          {"pub", "2026-12-01"},
          {"songs", chartIds(songs)}};
}

class Discover : public PagesTest {
 protected:
  Recorder rec;

  std::unique_ptr<DiscMainPageModel> openPage() {
    auto page = std::make_unique<DiscMainPageModel>(rec.context());
    EXPECT_TRUE(svc::spinUntil([&] { return page->loaderState()->state() != 1; }));
    return page;
  }
  // Every block has answered (and finished its follow-up requests).
  static bool settled(const DiscMainPageModel& page) {
    for (const DiscBlockModel* b : page.blocks())
      if (b->requesting()) return false;
    return true;
  }
  static DiscBlockModel* blockOf(const DiscMainPageModel& page, ModType type) {
    for (DiscBlockModel* b : page.blocks())
      if (b->mod().type == type) return b;
    return nullptr;
  }
};

TEST_F(Discover, IndexBecomesItsBlocksInOrderEachLoadingItsModule) {
  auto page = openPage();
  ASSERT_EQ(page->loaderState()->state(), int(ViewLoaderState::Succeed));
  ASSERT_EQ(page->blocks().size(), 3) << "the video module makes no block";
  EXPECT_TRUE(page->hasSpacer());
  const int kinds[] = {2, 4, 5};
  const double margins[] = {30, 25, 30};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(page->blocks()[i]->kind(), kinds[i]);
    EXPECT_EQ(page->blocks()[i]->bottomMargin(), margins[i]);
  }
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  for (DiscBlockModel* b : page->blocks()) {
    EXPECT_TRUE(b->shown()) << b->name().toStdString();
    b->setInnerWidth(1000);
    EXPECT_TRUE(b->drawn()) << b->name().toStdString();
  }
  EXPECT_EQ(asked("/api/service/home/module"), 3u);

  // Rankings: the empty chart is dropped, the others grow from their 3
  // module songs to the shortest fetched chart (10), hence 10 × 78 + 80.
  DiscBlockModel* ranking = blockOf(*page, ModType::ranking);
  ASSERT_EQ(ranking->charts().size(), 2);
  EXPECT_EQ(ranking->rankingRows(), 10);
  for (const BangList& c : ranking->charts()) EXPECT_EQ(c.musics.size(), 10);
  EXPECT_EQ(ranking->blockHeight(), 860);
  EXPECT_EQ(ranking->row().step, 2);
  EXPECT_EQ(ranking->gap(), 40);
  for (const auto& r : svc::apiRequests("/api/service/bang/16/musics"))
    EXPECT_EQ(r.at("query").value("rn", ""), "50");

  DiscBlockModel* lists = blockOf(*page, ModType::songList);
  EXPECT_EQ(lists->row().step, 5);
  EXPECT_DOUBLE_EQ(lists->itemHeight(), lists->itemWidth() + 50);
  DiscBlockModel* ai = blockOf(*page, ModType::aiSongList);
  EXPECT_DOUBLE_EQ(ai->itemHeight(), ai->itemWidth() * 83 / 185);
  EXPECT_EQ(ai->items().at(1).toMap().value("color").toString(), QStringLiteral("#AC97FF"));
}

// The blocks appear top down in the index's order: while the ranking block
// still fetches its charts' rows, the blocks under it wait, so that it is
// never inserted above blocks already drawn; a refresh keeps it drawn while
// it loads. A ranking without content holds nothing up.
TEST_F(Discover, BlocksAppearInTheirOrderAndARefreshKeepsTheRankingDrawn) {
  const auto stallCharts = [] {
    for (const char* path : {"/api/service/bang/16/musics", "/api/service/bang/17/musics"})
      svc::apiControl("POST", "/__control/faults",
                      {{"path", path}, {"stall_ms", 20000}, {"times", 1}});
  };
  // Both charts' fetches have reached the service and stall there.
  const auto chartsAsked = [](size_t times) {
    return svc::apiRequests("/api/service/bang/16/musics").size() == times &&
           svc::apiRequests("/api/service/bang/17/musics").size() == times &&
           svc::apiControl("GET", "/__control/stats").value("stalling", 0) == 2;
  };
  // Whenever a block changes, every block drawn has every block above it
  // drawn or answered without content.
  const auto watchOrder = [](DiscMainPageModel& page, QStringList& faults) {
    for (DiscBlockModel* b : page.blocks())
      QObject::connect(b, &DiscBlockModel::changed, &page, [&page, &faults] {
        bool gap = false;
        for (const DiscBlockModel* above : page.blocks()) {
          if (above->drawn() && gap) faults << above->name();
          if (!above->drawn() &&
              (above->pending() || (above->modItem() && above->modItem()->hasData)))
            gap = true;
        }
      });
  };
  stallCharts();
  auto page = openPage();
  ASSERT_EQ(page->blocks().size(), 3);
  QStringList faults;
  watchOrder(*page, faults);
  for (DiscBlockModel* b : page->blocks()) b->setInnerWidth(1000);
  DiscBlockModel* ranking = page->blocks()[0];
  ASSERT_TRUE(svc::spinUntil([&] {
    return !page->blocks()[1]->requesting() && !page->blocks()[2]->requesting() && chartsAsked(1);
  }));
  EXPECT_TRUE(ranking->pending());
  EXPECT_FALSE(ranking->drawn());
  for (DiscBlockModel* b : {page->blocks()[1], page->blocks()[2]}) {
    EXPECT_TRUE(b->shown()) << b->name().toStdString();
    EXPECT_TRUE(b->heldByAbove());
    EXPECT_FALSE(b->drawn()) << b->name().toStdString() << " waits for the ranking above it";
  }
  svc::apiControl("POST", "/__control/release");
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  for (DiscBlockModel* b : page->blocks()) EXPECT_TRUE(b->drawn()) << b->name().toStdString();
  EXPECT_EQ(ranking->blockHeight(), 860);

  // The next day (the tests start at 23:06 local time) the top bar's refresh
  // reloads the ranking: it stays drawn, with its present charts, until the
  // new rows are in.
  stallCharts();
  svc::testClock().advance(3600LL * 1000);
  eventBus().fire(PageRefreshEvent{});
  ASSERT_TRUE(svc::spinUntil([&] { return chartsAsked(2); }));
  EXPECT_TRUE(ranking->requesting());
  EXPECT_TRUE(ranking->drawn()) << "a refresh keeps the block while it loads";
  EXPECT_EQ(ranking->charts().size(), 2);
  EXPECT_EQ(ranking->charts()[0].musics.size(), 10);
  for (DiscBlockModel* b : page->blocks()) EXPECT_FALSE(b->heldByAbove());
  svc::apiControl("POST", "/__control/release");
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  EXPECT_TRUE(ranking->drawn());
  EXPECT_EQ(faults, QStringList{}) << "no block drew under one still to come";
  svc::apiControl("DELETE", "/__control/faults");

  // A ranking module without charts: the blocks under it draw at once.
  svc::setState({{"catalogue_patch", {{"rankings", json::array()}}}});
  auto empty = openPage();
  QStringList emptyFaults;
  watchOrder(*empty, emptyFaults);
  for (DiscBlockModel* b : empty->blocks()) b->setInnerWidth(1000);
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*empty); }));
  EXPECT_FALSE(empty->blocks()[0]->drawn());
  EXPECT_TRUE(empty->blocks()[1]->drawn());
  EXPECT_TRUE(empty->blocks()[2]->drawn());
  EXPECT_EQ(emptyFaults, QStringList{});
}

TEST_F(Discover, ChartsEndWithTheShortestFetchedChartWhateverTheOrder) {
  struct Case {
    std::vector<int> songs;  // per chart, the fetch's length
    json envelopes;          // answers replacing a chart's fetch
    int rows;
  };
  const Case cases[] = {
      {{50, 40, 20}, json::object(), 20},
      {{20, 40, 50}, json::object(), 20},
      {{60, 30, 45}, json::object(), 30},  // never above 30
      // A chart whose fetch cannot be read sets the rows to its own 3.
      {{50, 50, 50},
       {{"service/bang/102/musics",
         {{"code", 200}, {"msg", "success"}, {"data", {{"musics", 5}}}}}},
       3},
  };
  for (const Case& c : cases) {
    json charts = json::array();
    for (size_t i = 0; i < c.songs.size(); ++i) charts.push_back(chart(101 + int(i), c.songs[i]));
    svc::setState({{"catalogue_patch",
                    {{"rankings", charts},
                     {"modules", {{{"id", 1}, {"type", 2}, {"name", "排行榜"}, {"status", 1}}}}}},
                   {"envelopes", c.envelopes}});
    auto page = openPage();
    ASSERT_EQ(page->blocks().size(), 1);
    DiscBlockModel* b = page->blocks()[0];
    ASSERT_TRUE(svc::spinUntil([&] { return settled(*page) && b->blockHeight() > 0; }));
    EXPECT_EQ(b->rankingRows(), c.rows) << c.songs[0];
    for (const BangList& ch : b->charts()) EXPECT_EQ(ch.musics.size(), c.rows);
    EXPECT_EQ(b->blockHeight(), c.rows * 78 + 80);
  }
}

TEST_F(Discover, AModuleOfSixtyChartsShowsTheFirstFiftyFour) {
  json charts = json::array();
  for (int i = 0; i < 60; ++i) charts.push_back(chart(200 + i, 30));
  svc::setState({{"catalogue_patch",
                  {{"rankings", charts},
                   {"modules", {{{"id", 1}, {"type", 2}, {"name", "排行榜"}, {"status", 1}}}}}}});
  auto page = openPage();
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page) && page->blocks()[0]->blockHeight(); }));
  EXPECT_EQ(page->blocks()[0]->charts().size(), 54);
  EXPECT_EQ(page->blocks()[0]->rankingRows(), 30);
}

TEST_F(Discover, IndexWithoutBlockTypesIsAnEmptySucceededPage) {
  svc::setState({{"catalogue_patch",
                  {{"modules", {{{"id", 4}, {"type", 3}, {"name", "视频"}, {"status", 1}}}}}}});
  auto page = openPage();
  EXPECT_EQ(page->loaderState()->state(), int(ViewLoaderState::Succeed));
  EXPECT_TRUE(page->blocks().isEmpty());
  EXPECT_FALSE(page->hasSpacer());
}

TEST_F(Discover, FailedIndexShowsTheErrorViewWhoseRetryLoadsThePage) {
  for (const json& err : {json{{"code", 500}, {"msg", "busy"}}, json{{"code", "201"}}}) {
    svc::setState({{"catalogue_errors", {{"service/home/index", err}}}});
    auto page = openPage();
    EXPECT_EQ(page->loaderState()->state(), int(ViewLoaderState::Failed)) << err.dump();
    EXPECT_TRUE(page->blocks().isEmpty());
    svc::setState({{"catalogue_errors", nullptr}});
    page->retry();
    EXPECT_EQ(page->loaderState()->state(), int(ViewLoaderState::Loading));
    ASSERT_TRUE(svc::spinUntil([&] { return page->loaderState()->state() != 1; }));
    EXPECT_EQ(page->loaderState()->state(), int(ViewLoaderState::Succeed));
    EXPECT_EQ(page->blocks().size(), 3);
  }
}

TEST_F(Discover, RefreshRulesForTheTopBarTheEightHourTimerAndLogin) {
  auto page = openPage();
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  auto moduleAsks = [](qint64 id) {
    size_t n = 0;
    for (const auto& r : svc::apiRequests("/api/service/home/module"))
      if (r.at("query").value("moduleId", "") == std::to_string(id)) ++n;
    return n;
  };
  auto waitAsks = [&](std::vector<size_t> want) -> ::testing::AssertionResult {
    if (svc::spinUntil([&] {
          return moduleAsks(1) == want[0] && moduleAsks(2) == want[1] && moduleAsks(3) == want[2] &&
                 settled(*page);
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "asked " << moduleAsks(1) << ", " << moduleAsks(2) << ", " << moduleAsks(3);
  };
  // Events still queued from the fixture's set-up (a login change) are
  // delivered first; the counting starts after them.
  struct Drained : BusEvent {};
  bool drained = false;
  Subscription d = eventBus().on<Drained>(nullptr, [&](const Drained&) { drained = true; });
  eventBus().fire(Drained{});
  ASSERT_TRUE(svc::spinUntil([&] { return drained; }));
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  svc::resetFakes();
  ASSERT_TRUE(waitAsks({0, 0, 0}));

  // The bus delivers in subscription order: this handler runs after the
  // blocks' own.
  int delivered = 0;
  Subscription after =
      eventBus().on<PageRefreshEvent>(nullptr, [&](const PageRefreshEvent&) { ++delivered; });
  auto refresh = [&] {
    const int before = delivered;
    eventBus().fire(PageRefreshEvent{});
    return svc::spinUntil([&] { return delivered > before; });
  };

  // Another page is current: the refresh control reloads nothing.
  rec.page = QStringLiteral("recommendPage");
  ASSERT_TRUE(refresh());
  for (DiscBlockModel* b : page->blocks()) EXPECT_FALSE(b->requesting());

  // On the discover page: the ranking read today stays, the others reload
  // and stay shown while they load.
  rec.page = QStringLiteral("discoverPage");
  ASSERT_TRUE(refresh());
  for (DiscBlockModel* b : page->blocks()) EXPECT_TRUE(b->shown());
  ASSERT_TRUE(waitAsks({0, 1, 1}));

  // The tests start at 23:06 local time: an hour later it is the next day,
  // and the ranking reloads too.
  svc::testClock().advance(3600LL * 1000);
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(waitAsks({1, 2, 2}));

  // Eight hours after the start every block reloads by itself.
  svc::testClock().advance(DiscBlockModel::kAutoRefreshMs - 3600LL * 1000 - 1);
  ASSERT_TRUE(waitAsks({1, 2, 2}));
  svc::testClock().advance(1);
  ASSERT_TRUE(waitAsks({2, 3, 3}));

  // A login change reloads every block and hides it until the answer.
  svc::setState({{"envelopes", {{"service/home/module", {{"_status", 200}, {"code", 200}}}}}});
  eventBus().fire(LoginChangeEvent{true});
  ASSERT_TRUE(waitAsks({3, 4, 4}));
  for (DiscBlockModel* b : page->blocks())
    EXPECT_FALSE(b->shown()) << "an answer without content keeps the block hidden";
}

TEST_F(Discover, BackToTopShowsAboveOneHundredTwentyPixels) {
  auto page = openPage();
  const std::pair<double, bool> steps[] = {{0, false}, {121, true}, {500, true}, {120, false}};
  for (const auto& [y, shows] : steps) {
    page->setScrollOffset(y);
    EXPECT_EQ(page->showUpToTop(), shows) << y;
  }
}

TEST_F(Discover, AiCardPlaysItsSongsFollowedByTheDetailsRestUnderTheLoadingDialog) {
  json ai = json::array();
  json songs = json::array();
  for (int i = 0; i < 3; ++i) songs.push_back(1001 + i);
  json detail = chartIds(20);
  ai.push_back({{"id", 9}, {"title", "t"}, {"subTitle", "s"}, {"songs", songs}});
  svc::setState({{"catalogue_patch",
                  {{"aiLists", ai},
                   {"modules", {{{"id", 2}, {"type", 4}, {"name", "AI歌单"}, {"status", 1}}}}}}});
  auto page = openPage();
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  DiscBlockModel* b = page->blocks()[0];
  ASSERT_TRUE(b->modItem() && b->modItem()->aiBlocks);
  // The module gives the card 3 songs; the detail answer gives 20.
  json aiDetail = ai;
  aiDetail[0]["songs"] = detail;
  svc::setState({{"catalogue_patch", {{"aiLists", aiDetail}}}});
  svc::syncAwait(b->playAiSongs(0));
  ASSERT_EQ(rec.plays.size(), 1);
  const SongListPtr& list = rec.plays[0].first;
  EXPECT_EQ(rec.plays[0].second, 0);
  EXPECT_EQ(list->type, SongListType::ai);
  ASSERT_EQ(list->songs->size(), 20);
  EXPECT_EQ(list->songs->at(2)->id, 1003) << "the card's own songs first";
  EXPECT_EQ(list->songs->at(3)->id, 1004) << "then the detail's entries from 3 on";
  EXPECT_EQ(list->songs->at(19)->pSrc, QStringLiteral("发现页->AI歌单"));
  EXPECT_EQ(rec.loadingShown, 1);
  EXPECT_EQ(rec.loadingClosed, 1);
  EXPECT_EQ(
      svc::apiRequests("/api/service/home/aiPlaylistDetail")[0].at("query").value("index", ""),
      "9");

  // A failing detail request still closes the dialog and plays the card.
  svc::apiControl("POST", "/__control/faults",
                  {{"path", "/api/service/home/aiPlaylistDetail"}, {"status", 500}});
  svc::syncAwait(b->playAiSongs(0));
  EXPECT_EQ(rec.loadingClosed, 2);
  ASSERT_EQ(rec.plays.size(), 2);
  EXPECT_EQ(rec.plays[1].first->songs->size(), 3);

  // The card opens the AI page with its numeral.
  b->openItem(0);
  ASSERT_EQ(rec.pushes.size(), 1);
  EXPECT_EQ(rec.pushes[0].first, QStringLiteral("detailAIPage"));
  EXPECT_EQ(rec.pushes[0].second.songList->description, QStringLiteral("DISCOVER Ⅰ"));
  EXPECT_EQ(rec.pushes[0].second.songList->sourceType, 4);
}

TEST_F(Discover, ChartRowsPlayTheChartFromTheirPosition) {
  auto page = openPage();
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  DiscBlockModel* ranking = blockOf(*page, ModType::ranking);
  ranking->playChart(0, 1);
  ranking->playChart(0, 0);
  ASSERT_EQ(rec.plays.size(), 2);
  EXPECT_EQ(rec.plays[0].second, 1);
  EXPECT_EQ(rec.plays[1].second, 0);
  EXPECT_EQ(rec.plays[0].first->type, SongListType::ranking);
  EXPECT_EQ(rec.plays[0].first->musicCount(), 10);
  EXPECT_EQ(rec.plays[0].first->songs->at(0)->pSrc, QStringLiteral("发现页->排行榜->热歌榜[16]"));
}

TEST_F(Discover, AChartRowsArtistLineOpensThatSongsArtist) {
  auto page = openPage();
  ASSERT_TRUE(svc::spinUntil([&] { return settled(*page); }));
  DiscBlockModel* ranking = blockOf(*page, ModType::ranking);
  ranking->openChartArtist(0, 1);
  ASSERT_EQ(rec.pushes.size(), 1);
  EXPECT_EQ(rec.pushes[0].first, QStringLiteral("detailArtistPage"));
  ASSERT_TRUE(rec.pushes[0].second.artist);
  EXPECT_GT(rec.pushes[0].second.artist->id, 0);
  EXPECT_EQ(rec.pushes[0].second.artist->pSrc, QStringLiteral("发现页->排行榜->热歌榜[16]"));
  // Rows or charts that do not exist open nothing.
  ranking->openChartArtist(0, 10);
  ranking->openChartArtist(0, -1);
  ranking->openChartArtist(9, 0);
  EXPECT_EQ(rec.pushes.size(), 1);
}

}  // namespace
