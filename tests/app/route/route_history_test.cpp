// Route history scenarios (push, pop, remove, back, forward, tab pushes) and
// opening pages by name.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "route/page_routers.h"
#include "route/route_control_manager.h"

namespace {

using A = RouteAction;

// A new SongList on each call; the tests expect two lists built from the same id to count as the
// same page.
RouteArgs listArgs(qint64 id) {
  RouteArgs a;
  a.songList = std::make_shared<SongList>(id, QStringLiteral("list %1").arg(id));
  return a;
}

// A navigator stand-in: pops and pushes report back as a real one does.
struct Nav {
  RouteControlManager m;
  QStringList selected;
  QList<QString> pushed;
  Nav() {
    RouteControlManager::Hooks h;
    // The popped name comes from the history itself, since the hook receives only the navigator
    // object.
    h.popNavigator = [this](QObject*) { m.popAction(A::page(poppedName())); };
    // Recording the name lets the forward test check that forward went through the navigator; the
    // push is then recorded in history like any other.
    h.pushNavigator = [this](QObject*, const QString& name, const RouteArgs& args) {
      pushed.append(name);
      m.pushAction(A::page(name, args));
    };
    h.setSelectedName = [this](const QString& n) { selected.append(n); };
    m.setHooks(h);
  }
  // The page the back button pops: the one just left.
  QString poppedName() const { return m.actions().value(m.currentIndex() + 1).name; }
  // Example: entries recommendPage, A, B with current index 2 give "recommendPage A *B".
  QString history() const {
    QStringList out;
    for (int i = 0; i < m.actions().size(); ++i)
      out << (i == m.currentIndex() ? "*" : "") + m.actions()[i].name;
    return out.join(' ');
  }
};

struct Step {
  enum Op { pushPage, pushTab, pop, remove, back, forward } op;
  // Empty for back and forward, which take no page.
  QString name = {};
};

struct Scenario {
  const char* title;
  QList<Step> steps;
  QString history;  // entries oldest first, "*" before the current one
  bool canBack;
  bool canForward;
};

class RouteScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(RouteScenarios, HistoryAfterSteps) {
  const Scenario& sc = GetParam();
  Nav nav;
  // Every scenario starts on the recommendPage tab, so each expected history string begins there.
  nav.m.pushAction(A::tab("recommendPage"));
  for (const Step& s : sc.steps) {
    switch (s.op) {
      case Step::pushPage:
        nav.m.pushAction(A::page(s.name));
        break;
      case Step::pushTab:
        nav.m.pushAction(A::tab(s.name));
        break;
      case Step::pop:
        nav.m.popAction(A::page(s.name));
        break;
      case Step::remove:
        nav.m.removeAction(A::page(s.name));
        break;
      case Step::back:
        nav.m.back();
        break;
      case Step::forward:
        nav.m.forward();
        break;
    }
    // After every step the current index must stay between -1 and the last entry; the first breach
    // stops the scenario.
    ASSERT_GE(nav.m.currentIndex(), -1);
    ASSERT_LE(nav.m.currentIndex(), nav.m.maxActionIndex());
  }
  EXPECT_EQ(nav.history(), sc.history) << sc.title;
  EXPECT_EQ(nav.m.canBack(), sc.canBack) << sc.title;
  EXPECT_EQ(nav.m.canForward(), sc.canForward) << sc.title;
}

using S = Step;
// Worked row, "push after back drops forward entries": A and B give index 2, back moves to A at 1,
// and pushing C discards B, leaving "recommendPage A *C". In the pop rows, a pop naming a page
// that is not current leaves the history as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteScenarios,
    ::testing::Values(
        Scenario{"pages stack",
                 {{S::pushPage, "A"}, {S::pushPage, "B"}},
                 "recommendPage A *B",
                 true,
                 false},
        Scenario{"root and nameless routes never recorded",
                 {{S::pushPage, "/"}, {S::pushPage, QString()}},
                 "*recommendPage",
                 false,
                 false},
        Scenario{"tab drops every page",
                 {{S::pushPage, "A"}, {S::pushPage, "B"}, {S::pushTab, "discoverPage"}},
                 "recommendPage *discoverPage",
                 true,
                 false},
        Scenario{"navigator pop keeps forward history",
                 {{S::pushPage, "A"}, {S::pop, "A"}},
                 "*recommendPage A",
                 false,
                 true},
        Scenario{"back then forward",
                 {{S::pushPage, "A"}, {S::pushPage, "B"}, {S::back}, {S::back}, {S::forward}},
                 "recommendPage *A B",
                 true,
                 true},
        Scenario{"push after back drops forward entries",
                 {{S::pushPage, "A"}, {S::pushPage, "B"}, {S::back}, {S::pushPage, "C"}},
                 "recommendPage A *C",
                 true,
                 false},
        Scenario{
            "back at the first entry does nothing", {{S::back}}, "*recommendPage", false, false},
        Scenario{"forward at the end does nothing",
                 {{S::pushPage, "A"}, {S::forward}},
                 "recommendPage *A",
                 true,
                 false},
        Scenario{"back over tabs",
                 {{S::pushTab, "discoverPage"}, {S::pushTab, "likeMusicPage"}, {S::back}},
                 "recommendPage *discoverPage likeMusicPage",
                 true,
                 true},
        Scenario{"forward onto a tab",
                 {{S::pushTab, "discoverPage"}, {S::back}, {S::forward}},
                 "recommendPage *discoverPage",
                 true,
                 false},
        Scenario{"remove drops the page",
                 {{S::pushPage, "A"}, {S::pushPage, "B"}, {S::remove, "A"}},
                 "recommendPage *B",
                 true,
                 false},
        Scenario{"unmatched pop keeps the index in range",
                 {{S::pop, "nothing"}, {S::pop, "nothing"}},
                 "*recommendPage",
                 false,
                 false},
        Scenario{"pop below the first entry",
                 {{S::pushPage, "A"}, {S::pushTab, "x"}, {S::pop, "A"}, {S::pop, "A"}},
                 "recommendPage *x",
                 true,
                 false}));

