// The content navigator with its observer and the route history: push, back
// and forward, dialog routes kept out of the history, unknown and unbuilt
// routes, the lazy pages of the home body, and the inner-width rule.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "eventbus/events.h"
#include "extensions/dialog_utils.h"
#include "home/right_home_body_model.h"
#include "home_test_support.h"
#include "models/home_state_model.h"
#include "route/content_navigator.h"
#include "route/inner_size.h"
#include "route/lazy_page.h"
#include "route/page_routers.h"
#include "route/route_control_manager.h"
#include "utils/utils.h"

namespace {

using hometest::drain;

// Views that exist: every page type but "DetailAlbumPage" is built.
QString resolve(const QString& type) {
  return type == "DetailAlbumPage" ? QString() : "qrc:/test/" + type + ".qml";
}

struct Content {
  RouteControlManager history;
  ContentNavigator nav{resolve, &history};
  Content() {
    history.setHooks({
        .popNavigator = [](QObject* n) { qobject_cast<ContentNavigator*>(n)->pop(); },
        .pushNavigator =
            [](QObject* n, const QString& name, const RouteArgs& args) {
              qobject_cast<ContentNavigator*>(n)->push(name, args);
            },
        .setSelectedName = {},
        .setSelectedPlayListId = {},
        .homePageIndex = {},
    });
    history.pushAction(RouteAction::tab("recommendPage"));
    drain();
  }
  QStringList stack() const {
    QStringList out;
    for (int i = 0; i < nav.depth(); ++i) out.append(nav.routeAt(i).name);
    return out;
  }
  QVariant role(int row, int role) const { return nav.data(nav.index(row), role); }
};

TEST(ContentNavigator, PushBackAndForwardKeepStackAndHistoryInStep) {
  Content c;
  EXPECT_EQ(c.stack(), QStringList{"homeBodyPlacePage"});
  EXPECT_FALSE(c.history.canBack());

  c.nav.push("detailPlaylistPage");
  c.nav.push("detailArtistPage");
  drain();
  EXPECT_EQ(c.stack(),
            (QStringList{"homeBodyPlacePage", "detailPlaylistPage", "detailArtistPage"}));
  EXPECT_EQ(c.history.curPageName(), "detailArtistPage");
  EXPECT_EQ(NavigatorState::currentRouteName(), "detailArtistPage");
  EXPECT_TRUE(c.history.canBack());

  c.history.back();
  drain();
  EXPECT_EQ(c.stack(), (QStringList{"homeBodyPlacePage", "detailPlaylistPage"}));
  EXPECT_EQ(c.history.curPageName(), "detailPlaylistPage");
  EXPECT_EQ(NavigatorState::currentRouteName(), "detailPlaylistPage");
  EXPECT_TRUE(c.history.canForward());

  c.history.forward();
  drain();
  EXPECT_EQ(c.stack(),
            (QStringList{"homeBodyPlacePage", "detailPlaylistPage", "detailArtistPage"}));
  EXPECT_EQ(c.history.curPageName(), "detailArtistPage");
  EXPECT_FALSE(c.history.canForward());
  // The replays were not recorded as new entries.
  EXPECT_EQ(c.history.actions().size(), 3);

  // The home body is never popped.
  c.nav.popUntil("homeBodyPlacePage");
  EXPECT_FALSE(c.nav.pop());
  EXPECT_EQ(c.stack(), QStringList{"homeBodyPlacePage"});
}

TEST(ContentNavigator, DialogRoutesStayOutOfTheHistory) {
  Content c;
  c.nav.push("detailPlaylistPage");
  drain();
  QSignalSpy historyChanged(&c.history, &RouteControlManager::changed);
  const bool couldBack = c.history.canBack();
  const int entries = int(c.history.actions().size());

  c.nav.push("dialog_loginPage");
  drain();
  EXPECT_EQ(NavigatorState::currentRouteName(), "dialog_loginPage");
  EXPECT_EQ(c.history.actions().size(), entries);
  EXPECT_EQ(c.history.canBack(), couldBack);
  EXPECT_FALSE(c.history.canForward());
  EXPECT_EQ(historyChanged.count(), 0);
  // A dialog of the name just shown is refused while it is current.
  EXPECT_EQ(TopRoute::name(), "dialog_loginPage");

  c.nav.pop();
  drain();
  EXPECT_EQ(NavigatorState::currentRouteName(), "detailPlaylistPage");
  EXPECT_EQ(c.history.curPageName(), "detailPlaylistPage");
  EXPECT_EQ(c.history.actions().size(), entries);
}

TEST(ContentNavigator, UnknownAndUnbuiltRoutes) {
  Content c;
  c.nav.push("noSuchPage");
  EXPECT_EQ(c.role(1, ContentNavigator::TextRole).toString(),
            QString::fromUtf8(PageRouters::kUnknownRouteText));
  EXPECT_TRUE(c.role(1, ContentNavigator::ShownRole).toBool());
  c.nav.pop();

  // A page that is not built yet: the home body stays the drawn entry.
  c.nav.push("detailAlbumPage");
  EXPECT_EQ(c.nav.depth(), 2);
  EXPECT_EQ(c.role(1, ContentNavigator::SourceRole).toString(), "");
  EXPECT_EQ(c.nav.shownIndex(), 0);
  EXPECT_TRUE(c.role(0, ContentNavigator::ShownRole).toBool());
  // Built pages come with their file and their wrapping.
  c.nav.push("detailArtistPage");
  EXPECT_EQ(c.nav.shownIndex(), 2);
  EXPECT_EQ(c.role(2, ContentNavigator::SourceRole).toString(), "qrc:/test/DetailArtistPage.qml");
  EXPECT_EQ(c.role(2, ContentNavigator::WrapperRole).toInt(), int(PageRoute::Wrapper::withSurface));
  EXPECT_EQ(c.role(2, ContentNavigator::PageNameRole).toString(), "歌手详情页");
}

TEST(ContentNavigator, RemoveTakesTheEntryOutOfTheHistory) {
  Content c;
  c.nav.push("detailPlaylistPage");
  c.nav.push("detailArtistPage");
  drain();
  EXPECT_TRUE(c.nav.remove("detailPlaylistPage"));
  EXPECT_EQ(c.stack(), (QStringList{"homeBodyPlacePage", "detailArtistPage"}));
  QStringList names;
  for (const RouteAction& a : c.history.actions()) names.append(a.name);
  EXPECT_EQ(names, (QStringList{"recommendPage", "detailArtistPage"}));
  EXPECT_FALSE(c.nav.remove("detailPlaylistPage"));
}

TEST(ContentNavigator, APageClosesItsOwnRouteNotTheTopOne) {
  Content c;
  auto mine = std::make_shared<SongList>(31, QStringLiteral("跑步"));
  auto other = std::make_shared<SongList>(32, QStringLiteral("通勤"));
  c.nav.push("mySelfPlaylistPage", RouteArgs{mine, std::nullopt, {}});
  c.nav.push("mySelfPlaylistPage", RouteArgs{other, std::nullopt, {}});
  c.nav.push("detailArtistPage");
  drain();
  // The list of the lower own-list page was deleted while the artist page
  // is on top.
  EXPECT_TRUE(c.nav.closePage("mySelfPlaylistPage", QVariant::fromValue(mine)));
  EXPECT_EQ(c.stack(),
            (QStringList{"homeBodyPlacePage", "mySelfPlaylistPage", "detailArtistPage"}));
  EXPECT_EQ(c.nav.routeAt(1).args.songList, other);
  EXPECT_FALSE(c.nav.closePage("mySelfPlaylistPage", QVariant::fromValue(mine))) << "gone";
  // The top route closes as a pop.
  c.nav.pop();
  drain();
  EXPECT_TRUE(c.nav.closePage("mySelfPlaylistPage", QVariant::fromValue(other)));
  EXPECT_EQ(c.stack(), QStringList{"homeBodyPlacePage"});
}

TEST(HomeBody, MenuPagesAreBuiltOnTheirFirstVisit) {
  RouteControlManager history;
  HomeStateModel home;
  home.setRouteHistory(&history);
  home.init();
  RightHomeBodyModel body(&home, &history);
  EXPECT_TRUE(body.builtPages().isEmpty());

  body.firstFrameCallBack();
  body.firstFrameCallBack();
  drain();
  ASSERT_EQ(history.actions().size(), 1);
  EXPECT_EQ(body.builtPages(), QStringList{"recommendPage"});

  hometest::await(home.setSelectedName("discoverPage"));
  drain();
  EXPECT_EQ(body.builtPages(), (QStringList{"discoverPage", "recommendPage"}));
  hometest::await(home.setSelectedName("recommendPage"));
  drain();
  // Built pages stay built; the others are not built before their visit.
  EXPECT_EQ(body.builtPages(), (QStringList{"discoverPage", "recommendPage"}));
  EXPECT_FALSE(body.isBuilt("recentPlayPage"));
  EXPECT_EQ(body.pages().size(), 6);
}

TEST(InnerSize, WidthTable) {
  struct Row {
    double window, inner, left, right;
  };
  const Row rows[] = {
      {1046, 827, 0, 9},      {1080, 861, 0, 9},          {2219, 2000, 0, 9},
      {2419, 2000, 100, 109}, {3000, 2000, 390.5, 399.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.window);
    const InnerSize s = InnerSizeConstraints::compute(r.window);
    EXPECT_DOUBLE_EQ(s.inner, r.inner);
    EXPECT_DOUBLE_EQ(s.left, r.left);
    EXPECT_DOUBLE_EQ(s.right, r.right);
  }
}

TEST(InnerSize, WindowSizeEventRecomputesAndAnnounces) {
  Utils::setSize(1046, 670);
  InnerSizeModel model;
  EXPECT_DOUBLE_EQ(model.innerWidth(), 827);
  double announced = -1;
  Subscription s = eventBus().on<WindowInnerSizeEvent>(
      [&](const WindowInnerSizeEvent& e) { announced = e.width; });
  Utils::setSize(2419, 900);
  eventBus().fire(WindowSizeEvent{});
  drain();
  EXPECT_DOUBLE_EQ(model.innerWidth(), 2000);
  EXPECT_DOUBLE_EQ(model.leftSpace(), 100);
  EXPECT_DOUBLE_EQ(model.rightSpace(), 109);
  EXPECT_DOUBLE_EQ(announced, 2000);
  EXPECT_DOUBLE_EQ(InnerSizeConstraints::innerContentWidth(), 2000);
  Utils::setSize(1046, 670);
}

}  // namespace
