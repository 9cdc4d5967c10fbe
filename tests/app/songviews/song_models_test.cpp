// The song views' models without a window: the cover's playing flag, the
// create and delete dialogs, the song menu's entries and sub-menu, the row
// and grid rules, and the queue drawer's rows, plays and deletes.

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/toast.h"
#include "home/playing_drawer/playing_playlist_drawer_model.h"
#include "models/playback/play_list_model.h"
#include "models/playback/recommend_playlist.h"
#include "models/playlist/my_playlist_source.h"
#include "route/page_routers.h"
#include "sync_await.h"
#include "widget/dialog/create_play_list_widget.h"
#include "widget/dialog/del_playlist_dialog.h"
#include "widget/song_item/album_pic_with_wave_state.h"
#include "widget/song_item/pop_playlist_menu.h"
#include "widget/song_item/song_list_grid_model.h"
#include "widget/song_item/song_rows_model.h"
#include "widget/song_item/song_view_data.h"

namespace {

// Builds a fresh Song with the given ids and the name "song <id>". Artist and album ids default to
// 0, which the menu tests use to grey out the artist and album entries.
SongPtr song(qint64 id, qint64 artistId = 0, qint64 albumId = 0) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  s->artistId = artistId;
  s->albumId = albumId;
  return s;
}

// Makes a list named "list <id>" holding one new Song per id, in the given order, and sets its
// play position. Songs are created anew on each call, so two lists never share a Song object even
// when the ids match.
SongListPtr listOf(qint64 id, const QList<qint64>& ids, int playPos = 0) {
  auto l = std::make_shared<SongList>(id, QStringLiteral("list %1").arg(id));
  for (qint64 i : ids) l->songs->append(song(i));
  l->playPos = playPos;
  return l;
}

// Reads the song ids back in list order, so tests can check a list's contents after deletes by
// value rather than by pointer.
QList<qint64> ids(const SongList& l) {
  QList<qint64> out;
  for (const auto& s : *l.songs) out << s->id;
  return out;
}

// Collects the "text" value of each menu entry map; an entry without one yields an empty string.
QStringList texts(const QVariantList& entries) {
  QStringList out;
  for (const QVariant& e : entries) out << e.toMap().value("text").toString();
  return out;
}

// Runs the event loop a fixed five times, so queued work such as bus deliveries and the
// continuation after confirm() has run before the checks.
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A queue whose player makes the list current at the position and tells
// the song-change observers, as the play road does.
struct Queue {
  // The queue under test. plays records each (list, position) the play hook was given, and stops
  // counts calls to the stop hook.
  PlayListModel model;
  std::vector<std::pair<SongListPtr, int>> plays;
  int stops = 0;
  Queue() {
    PlayQueue::PlayerHooks hooks;
    // The stop hook finishes at once, so a delete that awaits it carries on without a real player.
    hooks.stop = [this]() -> QCoro::Task<> {
      ++stops;
      co_return;
    };
    // Acts like the player: it makes the list current and moves its position before notifying with
    // true, so observers reading the current song see the new one.
    hooks.play = [this](const SongListPtr& list, int pos) {
      plays.push_back({list, pos});
      model.setCurrentList(list);
      list->playPos = pos;
      model.notifyCurrentSongChange(true);
    };
    model.setPlayerHooks(std::move(hooks));
  }
  // Sets up the playing state without recording a play, and notifies with false where the play
  // hook passes true.
  void playing(const SongListPtr& list, int pos) {
    model.setCurrentList(list);
    list->playPos = pos;
    model.notifyCurrentSongChange(false);
  }
};

// The routes that were pushed (the content navigator's stand-in).
struct Routes {
  std::vector<std::pair<QString, RouteArgs>> pushed;
  Routes() {
    // Every pushed route is captured here instead of opening a page.
    PageRouters::setContentPusher([this](const QString& name, const RouteArgs& args) {
      pushed.push_back({name, args});
    });
  }
  // Clears the pusher with an empty function so it never reaches this object's vector after the
  // object is gone.
  ~Routes() { PageRouters::setContentPusher({}); }
};

}  // namespace

