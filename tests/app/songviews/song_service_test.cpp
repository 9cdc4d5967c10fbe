// The hearts, the create and delete dialogs and the song menu's add-to-list
// rows against the music service fake: what the listener sees (the heart,
// the toasts, the event) for each answer of the service.

#include <QQuickItem>

#include <gtest/gtest.h>

#include "../service/service_env.h"
#include "config/global_config.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/toast.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "models/user_model.h"
#include "utils/sp_util.h"
#include "widget/dialog/del_playlist_dialog.h"
#include "widget/song_item/fav_song_widget.h"
#include "widget/song_item/pop_playlist_menu.h"

using namespace svc;

namespace {

// kUid and kFavId must match the keys SetUp writes into the fake service's state: user "1001" and
// that user's liked list. The model's user and the local liked list use the same two ids.
constexpr qint64 kUid = 1001;
constexpr qint64 kFavId = 9001;

// The token follows the "tok-<id>" form, so user(kUid) carries "tok-1001". That is the token the
// fake's users entry holds for the same id.
User user(qint64 id) {
  User u;
  u.id = id;
  u.token = "tok-" + QString::number(id);
  UserInfo info;
  info.id = id;
  info.nickname = QStringLiteral("小明");
  u.userInfo = info;
  return u;
}

// Each call makes a new shared Song with only id, name ("song 11" for id 11) and picture set. Two
// calls with one id therefore give two different pointers.
SongPtr song(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  s->albumPic = "https://img.lirra.test/a.jpg";
  return s;
}

// Lets the bus deliver what was fired so far.
void deliver() {
  // Five fixed rounds of processEvents. Work queued more than five hops deep may still be pending
  // when this returns.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Each test starts signed in as user 1001, whose liked list 9001 holds songs 1 and 2 both on the
// fake and in MyPlaylistSource. Every toast shown while it runs is collected into `toasts`.
class SongServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The fake's whole state is written here: liked list 9001 with songs 1 and 2, created list
    // 8001 with song 1, and empty userlist_codes and envelopes. Calls answer normally until a test
    // sets a code.
    setState({{"users", {{{"id", kUid}, {"token", "tok-1001"}, {"nickname", "小明"}}}},
              {"userlists",
               {{"1001",
                 {{"fav", {{"id", kFavId}, {"songs", {1, 2}}}},
                  {"created", {{{"id", 8001}, {"name", "跑步"}, {"songs", {1}}}}}}}}},
              {"userlist_codes", json::object()},
              {"envelopes", json::object()}});
    // Clears faults a previous test may have injected into the fake, so they don't carry over.
    apiControl("DELETE", "/__control/faults");
    syncAwait(SpUtil::setBool("isLogin", true));
    model.setUserForTesting(user(kUid));
    // Instead of a dialog, a login request only bumps loginDialogs, so the logged-out path can be
    // counted.
    model.setLoginDialog([this]() -> QCoro::Task<> {
      ++loginDialogs;
      co_return;
    });
    UserModel::setCurrent(&model);
    // The source is reset before the liked list is filled, so no earlier test's lists remain.
    src().resetForTesting();
    SongList fav(kFavId, "小明喜欢的音乐");
    fav.type = SongListType::myFav;
    fav.songs->append(song(1));
    fav.songs->append(song(2));
    // The local liked list mirrors the fake's (songs 1 and 2). Hearts for those songs start red
    // and every other song's heart starts grey.
    src().updateMyCollectSong(fav);
    GlobalConfig::setHomeBodyItem(&homeBody);
    // A text is recorded only when a change leaves the toast showing, so hiding adds nothing; the
    // same text shown twice is recorded twice. homeBody is the context object, and TearDown
    // disconnects it explicitly.
    QObject::connect(Toast::instance(), &Toast::changed, &homeBody, [this] {
      if (Toast::instance()->showing()) toasts << Toast::instance()->text();
    });
  }
  // Undoes SetUp in reverse order. Hooks pointing at homeBody and model are cleared before those
  // members are destroyed with the fixture.
  void TearDown() override {
    QObject::disconnect(Toast::instance(), nullptr, &homeBody, nullptr);
    GlobalConfig::setHomeBodyItem(nullptr);
    model.setUserForTesting(std::nullopt);
    src().resetForTesting();
    UserModel::setCurrent(nullptr);
    ServiceTest::TearDown();
  }
  static MyPlaylistSource& src() { return MyPlaylistSource::getInstance(); }
  // Earlier toasts still count. That is why tests clear `toasts` before a step whose toast could
  // repeat.
  bool waitToast(const QString& text) {
    return spinUntil([&] { return toasts.contains(text); });
  }

