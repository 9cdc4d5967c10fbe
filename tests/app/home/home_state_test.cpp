// The home state: the left-menu entries by login state, the selection rule
// with its login wait, the pop back to the home body and the tab entry of
// the route history; and the page base's subscriptions.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "eventbus/events.h"
#include "home_test_support.h"
#include "models/home_state_model.h"
#include "route/route_control_manager.h"
#include "theme/theme_state.h"

namespace {

using hometest::drain;

QStringList routes(const QList<LeftMenuItem>& items) {
  QStringList out;
  for (const LeftMenuItem& e : items) out.append(e.routeName);
  return out;
}

// A home state on its own route history, with a login dialog that answers
// `loginAnswer` and counts how often it opened.
struct Home {
  RouteControlManager history;
  HomeStateModel model;
  int pops = 0;
  int loginDialogs = 0;
  bool loginAnswer = false;
  // Runs while the login dialog is open.
  std::function<void()> duringDialog;
  Home() {
    model.setRouteHistory(&history);
    model.setHooks({
        .popToHomeBody = [this] { ++pops; },
        .isLoginAndLogin = [this]() -> QCoro::Task<bool> {
          ++loginDialogs;
          if (duringDialog) duringDialog();
          co_return loginAnswer;
        },
    });
    model.init();
  }
  void login(bool in) {
    eventBus().fire(LoginChangeEvent(in));
    drain();
  }
  void select(const QString& name) {
    hometest::await(model.setSelectedName(name));
    drain();
  }
};

const QStringList kLoggedOut{"recommendPage", "discoverPage", "likeMusicPage", "recentPlayPage"};
const QStringList kLoggedIn{"recommendPage",  "discoverPage",       "likeMusicPage",
                            "recentPlayPage", "purchasedMusicPage", "collectAlbumPage"};

TEST(HomeState, MenuEntriesFollowTheLoginState) {
  Home h;
  EXPECT_EQ(routes(h.model.menuItems()), kLoggedOut);
  EXPECT_EQ(routes(h.model.topMenuItems()), (QStringList{"recommendPage", "discoverPage"}));
  EXPECT_EQ(h.model.index(), 0);
  EXPECT_EQ(h.model.selectedName(), "recommendPage");
  EXPECT_EQ(h.model.selectedPlayListId(), -1);

  h.login(true);
  EXPECT_EQ(routes(h.model.menuItems()), kLoggedIn);
  EXPECT_EQ(
      routes(h.model.myMusicMenuItems()),
      (QStringList{"likeMusicPage", "recentPlayPage", "purchasedMusicPage", "collectAlbumPage"}));
  // An entry's index is its position.
  for (int i = 0; i < h.model.menuItems().size(); ++i) EXPECT_EQ(h.model.menuItems()[i].index, i);

  // A second login without a logout adds nothing and logs each entry.
  const int before = hometest::logLines("loadCurrentUsrExMenu 触发多次异常").size();
  h.login(true);
  EXPECT_EQ(routes(h.model.menuItems()), kLoggedIn);
  const QStringList lines = hometest::logLines("loadCurrentUsrExMenu 触发多次异常");
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_TRUE(lines[before].endsWith("purchasedMusicPage"));
  EXPECT_TRUE(lines[before + 1].endsWith("collectAlbumPage"));

  h.login(false);
  EXPECT_EQ(routes(h.model.menuItems()), kLoggedOut);
  EXPECT_EQ(routes(h.model.myMusicMenuItems()), (QStringList{"likeMusicPage", "recentPlayPage"}));
}

TEST(HomeState, LogoutSelectionTable) {
  struct Row {
    const char* selected;
    const char* afterLogout;
  };
  const Row rows[] = {
      {"purchasedMusicPage", "recommendPage"}, {"collectAlbumPage", "recommendPage"},
      {"likeMusicPage", "recommendPage"},      {"discoverPage", "discoverPage"},
      {"recentPlayPage", "recentPlayPage"},    {"recommendPage", "recommendPage"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.selected);
    Home h;
    h.loginAnswer = true;
    h.login(true);
    h.select(r.selected);
    ASSERT_EQ(h.model.selectedName(), r.selected);
    h.login(false);
    EXPECT_EQ(h.model.selectedName(), r.afterLogout);
    EXPECT_EQ(h.model.menuItems()[h.model.index()].routeName, QString(r.afterLogout));
  }
}

TEST(HomeState, EntryThatNeedsLoginWaitsForTheDialog) {
  Home h;
  h.select("discoverPage");
  ASSERT_EQ(h.model.index(), 1);
  const int pops = h.pops;

  // Declined: nothing changes, not even the navigator.
  h.loginAnswer = false;
  h.select("likeMusicPage");
  EXPECT_EQ(h.loginDialogs, 1);
  EXPECT_EQ(h.model.selectedName(), "discoverPage");
  EXPECT_EQ(h.model.index(), 1);
  EXPECT_EQ(h.pops, pops);
  EXPECT_EQ(h.history.curPageName(), "discoverPage");

  h.loginAnswer = true;
  h.select("likeMusicPage");
  EXPECT_EQ(h.loginDialogs, 2);
  EXPECT_EQ(h.model.selectedName(), "likeMusicPage");
  EXPECT_EQ(h.model.index(), 2);
  EXPECT_EQ(h.history.curPageName(), "likeMusicPage");
}

TEST(HomeState, ALoginDuringTheDialogChangesTheMenuUnderTheWaitingSelection) {
  // The dialog's login adds the logged-in entries while the selection
  // waits; the menu's items move (the test program runs with freed memory
  // overwritten, so a reference kept into the old items reads garbage).
  Home h;
  h.loginAnswer = true;
  h.duringDialog = [&] {
    eventBus().fire(LoginChangeEvent(true));
    drain();
  };
  h.select("likeMusicPage");
  EXPECT_EQ(routes(h.model.menuItems()), kLoggedIn);
  EXPECT_EQ(h.model.selectedName(), "likeMusicPage");
  EXPECT_EQ(h.model.index(), 2);
  EXPECT_EQ(h.history.curPageName(), "likeMusicPage");

  // A logout while the dialog is open removes entries; the dialog then
  // answers yes (a new login) and the selection lands on its entry.
  h.select("discoverPage");
  h.duringDialog = [&] {
    eventBus().fire(LoginChangeEvent(false));
    drain();
  };
  h.select("likeMusicPage");
  EXPECT_EQ(routes(h.model.menuItems()), kLoggedOut);
  EXPECT_EQ(h.model.selectedName(), "likeMusicPage");
  EXPECT_EQ(h.model.index(), 2);
}

TEST(HomeState, SelectionPopsToTheBodyAndRecordsOneTabEntry) {
  Home h;
  QSignalSpy changed(&h.model, &HomeStateModel::changed);
  h.select("recentPlayPage");
  EXPECT_EQ(h.pops, 1);
  EXPECT_EQ(h.model.index(), 3);
  EXPECT_EQ(changed.count(), 1);
  ASSERT_EQ(h.history.actions().size(), 1);
  EXPECT_EQ(h.history.actions()[0].type, RouteActionType::tab);
  EXPECT_EQ(h.history.curPageName(), "recentPlayPage");

  // The same entry again while the history stands on it: nothing.
  h.select("recentPlayPage");
  EXPECT_EQ(h.pops, 1);
  EXPECT_EQ(changed.count(), 1);

  // The same entry while a detail page is open pops back to the body, and
  // the history gets the tab entry again.
  h.history.pushAction(RouteAction::page("detailAlbumPage"));
  drain();
  h.select("recentPlayPage");
  EXPECT_EQ(h.pops, 2);
  EXPECT_EQ(h.history.curPageName(), "recentPlayPage");
  // A tab entry drops the page entries.
  ASSERT_EQ(h.history.actions().size(), 2);
  EXPECT_EQ(h.history.actions()[1].type, RouteActionType::tab);

  // A name that no entry has keeps the index but becomes the selection.
  h.select("myHomePage");
  EXPECT_EQ(h.model.index(), 3);
  EXPECT_EQ(h.model.selectedName(), "myHomePage");
}

TEST(HomeState, AnEntryShowsSelectedOnlyWithoutAHighlightedPlaylist) {
  Home h;
  QSignalSpy changed(&h.model, &HomeStateModel::changed);
  EXPECT_TRUE(h.model.isSelected("recommendPage"));
  EXPECT_FALSE(h.model.isSelected("discoverPage"));
  h.model.setSelectedPlayListId(42);
  EXPECT_FALSE(h.model.isSelected("recommendPage"));
  // The setters notify also when the value stays the same.
  h.model.setSelectedPlayListId(42);
  h.model.setIndex(0);
  EXPECT_EQ(changed.count(), 3);
}

// A page base that counts what reaches it.
class CountingPage : public ThemeState {
 public:
  int logins = 0, pages = 0, firstFrames = 0;
  bool shown = true;
  bool isShown() const override { return shown; }

