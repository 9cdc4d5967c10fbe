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

// The about page slides in and is not opaque: the settings page below stays
// drawn, only the top takes input. Back takes it off the stack and out of
// the history at once; its row stays, leaving, until its view has slid out.
TEST(ContentNavigator, ASlidingPageLetsThePageBelowBeSeenAndLeavesAfterItsView) {
  using R = ContentNavigator::Role;
  Content c;
  c.nav.push("settingPage");
  c.nav.push("SettingPageAbout");
  drain();
  ASSERT_EQ(c.nav.rowCount(), 3);
  EXPECT_EQ(c.role(2, R::TransitionRole).toInt(), 2) << "push";
  EXPECT_EQ(c.role(1, R::TransitionRole).toInt(), 0);
  EXPECT_TRUE(c.role(2, R::ShownRole).toBool());
  EXPECT_TRUE(c.role(1, R::ShownRole).toBool()) << "drawn below the page that is not opaque";
  EXPECT_FALSE(c.role(0, R::ShownRole).toBool()) << "the settings page is opaque";
  EXPECT_TRUE(c.role(2, R::InputRole).toBool());
  EXPECT_FALSE(c.role(1, R::InputRole).toBool());

  c.history.back();
  drain();
  EXPECT_EQ(c.stack(), (QStringList{"homeBodyPlacePage", "settingPage"}));
  EXPECT_EQ(NavigatorState::currentRouteName(), "settingPage");
  EXPECT_TRUE(c.history.canForward());
  EXPECT_EQ(c.nav.rowCount(), 3) << "the row stays while its view slides out";
  EXPECT_TRUE(c.role(2, R::LeavingRole).toBool());
  EXPECT_TRUE(c.role(2, R::ShownRole).toBool());
  EXPECT_FALSE(c.role(2, R::InputRole).toBool());
  EXPECT_TRUE(c.role(1, R::InputRole).toBool());

  // A page pushed meanwhile goes below the leaving row.
  c.nav.push("detailArtistPage");
  drain();
  EXPECT_EQ(c.role(2, R::NameRole).toString(), "detailArtistPage");
  EXPECT_TRUE(c.role(2, R::InputRole).toBool());
  const int leavingId = c.role(3, R::EntryIdRole).toInt();
  ASSERT_TRUE(c.role(3, R::LeavingRole).toBool());
  c.nav.finishLeaving(leavingId + 100);  // no such row
  c.nav.finishLeaving(leavingId);
  EXPECT_EQ(c.nav.rowCount(), 4) << "the row goes after the view's handler returned";
  drain();
  EXPECT_EQ(c.nav.rowCount(), 3);
  EXPECT_EQ(c.nav.leavingCount(), 0);
  EXPECT_EQ(c.role(2, R::NameRole).toString(), "detailArtistPage");
}

// A route whose page is not built leaves the page below it shown and taking
// input.
TEST(ContentNavigator, BelowAnUnbuiltPageThePageShownTakesInput) {
  using R = ContentNavigator::Role;
  Content c;
  c.nav.push("detailAlbumPage");
  drain();
  EXPECT_TRUE(c.role(0, R::ShownRole).toBool());
  EXPECT_TRUE(c.role(0, R::InputRole).toBool());
  EXPECT_FALSE(c.role(1, R::InputRole).toBool());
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
