// The player bar's models: the progress line's one seek per drag and its
// preview range, the volume popup and its steps, and the bar's measures.

#include <QCoreApplication>
#include <QFont>

#include <gtest/gtest.h>

#include "data/song.h"
#include "data/song_list.h"
#include "data/song_pay_info.h"
#include "home/player_bar/play_progress_model.h"
#include "home/player_bar/player_bar_model.h"
#include "home/player_bar/player_volume_model.h"
#include "models/music_model.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/play_list_model.h"
#include "pages/play_page/play_back_view_model.h"
#include "sync_await.h"
#include "utils/app_clock.h"
#include "utils/lr_platte_util.h"

namespace {

// The player as the progress line reads it, and what the line sent.
struct FakePlayer {
  qint64 position = 0;
  qint64 duration = 0;
  bool audition = false;
  SongPtr song;
  QList<qint64> seeks;
  QList<SongPtr> unlocks;
  qint64 seekTakesMs = 0;

  void attach(PlayProgressModel& m) {
    m.setSource({[this] { return position; }, [this] { return duration; },
                 [this] { return audition; }, [this] { return song; }});
    m.setActions({[this](qint64 ms) -> QCoro::Task<> {
                    seeks << ms;
                    if (seekTakesMs > 0) co_await AppClock::sleep(seekTakesMs);
                  },
                  [this](SongPtr s) { unlocks << s; }});
  }
};

struct DragLog {
  QList<bool> states;
  int updates = 0;
  QList<qint64> updatePositions;
  void attach(PlayProgressModel& m) {
    QObject::connect(&m, &PlayProgressModel::dragStateChanged, [this](bool d) { states << d; });
    QObject::connect(&m, &PlayProgressModel::dragUpdate, [this](double, qint64 p, qint64) {
      ++updates;
      updatePositions << p;
    });
  }
};

SongPtr previewSong(int duration, int start, int end) {
  auto song = std::make_shared<Song>();
  song->id = 7;
  auto clip = std::make_shared<Music30sPartInfo>(7);
  clip->duration = duration;
  clip->start = start;
  clip->end = end;
  song->payInfo->music30sPartInfo = clip;
  return song;
}

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { AppClock::useManualTime(1'700'000'000'000); }
  void TearDown() override { AppClock::useRealTime(); }
};

}  // namespace

using ProgressLine = ManualClock;

