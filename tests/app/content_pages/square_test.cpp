// The playlist square against the music service fake: the category tabs,
// each tab's pages of 50 through the load-more footer up to the no-more
// point, the two request forms, and the failed first loads with their retry.
#include <gtest/gtest.h>

#include "pages/aggregation/songlist_aggregation_models.h"
#include "pages_support.h"

namespace {

using pagestest::json;
using pagestest::PagesTest;

class Square : public PagesTest {
 protected:
  std::unique_ptr<SonglistAggregationPageModel> openPage() {
    auto page = std::make_unique<SonglistAggregationPageModel>(false, nullptr);
    svc::syncAwait(page->doRequest());
    return page;
  }
  static SonglistAggregationTabModel* tabTitled(const SonglistAggregationPageModel& page,
                                                const QString& title) {
    for (SonglistAggregationTabModel* t : page.tabs())
      if (t->title() == title) return t;
    return nullptr;
  }
  static bool idle(SonglistAggregationTabModel* t) {
    return !t->loading() && t->loaderState()->state() != int(ViewLoaderState::Loading);
  }
  // Pulls the tab's list to its end until the footer says no more; answers
  // the pages asked for.
  static std::vector<std::string> pullToTheEnd(SonglistAggregationTabModel* t,
                                               const std::string& path) {
    for (int i = 0; i < 6 && t->refreshController()->status() != RefreshController::NoMore; ++i) {
      t->refreshController()->pulledPastEnd(true);
      EXPECT_TRUE(svc::spinUntil([&] { return !t->loading(); }));
    }
    std::vector<std::string> pages;
    for (const auto& r : svc::apiRequests(path)) pages.push_back(r.at("query").value("pn", ""));
    return pages;
  }
};

TEST_F(Square, CategoriesBecomeTabsAndOnlyTheShownTabLoads) {
  auto page = openPage();
  ASSERT_EQ(page->loaderState()->state(), int(ViewLoaderState::Succeed));
  EXPECT_EQ(page->tabTitles(), (QStringList{"推荐", "华语", "欧美", "热门", "经典"}))
      << "\"歌单\" is taken out of the titles";
  EXPECT_EQ(page->refreshController()->status(), int(RefreshController::NoMore));
  EXPECT_EQ(asked("/api/service/category/playlist"), 0u);

  SonglistAggregationTabModel* first = page->tabs()[0];
  first->shown();
  first->shown();
  ASSERT_TRUE(svc::spinUntil([&] { return idle(first); }));
  EXPECT_EQ(first->loaderState()->state(), int(ViewLoaderState::Succeed));
  EXPECT_EQ(first->lists().size(), 4);
  // The same lists as the card grid's playlist cards ("N首"), whose play
  // button names the square.
  CardGridModel* cards = first->cardGrid();
  ASSERT_EQ(cards->count(), 4);
  EXPECT_EQ(cards->data(cards->index(0), CardGridModel::KindRole).toInt(),
            int(CardGridModel::Kind::playlist));
  EXPECT_TRUE(cards->data(cards->index(0), CardGridModel::SubLineRole).toString().endsWith("首"));
  EXPECT_EQ(cards->playSource(), QStringLiteral("SonglistAggregationView"));
  // A word as its category: the sort form with the user (-1: logged out).
  const auto asks = svc::apiRequests("/api/service/category/playlist");
  ASSERT_EQ(asks.size(), 1u) << "a second show asks nothing";
  EXPECT_EQ(asks[0].at("query").value("sort", ""), "new");
  EXPECT_EQ(asks[0].at("query").value("uid", ""), "-1");
  EXPECT_EQ(asks[0].at("query").value("rn", ""), "50");

  // A number as its category: the path form, without sort or uid.
  SonglistAggregationTabModel* chinese = page->tabs()[1];
  chinese->shown();
  ASSERT_TRUE(svc::spinUntil([&] { return idle(chinese); }));
  const auto byId = svc::apiRequests("/api/service/category/12/playlist");
  ASSERT_EQ(byId.size(), 1u);
  EXPECT_FALSE(byId[0].at("query").contains("sort"));
  EXPECT_EQ(byId[0].at("query").value("pn", ""), "1");
}

TEST_F(Square, PagesAdvanceUntilTheNoMorePointOfTheTotal) {
  auto tab = [](const char* title, const char* cate, int n) {
    json ids = json::array();
    for (int i = 0; i < n; ++i) ids.push_back(7001 + i % 6);
    return json{{"title", title}, {"total", n}, {"cateId", cate}, {"playlists", ids}};
  };
  const json square = {tab("热门歌单", "hot", 120), tab("经典歌单", "20", 100), tab("空", "30", 0)};
  svc::setState({{"catalogue_patch", {{"square", square}}}});
  auto page = openPage();
  struct Case {
    QString title;
    std::string path;
    std::vector<std::string> pages;
    int loader;
    int lists;
  };
  const Case cases[] = {
      {"热门", "/api/service/category/playlist", {"1", "2", "3"}, ViewLoaderState::Succeed, 120},
      {"经典", "/api/service/category/20/playlist", {"1", "2", "3"}, ViewLoaderState::Succeed, 100},
      {"空", "/api/service/category/30/playlist", {"1"}, ViewLoaderState::NoData, 0},
  };
  for (const Case& c : cases) {
    SonglistAggregationTabModel* t = tabTitled(*page, c.title);
    ASSERT_NE(t, nullptr);
    svc::resetFakes();
    t->shown();
    ASSERT_TRUE(svc::spinUntil([&] { return idle(t); }));
    EXPECT_EQ(t->loaderState()->state(), c.loader) << c.title.toStdString();
    EXPECT_EQ(pullToTheEnd(t, c.path), c.pages) << c.title.toStdString();
    EXPECT_EQ(t->refreshController()->status(), int(RefreshController::NoMore));
    EXPECT_EQ(t->lists().size(), c.lists);
    EXPECT_EQ(t->data().data().pn, int(c.pages.size()));
  }
}

TEST_F(Square, FailedFirstLoadsShowTheErrorViewAndRetry) {
  // The categories answer another code: the page fails and retries.
  svc::setState({{"catalogue_errors", {{"service/finds/playlist", {{"code", 500}}}}}});
  auto page = openPage();
  EXPECT_EQ(page->loaderState()->state(), int(ViewLoaderState::Failed));
  svc::setState({{"catalogue_errors", nullptr}});
  page->retry();
  ASSERT_TRUE(svc::spinUntil(
      [&] { return page->loaderState()->state() == int(ViewLoaderState::Succeed); }));

  // A tab's first answer with another code ends in Failed, never Loading.
  svc::setState({{"catalogue_errors", {{"service/category/12/playlist", {{"code", "201"}}}}}});
  SonglistAggregationTabModel* t = page->tabs()[1];
  t->shown();
  ASSERT_TRUE(svc::spinUntil([&] { return idle(t); }));
  EXPECT_EQ(t->loaderState()->state(), int(ViewLoaderState::Failed));
  svc::setState({{"catalogue_errors", nullptr}});
  t->retry();
  ASSERT_TRUE(svc::spinUntil([&] { return idle(t); }));
  EXPECT_EQ(t->loaderState()->state(), int(ViewLoaderState::Succeed));

  // A later page that fails marks the footer; pulling again asks again.
  SonglistAggregationTabModel* hot = page->tabs()[3];
  hot->shown();
  ASSERT_TRUE(svc::spinUntil([&] { return idle(hot); }));
  svc::apiControl("POST", "/__control/faults",
                  {{"path", "/api/service/category/playlist"}, {"status", 500}});
  hot->refreshController()->pulledPastEnd(true);
  ASSERT_TRUE(svc::spinUntil([&] { return !hot->loading(); }));
  svc::apiControl("DELETE", "/__control/faults");
  EXPECT_EQ(hot->refreshController()->status(), int(RefreshController::Failed));
  EXPECT_EQ(hot->loaderState()->state(), int(ViewLoaderState::Succeed));
  hot->refreshController()->footerTapped();
  ASSERT_TRUE(svc::spinUntil([&] { return !hot->loading(); }));
  EXPECT_EQ(hot->lists().size(), 100);
}

}  // namespace
