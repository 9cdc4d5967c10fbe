/*
 * Tests the recommendation stream through the model against the music-service fake. It covers the
 * first fetch, the threshold of five remaining songs for a new page, the query each page carries,
 * coalescing of triggers while a page is in flight, failures and recovery, and temporary streams
 * started from a search result. Page contents are compared with the fake's catalogue fixture, and
 * the waiting play is mimicked by a callback that clears itself. The fetched-song log from the
 * harness shows which songs had their information fetched and in what order.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "queue_harness.h"
#include "testing_dirs.h"

namespace queue_test {
namespace {

using playback_test::addFault;
using playback_test::setState;
using playback_test::spinUntil;
using playback_test::syncAwait;

// The first n song ids of the fake's catalogue.
std::vector<qint64> catalogueIds(std::size_t n) {
  // Reads the same fixture the fake serves, so expected ids follow the catalogue without being
  // written out.
  std::ifstream in(lirra::testing::sourceDir() + "/testing/fakes/fixtures/catalogue.json");
  const json cat = json::parse(in);
  std::vector<qint64> out;
  for (const json& s : cat["songs"]) {
    // Stops after n ids, or earlier if the catalogue is shorter.
    if (out.size() == n) break;
    out.push_back(s["id"].get<qint64>());
  }
  return out;
}

std::vector<qint64> songIds(const SongList& list) {
  std::vector<qint64> out;
  for (const auto& s : *list.songs) out.push_back(s->id);
  return out;
}

class RecommendStreamTest : public QueueTest {
 protected:
  // A waiting play as MusicModel sets it: it clears itself and plays.
  void setPendingPlay() {
    // Clearing itself inside the callback lets the tests check both how often it ran and that it
    // is gone afterwards.
    model->setPendingPlay([this] {
      ++pendingRuns;
      model->setPendingPlay({});
    });
  }
  int pendingRuns = 0;
};

TEST_F(RecommendStreamTest, FirstFetchLoadsAPageOnceAndRunsTheWaitingPlay) {
  setPendingPlay();
  auto first = model->initialFetch();
  // Started while the first is still suspended. It must wait for the same work instead of sending
  // a second page request.
  auto second = model->initialFetch();  // while the first runs
  syncAwait(std::move(first));
  syncAwait(std::move(second));

  const SongListPtr main = stream().recommendList();
  EXPECT_EQ(pageRequests().size(), 1u);
  EXPECT_EQ(model->fetchState(), FetchState::finish);
  EXPECT_EQ(main->fetchState, FetchState::finish);
  EXPECT_EQ(songIds(*main), catalogueIds(10));
  EXPECT_EQ(pendingRuns, 1);
  EXPECT_FALSE(model->pendingPlay());
  // The first two songs' information first, the rest in the background.
  ASSERT_GE(fetchedSongs().size(), 2u);
  EXPECT_EQ(fetchedSongs()[0], main->songs->at(0)->id);
  EXPECT_EQ(fetchedSongs()[1], main->songs->at(1)->id);
  EXPECT_TRUE(spinUntil([] { return fetchedSongs().size() == 10; }));
  EXPECT_EQ(main->songs->at(0)->pSrc, QStringLiteral("推荐"));

  // Later calls neither fetch nor wait.
  syncAwait(model->initialFetch());
  EXPECT_EQ(pageRequests().size(), 1u);
}

TEST_F(RecommendStreamTest, PagesCarryTheStreamQueryInOrder) {
  syncAwait(model->initialFetch());
  // With ten songs, position 6 leaves 10 − 6 = 4, below five, so a second page is asked for.
  syncAwait(model->checkSongFetch(6));  // 4 songs remain
  const auto pages = pageRequests();
  ASSERT_EQ(pages.size(), 2u);
  const QStringList wanted{"fg",       "lock",   "lastColdStartTime", "scrollNum", "resourceId",
                           "recoMode", "source", "sourceId",          "totalNum"};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    QStringList keys;
    // Keys are collected in request order, so the comparison also checks their order.
    for (const auto& [k, v] : pages[i])
      if (wanted.contains(k)) keys << k;
    EXPECT_EQ(keys, wanted) << "request " << i;
    // Both counters go 1 for the first page and 2 for the second.
    EXPECT_EQ(param(pages[i], "scrollNum"), QString::number(i + 1));
    EXPECT_EQ(param(pages[i], "totalNum"), QString::number(i + 1));
    EXPECT_EQ(param(pages[i], "fg"), "true");
    EXPECT_EQ(param(pages[i], "lock"), "0");
    EXPECT_EQ(param(pages[i], "recoMode"), "normal");
    EXPECT_EQ(param(pages[i], "source"), "0");
    EXPECT_EQ(param(pages[i], "sourceId"), "0");
    EXPECT_EQ(param(pages[i], "resourceId"), "0");
  }
  // Every check the fake ran on these requests must report a valid sign.
  for (const json& c : playback_test::checks("service/music/recommendList"))
    EXPECT_EQ(c["sign"], "ok");
  EXPECT_EQ(stream().recommendList()->songs->size(), 20);
}

struct ThresholdCase {
  const char* name;
  int position;
  std::size_t requests;
};

class RecommendThreshold : public RecommendStreamTest,
                           public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(RecommendThreshold, AsksForAPageWhenFewerThanFiveRemain) {
  // Pages of 20 make the threshold easy to read: the songs remaining are 20 minus the position.
  setState({{"recommend_page_size", 20}});
  syncAwait(model->initialFetch());
  ASSERT_EQ(stream().recommendList()->songs->size(), 20);
  const SongListPtr got = syncAwait(model->checkSongFetch(GetParam().position));
  EXPECT_EQ(pageRequests().size(), 1 + GetParam().requests);
  // A list comes back only when a page was actually fetched. Without a page the result is null.
  EXPECT_EQ(got != nullptr, GetParam().requests == 1);
}

// FiveLeft has 20 − 15 = 5 songs remaining, so there is no request. FourLeft has 4 and NoneLeft
// has 0, so each asks once.
INSTANTIATE_TEST_SUITE_P(Table, RecommendThreshold,
                         ::testing::Values(ThresholdCase{"FiveLeft", 15, 0},
                                           ThresholdCase{"FourLeft", 16, 1},
                                           ThresholdCase{"NoneLeft", 20, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecommendStreamTest, ATriggerWhileAPageIsOnItsWayWaitsForIt) {
  const SongListPtr main = stream().recommendList();
  for (int i = 1; i <= 3; ++i) main->songs->append(song(i));
  auto first = model->checkSongFetch(0);
  // The request state is already set when the call returns, before it is awaited. That is what
  // lets the next two triggers see the page in flight.
  EXPECT_EQ(main->fetchState, FetchState::request);
  auto second = model->checkSongFetch(1);
  auto third = stream().checkRecommendStreamFetch(2, QStringLiteral("play.then"));
  const SongListPtr a = syncAwait(std::move(first));
  const SongListPtr b = syncAwait(std::move(second));
  const SongListPtr c = syncAwait(std::move(third));
  EXPECT_EQ(pageRequests().size(), 1u);
  EXPECT_EQ(a, main);
  // The later triggers wait for the page but return null. Only the trigger that fetched returns
  // the list, which now holds 3 + 10 = 13 songs.
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(main->songs->size(), 13);
  EXPECT_EQ(main->fetchState, FetchState::finish);
}

struct FailureCase {
  const char* name;
  json fault;     // on the path, or null
  json envelope;  // the fake's answer instead, or null
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class RecommendFailure : public RecommendStreamTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RecommendFailure, LeavesTheStreamPlayableAndIsAskedAgain) {
  const FailureCase& c = GetParam();
  const SongListPtr main = stream().recommendList();
  for (int i = 1; i <= 3; ++i) main->songs->append(song(i));
  main->playPos = 1;
  const SongPtr playing = main->songs->at(1);
  // A fault makes the path itself fail, while an envelope replaces the fake's answer with the
  // given body.
  if (!c.fault.is_null()) addFault("service/music/recommendList", c.fault);
  if (!c.envelope.is_null()) setState({{"recommend_envelope", c.envelope}});

  syncAwait(model->checkSongFetch(1));
  EXPECT_EQ(main->fetchState, FetchState::failed);
  // Nothing is added and the playing song stays where it was.
  EXPECT_EQ(songIds(*main), (std::vector<qint64>{1, 2, 3}));
  EXPECT_EQ(model->getCurrentSong(), playing);
  // The in-flight handle is cleared, so the next trigger starts a fresh request.
  EXPECT_EQ(main->fetchFuture, nullptr);

  playback_test::resetFake();  // the service answers again
  setState({{"recommend_envelope", nullptr}});
  syncAwait(model->checkSongFetch(1));
  EXPECT_EQ(main->fetchState, FetchState::finish);
  EXPECT_EQ(main->songs->size(), 13);
  EXPECT_EQ(model->getCurrentSong(), playing);
}

// These are an HTTP 500, a success envelope without data, and a page whose only song has a text
// id.
INSTANTIATE_TEST_SUITE_P(
    Table, RecommendFailure,
    ::testing::Values(
        FailureCase{"ServerError", {{"status", 500}}, nullptr},
        FailureCase{"NoData", nullptr, {{"code", 200}, {"msg", "success"}, {"data", nullptr}}},
        FailureCase{"BadSong",
                    nullptr,
                    {{"code", 200}, {"data", {{"musicList", json::array({{{"id", "x"}}})}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecommendStreamTest, TheEnvelopeCodeIsNotLookedAt) {
  // The code of 500 is ignored because the data holds a music list. An empty list still counts as
  // a page, and the fetch ends as finished.
  setState({{"recommend_envelope",
             {{"code", 500}, {"msg", "busy"}, {"data", {{"musicList", json::array()}}}}}});
  // An empty page in a failing envelope still counts as a page.
  syncAwait(model->checkSongFetch(0));
  EXPECT_EQ(stream().recommendList()->fetchState, FetchState::finish);
}

TEST_F(RecommendStreamTest, AFailedFirstPageKeepsTheWaitingPlayForTheNextPage) {
  setPendingPlay();
  addFault("service/music/recommendList", {{"status", 500}});
  syncAwait(model->initialFetch());
  // The model's own first fetch counts as done even though the page failed. The stream stays empty
  // and the waiting play is kept.
  EXPECT_EQ(model->fetchState(), FetchState::finish);
  EXPECT_TRUE(stream().recommendList()->songs->isEmpty());
  EXPECT_EQ(pendingRuns, 0);
  EXPECT_TRUE(model->pendingPlay());

  playback_test::resetFake();
  // The next successful page fills the stream and runs the play that was waiting.
  syncAwait(model->checkSongFetch(0));
  EXPECT_EQ(stream().recommendList()->songs->size(), 10);
  EXPECT_EQ(pendingRuns, 1);
}

TEST_F(RecommendStreamTest, ASearchSongStartsATemporaryStream) {
  const QString typed = QStringLiteral("晴 天&lock=1");
  const SongPtr chosen = song(4242);
  SongList one(SongListIds::kAdHoc, QStringLiteral("搜索"));
  one.songs->append(chosen);
  one.recommendInfo.emplace(
      RecommendFrom::search,
      RecommendInfo::Params{
          {QStringLiteral("searchKey"), QString::fromLatin1(QUrl::toPercentEncoding(typed))}});
  stream().playTempRecommendSongList(one);

  const SongListPtr temp = stream().tempRecommendList();
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].list, temp);
  EXPECT_EQ(plays[0].pos, 0);
  EXPECT_EQ(model->currentList(), temp);
  EXPECT_EQ(temp->id, SongListIds::kTempRecommend);
  EXPECT_EQ(model->getCurrentSong(), chosen);
  EXPECT_EQ(temp->name, QStringLiteral("搜索"));

  // The play road asks for the stream's next page.
  syncAwait(model->checkSongFetch(0));
  const auto pages = pageRequests();
  ASSERT_EQ(pages.size(), 1u);
  // A search stream sends source 2, and the page counter starts at 1 again for it.
  EXPECT_EQ(param(pages[0], "source"), "2");
  EXPECT_EQ(param(pages[0], "scrollNum"), "1");
  EXPECT_EQ(param(pages[0], "totalNum"), "<absent>");  // main stream only
  // The stream's own parameter follows the fixed ones.
  QStringList order;
  for (const auto& [k, v] : pages[0])
    if (k == "sourceId" || k == "searchKey") order << k;
  EXPECT_EQ(order, (QStringList{"sourceId", "searchKey"}));
  // Decoded, the parameter gives back the typed text exactly.
  EXPECT_EQ(param(pages[0], "searchKey"), typed);
  EXPECT_EQ(param(pages[0], "lock"), "0");  // the typed text adds no parameter
  // The chosen song plus one page of ten gives 11, with the chosen song staying first.
  ASSERT_EQ(temp->songs->size(), 11);
  EXPECT_EQ(temp->songs->first(), chosen);
  EXPECT_EQ(temp->songs->at(1)->pSrc, QStringLiteral("搜索->推荐"));

  // A second search replaces the temporary stream and tells the list
  // observers.
  SongList two(SongListIds::kAdHoc, QStringLiteral("搜索"));
  two.songs->append(song(4343));
  stream().playTempRecommendSongList(two);
  // The temporary list object is reused, and its contents are replaced by the new search's single
  // song.
  EXPECT_EQ(songIds(*temp), (std::vector<qint64>{4343}));
  EXPECT_EQ(listModified.back(), temp);
}

TEST_F(RecommendStreamTest, AnEmptyListStartsNoTemporaryStream) {
  // With no song to start from, nothing is played and the main stream stays current.
  stream().playTempRecommendSongList(SongList(SongListIds::kAdHoc, QStringLiteral("搜索")));
  EXPECT_TRUE(plays.empty());
  EXPECT_EQ(model->currentList(), stream().recommendList());
}

TEST_F(RecommendStreamTest, OtherListsFetchTheTwoSongsAfterThePosition) {
  auto list = makeList(6, 0);
  model->setCurrentList(list);
  // A user list at position 2 gets its information fetched for positions 3 and 4, ids 4 and 5, and
  // asks the service for no page.
  syncAwait(model->checkSongFetch(2));
  EXPECT_EQ(fetchedSongs(), (std::vector<qint64>{4, 5}));
  EXPECT_TRUE(pageRequests().empty());
}

TEST_F(RecommendStreamTest, ASongThatDoesNotReadIsSkippedAndTheRestOfThePageAdded) {
  const SongListPtr main = stream().recommendList();
  main->songs->append(song(1));
  json bad = song(5)->toJson();
  // The other two entries read, so the page is added without the unreadable one.
  bad["id"] = "5";  // a text where the service sends a number
  setState(
      {{"recommend_envelope",
        {{"code", 200},
         {"data", {{"musicList", json::array({song(4)->toJson(), bad, song(6)->toJson()})}}}}}});
  syncAwait(model->checkSongFetch(0));
  EXPECT_EQ(main->fetchState, FetchState::finish) << "the page is no failure";
  EXPECT_EQ(songIds(*main), (std::vector<qint64>{1, 4, 6}));
  // The envelope is reset here because it is set through the fake's state rather than through a
  // fault.
  setState({{"recommend_envelope", nullptr}});
}

}  // namespace
}  // namespace queue_test