  UserModel model;
  QQuickItem homeBody;
  QStringList toasts;
  int loginDialogs = 0;
};

}  // namespace

// For each row, the fake answers service/playlist/music with the row's code and a fresh song's
// heart is clicked. Both hearts turn red at once, then settle at `red`. Example: "the list is
// full" (20007) goes red, then back to grey with its toast.
TEST_F(SongServiceTest, HeartsFollowTheLikeAndItsUndo) {
  struct Row {
    const char* name;
    const char* code;
    bool red;           // after the answer
    const char* toast;  // nullptr: none
  } rows[] = {
      {"accepted", "200", true, nullptr},
      {"already liked there", "20006", true, "歌曲已经被收藏~"},
      {"the list is full", "20007", false, "歌曲数量达到2000上限"},
  };
  // Ids start at 11, so no row's song is liked song 1 or 2 and every heart starts grey.
  qint64 id = 10;
  for (const Row& r : rows) {
    setState({{"userlist_codes", {{"service/playlist/music", r.code}}}});
    toasts.clear();
    auto s = song(++id);
    // Two buttons share one SongPtr. Clicking one must also turn the other red, so the state can't
    // live in a single widget.
    FavSongButton row, bar;  // the song row's heart and the player bar's
    row.setSongPtr(s);
    bar.setSongPtr(s);
    EXPECT_FALSE(row.selected()) << r.name;
    // The count is taken before the click, so the wait below sees this row's request even after
    // earlier rows sent theirs.
    const size_t before = apiRequests("/api/service/playlist/music").size();
    int accepted = 0;
    // The subscription lives for this iteration only and counts FavCollectSong events for this
    // row's click.
    Subscription acceptedSub =
        eventBus().on<FavCollectSong>([&](const FavCollectSong&) { ++accepted; });
    row.click();
    // Checked before waiting for the request: the bar turns red ahead of the service's answer.
    ASSERT_TRUE(spinUntil([&] { return bar.selected(); })) << r.name << ": red at once, everywhere";
    ASSERT_TRUE(
        spinUntil([&] { return apiRequests("/api/service/playlist/music").size() > before; }));
    if (r.toast) {
      EXPECT_TRUE(waitToast(QString::fromUtf8(r.toast))) << r.name;
    }
    // After the answer, both hearts agree on r.red. They stay red for 200 and 20006 and turn grey
    // again for 20007.
    EXPECT_TRUE(spinUntil([&] { return row.selected() == r.red && bar.selected() == r.red; }))
        << r.name;
    if (!r.toast) {
      // A successful like says nothing (its toast would come with the
      // answer, before the accepted event).
      ASSERT_TRUE(spinUntil([&] { return accepted > 0; }));
      EXPECT_TRUE(toasts.isEmpty()) << toasts.join(',').toStdString();
    }
  }
}