TEST(SongCover, TheWaveShowsOnlyOnThePlayingSongAndNeverForIdZero) {
  Queue q;
  auto list = listOf(7, {0, 5, 6});
  q.playing(list, 0);
  // Each cover watches the queue model and compares its own song with the current one.
  AlbumPicWithWaveState zero(&q.model, nullptr), five(&q.model, nullptr), six(&q.model, nullptr);
  zero.setSongPtr(list->songs->at(0));
  five.setSongPtr(list->songs->at(1));
  six.setSongPtr(list->songs->at(2));
  five.setShowPlayIcon(true);
  // Position 0 holds id 0, the current song, yet its flag stays false.
  EXPECT_FALSE(zero.playing()) << "id 0 is the current song but shows no wave";
  EXPECT_FALSE(five.playing());
  EXPECT_TRUE(five.playIconShown());

  // The spies start after the initial state, so they count only changes caused by the next step.
  QSignalSpy fiveSpy(&five, &AlbumPicWithWaveState::stateChanged);
  QSignalSpy sixSpy(&six, &AlbumPicWithWaveState::stateChanged);
  // Moving the position to 1 flips cover five to playing with one signal; six stays false and
  // emits nothing.
  q.playing(list, 1);
  EXPECT_TRUE(five.playing());
  EXPECT_FALSE(five.playIconShown()) << "the playing cover has no play icon";
  EXPECT_EQ(fiveSpy.count(), 1);
  EXPECT_EQ(sixSpy.count(), 0) << "a cover whose flag did not change is not redrawn";
  // A second notification with nothing changed adds no signal.
  q.model.notifyCurrentSongChange(false);
  EXPECT_EQ(fiveSpy.count(), 1);

  // A song of another list with the same id is the same song.
  AlbumPicWithWaveState other(&q.model, nullptr);
  // A new Song object with id 5 also counts as playing, so the match is by id, not by pointer.
  other.setSongPtr(song(5));
  EXPECT_TRUE(other.playing());
}

TEST(CreatePlaylistDialog, TheNameIsCutAt20UnitsWithoutSplittingACharacter) {
  CreatePlayListWidget dialog({}, {});
  QVariantList closes;
  dialog.setCloser([&](const QVariant& r) { closes << r; });
  EXPECT_TRUE(dialog.dimmed());
  EXPECT_EQ(dialog.counter(), "0/20");

  // Twenty-five 'a' are cut to twenty, and the counter shows the kept length.
  EXPECT_EQ(dialog.textEdited(QString(25, QChar('a'))), QString(20, QChar('a')));
  EXPECT_EQ(dialog.counter(), "20/20");

  struct Row {
    const char* name;
    QString typed;
    int kept;  // code units
  };
  // The emoji is one surrogate pair, two UTF-16 units.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB5");  // U+1F3B5, two units
  // 18 b plus the pair is exactly 20 units and is kept whole. 19 b plus the pair would end at unit
  // 21, so the whole pair goes and 19 remain. Eleven pairs are 22 units and are cut to ten pairs.
  const Row rows[] = {
      {"19 units", QString(19, 'b'), 19},
      {"a pair at units 19 and 20 stays whole", QString(18, 'b') + emoji, 20},
      {"a pair at units 20 and 21 is dropped whole", QString(19, 'b') + emoji, 19},
      {"ten pairs", QString(emoji).repeated(10), 20},
      {"eleven pairs", QString(emoji).repeated(11), 20},
  };
  for (const Row& r : rows) {
    const QString kept = dialog.textEdited(r.typed);
    EXPECT_EQ(kept.size(), r.kept) << r.name;
    EXPECT_EQ(kept, r.typed.left(r.kept)) << r.name;
    // The kept text never ends on a lone high surrogate.
    EXPECT_FALSE(kept.back().isHighSurrogate()) << r.name;
  }
  // Editing alone never closes the dialog.
  EXPECT_TRUE(closes.isEmpty());
}

