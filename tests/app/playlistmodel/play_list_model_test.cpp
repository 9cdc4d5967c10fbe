/*
 * Tests PlayListModel as the QueueTest harness builds it, with a recording player and a recording
 * song fetcher. The cases cover shuffle against the user's order, the recommendation stream's
 * refusal to shuffle or wrap, and what each observer receives. A table of deletions checks how the
 * play position is fixed and who is told, and two login cases check whether the queue moves to the
 * main stream. Each case sets the mode through queue().toggleMode before it sets the list, because
 * shuffling happens as the list becomes current.
 */
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "queue_harness.h"

namespace queue_test {
namespace {

using playback_test::spinUntil;
using playback_test::syncAwait;

class PlayListModelTest : public QueueTest {
 protected:
  // The mode is stored (see the PlayQueue mode test), so it is put back to mode 0 here to keep a
  // shuffle from one case from leaking into the next.
  void TearDown() override {
    model->queue().toggleMode(0, true);
    QueueTest::TearDown();
  }
};

// A fresh model points at the stream's main list. Nothing has been fetched yet, so the list is
// empty and there is no current song.
TEST_F(PlayListModelTest, StartsOnTheMainStream) {
  EXPECT_EQ(model->currentList(), stream().recommendList());
  EXPECT_EQ(model->currentList()->id, SongListIds::kMainRecommend);
  EXPECT_TRUE(model->currentList()->isRecommendStream);
  EXPECT_EQ(model->currentList()->name, QStringLiteral("推荐"));
  EXPECT_EQ(model->fetchState(), FetchState::notFetch);
  EXPECT_EQ(model->getCurrentSong(), nullptr);
}

// Shuffle is switched on first, so setCurrentList shuffles the list in place, moves the playing
// song to the front and keeps a copy in the user's order as orderedList.
TEST_F(PlayListModelTest, ShuffleKeepsTheUsersOrderAndThePlayingSong) {
  model->queue().toggleMode(2, true);
  auto list = makeList(5, 2);  // song 3 plays
  const SongPtr playing = list->songs->at(2);
  model->setCurrentList(list);

  ASSERT_EQ(model->currentList(), list);
  EXPECT_EQ(model->getCurrentSong(), playing);
  EXPECT_EQ(list->playPos, 0);
  ASSERT_TRUE(model->orderedList());
  EXPECT_EQ(ids(*model->orderedList()), (QList<qint64>{1, 2, 3, 4, 5}));
  const QList<qint64> shuffled = ids(*list);
  EXPECT_EQ(std::set<qint64>(shuffled.begin(), shuffled.end()), (std::set<qint64>{1, 2, 3, 4, 5}));
  // Shuffling the list counts as one list modification.
  ASSERT_EQ(listModified.size(), 1u);
  EXPECT_EQ(listModified[0], list);

  // A second shuffle (a wrapped pass) must not take the shuffled order as
  // the user's.
  model->randomizeCurrentList();
  ASSERT_TRUE(model->orderedList());
  EXPECT_EQ(ids(*model->orderedList()), (QList<qint64>{1, 2, 3, 4, 5}));

  // Going back to mode 0 restores ids 1..5 and finds the playing song again at its own position,
  // 2.
  model->queue().toggleMode(0, true);
  EXPECT_EQ(ids(*model->currentList()), (QList<qint64>{1, 2, 3, 4, 5}));
  EXPECT_EQ(model->currentList()->playPos, 2);
  EXPECT_EQ(model->getCurrentSong(), playing);
  EXPECT_EQ(model->orderedList(), nullptr);
  EXPECT_EQ(listModified.back(), model->currentList());
}

// The main stream keeps its order in shuffle mode, creates no ordered copy and tells no list
// observer.
TEST_F(PlayListModelTest, StreamsAreNeverShuffledAndNeverWrap) {
  const SongListPtr s = stream().recommendList();
  for (int i = 1; i <= 8; ++i) s->songs->append(song(i));
  s->playPos = 7;
  model->queue().toggleMode(2, true);
  model->setCurrentList(s);
  model->randomizeCurrentList();
  EXPECT_EQ(ids(*s), (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s->playPos, 7);
  EXPECT_EQ(model->orderedList(), nullptr);
  EXPECT_TRUE(listModified.empty());
  // The last song of the stream: the next position is not the first song.
  const std::optional<int> next = model->queue().nextPosition();
  ASSERT_TRUE(next.has_value());
  // At position 7 of 8 songs, the next position stays at 7 rather than wrapping to 0.
  EXPECT_EQ(*next, 7);
  model->queue().toggleMode(0, true);
  EXPECT_EQ(model->currentList(), s);
  EXPECT_EQ(ids(*s), (QList<qint64>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PlayListModelTest, ObserversGetTheListThePositionAndTheArguments) {
  auto list = makeList(4, 1);
  model->setCurrentList(list);
  const QVariantMap more{{QStringLiteral("listChanged"), true}, {QStringLiteral("cutSongType"), 2}};
  // The extra arguments reach the observer exactly as given. The call without them delivers an
  // empty map.
  model->notifyCurrentSongChange(true, more);
  model->notifyCurrentSongChange(false);
  ASSERT_EQ(songChanges.size(), 2u);
  EXPECT_EQ(songChanges[0].list, list);
  EXPECT_EQ(songChanges[0].pos, 1);
  EXPECT_TRUE(songChanges[0].playChanged);
  EXPECT_EQ(songChanges[0].moreArgs, more);
  EXPECT_FALSE(songChanges[1].playChanged);
  EXPECT_TRUE(songChanges[1].moreArgs.isEmpty());

  auto other = makeList(3, 0);
  // playFromList goes through the harness's play hook, which records the play and makes the list
  // current. The changed signal fires once.
  model->playFromList(other, 2);
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].list, other);
  EXPECT_EQ(plays[0].pos, 2);
  EXPECT_EQ(changedCount, 1);

  other->initialSongId = 9;
  // Clearing empties the songs, resets playPos and initialSongId to 0, and tells the list
  // observers once.
  model->clearSongList(other);
  EXPECT_TRUE(other->songs->isEmpty());
  EXPECT_EQ(other->playPos, 0);
  EXPECT_EQ(other->initialSongId, 0);
  ASSERT_EQ(listModified.size(), 1u);
  EXPECT_EQ(listModified[0], other);
}

// One deletion case. For streams, index counts from the playing song, so pos 2 with index 1
// removes position 3 (id 4). An empty playedPos means the playing song survives.
struct DeleteCase {
  const char* name;
  int length;
  int pos;
  bool stream;
  int index;  // as the queue drawer shows it
  QList<qint64> idsAfter;
  int posAfter;
  qint64 deletedId;
  std::optional<int> playedPos;  // the play after deleting the playing song
};

void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.name;
}

class PlayListModelDelete : public QueueTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(PlayListModelDelete, FixesThePositionAndTellsTheObservers) {
  const DeleteCase& c = GetParam();
  SongListPtr list;
  if (c.stream) {
    list = stream().recommendList();
    for (int i = 1; i <= c.length; ++i) list->songs->append(song(i));
    list->playPos = c.pos;
  } else {
    list = makeList(c.length, c.pos);
  }
  model->setCurrentList(list);
  // The song is looked up by id before deleting, so the test can compare it with what the deleted
  // observer gets.
  const SongPtr gone = list->songs->at(int(ids(*list).indexOf(c.deletedId)));