// With nothing pushed both names are empty; after a tab and a page, the current name is the page
// and the last one the tab.
TEST(RouteHistory, NamesBeforeAndAfterPushes) {
  RouteControlManager m;
  EXPECT_EQ(m.curPageName(), "");
  EXPECT_EQ(m.lastPageName(), "");
  m.pushAction(A::tab("recommendPage"));
  m.pushAction(A::page("detailPlaylistPage", listArgs(3)));
  EXPECT_EQ(m.curPageName(), "detailPlaylistPage");
  EXPECT_EQ(m.lastPageName(), "recommendPage");
}

// The navigator pop moves back but keeps the entry, so forward can hand it to pushNavigator, whose
// push lands on that same entry instead of adding one.
TEST(RouteHistory, ForwardReopensThePageWithItsArguments) {
  Nav nav;
  nav.m.pushAction(A::tab("recommendPage"));
  nav.m.pushAction(A::page("detailPlaylistPage", listArgs(8)));
  nav.m.popAction(A::page("detailPlaylistPage"));  // the navigator's own back gesture
  nav.m.forward();
  ASSERT_EQ(nav.pushed, QList<QString>{"detailPlaylistPage"});
  EXPECT_EQ(nav.history(), "recommendPage *detailPlaylistPage");
  // The reopened page still carries list 8.
  EXPECT_TRUE(nav.m.isSamePage("detailPlaylistPage", listArgs(8)));
}

// A tab pushed without arguments matches by name alone; a page pushed with a list matches only
// when given a list with the same id, not with no list and not under another name.
TEST(RouteHistory, SamePageComparesListsByIdentity) {
  RouteControlManager m;
  m.pushAction(A::tab("recommendPage"));
  EXPECT_TRUE(m.isSamePage("recommendPage"));
  m.pushAction(A::page("mySelfPlaylistPage", listArgs(1)));
  EXPECT_TRUE(m.isSamePage("mySelfPlaylistPage", listArgs(1)));
  EXPECT_FALSE(m.isSamePage("mySelfPlaylistPage", listArgs(2)));
  EXPECT_FALSE(m.isSamePage("mySelfPlaylistPage"));
  EXPECT_FALSE(m.isSamePage("detailPlaylistPage", listArgs(1)));
}

TEST(RouteHistory, ThemeEventOnEnteringAndLeavingTheLyricPage) {
  RouteControlManager m;
  int themes = 0;
  auto sub = eventBus().on<ThemeChangeEvent>(nullptr, [&](const ThemeChangeEvent&) { ++themes; });
  // Three rounds of processEvents before each check give events delivered through the Qt event
  // loop time to arrive.
  auto settle = [] {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  };
  // The event fires when the history moves onto or off the recommendPage tab, and not between two
  // other pages.
  m.pushAction(A::page("A"));
  settle();
  EXPECT_EQ(themes, 0);
  m.pushAction(A::tab("recommendPage"));  // entering
  settle();
  EXPECT_EQ(themes, 1);
  m.pushAction(A::page("B"));  // leaving
  settle();
  EXPECT_EQ(themes, 2);
  m.pushAction(A::page("C"));  // between two other pages
  settle();
  EXPECT_EQ(themes, 2);
}

// ---------------------------------------------------------------- page routes

class PageRoutes : public ::testing::Test {
 protected:
  // The content pusher records each opened name and pushes it onto this fixture's manager, so a
  // second identical push can be recognised as the page already shown. The user lookup stubs
  // return 42 and accept only id 500.
  void SetUp() override {
    m.pushAction(A::tab("recommendPage"));
    PageRouters::setContentPusher([this](const QString& name, const RouteArgs& args) {
      opened.append(name);
      m.pushAction(A::page(name, args));
    });
    PageRouters::setUserLookup([] { return qint64(42); }, [](qint64 id) { return id == 500; });
  }
  // Cleared so no later test calls lambdas that capture this fixture.
  void TearDown() override {
    PageRouters::setContentPusher({});
    PageRouters::setUserLookup({}, {});
  }
  RouteControlManager m;
  QStringList opened;
};

