/*
 * Tests PlayQueue directly, without the model, using a player given only through hooks. A table
 * covers the next position in each mode, including failed songs, streams, single loop and manual
 * skips. Other cases check the previous position, shuffling and returning to the user's order, the
 * deterministic shuffle steps, and how a deletion fixes the position and which hooks and observers
 * it reaches. Further cases check storing the mode, the mode cycle with and without a stream, and
 * an observer removing itself while being called. main points the configuration at a temporary
 * directory and waits for SpUtil before running, since the mode is written there.
 */
#include "models/playback/play_queue.h"

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "main/installed_hooks.h"
#include "utils/sp_util.h"

namespace {

SongPtr song(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  return s;
}

// A list of songs with ids 1 ... n, playing at pos.
SongListPtr makeList(int n, int pos, bool stream = false) {
  // A stream list gets the main stream's id and the third constructor argument true, which is what
  // the queue treats as the stream.
  auto list = std::make_shared<SongList>(stream ? SongListIds::kMainRecommend : 7, "list", stream);
  for (int i = 1; i <= n; ++i) list->songs->append(song(i));
  list->playPos = pos;
  return list;
}

QList<qint64> ids(const SongList& list) {
  QList<qint64> out;
  for (const auto& s : *list.songs) out.append(s->id);
  return out;
}

// Draws from a script of numbers, then 0.
RandomGenerator scripted(std::deque<int> draws) {
  auto q = std::make_shared<std::deque<int>>(std::move(draws));
  // The range argument is ignored. Once the script runs out, every draw is 0.
  return RandomGenerator([q](int) {
    if (q->empty()) return 0;
    const int r = q->front();
    q->pop_front();
    return r;
  });
}

// failed says the current song just failed, and manual says the user asked to skip. Both are
// passed to nextPosition. failedPositions marks songs with an error beforehand.
struct NextCase {
  const char* name;
  int mode;
  int length;
  int pos;
  std::set<int> failedPositions;
  bool stream;
  bool failed;
  bool manual;
  std::optional<int> expected;  // nothing: stop
};

void PrintTo(const NextCase& c, std::ostream* os) {
  *os << c.name;
}

class PlayQueueNext : public ::testing::TestWithParam<NextCase> {};

TEST_P(PlayQueueNext, ChoosesTheNextPosition) {
  const NextCase& c = GetParam();
  PlayQueue queue;
  auto list = makeList(c.length, c.pos, c.stream);
  // setError marks the song failed, so the queue skips it in the cases that skip failed songs.
  for (int p : c.failedPositions) list->songs->at(p)->setError("mpv error:loading failed");
  queue.setCurrentList(list);
  // Shuffle cases take the separate path below, so that the positions in the table stay in id
  // order.
  if (c.mode != 2) queue.toggleMode(c.mode, true);
  // Shuffle mode is set without shuffling, so that positions stay readable.
  if (c.mode == 2) {
    queue.toggleMode(2, true);
    queue.setCurrentList(list);  // same object: not shuffled again
    // The same list object is not shuffled again. undoRandomize brings back the user's order so
    // that the position from the table can be set on it.
    queue.undoRandomize();
    queue.currentList()->playPos = c.pos;
    queue.toggleMode(2, true);
    // Put the songs back in id order for the table (the mode stays shuffle).
    auto& s = *queue.currentList()->songs;
    std::sort(s.begin(), s.end(), [](const SongPtr& a, const SongPtr& b) { return a->id < b->id; });
    queue.currentList()->playPos = c.pos;
  }
  EXPECT_EQ(queue.nextPosition(c.failed, c.manual), c.expected);
}

// Examples: loopSkipsFailedAcrossTheEnd has 5 songs at pos 3 with 4 and 0 failed, so it wraps past
// both to 1. loopAllOthersFailedReplays replays 1 when 0 and 2 failed. streamSkipsToLastFailed at
// pos 2 with 3 and 4 failed ends at 4 instead of wrapping. emptyListStops returns nothing.
INSTANTIATE_TEST_SUITE_P(
    Modes, PlayQueueNext,
    ::testing::Values(
        NextCase{"loopAdvances", 0, 5, 1, {}, false, false, false, 2},
        NextCase{"loopWraps", 0, 5, 4, {}, false, false, false, 0},
        NextCase{"loopSkipsFailed", 0, 5, 1, {2, 3}, false, false, false, 4},
        NextCase{"loopSkipsFailedAcrossTheEnd", 0, 5, 3, {4, 0}, false, false, false, 1},
        NextCase{"loopAllOthersFailedReplays", 0, 3, 1, {0, 2}, false, false, false, 1},
        NextCase{"loopAllOthersFailedAfterFailureStops",
                 0,
                 3,
                 1,
                 {0, 1, 2},
                 false,
                 true,
                 false,
                 std::nullopt},
        NextCase{"loopOneSongAfterFailureStops", 0, 1, 0, {0}, false, true, false, std::nullopt},
        NextCase{"singleRepeats", 1, 5, 2, {}, false, false, false, 2},
        NextCase{"singleManualAdvances", 1, 5, 2, {}, false, false, true, 3},
        NextCase{"singleFailedSongStops", 1, 5, 2, {2}, false, false, false, std::nullopt},
        NextCase{"singleManualSkipsFailed", 1, 5, 2, {3}, false, false, true, 4},
        NextCase{"streamStopsAtItsEnd", 0, 5, 4, {}, true, false, false, 4},
        NextCase{"streamSkipsToLastFailed", 0, 5, 2, {3, 4}, true, false, false, 4},
        NextCase{"streamSingleRepeats", 1, 4, 1, {}, true, false, false, 1},
        NextCase{"shuffleAdvances", 2, 5, 1, {}, false, false, false, 2},
        NextCase{"shuffleSkipsFailed", 2, 5, 1, {2}, false, false, true, 3},
        NextCase{"shuffleStreamStaysAtEnd", 2, 4, 3, {}, true, false, false, 3},
        NextCase{"emptyListStops", 0, 0, 0, {}, false, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlayQueue, PreviousWrapsInEveryModeAndKeepsFailedSongs) {
  for (int mode = 0; mode <= 2; ++mode) {
    // An empty script draws 0 every time, so the shuffle in mode 2 is fixed.
    PlayQueue queue(scripted({}));
    queue.toggleMode(mode, true);
    auto list = makeList(4, 0);
    list->songs->at(3)->setError("failed");
    queue.setCurrentList(list);
    queue.currentList()->playPos = 0;
    // Previous wraps from 0 to the last song and does not skip song 4, even though it failed.
    EXPECT_EQ(queue.previousPosition(), 3) << "mode " << mode;
    queue.currentList()->playPos = 2;
    EXPECT_EQ(queue.previousPosition(), 1) << "mode " << mode;
  }
  PlayQueue empty;
  // A queue with no list has no previous position.
  EXPECT_EQ(empty.previousPosition(), std::nullopt);
}

TEST(PlayQueue, ShuffleKeepsTheUsersOrderAndReturnsToIt) {
  PlayQueue queue;
  auto list = makeList(5, 2);  // song 3 plays
  queue.setCurrentList(list);
  int modified = 0;
  queue.addListModifyObserver([&](const SongListPtr&) { ++modified; });

  // Without the second argument, mode 2 shuffles at once and moves the playing song, id 3, to
  // position 0.
  EXPECT_EQ(queue.toggleMode(2), PlayMode::listLoop);
  EXPECT_EQ(queue.currentList()->songs->at(0)->id, 3);
  EXPECT_EQ(queue.currentList()->playPos, 0);
  ASSERT_TRUE(queue.orderedList());
  EXPECT_EQ(ids(*queue.orderedList()), (QList<qint64>{1, 2, 3, 4, 5}));
  QList<qint64> shuffled = ids(*queue.currentList());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, (QList<qint64>{1, 2, 3, 4, 5}));
  EXPECT_EQ(modified, 1);

  // Play on to song at shuffled position 3, then back to list loop.
  queue.currentList()->playPos = 3;
  const qint64 playing = queue.getCurrentSong()->id;
  // Leaving shuffle puts back the user's order and finds the song that was playing at shuffled
  // position 3 in it. The list observers are told a second time.
  queue.toggleMode(0);
  EXPECT_FALSE(queue.orderedList());
  EXPECT_EQ(ids(*queue.currentList()), (QList<qint64>{1, 2, 3, 4, 5}));
  EXPECT_EQ(queue.getCurrentSong()->id, playing);
  EXPECT_EQ(modified, 2);
}

TEST(PlayQueue, ShuffleOfTheRecommendationStreamDoesNothing) {
  PlayQueue queue;
  auto stream = makeList(5, 2, /*stream=*/true);
  queue.setCurrentList(stream);
  // Shuffle on a stream creates no ordered copy, so returning to mode 0 finds the same list, order
  // and position.
  queue.toggleMode(2);
  EXPECT_FALSE(queue.orderedList());
  EXPECT_EQ(ids(*stream), (QList<qint64>{1, 2, 3, 4, 5}));
  queue.toggleMode(0);
  EXPECT_EQ(queue.currentList(), stream);
  EXPECT_EQ(stream->playPos, 2);
}

TEST(PlayQueue, WrappedShufflePassReshufflesAndKeepsTheUsersOrder) {
  // Draws: the first shuffle, then p = 1 for the new pass, then its shuffle.
  PlayQueue queue(scripted({}));
  auto list = makeList(4, 0);
  queue.setCurrentList(list);
  queue.toggleMode(2, true);
  const QList<qint64> firstPass = ids(*queue.currentList());
  queue.currentList()->playPos = 3;  // the last song of the pass plays
  const qint64 justPlayed = queue.getCurrentSong()->id;

  // Passing the last song of a pass starts a new shuffled pass at 0. With draws of 0, the first
  // song of the finished pass leads the new one, and it differs from the song just played.
  const auto next = queue.nextPosition();
  ASSERT_EQ(next, 0);
  // Draw 0 picked the song at position 0 of the finished pass to start.
  EXPECT_EQ(queue.currentList()->songs->at(0)->id, firstPass.at(0));
  EXPECT_NE(queue.currentList()->songs->at(0)->id, justPlayed);
  ASSERT_TRUE(queue.orderedList());
  // The reshuffle leaves the copy of the user's order as it was.
  EXPECT_EQ(ids(*queue.orderedList()), (QList<qint64>{1, 2, 3, 4}));
  queue.toggleMode(0, true);
  EXPECT_EQ(ids(*queue.currentList()), (QList<qint64>{1, 2, 3, 4}));
}

TEST(PlayQueue, RandRules) {
  // Every draw equal to i: for n > 2 each step swaps with a neighbour.
  int step = 0;
  // The draw counts up with each call, so the i-th draw is i.
  RandomGenerator same([&](int) { return step++; });
  SongSeq three{song(1), song(2), song(3)};
  same.rand(three);
  // i=0: r=0 -> 1 swap(0,1) [2,1,3]; i=1: r=1 -> 2 swap(1,2) [2,3,1];
  // i=2: r=2 is last -> 1 swap(2,1) [2,1,3].
  EXPECT_EQ(three.at(0)->id, 2);
  EXPECT_EQ(three.at(1)->id, 1);
  EXPECT_EQ(three.at(2)->id, 3);

  // n = 2: one step; r = 0 leaves it, r = 1 swaps.
  SongSeq two{song(1), song(2)};
  RandomGenerator zero([](int) { return 0; });
  zero.rand(two);
  EXPECT_EQ(two.at(0)->id, 1);
  RandomGenerator one([](int) { return 1; });
  one.rand(two);
  EXPECT_EQ(two.at(0)->id, 2);

  // A single song is never moved, even with a draw of 1.
  SongSeq single{song(1)};
  one.rand(single);
  EXPECT_EQ(single.at(0)->id, 1);
}

TEST(PlayQueue, NewListInShuffleModeIsShuffledAndDropsTheOldOrder) {
  PlayQueue queue;
  // This first list is only there to enter shuffle mode before the real one is set.
  queue.setCurrentList(makeList(3, 0));
  queue.toggleMode(2, true);
  auto other = makeList(6, 4);
  queue.setCurrentList(other);
  ASSERT_TRUE(queue.orderedList());
  EXPECT_EQ(ids(*queue.orderedList()), (QList<qint64>{1, 2, 3, 4, 5, 6}));
  // Setting another list in shuffle mode shuffles it, drops the old ordered copy, and puts the
  // song at pos 4 (id 5) first with playPos 0.
  EXPECT_EQ(queue.getCurrentSong()->id, 5);
  EXPECT_EQ(other->playPos, 0);
}

// Deleting songs during play.
struct DelCase {
  const char* name;
  int length;
  int pos;
  int index;
  bool current;
  bool stream;
  QList<qint64> expectedIds;
  int expectedPos;
  bool expectStop;
  std::optional<int> expectedPlay;
};

void PrintTo(const DelCase& c, std::ostream* os) {
  *os << c.name;
}

class PlayQueueDelete : public ::testing::TestWithParam<DelCase> {};

TEST_P(PlayQueueDelete, KeepsThePlayingSong) {
  const DelCase& c = GetParam();
  PlayQueue queue;
  int stops = 0;
  std::optional<int> played;
  // Records stops and the position the play hook is given. The play hook does not make the list
  // current.
  queue.setPlayerHooks({[&]() -> QCoro::Task<> {
                          ++stops;
                          co_return;
                        },
                        [&](const SongListPtr&, int pos) { played = pos; }});
  auto list = makeList(c.length, c.pos, c.stream);
  if (c.current) queue.setCurrentList(list);
  int songChanges = 0;
  QList<SongPtr> deleted;
  queue.addSongChangeObserver(
      [&](const SongListPtr&, int, bool, const QVariantMap&) { ++songChanges; });
  queue.addSongsDeletedObserver([&](const SongListPtr&, const QList<SongPtr>& d) { deleted = d; });

  QCoro::waitFor(queue.delSelectSong(list, c.index));

  EXPECT_EQ(ids(*list), c.expectedIds);
  EXPECT_EQ(list->playPos, c.expectedPos);
  EXPECT_EQ(stops, c.expectStop ? 1 : 0);
  EXPECT_EQ(played, c.expectedPlay);
  // Counts as changed only when a song was actually removed.
  const bool changed = ids(*list).size() != c.length;
  // Observers hear only about the current list. When the playing song goes, the player is stopped
  // and the song-change observers are not told.
  if (c.current && changed) {
    EXPECT_EQ(deleted.size(), 1);
    EXPECT_EQ(songChanges, c.expectStop ? 0 : 1);
  } else {
    EXPECT_TRUE(deleted.isEmpty());
    EXPECT_EQ(songChanges, 0);
  }
}

// onlySongStopsOnly deletes the last song, so the player stops with nothing to play.
// otherListTellsNobody edits a list that is not current without any hook or observer.
INSTANTIATE_TEST_SUITE_P(
    Edits, PlayQueueDelete,
    ::testing::Values(
        DelCase{"beforePlaying", 5, 3, 1, true, false, {1, 3, 4, 5}, 2, false, std::nullopt},
        DelCase{"afterPlaying", 5, 1, 3, true, false, {1, 2, 3, 5}, 1, false, std::nullopt},
        DelCase{"playingMiddlePlaysNext", 5, 2, 2, true, false, {1, 2, 4, 5}, 2, true, 2},
        DelCase{"playingLastPlaysFirst", 5, 4, 4, true, false, {1, 2, 3, 4}, 0, true, 0},
        DelCase{"onlySongStopsOnly", 1, 0, 0, true, false, {}, 0, true, std::nullopt},
        DelCase{"outsideDoesNothing", 3, 0, 3, true, false, {1, 2, 3}, 0, false, std::nullopt},
        DelCase{"negativeDoesNothing", 3, 0, -1, true, false, {1, 2, 3}, 0, false, std::nullopt},
        DelCase{"otherListTellsNobody", 4, 0, 0, false, false, {2, 3, 4}, 0, false, std::nullopt},
        // The stream counts from the playing song: shown index 1 is real 3.
        DelCase{
            "streamCountsFromPlaying", 5, 2, 1, true, true, {1, 2, 3, 5}, 2, false, std::nullopt},
        DelCase{"streamPlayingSong", 5, 2, 0, true, true, {1, 2, 4, 5}, 2, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlayQueue, DeletingWhileShuffledAlsoLeavesTheUsersOrder) {
  PlayQueue queue;
  queue.setCurrentList(makeList(5, 0));
  queue.toggleMode(2, true);
  // Shuffled position 2 is not a stream index, so index 2 deletes this song.
  const SongPtr victim = queue.currentList()->songs->at(2);
  QCoro::waitFor(queue.delSelectSong(queue.currentList(), 2));
  ASSERT_TRUE(queue.orderedList());
  EXPECT_FALSE(queue.orderedList()->songs->contains(victim));
  EXPECT_EQ(queue.orderedList()->songs->size(), 4);
  queue.toggleMode(0, true);
  EXPECT_FALSE(queue.currentList()->songs->contains(victim));
  EXPECT_EQ(queue.currentList()->songs->size(), 4);
}

TEST(PlayQueue, ModeIsStoredAndRead) {
  {
    PlayQueue queue;
    EXPECT_EQ(queue.toggleMode(1), PlayMode::listLoop);
    // The mode is written to SpUtil under kModeKey, and 1 is single loop.
    EXPECT_EQ(SpUtil::getInt(PlayQueue::kModeKey, -1), 1);
  }
  PlayQueue later;
  // A new queue reads the stored mode only when loadMode is called.
  later.loadMode();
  EXPECT_EQ(later.playMode(), PlayMode::singleLoop);
  // A stored value outside the modes reads as list loop.
  QCoro::waitFor(SpUtil::setInt(PlayQueue::kModeKey, 9));
  later.loadMode();
  EXPECT_EQ(later.playMode(), PlayMode::listLoop);

  // Without a list, the cycle is 0 → 1 → 2 → 0.
  EXPECT_EQ(later.nextPlayModeOf(0), 1);
  EXPECT_EQ(later.nextPlayModeOf(1), 2);
  EXPECT_EQ(later.nextPlayModeOf(2), 0);
  later.setCurrentList(makeList(2, 0, /*stream=*/true));
  // With a stream current, shuffle is left out: 1 goes to 0, and 2 maps to 1.
  EXPECT_EQ(later.nextPlayModeOf(0), 1);
  EXPECT_EQ(later.nextPlayModeOf(1), 0);
  EXPECT_EQ(later.nextPlayModeOf(2), 1);
}

TEST(PlayQueue, ObserverMayRemoveItselfDuringANotification) {
  PlayQueue queue;
  int first = 0, second = 0;
  PlayQueue::ObserverId id = 0;
  id = queue.addSongChangeObserver([&](const SongListPtr&, int, bool, const QVariantMap&) {
    ++first;
    // Removing during a notification must not skip the other observer, and the removed one is not
    // called again.
    queue.removeObserver(id);
  });
  queue.addSongChangeObserver([&](const SongListPtr&, int, bool, const QVariantMap&) { ++second; });
  queue.notifyCurrentSongChange(false);
  queue.notifyCurrentSongChange(false);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace

int main(int argc, char** argv) {
  // Stored settings go to a temporary directory that is removed when main returns.
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
  // The application object must exist before SpUtil and the coroutines that use Qt run.
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  // The settings store is created before any test reads or writes the mode.
  QCoro::waitFor(SpUtil::getInstance());
  return RUN_ALL_TESTS();
}