TEST(CreatePlaylistDialog, ABlankNameKeepsTheDialogAndConfirmPassesTheNameAsTyped) {
  struct Created {
    QString name;
    bool isPrivate;
    QList<SongPtr> songs;
  };
  std::vector<Created> created;
  auto s = song(3);
  CreatePlayListWidget dialog(
      [&](QString name, bool isPrivate, QList<SongPtr> songs) -> QCoro::Task<> {
        created.push_back({name, isPrivate, songs});
        co_return;
      },
      {s});
  QVariantList closes;
  dialog.setCloser([&](const QVariant& r) { closes << r; });

  // A name of only spaces dims the buttons, and confirm() then neither closes the dialog nor calls
  // the create step.
  dialog.textEdited("   ");
  EXPECT_TRUE(dialog.dimmed()) << "three spaces dim both buttons";
  dialog.confirm();
  EXPECT_TRUE(closes.isEmpty()) << "the dialog stays";
  EXPECT_TRUE(created.empty());

  // Once the name has other characters it is passed untrimmed, together with the songs given at
  // construction. The close result true arrives only after the event loop runs.
  dialog.textEdited("  跑步");
  EXPECT_FALSE(dialog.dimmed());
  dialog.confirm();
  settle();
  EXPECT_EQ(closes, QVariantList{true});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, "  跑步") << "leading spaces are kept";
  EXPECT_FALSE(created[0].isPrivate);
  EXPECT_EQ(created[0].songs, QList<SongPtr>{s});

  CreatePlayListWidget cancelled({}, {});
  QVariantList cancels;
  cancelled.setCloser([&](const QVariant& r) { cancels << r; });
  // A dismiss after cancel adds nothing: only one close, with false.
  cancelled.cancel();
  cancelled.dismiss();
  EXPECT_EQ(cancels, QVariantList{false}) << "closed once, with false";
  CreatePlayListWidget outside({}, {});
  QVariantList outsides;
  outside.setCloser([&](const QVariant& r) { outsides << r; });
  // Dismissing on its own closes with an invalid QVariant, meaning no result.
  outside.dismiss();
  ASSERT_EQ(outsides.size(), 1);
  EXPECT_FALSE(outsides[0].isValid()) << "a click outside closes without a result";
}

TEST(DelPlaylistDialog, TheEventFiresOnlyWhenTheServiceDeletedTheList) {
  struct Row {
    const char* name;
    // The step's answer decides the result. A throw counts like a refusal, closing with false,
    // firing no event and leaving busy() false.
    int answer;  // 1 deleted, 0 refused, -1 the step throws
    bool event;
  } rows[] = {{"deleted", 1, true}, {"refused", 0, false}, {"failed", -1, false}};
  for (const Row& r : rows) {
    auto info = listOf(8001, {1});
    std::vector<SongListPtr> events;
    Subscription sub = eventBus().on<DelPlaylistEvent>(
        [&](const DelPlaylistEvent& e) { events.push_back(e.songList); });
    QList<SongListPtr> asked;
    DelPlaylistDialog dialog(info, [&](QList<SongListPtr> lists) -> QCoro::Task<bool> {
      asked = lists;
      if (r.answer < 0) throw std::runtime_error("no answer");
      co_return r.answer == 1;
    });
    QVariantList closes;
    dialog.setCloser([&](const QVariant& v) { closes << v; });
    // Runs the confirm task to the end before the checks.
    apptest::syncAwait(dialog.onConfirm());
    settle();  // the bus delivers after fire() returned
    EXPECT_EQ(asked, QList<SongListPtr>{info}) << r.name;
    EXPECT_EQ(closes, QVariantList{r.answer == 1}) << r.name;
    EXPECT_EQ(events.size(), r.event ? 1u : 0u) << r.name;
    if (r.event) {
      EXPECT_EQ(events[0], info);
    }
    EXPECT_FALSE(dialog.busy());
  }
  // Cancelling closes without a result and never calls the delete step.
  DelPlaylistDialog cancelled(listOf(1, {}), [](QList<SongListPtr>) -> QCoro::Task<bool> {
    ADD_FAILURE() << "nothing is deleted";
    co_return true;
  });
  QVariantList closes;
  cancelled.setCloser([&](const QVariant& v) { closes << v; });
  cancelled.cancel();
  ASSERT_EQ(closes.size(), 1);
  EXPECT_FALSE(closes[0].isValid());
}