  // delSelectSong is a coroutine because it may await the stop hook. syncAwait runs it to the end.
  syncAwait(model->delSelectSong(list, c.index));

  EXPECT_EQ(ids(*list), c.idsAfter);
  EXPECT_EQ(list->playPos, c.posAfter);
  EXPECT_EQ(changedCount, 1);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].first, list);
  EXPECT_EQ(deleted[0].second, QList<SongPtr>{gone});
  // When the playing song goes, the player is stopped once and the song now at playedPos is
  // played. The play hook reports the new song, so no song change is sent separately.
  if (c.playedPos) {
    EXPECT_EQ(stops, 1);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].list, list);
    EXPECT_EQ(plays[0].pos, *c.playedPos);
    EXPECT_TRUE(songChanges.empty());  // the play tells them
  } else {
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(plays.empty());
    ASSERT_EQ(songChanges.size(), 1u);
    EXPECT_EQ(songChanges[0].list, list);
    EXPECT_EQ(songChanges[0].pos, c.posAfter);
    EXPECT_FALSE(songChanges[0].playChanged);
  }
  // After a stream deletion, size minus position is 4 − 2 = 2, below the threshold of five, so a
  // page is requested.
  if (c.stream && !c.playedPos) {
    // Fewer than five songs remain: the stream asks for its next page (after
    // the playing song, the play itself does).
    EXPECT_TRUE(spinUntil([] { return pageRequests().size() == 1; }));
    EXPECT_TRUE(spinUntil([&] { return list->fetchState == FetchState::finish; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlayListModelDelete,
    ::testing::Values(
        DeleteCase{"BeforeThePlayingSong", 5, 2, false, 0, {2, 3, 4, 5}, 1, 1, std::nullopt},
        DeleteCase{"AfterThePlayingSong", 5, 2, false, 4, {1, 2, 3, 4}, 2, 5, std::nullopt},
        DeleteCase{"ThePlayingSongPlaysTheNext", 5, 2, false, 2, {1, 2, 4, 5}, 2, 3, 2},
        DeleteCase{"TheLastPlayingSongPlaysTheFirst", 5, 4, false, 4, {1, 2, 3, 4}, 0, 5, 0},
        DeleteCase{
            "StreamIndexCountsFromThePlayingSong", 5, 2, true, 1, {1, 2, 3, 5}, 2, 4, std::nullopt},
        DeleteCase{"StreamPlayingSong", 5, 2, true, 0, {1, 2, 4, 5}, 2, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Each deletion at index 0 removes the playing song, so every round stops the player. The first
// two rounds then play the song that moved into position 0, and the third leaves nothing.
TEST_F(PlayListModelTest, DeletingEverySongEndsWithAnEmptyQueue) {
  auto list = makeList(3, 0);
  model->setCurrentList(list);
  for (int i = 0; i < 3; ++i) syncAwait(model->delSelectSong(list, 0));
  EXPECT_TRUE(list->songs->isEmpty());
  EXPECT_EQ(model->getCurrentSong(), nullptr);
  EXPECT_EQ(stops, 3);
  // Songs 2 and 3 were played in turn; nothing is left to play after that.
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(deleted.size(), 3u);
  EXPECT_EQ(changedCount, 3);
}

// Index 4 of four songs and index −1 are out of range and change nothing.
TEST_F(PlayListModelTest, DeletingOutsideTheQueueOrTheListChangesNoObserver) {
  auto list = makeList(4, 1);
  model->setCurrentList(list);
  syncAwait(model->delSelectSong(list, 4));
  syncAwait(model->delSelectSong(list, -1));
  EXPECT_EQ(ids(*list), (QList<qint64>{1, 2, 3, 4}));

  auto shown = makeList(3, 0);  // a page's list, not playing
  // A list that is not current is still edited, but no stop or observer follows.
  syncAwait(model->delSelectSong(shown, 0));
  EXPECT_EQ(ids(*shown), (QList<qint64>{2, 3}));
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(songChanges.empty());
  EXPECT_EQ(changedCount, 0);
}

TEST_F(PlayListModelTest, DeletingWhileShuffledAlsoLeavesTheUsersOrder) {
  // The model is rebuilt with scripted draws so the shuffle order is fixed. The fetched song at
  // shuffled index 3 is then removed from both orders.
  makeModel(scripted({3, 0, 4, 1, 2}));
  model->queue().toggleMode(2, true);
  auto list = makeList(5, 0);
  model->setCurrentList(list);
  const SongPtr victim = list->songs->at(3);
  syncAwait(model->delSelectSong(list, 3));
  ASSERT_TRUE(model->orderedList());
  EXPECT_FALSE(model->orderedList()->songs->contains(victim));
  model->queue().toggleMode(0, true);
  EXPECT_FALSE(model->currentList()->songs->contains(victim));
  EXPECT_EQ(model->currentList()->songs->size(), 4);
}

TEST_F(PlayListModelTest, AccountChangeMovesToTheMainStreamWithThePlayingSong) {
  auto list = makeList(4, 2);
  model->setCurrentList(list);
  const SongPtr kept = list->songs->at(2);
  // The fetcher set this to 200. After the account change it must read 0.
  kept->baseInfoCode = 200;
  // The stored flag makes the next login count as an account change.
  syncAwait(SpUtil::setBool(QStringLiteral("userchg"), true));

  // The move happens asynchronously after the event, so the test spins until the current list
  // changes.
  eventBus().fire(LoginChangeEvent(true));
  ASSERT_TRUE(spinUntil([&] { return model->currentList() != list; }));

  const SongListPtr main = stream().recommendList();
  EXPECT_EQ(model->currentList(), main);
  ASSERT_FALSE(main->songs->isEmpty());
  EXPECT_EQ(main->songs->first(), kept);
  EXPECT_EQ(main->playPos, 0);
  EXPECT_EQ(model->getCurrentSong(), kept);
  ASSERT_FALSE(songChanges.empty());
  EXPECT_EQ(songChanges.back().list, main);
  EXPECT_GE(changedCount, 1);

  // Marked for a new information fetch: rights belong to the new account.
  EXPECT_EQ(kept->baseInfoCode, 0);

  // The stream refills for the new account behind the kept song.
  ASSERT_TRUE(spinUntil([&] { return main->fetchState == FetchState::finish; }));
  // The kept song plus one page of ten from the fake gives 11.
  EXPECT_EQ(main->songs->size(), 11);
  EXPECT_EQ(main->songs->first(), kept);
  ASSERT_EQ(pageRequests().size(), 1u);
}

// With the flag left false by SetUp, a login only triggers the first fetch for the current list.
TEST_F(PlayListModelTest, LoginWithoutAccountChangeKeepsTheQueue) {
  auto list = makeList(4, 2);
  model->setCurrentList(list);
  eventBus().fire(LoginChangeEvent(true));
  // The first fetch runs on every login event: here for the user list.
  ASSERT_TRUE(spinUntil([] { return fetchedSongs().size() == 2; }));
  EXPECT_EQ(model->currentList(), list);
  EXPECT_EQ(ids(*list), (QList<qint64>{1, 2, 3, 4}));
  EXPECT_EQ(fetchedSongs(), (std::vector<qint64>{2, 3}));  // the two after position 0
  // The current list is no stream, so no page is requested.
  EXPECT_TRUE(pageRequests().empty());
}

}  // namespace
}  // namespace queue_test