TEST_F(PageRoutes, DoubleClickOpensOnePage) {
  EXPECT_TRUE(pushInnerNamed("detailPlaylistPage", listArgs(7), &m));
  // A new but equal list 7 is refused as the page already open; list 8 is a different page.
  EXPECT_FALSE(pushInnerNamed("detailPlaylistPage", listArgs(7), &m));
  EXPECT_TRUE(pushInnerNamed("detailPlaylistPage", listArgs(8), &m));
  EXPECT_EQ(opened, (QStringList{"detailPlaylistPage", "detailPlaylistPage"}));
}

TEST_F(PageRoutes, ArgumentsValidity) {
  RouteArgs artist0, artist5;
  artist0.artist = ArtistPageParam{0, {}, {}};
  artist5.artist = ArtistPageParam{5, {}, {}};
  // List id 0 is refused for the playlist page yet accepted for the AI page; artist id 0 is
  // refused, 5 accepted, and an argument-free settings page passes.
  EXPECT_FALSE(isArgsValid("detailPlaylistPage", listArgs(0)));
  EXPECT_TRUE(isArgsValid("detailAIPage", listArgs(0)));
  EXPECT_FALSE(isArgsValid("detailArtistPage", artist0));
  EXPECT_TRUE(isArgsValid("detailArtistPage", artist5));
  EXPECT_TRUE(isArgsValid("settingPage", {}));
  // Invalid arguments stop the push before the content pusher is called.
  EXPECT_FALSE(pushInnerNamed("detailPlaylistPage", listArgs(0), &m));
  EXPECT_TRUE(opened.isEmpty());
}

TEST_F(PageRoutes, ListPageByOwner) {
  auto mk = [](qint64 id, qint64 creator, int sourceType, SongListType t = SongListType::song) {
    auto l = std::make_shared<SongList>(id, "l");
    l->creatorId = creator;
    l->sourceType = sourceType;
    l->type = t;
    return l;
  };
  // goToListPage goes through the process-wide history.
  auto* global = RouteControlManager::instance();
  // Pushes go to the process-wide manager, so repeats are judged against its history, which this
  // fixture does not reset.
  PageRouters::setContentPusher([&](const QString& name, const RouteArgs& args) {
    opened.append(name);
    global->pushAction(A::page(name, args));
  });
  // Six calls open four pages. The second and third differ only in id, 500 versus 600, so the stub
  // accepting 500 decides between mySelfPlaylistPage and detailPlaylistPage; of the last three
  // calls only one opens a page, recentPlayPage.
  goToListPage(mk(100, 42, 0));
  goToListPage(mk(500, 7, 5));
  goToListPage(mk(600, 7, 5));
  goToListPage(mk(-5, 0, 0));
  goToListPage(mk(-3, 0, 0));
  goToListPage(mk(700, 42, 0, SongListType::album));
  EXPECT_EQ(opened, (QStringList{"mySelfPlaylistPage", "mySelfPlaylistPage", "detailPlaylistPage",
                                 "recentPlayPage"}));
}

TEST(PageRouteTable, KnownAndUnknownNames) {
  // Known names map to a page, a wrapper and two labels; "/" maps to HomePage.
  const PageRoute disc = PageRouters::generateRoute("discoverPage");
  EXPECT_EQ(disc.page, "DiscMainPage");
  EXPECT_EQ(disc.wrapper, PageRoute::Wrapper::withoutSurface);
  EXPECT_EQ(disc.parentLabel, "导航");
  EXPECT_EQ(disc.nameLabel, "发现页");
  EXPECT_EQ(PageRouters::generateRoute("/").page, "HomePage");
  // The about page slides in over the page below, which stays drawn.
  const PageRoute about = PageRouters::generateRoute("SettingPageAbout");
  EXPECT_EQ(about.transition, PageRoute::Transition::push);
  EXPECT_FALSE(about.opaque);
  EXPECT_EQ(PageRouters::generateRoute("settingPage").transition, PageRoute::Transition::none);
  EXPECT_TRUE(PageRouters::generateRoute("settingPage").opaque);
  EXPECT_EQ(PageRouters::generateRoute("detailArtistPage").wrapper,
            PageRoute::Wrapper::withSurface);
  // An unknown name yields an empty page, still animated, whose text is kUnknownRouteText.
  const PageRoute none = PageRouters::generateRoute("nowhere");
  EXPECT_TRUE(none.page.isEmpty());
  EXPECT_TRUE(none.animated);
  EXPECT_EQ(none.text, QString::fromUtf8(PageRouters::kUnknownRouteText))
      << "a plain notice, not the developer's text";
}

}  // namespace