TEST(SongMenu, EntriesFollowTheSongAndTheDeleteAction) {
  Routes routes;
  int callbacks = 0;
  // With no list and no delete action the menu has four entries. The artist and album entries are
  // disabled because both ids are 0, and the second entry opens a sub-menu.
  PopPlaylistMenu noIds(song(1, 0, 0), nullptr, {}, [&] { ++callbacks; });
  const QVariantList entries = noIds.entries();
  EXPECT_EQ(texts(entries), (QStringList{"下一首播放", "添加到歌单", "查看歌手", "查看专辑"}))
      << "no delete action: no \"删除歌曲\"";
  EXPECT_TRUE(entries[2].toMap()["disabled"].toBool()) << "artist id 0";
  EXPECT_TRUE(entries[3].toMap()["disabled"].toBool()) << "album id 0";
  EXPECT_TRUE(entries[1].toMap()["subMenu"].toBool());
  // Disabled entries run neither the callback nor a route.
  noIds.trigger("artist");
  noIds.trigger("album");
  EXPECT_EQ(callbacks, 0) << "a greyed entry does nothing";
  EXPECT_TRUE(routes.pushed.empty());
  // Without a list the menu holds a temporary list with id -1.
  EXPECT_EQ(noIds.songList()->id, -1);
  EXPECT_EQ(noIds.songList()->name, "临时歌单");

  auto list = listOf(8001, {1, 2});
  std::vector<std::pair<SongListPtr, SongPtr>> deleted;
  auto s = song(2, 77, 88);
  std::vector<SongPtr> nextPlays;
  // With both a list and a delete action, "删除歌曲" becomes the last entry.
  PopPlaylistMenu menu(
      s, list,
      [&](const SongListPtr& l, const SongPtr& x) {
        deleted.push_back({l, x});
      },
      [&] { ++callbacks; });
  menu.setAddNextPlay([&](const SongPtr& x) { nextPlays.push_back(x); });
  EXPECT_EQ(texts(menu.entries()).last(), "删除歌曲");
  // The artist page gets the song's artist id 77 with source "menu". The album page gets a list
  // with id 88 and source type 6.
  menu.trigger("artist");
  ASSERT_EQ(routes.pushed.size(), 1u);
  EXPECT_EQ(routes.pushed[0].first, "detailArtistPage");
  EXPECT_EQ(routes.pushed[0].second.artist->id, 77);
  EXPECT_EQ(routes.pushed[0].second.artist->pSrc, "menu");
  menu.trigger("album");
  ASSERT_EQ(routes.pushed.size(), 2u);
  EXPECT_EQ(routes.pushed[1].first, "detailAlbumPage");
  EXPECT_EQ(routes.pushed[1].second.songList->id, 88);
  EXPECT_EQ(routes.pushed[1].second.songList->sourceType, 6);
  EXPECT_EQ(callbacks, 2) << "both page entries run the callback first";
  // "nextPlay" hands the song to the next-play action without running the callback.
  menu.trigger("nextPlay");
  EXPECT_EQ(nextPlays.size(), 1u);
  EXPECT_EQ(callbacks, 2) << "\"下一首播放\" leaves the drawer open";
  // Delete passes the menu's own list and song.
  menu.trigger("delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].first, list);
  EXPECT_EQ(deleted[0].second, s);
}

TEST(SongMenu, TheSubMenuOffersTheOtherCreatedListsAndSizesItsRows) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  // The source is a process-wide singleton, so its created lists are saved here and restored at
  // the end of the test.
  const QList<SongListPtr> saved = src.mySelfPlaylist;
  auto running = listOf(8001, {}), walking = listOf(8002, {});
  running->name = "跑步";
  walking->name = "散步";
  src.mySelfPlaylist = {running, walking};

  PopPlaylistMenu free(song(1), nullptr);
  free.buildSubMenu();
  // The sub-menu lists "创建新歌单", then the liked list, then each created list in order.
  EXPECT_EQ(texts(free.subEntries()), (QStringList{"创建新歌单", "我喜欢的音乐", "跑步", "散步"}));
  EXPECT_DOUBLE_EQ(free.subRowWidth(), 160) << "short names keep 160";

  PopPlaylistMenu fromRunning(song(1), running);
  fromRunning.buildSubMenu();
  // The menu's own list is left out.
  EXPECT_EQ(texts(fromRunning.subEntries()), (QStringList{"创建新歌单", "我喜欢的音乐", "散步"}))
      << "not the menu's own list";

  auto fav = listOf(9001, {});
  fav->type = SongListType::myFav;
  PopPlaylistMenu fromFav(song(1), fav);
  fromFav.buildSubMenu();
  // A menu opened from the liked list leaves out "我喜欢的音乐".
  EXPECT_EQ(texts(fromFav.subEntries()), (QStringList{"创建新歌单", "跑步", "散步"}))
      << "no \"我喜欢的音乐\" in the liked list";

  // Rebuilding with a very long name widens the rows from 160 to 300.
  walking->name = QString(60, QChar(0x6B4C));  // far wider than 242
  free.buildSubMenu();
  EXPECT_DOUBLE_EQ(free.subRowWidth(), 300);
  src.mySelfPlaylist = saved;
}

