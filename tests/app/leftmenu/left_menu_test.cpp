// The left menu: which entry looks selected, the recommend check before
// "推荐" by the two preferences, and the own-playlists section (tabs with
// their pending reloads, rows, counts, selection, height).
#include <gtest/gtest.h>

#include "eventbus/events.h"
#include "home/left_menu/left_menu.h"
#include "home/left_menu/left_my_self_playlist.h"
#include "home_test_support.h"
#include "models/home_state_model.h"
#include "route/route_control_manager.h"
#include "utils/sp_util.h"

namespace {

using hometest::drain;

// A home state on its own route history; logins are answered true.
struct Home {
  // The history and the hooks are set before init, so init runs with both in place.
  // isLoginAndLogin always answers true, so login-gated choices go through.
  RouteControlManager history;
  HomeStateModel model;
  Home() {
    model.setRouteHistory(&history);
    model.setHooks(
        {.popToHomeBody = [] {}, .isLoginAndLogin = []() -> QCoro::Task<bool> { co_return true; }});
    model.init();
  }
  // Fires the login change and drains so the models react before the caller checks.
  void login(bool in) {
    eventBus().fire(LoginChangeEvent(in));
    drain();
  }
};

// Collects the routeName of each entry in the top and my-music groups whose selected flag is true.
// An empty result means no entry looks selected.
QStringList selectedEntries(const LeftMenuModel& menu) {
  QStringList out;
  for (const QVariantList& group : {menu.topItems(), menu.myMusicItems()})
    for (const QVariant& v : group)
      if (v.toMap()["selected"].toBool()) out << v.toMap()["routeName"].toString();
  return out;
}

// playsStream stubs whether the recommend stream is playing. The two preferences are stored before
// Home is built. answer is what the dialog gives back, with nullopt for no answer.
struct SwitchCase {
  const char* name;
  bool playsStream;
  bool showDialogPref;
  bool allowedPref;
  std::optional<bool> answer;
  bool expectDialog;
  bool expectSwitch;
};

class RecommendSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(RecommendSwitch, ChoosingRecommendAsksByThePreferences) {
  const SwitchCase c = GetParam();
  // Both preferences are written and awaited before Home and the menu exist, so they read this
  // case's values.
  hometest::await(SpUtil::setBool("showSwitchToRecommendDialog", c.showDialogPref));
  hometest::await(SpUtil::setBool("allowedSwitchToRecommend", c.allowedPref));
  Home h;
  // Starting on another page makes a switch show up as a change of selectedName.
  hometest::await(h.model.setSelectedName("recentPlayPage"));
  drain();
  int dialogs = 0;
  LeftMenuModel::Hooks hooks;
  hooks.playsRecommendStream = [&] { return c.playsStream; };
  hooks.askSwitch = [&]() -> QCoro::Task<std::optional<bool>> {
    ++dialogs;
    co_return c.answer;
  };
  LeftMenuModel menu(&h.model, hooks);
  hometest::await(menu.chooseTask("recommendPage"));
  drain();
  EXPECT_EQ(dialogs, c.expectDialog ? 1 : 0);
  EXPECT_EQ(h.model.selectedName(), c.expectSwitch ? "recommendPage" : "recentPlayPage");
}

// In these cases the dialog appears only when the stream is not playing, the dialog preference is
// on and the switch is not always allowed. The switch happens when the stream plays, when the
// answer is true, when it is always allowed or when the dialog is off.
INSTANTIATE_TEST_SUITE_P(
    LeftMenu, RecommendSwitch,
    ::testing::Values(
        SwitchCase{"StreamPlaysNoDialog", true, true, false, std::nullopt, false, true},
        SwitchCase{"OtherListYes", false, true, false, true, true, true},
        SwitchCase{"OtherListNo", false, true, false, false, true, false},
        SwitchCase{"OtherListDialogNotShown", false, true, false, std::nullopt, true, false},
        SwitchCase{"AlwaysAllowedNoDialog", false, true, true, std::nullopt, false, true},
        SwitchCase{"DialogSwitchedOff", false, false, false, std::nullopt, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LeftMenu, AnEntryLooksSelectedOnlyWhileNoOwnPlaylistIsSelected) {
  // The dialog preference is set so the initial selection is recommendPage with no prompt pending.
  hometest::await(SpUtil::setBool("showSwitchToRecommendDialog", true));
  Home h;
  LeftMenuModel menu(&h.model, {});
  EXPECT_EQ(selectedEntries(menu), QStringList{"recommendPage"});
  // Logged out, the my-music group has two entries; login adds two more.
  EXPECT_EQ(menu.myMusicItems().size(), 2);
  h.login(true);
  EXPECT_EQ(menu.myMusicItems().size(), 4) << "the login-only entries follow the login";
  hometest::await(menu.chooseTask("purchasedMusicPage"));
  drain();
  EXPECT_EQ(selectedEntries(menu), QStringList{"purchasedMusicPage"});
  // An own playlist opened from the section below.
  h.model.setSelectedPlayListId(8001);
  h.history.pushAction(RouteAction::page("mySelfPlaylistPage"));
  drain();
  EXPECT_TRUE(selectedEntries(menu).isEmpty());
  // Choosing the entry again clears the playlist selection.
  hometest::await(menu.chooseTask("purchasedMusicPage"));
  drain();
  EXPECT_EQ(h.model.selectedPlayListId(), -1);
  EXPECT_EQ(selectedEntries(menu), QStringList{"purchasedMusicPage"});
  // A logout while a login-only page is selected falls back to "推荐".
  h.login(false);
  EXPECT_EQ(selectedEntries(menu), QStringList{"recommendPage"});
}

// storedMusicCount and the held songs are set separately, so the row count's fallback can be
// tested. Each song is a default Song.
SongListPtr list(qint64 id, const QString& name, int musicCount = 0, int songs = 0,
                 int sourceType = 0) {
  auto l = std::make_shared<SongList>(id, name);
  l->storedMusicCount = musicCount;
  l->sourceType = sourceType;
  for (int i = 0; i < songs; ++i) l->songs->append(std::make_shared<Song>());
  return l;
}

// The section with a store of lists and counted loads.
struct Section {
  // Section stubs every hook of LeftMySelfPlaylistModel over plain fields that tests can change.
  // userId gives -1 when logged out, favSonglist drops sourceType 6, and loads, opened ids and
  // create dialogs are counted.
  Home home;
  qint64 uid = 1001;
  bool loggedIn = true;
  // 8001 stores 12 songs. 8002 stores 0 but holds 3 songs, so its row should show 3.
  QList<SongListPtr> created{list(8001, "跑步", 12), list(8002, "夜读", 0, 3)};
  QList<SongListPtr> collected{list(7001, "收藏一"), list(601, "专辑", 0, 0, 6)};
  int createdLoads = 0;
  int collectedLoads = 0;
  QList<qint64> opened;
  int createDialogs = 0;
  // areaHeight returns this value, 504 unless a test changes it.
  double area = 504;
  std::unique_ptr<LeftMySelfPlaylistModel> model;
  Section() {
    LeftMySelfPlaylistModel::Hooks h;
    h.isLogin = [this] { return loggedIn; };
    h.userId = [this] { return loggedIn ? uid : -1; };
    h.createdLists = [this] { return created; };
    h.favSonglist = [this](std::optional<QList<SongListPtr>> from) {
      QList<SongListPtr> out;
      for (const SongListPtr& l : from.value_or(collected))
        if (l->sourceType != 6) out << l;
      return out;
    };
    h.loadCreated = [this](qint64) { ++createdLoads; };
    h.loadCollected = [this](qint64) { ++collectedLoads; };
    h.openList = [this](const SongListPtr& l) { opened << l->id; };
    h.openCreateDialog = [this] { ++createDialogs; };
    h.areaHeight = [this] { return area; };
    model = std::make_unique<LeftMySelfPlaylistModel>(&home.model, h);
  }
  QStringList names() const {
    QStringList out;
    for (const QVariant& r : model->rows()) out << r.toMap()["name"].toString();
    return out;
  }
  // Sends every collected list for forUser with the given source, so tests can see which answers
  // clear the pending flag.
  void answerCollected(qint64 forUser, QuerySrc src) {
    auto lists = std::make_shared<std::vector<SongListPtr>>();
    for (const SongListPtr& l : collected) lists->push_back(l);
    eventBus().fire(RefreshCollectPlaylistEvent(forUser, lists, src));
    drain();
  }
};

TEST(LeftMySelfPlaylist, RowsShowTheCreatedListsWithTheirCounts) {
  Section s;
  EXPECT_EQ(s.names(), (QStringList{"跑步", "夜读"}));
  const QVariantList rows = s.model->rows();
  EXPECT_EQ(rows[0].toMap()["count"], "12首");
  EXPECT_EQ(rows[1].toMap()["count"], "3首") << "musicCount 0: the songs held";
  // Another name held by the store after an information refresh.
  s.created[0]->name = "晨跑";
  // The store's new name is shown only once the refresh event has been handled.
  eventBus().fire(NotifyRefreshUserSelfListInfoEvent{});
  drain();
  EXPECT_EQ(s.names(), (QStringList{"晨跑", "夜读"}));
}

TEST(LeftMySelfPlaylist, ATabChangeReloadsOnceUntilThePageAnswerComes) {
  Section s;
  // Choosing tab 1 loads the collected lists once. The album with sourceType 6 is filtered out of
  // the rows.
  s.model->chooseTab(1);
  drain();
  EXPECT_EQ(s.collectedLoads, 1);
  EXPECT_EQ(s.names(), QStringList{"收藏一"}) << "albums are not shown";
  s.model->chooseTab(1);  // the same tab again: no reload
  drain();
  EXPECT_EQ(s.collectedLoads, 1);
  s.model->chooseTab(0);
  s.model->chooseTab(1);  // back and forth while the first load is unanswered
  drain();
  EXPECT_EQ(s.collectedLoads, 1);
  EXPECT_EQ(s.createdLoads, 1);
  // Answers for another user and from the data model leave the flag set.
  s.answerCollected(2002, QuerySrc::page);
  s.answerCollected(1001, QuerySrc::dataModel);
  EXPECT_TRUE(s.model->collectedPending());
  s.answerCollected(1001, QuerySrc::page);
  EXPECT_FALSE(s.model->collectedPending());
  s.model->chooseTab(0);
  s.model->chooseTab(1);
  drain();
  EXPECT_EQ(s.collectedLoads, 2);
}

TEST(LeftMySelfPlaylist, ChoosingARowSelectsItsListAndATabClearsTheSelection) {
  Section s;
  LeftMenuModel menu(&s.home.model, {});
  // Row 1 is 8002: it is opened through the hook and becomes the selected playlist id.
  s.model->chooseRow(1);
  EXPECT_EQ(s.opened, QList<qint64>{8002});
  EXPECT_EQ(s.home.model.selectedPlayListId(), 8002);
  EXPECT_TRUE(s.model->rows()[1].toMap()["selected"].toBool());
  EXPECT_TRUE(selectedEntries(menu).isEmpty()) << "the menu entries lose their look";
  s.model->chooseTab(0);  // the same tab: no reload, but the selection goes
  drain();
  EXPECT_EQ(s.home.model.selectedPlayListId(), -1);
  EXPECT_EQ(s.createdLoads, 0);
  EXPECT_FALSE(s.model->rows()[1].toMap()["selected"].toBool());
  s.model->add();
  EXPECT_EQ(s.createDialogs, 1);
}

TEST(LeftMySelfPlaylist, TheListBoxIsSeventyShorterWithSixEntries) {
  Section s;
  const double four = s.model->listHeight();
  // With the area at 504, the expected section height is 504 - 140 - 90 = 274.
  EXPECT_EQ(s.model->sectionHeight(), 504 - 35 * 4 - 90);
  s.home.login(true);
  // Login changes listHeight by exactly -70 against the logged-out value.
  EXPECT_EQ(s.model->listHeight(), four - 70);
  // Logged out the section has no header to act on.
  s.loggedIn = false;
  s.model->chooseTab(1);
  drain();
  EXPECT_EQ(s.collectedLoads, 0);
}

}  // namespace