TEST_F(ProgressLine, ADragSeeksOnceAtTheReleaseAndIgnoresThePlayerUntilTheSeekCompleted) {
  FakePlayer player;
  player.duration = 200'000;
  player.position = 20'000;
  player.seekTakesMs = 100;
  PlayProgressModel m(nullptr, nullptr, nullptr);
  player.attach(m);
  DragLog log;
  log.attach(m);
  m.musicListen();
  EXPECT_DOUBLE_EQ(m.progress(), 0.1);

  m.change(0.2);
  EXPECT_TRUE(log.states.isEmpty()) << "the first step does not show the drag mask";
  m.change(0.3);
  m.change(0.5);
  EXPECT_EQ(log.states, QList<bool>{true});
  EXPECT_EQ(log.updates, 3);
  EXPECT_EQ(log.updatePositions.last(), 100'000);
  player.position = 30'000;
  m.musicListen();
  EXPECT_DOUBLE_EQ(m.progress(), 0.5) << "the line does not follow the player while dragging";
  EXPECT_TRUE(player.seeks.isEmpty()) << "nothing is sent while dragging";

  m.changeEnd();
  EXPECT_EQ(player.seeks, QList<qint64>{100'000});
  m.musicListen();
  EXPECT_DOUBLE_EQ(m.progress(), 0.5) << "nor until the seek has completed";
  EXPECT_EQ(log.states, QList<bool>{true}) << "the drag ends after the seek";
  AppClock::advance(100);
  settle();
  EXPECT_EQ(log.states, (QList<bool>{true, false}));
  EXPECT_EQ(m.dragCount(), 0);
  player.position = 110'000;
  m.musicListen();
  EXPECT_DOUBLE_EQ(m.progress(), 0.55);
  EXPECT_EQ(player.seeks.size(), 1);
}

TEST_F(ProgressLine, AClickSeeksOnceWithoutTheDragMaskAndNoSongSendsNothing) {
  struct Row {
    const char* name;
    qint64 duration;
    QList<qint64> seeks;
  } rows[] = {{"a song of 240 s", 240'000, {72'000}}, {"no song loaded", 0, {}}};
  for (const Row& r : rows) {
    FakePlayer player;
    player.duration = r.duration;
    PlayProgressModel m(nullptr, nullptr, nullptr);
    player.attach(m);
    DragLog log;
    log.attach(m);
    m.musicListen();
    m.change(0.3);
    EXPECT_DOUBLE_EQ(m.progress(), r.duration ? 0.3 : 0.0)
        << r.name << ": without a length the line stays";
    m.changeEnd();
    settle();
    EXPECT_EQ(player.seeks, r.seeks) << r.name;
    EXPECT_EQ(log.states, QList<bool>{false}) << r.name << ": the release still reports the end";
  }
}

TEST_F(ProgressLine, APreviewShowsItsRangeAndASeekOutsideItOpensTheUnlockDialog) {
  // A 240-second song whose clip runs from 60 to 90 seconds.
  FakePlayer player;
  player.audition = true;
  player.song = previewSong(240, 60, 90);
  player.duration = 30'000;
  player.position = 10'000;
  PlayProgressModel m(nullptr, nullptr, nullptr);
  player.attach(m);
  m.musicListen();
  EXPECT_DOUBLE_EQ(m.progress(), 70.0 / 240);
  EXPECT_DOUBLE_EQ(m.previewStartFraction(), 0.25);
  EXPECT_DOUBLE_EQ(m.previewEndFraction(), 90.0 / 240);
  EXPECT_DOUBLE_EQ(m.cornerRadius(3), 0) << "square corners while the range starts inside the song";

  const struct {
    double seconds;
    QList<qint64> seeks;
    int unlocks;
  } releases[] = {{80, {20'000}, 0}, {120, {}, 1}, {60, {0}, 0}, {90, {30'000}, 0}, {59, {}, 1}};
  for (const auto& r : releases) {
    player.seeks.clear();
    player.unlocks.clear();
    m.change(r.seconds / 240);
    m.changeEnd();
    settle();
    EXPECT_EQ(player.seeks, r.seeks) << r.seconds << " s";
    EXPECT_EQ(player.unlocks.size(), r.unlocks) << r.seconds << " s";
    if (r.unlocks) {
      EXPECT_EQ(player.unlocks.first(), player.song);
    }
  }

  // The next, normal song: no range, rounded corners again.
  player.audition = false;
  player.song = std::make_shared<Song>();
  player.duration = 100'000;
  player.position = 0;
  m.musicListen();
  EXPECT_DOUBLE_EQ(m.previewStartFraction(), 0);
  EXPECT_DOUBLE_EQ(m.previewEndFraction(), 0);
  EXPECT_DOUBLE_EQ(m.cornerRadius(3), 3.0 / 2 + 16);
}

TEST_F(ProgressLine, APreviewWithoutClipInformationKeepsItsRange) {
  FakePlayer player;
  player.audition = true;
  player.song = previewSong(240, 60, 90);
  player.duration = 30'000;
  PlayProgressModel m(nullptr, nullptr, nullptr);
  player.attach(m);
  m.musicListen();
  player.song = std::make_shared<Song>();  // no clip information
  m.musicListen();
  EXPECT_DOUBLE_EQ(m.previewStartFraction(), 0.25);
  EXPECT_DOUBLE_EQ(m.previewEndFraction(), 90.0 / 240);
}

using VolumeControl = ManualClock;

TEST_F(VolumeControl, HotKeyStepsClampAndFollowTheMute) {
  const struct {
    const char* name;
    double volume;
    bool mute;
    QList<VolAction> keys;
    QList<double> volumes;
    bool muteAfter;
  } rows[] = {
      {"two ups at 95", 95, false, {VolAction::add, VolAction::add}, {100, 100}, false},
      {"down while muted", 50, true, {VolAction::dec}, {0}, true},
      {"up while muted", 50, true, {VolAction::add}, {10}, false},
      {"down to zero mutes", 10, false, {VolAction::dec}, {0}, true},
  };
  for (const auto& r : rows) {
    MusicModel music;
    apptest::syncAwait(music.setVolume(r.volume));
    apptest::syncAwait(music.setMute(r.mute));
    PlayerVolumeModel m(&music);
    QList<double> seen;
    for (VolAction k : r.keys) {
      m.onVolumeKey(k);
      seen << music.volume();
    }
    EXPECT_EQ(seen, r.volumes) << r.name;
    EXPECT_EQ(music.mute(), r.muteAfter) << r.name;
    EXPECT_TRUE(m.popupShown()) << r.name;
  }
}

TEST_F(VolumeControl, ThePopupHidesTwoSecondsAfterAHotKeyUnlessThePointerIsOverIt) {
  MusicModel music;
  PlayerVolumeModel m(&music);
  m.onVolumeKey(VolAction::add);
  AppClock::advance(1999);
  EXPECT_TRUE(m.popupShown());
  m.onVolumeKey(VolAction::add);  // the countdown starts over
  AppClock::advance(1999);
  EXPECT_TRUE(m.popupShown());
  AppClock::advance(1);
  EXPECT_FALSE(m.popupShown());

  m.onVolumeKey(VolAction::dec);
  m.popupEntered();
  AppClock::advance(2000);
  EXPECT_TRUE(m.popupShown())
      << "a timer firing while the pointer is over the popup leaves it open";
  m.popupLeft();
  AppClock::advance(1);
  EXPECT_FALSE(m.popupShown());
}

TEST_F(VolumeControl, MovingFromTheButtonIntoThePopupKeepsItOpenAnywhereElseClosesIt) {
  MusicModel music;
  PlayerVolumeModel m(&music);
  m.buttonEntered();
  EXPECT_TRUE(m.popupShown());
  m.buttonLeft();
  m.popupEntered();
  AppClock::advance(10);
  EXPECT_TRUE(m.popupShown());
  m.popupLeft();
  AppClock::advance(1);
  EXPECT_FALSE(m.popupShown());

  m.buttonEntered();
  m.buttonLeft();
  AppClock::advance(1);
  EXPECT_FALSE(m.popupShown());

  // A jump straight into the popup: its enter may come before the
  // button's leave.
  m.buttonEntered();
  m.popupEntered();
  m.buttonLeft();
  AppClock::advance(10);
  EXPECT_TRUE(m.popupShown()) << "the pointer is over the popup";
  m.popupLeft();
  AppClock::advance(1);
  EXPECT_FALSE(m.popupShown());
}

TEST_F(VolumeControl, SliderToZeroMutesAndTheMuteButtonThenUnmutesAtZero) {
  MusicModel music;
  apptest::syncAwait(music.setVolume(40));
  PlayerVolumeModel m(&music);
  m.sliderMoved(0);
  settle();
  EXPECT_TRUE(m.mute());
  EXPECT_DOUBLE_EQ(m.shownVolume(), 0);
  m.toggleMute();
  settle();
  EXPECT_FALSE(m.mute()) << "the button shows the unmuted icon";
  EXPECT_DOUBLE_EQ(music.volume(), 0) << "while the player stays silent";
  m.sliderMoved(130);
  settle();
  EXPECT_DOUBLE_EQ(music.volume(), 100);
}

TEST(PlayerBar, RoomForTheTitleAndArtistColumn) {
  const struct {
    double width;
    double room;
  } rows[] = {{1046, 273}, {1047, 273}, {2000, 750}, {501, 150},
              {500, 150},  {502, 1},    {504, 2},    {300, 150}};
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(PlayerBarModel::roomFor(r.width), r.room) << r.width;
}

TEST(PlayerBar, DragTextPutsTheTotalFirstAndPadsLongSongs) {
  const struct {
    qint64 position;
    qint64 length;
    const char* text;
  } rows[] = {
      {(62 * 60 + 10) * 1000LL, 125 * 60 * 1000LL, "125:00 / 062:10"},
      {61'000, 240'000, "04:00 / 01:01"},
      {0, 99 * 60 * 1000LL + 59'999, "99:59 / 00:00"},
      {5'000, 100 * 60 * 1000LL, "100:00 / 000:05"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(PlayerBarModel::dragTextFor(r.position, r.length), QString::fromUtf8(r.text))
        << r.text;
}

TEST(PlayerBar, ShownModeAndTheDragHandlers) {
  const struct {
    const char* name;
    bool stream;
    int mode;
    int shown;
    const char* icon;
  } rows[] = {
      {"stream, shuffle stored", true, 2, 0, "playbar/playbar_mode_repeat.svg"},
      {"stream, single loop", true, 1, 1, "playbar/playbar_mode_single.svg"},
      {"list, shuffle", false, 2, 2, "playbar/playbar_mode_shuffle.svg"},
      {"list, loop", false, 0, 0, "playbar/playbar_mode_repeat.svg"},
  };
  for (const auto& r : rows) {
    MusicModel music;
    PlayListModel queue;
    auto list = std::make_shared<SongList>(r.stream ? -2 : 5, QStringLiteral("list"), r.stream);
    queue.setCurrentList(list);
    music.toggleMode(r.mode, /*silent=*/true);
    PlayerBarModel bar(&queue, &music);
    EXPECT_EQ(bar.shownMode(), r.shown) << r.name;
    EXPECT_EQ(bar.modeIcon(), QString::fromLatin1(r.icon)) << r.name;
  }

  PlayerBarModel bar(nullptr, nullptr);
  EXPECT_FALSE(bar.hasSong());
  EXPECT_TRUE(bar.cover().toString().endsWith("localmusic_record.svg"));
  EXPECT_FALSE(bar.titleClickable());
  bar.onProgressDragChanged(true);
  bar.onProgressDragUpdate(0.25, 61'000, 240'000);
  EXPECT_TRUE(bar.dragging());
  EXPECT_DOUBLE_EQ(bar.dragFraction(), 0.25);
  EXPECT_EQ(bar.dragText(), "04:00 / 01:01");
}

TEST(PlayerBar, TheTitleScrollsUnlessItIsMoreThanTwoNarrowerThanItsRoom) {
  MusicModel music;
  PlayListModel queue;
  auto list = std::make_shared<SongList>(5, QStringLiteral("list"));
  auto song = std::make_shared<Song>();
  song->id = 1;
  song->albumId = 0;
  list->songs->append(song);
  queue.setCurrentList(list);
  PlayerBarModel bar(&queue, &music);
  bar.onSongChange();
  ASSERT_TRUE(bar.hasSong());
  EXPECT_FALSE(bar.titleClickable()) << "album id 0";
  const double room = bar.titleRoom();
  // Grow the title until it reaches the room: the last plain width is at
  // most room - 2, never more.
  QString title;
  while (PlayerBarModel::textWidth(title + "W", bar.titleFont()) + 2 < room) title += "W";
  song->name = title;
  EXPECT_FALSE(bar.titleScrolls())
      << PlayerBarModel::textWidth(title, bar.titleFont()) << " in " << room;
  song->name = title + "WWWW";
  EXPECT_TRUE(bar.titleScrolls());
}

TEST(PlayerBar, TheCoverOpensAndClosesThePlayPageAndTheQueueButtonTheDrawer) {
  PlayerBarModel bar(nullptr, nullptr);
  QList<int> asked;
  int drawers = 0;
  QObject::connect(&bar, &PlayerBarModel::changeHomeIndexRequested, [&](int i) { asked << i; });
  QObject::connect(&bar, &PlayerBarModel::openEndDrawerRequested, [&] { ++drawers; });
  bar.tapCover();
  bar.setHomeIndex(1);
  EXPECT_TRUE(bar.playPageShown());
  bar.tapCover();
  bar.tapArtist(0);  // no song: nothing
  bar.openQueue();
  EXPECT_EQ(asked, (QList<int>{1, 0}));
  EXPECT_EQ(drawers, 1);
}

// The background under the recommendation page: the defaults without an
// album colour, the song's colours once fetched, and a fetch that ends after
// the song changed leaves the newer song's colours.
TEST(PlayBackView, ColoursFollowTheSongAndItsFetchedAlbumColour) {
  AppClock::useManualTime(1'700'000'000'000);
  PlayListModel queue;
  auto list = std::make_shared<SongList>(5, QStringLiteral("list"));
  for (int i = 1; i <= 2; ++i) {
    auto s = std::make_shared<Song>();
    s->id = i;
    list->songs->append(s);
  }
  queue.setCurrentList(list);
  list->playPos = 0;
  std::vector<qint64> fetched;
  auto fetch = [&](SongPtr song) -> QCoro::Task<bool> {
    fetched.push_back(song->id);
    co_await AppClock::sleep(song->id == 1 ? 100 : 10);
    song->albumQsColor = song->id == 1 ? QColor(0xFF2A9DF4) : QColor(0xFFE63946);
    co_return true;
  };
  {
    PlayBackViewModel none(nullptr, fetch);
    EXPECT_EQ(none.topColor().rgba(), 0xFF252729u);
    EXPECT_EQ(none.bottomColor().rgba(), 0xFF404347u);
  }
  queue.notifyCurrentSongChange(false);
  PlayBackViewModel back(&queue, fetch);
  EXPECT_EQ(fetched, std::vector<qint64>{1});
  EXPECT_EQ(back.topColor().rgba(), 0xFF252729u) << "until the colour is known";
  // The song changes before the first fetch ends.
  list->playPos = 1;
  queue.notifyCurrentSongChange(false);
  AppClock::advance(10);
  QCoreApplication::processEvents();
  const QColor second = back.topColor();
  EXPECT_NE(second.rgba(), 0xFF252729u) << "the second song's colour";
  EXPECT_EQ(second.rgba(),
            LRPlatteUtil::transColor(std::optional<quint32>(0xFFE63946), ColorModeEnum::playTop));
  AppClock::advance(100);
  QCoreApplication::processEvents();
  EXPECT_EQ(back.topColor(), second) << "the first song's late colour is not shown";
  // A song that has its colour is not fetched again.
  list->playPos = 0;
  queue.notifyCurrentSongChange(false);
  EXPECT_EQ(fetched.size(), 2u);
  EXPECT_EQ(back.topColor().rgba(),
            LRPlatteUtil::transColor(std::optional<quint32>(0xFF2A9DF4), ColorModeEnum::playTop));
  AppClock::useRealTime();
}