TEST(SongRows, DeleteOnlyForTheCreatorAndRowMeasures) {
  auto mine = listOf(8001, {1});
  mine->creatorId = 1001;
  struct Row {
    const char* name;
    SongListPtr list;
    qint64 user;
    bool mayDelete;
  } rows[] = {
      {"own list", mine, 1001, true},
      {"someone else's list", mine, 1002, false},
      {"own list, logged out", mine, -1, false},
      {"no list, logged out", nullptr, -1, false},
      {"no list, logged in", nullptr, 1001, false},
  };
  // Deleting is allowed only when a list exists and its creator equals the user. A user of -1
  // counts as logged out, and with no list it is never allowed.
  for (const Row& r : rows) EXPECT_EQ(song_rows::mayDelete(r.list, r.user), r.mayDelete) << r.name;

  // For a row width of 738 the song part is 238 and the artist part 144. A 260 name cell leaves
  // 200 for the name, or 170 with the VIP tag.
  EXPECT_DOUBLE_EQ(song_rows::songPartWidth(738), 238);
  EXPECT_DOUBLE_EQ(song_rows::artistPartWidth(738), 144);
  EXPECT_DOUBLE_EQ(song_rows::nameRoom(260, false), 200);
  EXPECT_DOUBLE_EQ(song_rows::nameRoom(260, true), 170) << "the VIP tag takes 30";

  Queue q;
  Routes routes;
  SongRowsModel model(&q.model, nullptr);
  auto list = listOf(7, {1, 2, 3});
  list->songs->at(1)->artistId = 55;
  list->songs->at(1)->pSrc = "搜索->单曲";
  model.setListPtr(list);
  model.setPageSource("歌手页面");
  EXPECT_EQ(model.rowCount(), 3);
  // play() hands the row index straight to the player: row 2 plays position 2.
  model.play(2);
  ASSERT_EQ(q.plays.size(), 1u);
  EXPECT_EQ(q.plays[0].second, 2);
  // An artist id of 0 opens no page. Row 1 uses the song's own page source rather than the one set
  // on the model.
  model.tapArtist(0);
  EXPECT_TRUE(routes.pushed.empty()) << "artist id 0 opens no page";
  model.tapArtist(1);
  ASSERT_EQ(routes.pushed.size(), 1u);
  EXPECT_EQ(routes.pushed[0].second.artist->pSrc, "搜索->单曲")
      << "the song's own page source, not the list's";
  // The caller takes ownership of the returned menu. With no user logged in it has no delete
  // entry.
  std::unique_ptr<PopPlaylistMenu> menu(model.menu(0));
  EXPECT_FALSE(texts(menu->entries()).contains("删除歌曲")) << "logged out";
}