 protected:
  void onLoginChanged(bool) override { ++logins; }
  void onPageChanged() override { ++pages; }
  void firstFrameCallBack() override { ++firstFrames; }
};

TEST(ThemeStatePage, RebuildsOnThemeAndLoginUntilDisposed) {
  RouteControlManager history;
  CountingPage page;
  QSignalSpy rebuilds(&page, &ThemeState::rebuild);
  page.initState(nullptr, &history);
  EXPECT_EQ(page.subscriptionCount(), 3u);
  drain();
  EXPECT_EQ(page.firstFrames, 1);

  eventBus().fire(ThemeChangeEvent{});
  eventBus().fire(LoginChangeEvent(true));
  eventBus().fire(PageRefreshEvent{});
  history.pushAction(RouteAction::tab("discoverPage"));
  drain();
  EXPECT_EQ(rebuilds.count(), 2);
  EXPECT_EQ(page.logins, 1);
  EXPECT_GE(page.pages, 1);

  // Not shown: the login still reaches the page, no rebuild is asked.
  page.shown = false;
  eventBus().fire(LoginChangeEvent(false));
  drain();
  EXPECT_EQ(page.logins, 2);
  EXPECT_EQ(rebuilds.count(), 2);

  page.shown = true;
  page.dispose();
  EXPECT_EQ(page.subscriptionCount(), 0u);
  const int pages = page.pages;
  eventBus().fire(ThemeChangeEvent{});
  eventBus().fire(LoginChangeEvent(true));
  history.pushAction(RouteAction::tab("recentPlayPage"));
  drain();
  EXPECT_EQ(rebuilds.count(), 2);
  EXPECT_EQ(page.logins, 2);
  EXPECT_EQ(page.pages, pages);
  EXPECT_EQ(page.firstFrames, 1);
}

}  // namespace