// Song 1 is in the local liked list, so its heart starts red and a click unlikes it. With no user,
// a click opens the login dialog and sends nothing.
TEST_F(SongServiceTest, UnlikeSaysSoAndLoggedOutOpensTheLoginDialog) {
  FavSongButton heart;
  heart.setSongPtr(src().myCollectSongList->songs->at(0));
  ASSERT_TRUE(heart.selected());
  heart.click();
  EXPECT_TRUE(spinUntil([&] { return !heart.selected(); }));
  EXPECT_TRUE(waitToast(QString::fromUtf8("已从我喜欢的移除")));

  model.setUserForTesting(std::nullopt);
  // Counted before the click; the equality at the end proves no request went out while logged out.
  const size_t before = apiRequests("/api/service/playlist/music").size();
  FavSongButton other;
  other.setSongPtr(song(50));
  other.click();
  EXPECT_TRUE(spinUntil([&] { return loginDialogs == 1; }));
  EXPECT_FALSE(other.selected());
  EXPECT_EQ(apiRequests("/api/service/playlist/music").size(), before) << "nothing sent";
}

// First a failing answer: the dialog closes with false, fires no event and keeps the list. Then a
// normal answer: it closes with true and fires one event carrying the same pointer.
TEST_F(SongServiceTest, DeletingAListFiresTheEventOnlyWhenTheServiceDeletedIt) {
  auto list = std::make_shared<SongList>(8001, "跑步");
  list->creatorId = kUid;
  // Only this list is held, so the size check after the refusal expects 1.
  src().mySelfPlaylist = {list};
  std::vector<SongListPtr> events;
  Subscription sub = eventBus().on<DelPlaylistEvent>(
      [&](const DelPlaylistEvent& e) { events.push_back(e.songList); });

  // The test only relies on this code not being a success answer for service/playlist.
  setState({{"userlist_codes", {{"service/playlist", "30001"}}}});
  DelPlaylistDialog refused(list);
  QVariantList closes;
  // The closer records the value the dialog would close with, so no UI has to close.
  refused.setCloser([&](const QVariant& v) { closes << v; });
  syncAwait(refused.onConfirm());
  // Lets a late event reach the subscriber. Without this, the "no event" check could pass only
  // because delivery hadn't happened yet.
  deliver();
  EXPECT_EQ(closes, QVariantList{false});
  EXPECT_TRUE(events.empty()) << "no event when the service fails";
  EXPECT_EQ(src().mySelfPlaylist.size(), 1);

  setState({{"userlist_codes", json::object()}});
  DelPlaylistDialog accepted(list);
  closes.clear();
  accepted.setCloser([&](const QVariant& v) { closes << v; });
  syncAwait(accepted.onConfirm());
  EXPECT_TRUE(spinUntil([&] { return events.size() == 1; }));
  EXPECT_EQ(closes, QVariantList{true});
  EXPECT_EQ(events.at(0), list);
  EXPECT_TRUE(waitToast(QString::fromUtf8("删除成功")));
}

// Three sub-menu entries are expected, and entry 2 turns out to be created list 8001: after
// triggering it, the fake's list holds song 3. A second trigger makes the service report the song
// as already there.
TEST_F(SongServiceTest, TheSubMenuAddsTheSongToACreatedList) {
  auto running = std::make_shared<SongList>(8001, "跑步");
  running->creatorId = kUid;
  src().mySelfPlaylist = {running};
  PopPlaylistMenu menu(song(3), nullptr);
  menu.buildSubMenu();
  ASSERT_EQ(menu.subEntries().size(), 3);
  menu.triggerSub(2);
  ASSERT_TRUE(waitToast(QString::fromUtf8("已添加至歌单")));
  // Reads the fake's own state rather than the app's copy, so the check proves the request reached
  // the service.
  const json created = apiControl("GET", "/__control/state")["userlists"]["1001"]["created"];
  bool has3 = false;
  // Any song id in the created list's JSON array equal to 3 sets has3.
  for (const auto& v : created.at(0)["songs"]) has3 = has3 || v == 3;
  EXPECT_TRUE(has3);
  // The same song again: the service says it is there.
  toasts.clear();
  menu.triggerSub(2);
  EXPECT_TRUE(waitToast(QString::fromUtf8("歌曲已存在")));
}