TEST(SongGrid, CardsOpenTheAlbumTheOwnListOrThePlaylistPage) {
  SongList album(1, "a");
  album.type = SongListType::album;
  album.creatorId = 1001;
  SongList mine(2, "m");
  mine.creatorId = 1001;
  // The album type decides first, even when the creator matches. A user's own list opens its own
  // page, and any other list opens the playlist page.
  EXPECT_EQ(song_grid::cardRoute(album, 1001), "detailAlbumPage");
  EXPECT_EQ(song_grid::cardRoute(mine, 1001), "mySelfPlaylistPage");
  EXPECT_EQ(song_grid::cardRoute(mine, -1), "detailPlaylistPage") << "logged out";
  EXPECT_EQ(song_grid::cardRoute(mine, 1002), "detailPlaylistPage");
  // 40 of space on each side, cells at most 200 wide, 18 between them.
  const auto g = song_grid::layoutFor(738 + 80);
  EXPECT_EQ(g.columns, 4);
  EXPECT_DOUBLE_EQ(g.cardWidth, (738 - 54) / 4.0);
  EXPECT_LE(song_grid::layoutFor(2000).cardWidth, 200);
}

TEST(QueueDrawer, TheStreamShowsTheRowsFromThePlayingSongAndPlaysTheRealIndex) {
  Queue q;
  QList<qint64> songIds;
  for (int i = 1; i <= 20; ++i) songIds << i;
  auto stream = listOf(-2, songIds, 5);
  stream->isRecommendStream = true;
  q.playing(stream, 5);
  PlayingPlaylistDrawerModel drawer(&q.model, nullptr);
  // A stream at position 5 of 20 shows only songs 6 to 20, so 15 rows, starting with the playing
  // song.
  EXPECT_EQ(drawer.rowCount(), 15);
  EXPECT_EQ(drawer.data(drawer.index(0), PlayingPlaylistDrawerModel::IdRole).toLongLong(), 6)
      << "the playing song first";
  // Row 2 maps to stream index 5 + 2 = 7. After the play the drawer rebuilds from 7, leaving 13
  // rows.
  drawer.play(2);
  ASSERT_EQ(q.plays.size(), 1u);
  EXPECT_EQ(q.plays[0].first, stream);
  EXPECT_EQ(q.plays[0].second, 7);
  EXPECT_EQ(drawer.rowCount(), 13) << "rebuilt from the new play position";

  // Any other list: every song, the row's own index.
  auto list = listOf(7, {1, 2, 3}, 1);
  // Other lists show every song, and a row's index is the play position.
  q.playing(list, 1);
  PlayingPlaylistDrawerModel again(&q.model, nullptr);
  EXPECT_EQ(again.rowCount(), 3);
  again.play(2);
  EXPECT_EQ(q.plays.back().second, 2);

  // Without a queue model the drawer has no rows.
  PlayingPlaylistDrawerModel empty(nullptr, nullptr);
  EXPECT_EQ(empty.rowCount(), 0);
}

