// The recommendation page: one load per visit of "recommendPage", the first
// fetch of an empty stream (loaded, not played), the failure and its retry,
// and a stream with songs that is made the played list again.
#include <gtest/gtest.h>

#include <stdexcept>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "home_test_support.h"
#include "pages/recommend/recommend_page_model.h"
#include "route/route_control_manager.h"

namespace {

using hometest::drain;

struct Played {
  SongListPtr list;
  int pos;
  bool playWhenReady;
};

// A page on its own route history with a stream the fetches fill or not.
struct Page {
  RouteControlManager history;
  SongListPtr stream = std::make_shared<SongList>(SongListIds::kMainRecommend, "推荐");
  SongListPtr current = stream;
  int initialFetches = 0;
  int fetchesFromStart = 0;
  bool fetchFills = true;
  bool fetchThrows = false;
  QList<Played> plays;
  int themeChanges = 0;
  Subscription theme;
  std::unique_ptr<RecommendPageModel> model;

  Page() {
    theme = eventBus().on<ThemeChangeEvent>(nullptr,
                                            [this](const ThemeChangeEvent&) { ++themeChanges; });
    RecommendPageModel::Player p;
    p.stream = [this] { return stream; };
    p.currentList = [this] { return current; };
    p.initialFetch = [this]() -> QCoro::Task<> {
      ++initialFetches;
      fill();
      co_return;
    };
    p.fetchFromStart = [this]() -> QCoro::Task<> {
      ++fetchesFromStart;
      fill();
      co_return;
    };
    p.play = [this](SongListPtr l, int pos, bool ready) {
      plays.append({l, pos, ready});
      current = l;
    };
    model = std::make_unique<RecommendPageModel>(&history, p);
  }
  void fill() {
    if (fetchThrows) throw std::runtime_error("network down");
    if (!fetchFills) return;
    for (int i = 0; i < 3; ++i) {
      auto s = std::make_shared<Song>();
      s->id = 1001 + stream->songs->size();
      stream->songs->append(s);
    }
  }
  void visit(const QString& route) {
    history.pushAction(RouteAction::tab(route));
    drain();
  }
  int state() const { return model->loaderState()->state(); }
};

TEST(RecommendPage, FirstVisitFetchesTheStreamAndLoadsItsFirstSongPaused) {
  Page p;
  p.visit("recommendPage");
  EXPECT_TRUE(p.model->shown());
  EXPECT_EQ(p.initialFetches, 1);
  EXPECT_EQ(p.fetchesFromStart, 0);
  EXPECT_EQ(p.state(), ViewLoaderState::Succeed);
  ASSERT_EQ(p.plays.size(), 1);
  EXPECT_EQ(p.plays[0].list, p.stream);
  EXPECT_EQ(p.plays[0].pos, 0);
  EXPECT_FALSE(p.plays[0].playWhenReady);
  // One of the history itself (the page holds a lyric view), one of the load.
  EXPECT_EQ(p.themeChanges, 2);

  // Another change of the history while the page stays current: no new load.
  p.history.pushAction(RouteAction::tab(QStringLiteral("recommendPage")));
  drain();
  EXPECT_EQ(p.initialFetches, 1);
  EXPECT_EQ(p.plays.size(), 1);
}

TEST(RecommendPage, EmptyStreamOrFailureShowsTheErrorAndTheRetryFetchesFromTheStart) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "fetch fails" : "stream stays empty");
    Page p;
    p.fetchFills = false;
    p.fetchThrows = throws;
    p.visit("recommendPage");
    EXPECT_EQ(p.state(), ViewLoaderState::Failed);
    EXPECT_TRUE(p.plays.isEmpty());
    EXPECT_EQ(p.themeChanges, 1);  // the history's own only

    p.fetchFills = true;
    p.fetchThrows = false;
    p.model->retry();
    drain();
    EXPECT_EQ(p.initialFetches, 1);
    EXPECT_EQ(p.fetchesFromStart, 1);
    EXPECT_EQ(p.state(), ViewLoaderState::Succeed);
    ASSERT_EQ(p.plays.size(), 1);
    EXPECT_FALSE(p.plays[0].playWhenReady);
  }
}

TEST(RecommendPage, ReturningPlaysTheStreamOnlyWhenAnotherListPlays) {
  Page p;
  p.visit("recommendPage");
  ASSERT_EQ(p.plays.size(), 1);

  // Back while the stream is still the played list: nothing restarts.
  p.visit("discoverPage");
  EXPECT_FALSE(p.model->shown());
  p.visit("recommendPage");
  EXPECT_EQ(p.plays.size(), 1);

  // Back while another list plays: the stream plays from its saved position.
  p.visit("discoverPage");
  p.current = std::make_shared<SongList>(7001, "晴天合集");
  p.stream->playPos = 2;
  p.visit("recommendPage");
  ASSERT_EQ(p.plays.size(), 2);
  EXPECT_EQ(p.plays[1].list, p.stream);
  EXPECT_EQ(p.plays[1].pos, 2);
  EXPECT_TRUE(p.plays[1].playWhenReady);
  EXPECT_EQ(p.state(), ViewLoaderState::Succeed);
  EXPECT_EQ(p.initialFetches, 1);
}

}  // namespace
