// A search result tab whose load-more is overtaken by a refresh: the older
// page is dropped, whichever answer comes last.

#include <gtest/gtest.h>

#include "models/search/search_result_tab.h"
#include "scripted_service.h"

using namespace contenttest;

namespace {

// Page pn of a search for songs: 50 songs with ids from pn * 50 + 1.
Json searchPage(int pn) {
  Json songs = songsJson(pn * 50 + 1, 50);
  for (Json& s : songs) s["musicRid"] = "MUSIC_" + std::to_string(s["id"].get<int>());
  return Json{{"total", 200}, {"rn", 50}, {"pn", pn}, {"resultList", songs}};
}

}  // namespace

TEST(SearchTab, ALoadMoreOvertakenByARefreshIsDropped) {
  ScriptedService service;
  service.on("search/music/list",
             [](const Query& q) { return ok(searchPage(q.value("pn").toInt())); });
  SearchKeywordModel keywords{SearchPrefs{}};
  auto tab = std::make_shared<SearchResultSongTab>(QStringLiteral("晴天"),
                                                   QStringLiteral("搜索->歌曲"), &keywords);
  std::optional<SearchLoad> first, more, refresh;
  auto run = [](std::shared_ptr<SearchResultSongTab> t, bool init,
                std::optional<SearchLoad>* out) -> QCoro::Task<> { *out = co_await t->load(init); };
  auto a = run(tab, true, &first);
  ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
  ASSERT_EQ(*first, SearchLoad::Results);

  // The load-more (page 1) waits on the network while a refresh runs.
  service.hold("search/music/list", [](const Query& q) { return q.value("pn") == "1"; });
  auto b = run(tab, false, &more);
  drain();
  tab->reset();
  auto c = run(tab, true, &refresh);
  ASSERT_TRUE(spinUntil([&] { return refresh.has_value(); }));
  EXPECT_EQ(*refresh, SearchLoad::Results);
  service.release();
  ASSERT_TRUE(spinUntil([&] { return more.has_value(); }));
  EXPECT_EQ(*more, SearchLoad::Superseded);
  EXPECT_EQ(service.pages("search/music/list"), QStringList({"0", "1", "0"}));
  ASSERT_TRUE(tab->model() && tab->model()->value());
  EXPECT_EQ(tab->model()->value()->resultList->size(), 50) << "page 0 of the refresh only";
}