// The drawer of a recommendation stream (the main and the temporary one, in
// every play mode, also after a shuffled list played before it): deleting
// the playing song takes it out of the stream's own list, which stays the
// current list, and the next song plays.
TEST(QueueDrawer, DeletingThePlayingSongOfAStreamTakesItOutOfTheStreamItself) {
  RecommendPlaylist& streams = RecommendPlaylist::getInstance();
  struct Case {
    const char* name;
    bool temporary;
    int mode;
    bool shuffledListBefore;
  } cases[] = {
      {"main stream, list loop", false, 0, false},
      {"main stream, shuffle", false, 2, false},
      {"main stream, shuffle, a shuffled list before", false, 2, true},
      {"temporary stream, shuffle, a shuffled list before", true, 2, true},
      {"temporary stream, single loop", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    // Binds the stream singleton to this case's queue; it is unbound after the loop.
    streams.init(&q.model);
    const SongListPtr stream = c.temporary ? streams.tempRecommendList() : streams.recommendList();
    // Each stream song is taken from a throwaway list, giving ids 1 to 12.
    for (qint64 id = 1; id <= 12; ++id) stream->songs->append(listOf(0, {id})->songs->first());
    // Modes follow the case names: 0 list loop, 1 single loop, 2 shuffle.
    q.model.queue().toggleMode(c.mode, /*silent=*/true);
    if (c.shuffledListBefore) q.playing(listOf(7, {101, 102, 103, 104}), 1);
    q.playing(stream, 5);
    PlayingPlaylistDrawerModel drawer(&q.model, nullptr);
    ASSERT_EQ(drawer.data(drawer.index(0), PlayingPlaylistDrawerModel::IdRole).toLongLong(), 6);
    // Row 0 is the playing song, id 6, at stream index 5.
    apptest::syncAwait(drawer.deleteRowTask(0));
    settle();
    const SongListPtr own = c.temporary ? streams.tempRecommendList() : streams.recommendList();
    EXPECT_EQ(own, stream);
    EXPECT_FALSE(ids(*own).contains(6)) << "the stream's own list";
    EXPECT_EQ(ids(*own).size(), 11);
    EXPECT_EQ(q.model.currentList(), own) << "the stream stays the current list";
    ASSERT_FALSE(q.plays.empty());
    EXPECT_EQ(q.plays.back().first, own);
    // The song after the deleted one, id 7, plays from the same stream object.
    EXPECT_EQ(own->songs->at(q.plays.back().second)->id, 7) << "the next song plays";
    EXPECT_EQ(drawer.data(drawer.index(0), PlayingPlaylistDrawerModel::IdRole).toLongLong(), 7);
    // The shuffle switched off on the stream leaves the stream as it is.
    q.model.queue().toggleMode(0, /*silent=*/true);
    EXPECT_EQ(q.model.currentList(), own);
    EXPECT_FALSE(ids(*q.model.currentList()).contains(6));
  }
  streams.init(nullptr);
}

TEST(QueueDrawer, DeletingKeepsTheLastSongAndThePlayingSongMovesOn) {
  Queue q;
  QStringList toasts;
  // Toast is process-wide and this lambda writes to a local list, so the connection is removed
  // before the test returns.
  const auto conn = QObject::connect(Toast::instance(), &Toast::changed, [&] {
    if (Toast::instance()->showing()) toasts << Toast::instance()->text();
  });
  auto one = listOf(7, {1});
  q.playing(one, 0);
  PlayingPlaylistDrawerModel single(&q.model, nullptr);
  // The only song is never deleted; a toast is shown instead.
  apptest::syncAwait(single.deleteRowTask(0));
  EXPECT_EQ(ids(*one), QList<qint64>{1}) << "the song stays";
  EXPECT_EQ(toasts, QStringList{"至少保留一首歌曲"});

  auto list = listOf(8, {1, 2, 3}, 2);
  q.playing(list, 2);
  PlayingPlaylistDrawerModel drawer(&q.model, nullptr);
  QSignalSpy closes(&drawer, &PlayingPlaylistDrawerModel::closeRequested);
  // Row 2 is the playing song at the end of the list. It is stopped once and removed, and play
  // wraps to position 0.
  apptest::syncAwait(drawer.deleteRowTask(2));
  settle();
  EXPECT_EQ(ids(*list), (QList<qint64>{1, 2}));
  EXPECT_EQ(q.stops, 1) << "the playing song was stopped";
  ASSERT_FALSE(q.plays.empty());
  EXPECT_EQ(q.plays.back().second, 0) << "the last song removed: the first plays";
  EXPECT_EQ(drawer.rowCount(), 2) << "the drawer shows the shortened queue";
  EXPECT_EQ(closes.count(), 0) << "and stays open";

  // The menu's delete entry deletes the row; its page entries close first.
  std::unique_ptr<PopPlaylistMenu> menu(drawer.menu(1));
  EXPECT_EQ(texts(menu->entries()).last(), "删除歌曲");
  // The menu's delete removes row 1 (id 2), leaving only id 1.
  menu->trigger("delete");
  settle();
  EXPECT_EQ(ids(*list), QList<qint64>{1});
  list->songs->at(0)->albumId = 5;
  std::unique_ptr<PopPlaylistMenu> albumMenu(drawer.menu(0));
  // The pusher is installed after the menu was built; the push happens when the entry is
  // triggered.
  Routes routes;
  albumMenu->trigger("album");
  // The album entry asks the drawer to close once before pushing the page.
  EXPECT_EQ(closes.count(), 1);
  ASSERT_EQ(routes.pushed.size(), 1u);
  QObject::disconnect(conn);
}
