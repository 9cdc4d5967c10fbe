// MusicModel.play end to end: the right check, the signed audio URL, the
// download bridge (a double), libmpv playing sox-made files from the CDN
// fakes, the play modes and the failure handling.

#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>

#include <gtest/gtest.h>

#include "config/global_config.h"
#include "extensions/toast.h"
#include "fixtures.h"
#include "http/anti_stealing.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/dialog_control_model.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/history_playlist_source.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "playback_env.h"
#include "player_env.h"
#include "utils/app_clock.h"
#include "utils/sp_util.h"

using namespace player_test;
using playback_test::json;

namespace {

// What the fake was asked, per song.
std::vector<std::string> audioUrlBitRates(qint64 id) {
  // Filters the recorded audioUrl requests by their musicId query and collects their br values in
  // request order; a missing key reads as "", so such a request never matches. The retry test
  // expects {"320kmp3", "128kmp3"}.
  std::vector<std::string> out;
  for (const auto& r : playback_test::requests("play/music/v2/audioUrl"))
    if (r["query"].value("musicId", "") == std::to_string(id))
      out.push_back(r["query"].value("br", ""));
  return out;
}

// Counts the checkRight requests made for one song id.
int rightChecks(qint64 id) {
  int n = 0;
  for (const auto& r : playback_test::requests("play/music/v2/checkRight"))
    if (r["query"].value("musicId", "") == std::to_string(id)) ++n;
  return n;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Both the act and the RID are matched with their delimiters, so "|RID:201|" does not match a
// record of song 2015 and an act is not matched as the start of a longer one. Records that are not
// JSON strings are matched on their dumped text.
int countRecords(const std::string& act, qint64 id) {
  int n = 0;
  const std::string a = "ACT:" + act + "|";
  const std::string rid = "|RID:" + std::to_string(id) + "|";
  for (const auto& r : playback_test::logRecords()) {
    const std::string text = r.is_string() ? r.get<std::string>() : r.dump();
    if (text.find(a) != std::string::npos && text.find(rid) != std::string::npos) ++n;
  }
  return n;
}

class PlayerE2E : public ::testing::Test {
 protected:
  // Same fake setup as the hot key tests; the DialogControlModel is created once and kept across
  // tests. Mode 0 is list loop.
  void SetUp() override {
    AppClock::useRealTime();
    playback_test::resetFake();
    playback_test::setState({{"file_base", cdnBase() + "/"}, {"play_rights", json::object()}});
    resetFileFakes();
    AntiStealing::clearCache();
    if (!Store::dialogControlModel) Store::dialogControlModel = new DialogControlModel();
    music().toggleMode(0, /*silent=*/true);
    // Only notices that change the play and point inside the list are kept, so plays_ holds one id
    // per started play, in order.
    observer_ = queue().addSongChangeObserver(
        [this](const SongListPtr& list, int pos, bool playChanged, const QVariantMap&) {
          if (!playChanged || pos < 0 || pos >= list->songs->size()) return;
          plays_.push_back(list->songs->at(pos)->id);
        });
    ends_ = std::make_unique<QSignalSpy>(music().player(), &MediaPlayer::endOfFile);
  }

  // The observer captures this fixture, so it is removed before anything else; the stop is awaited
  // so no song plays into the next test, and the clock returns to real time for tests that set it
  // by hand.
  void TearDown() override {
    queue().removeObserver(observer_);
    playback_test::syncAwait(music().stop());
    AppClock::useRealTime();
  }

  // The song MusicModel plays now.
  qint64 currentId() const {
    // 0 when the queue has no current song.
    const SongPtr s = queue().getCurrentSong();
    return s ? s->id : 0;
  }

  std::vector<qint64> plays_;  // every finished play request, by song id
  // Counts the player's endOfFile signals, recreated for each test.
  std::unique_ptr<QSignalSpy> ends_;
  PlayQueue::ObserverId observer_ = 0;
};

}  // namespace

TEST_F(PlayerE2E, ListLoopPlaysEverySongToItsEndAndWraps) {
  const auto list = makeList(11, {2001, 2002, 2003});
  // Views bound to one value hear of that value only.
  QSignalSpy positions(&music(), &MusicModel::positionChanged);
  // Must fire, but fewer times than the position signal.
  QSignalSpy playing(&music(), &MusicModel::playingChanged);
  QSignalSpy songs(&queue(), &PlayListModel::currentSongChanged);
  // Signals that nothing in this test changes; each is named so a failure says which one fired.
  std::vector<std::pair<const char*, std::unique_ptr<QSignalSpy>>> quiet;
  quiet.emplace_back("volume", std::make_unique<QSignalSpy>(&music(), &MusicModel::volumeChanged));
  quiet.emplace_back("mute", std::make_unique<QSignalSpy>(&music(), &MusicModel::muteChanged));
  quiet.emplace_back("playMode",
                     std::make_unique<QSignalSpy>(&music(), &MusicModel::playModeChanged));
  quiet.emplace_back("defaultQuality",
                     std::make_unique<QSignalSpy>(&music(), &MusicModel::defaultQualityChanged));
  quiet.emplace_back("isAudition",
                     std::make_unique<QSignalSpy>(&music(), &MusicModel::isAuditionChanged));
  music().play(list, 0);
  // Four plays are three songs and the wrap back to the first; up to 90 s for the real audio to
  // run.
  ASSERT_TRUE(waitFor([&] { return plays_.size() >= 4; }, 90000)) << plays_.size();
  EXPECT_GT(positions.count(), 3);
  EXPECT_GE(playing.count(), 1);
  EXPECT_LT(playing.count(), positions.count()) << "playing is told on its changes only";
  EXPECT_GE(songs.count(), 4) << "each new song is told to the queue's views";
  for (const auto& [name, spy] : quiet) EXPECT_EQ(spy->count(), 0) << name;
  EXPECT_EQ(queue().currentSongInfo().value("id").toLongLong(), currentId());
  EXPECT_EQ(queue().currentListInfo().value("id").toLongLong(), 11);
  EXPECT_EQ(queue().currentListInfo().value("count").toInt(), 3);
  EXPECT_EQ(plays_, (std::vector<qint64>{2001, 2002, 2003, 2001}));
  EXPECT_GE(ends_->count(), 3) << "each song played to its end before the next";

  // Each song went the whole way: right check, audio URL at 320kmp3, a play task to the bridge,
  // and its file read from the loopback address.
  for (qint64 id : {2001, 2002, 2003}) {
    SCOPED_TRACE(id);
    EXPECT_GE(rightChecks(id), 1) << "the right is asked";
    EXPECT_TRUE(contains(audioUrlBitRates(id), "320kmp3")) << "the audio URL at quality 2";
    EXPECT_GE(bridge().playTasksFor(id), 1) << "a play task went to the bridge";
    EXPECT_TRUE(contains(loopbackPaths(), "/audio/" + std::to_string(id) + "-320kmp3.mp3"))
        << "the player read the loopback address";
  }
  EXPECT_FALSE(contains(cdnPaths(), "/audio/2001-320kmp3.mp3")) << "not the CDN directly";
  int preplays = 0;  // the next song is prefetched with a pre-play task
  // A pre-play task is taskType 1 with resId "<id>_<bit rate>"; the one for the second song must
  // not change the list.
  for (const auto& t : bridge().tasks)
    if (t.value("resId").toString() == QStringLiteral("2002_320kmp3") &&
        t.value("taskType").toInt() == 1) {
      ++preplays;
      EXPECT_FALSE(t.value("changeList").toBool());
    }
  EXPECT_GE(preplays, 1);
  bool inHistory = false;
  for (const auto& s : *HistoryPlaylistSource::getInstance().histSongList.songs)
    if (s->id == 2003) inHistory = true;
  EXPECT_TRUE(inHistory) << "a played song enters the play history";
  // Play records are posted without waiting, so the test waits for the one of 2002.
  ASSERT_TRUE(waitFor([] { return countRecords("LIR_PLAY_MUSIC", 2002) >= 1; }));
  EXPECT_EQ(music().failCount(), 0);
}

TEST_F(PlayerE2E, SingleLoopRepeatsTheSongTheNextButtonMovesOn) {
  const auto list = makeList(12, {2004, 2005});
  // Mode 1 is single loop.
  music().toggleMode(1, /*silent=*/true);
  music().play(list, 0);
  ASSERT_TRUE(waitFor([&] { return plays_.size() >= 2; }, 60000));
  // Two plays of 2004 mean the end of the song restarted it rather than moving to 2005.
  EXPECT_EQ(plays_, (std::vector<qint64>{2004, 2004})) << "the end of the song plays it again";

  music().nextMusic(/*failed=*/false, /*manual=*/true);
  ASSERT_TRUE(waitFor([&] { return plays_.size() >= 3; }));
  EXPECT_EQ(plays_.back(), 2005) << "next, asked by the user, moves on";
}

// Mode 2 is shuffle; starting at position 2 chooses 2008.
TEST_F(PlayerE2E, ShuffleKeepsTheUsersOrderToReturnTo) {
  const std::vector<qint64> order{2006, 2007, 2008, 2009, 2010};
  const auto list = makeList(13, order);
  music().toggleMode(2, /*silent=*/true);
  music().play(list, 2);
  ASSERT_TRUE(waitFor([&] { return plays_.size() >= 2; }, 60000));

  const SongListPtr shuffled = queue().currentList();
  ASSERT_EQ(shuffled->songs->size(), 5);
  EXPECT_EQ(plays_[0], 2008) << "the chosen song plays first";
  EXPECT_EQ(shuffled->songs->at(0)->id, 2008) << "and stands first in the shuffled list";
  EXPECT_EQ(plays_[1], shuffled->songs->at(1)->id) << "the next one follows the shuffled order";
  // While shuffled, the queue keeps the user's order beside the shuffled list.
  ASSERT_TRUE(queue().orderedList());
  std::vector<qint64> kept;
  for (const auto& s : *queue().orderedList()->songs) kept.push_back(s->id);
  EXPECT_EQ(kept, order);

  const qint64 playing = currentId();
  // Leaving shuffle restores that order and drops the kept copy.
  music().toggleMode(0, /*silent=*/false);
  std::vector<qint64> back;
  for (const auto& s : *queue().currentList()->songs) back.push_back(s->id);
  EXPECT_EQ(back, order) << "list loop returns to the user's order";
  EXPECT_EQ(currentId(), playing) << "with the playing song kept";
  EXPECT_FALSE(queue().orderedList());
}

TEST_F(PlayerE2E, ARepeatWithin500MillisecondsIsIgnored) {
  // The repeat guard is measured on the App clock, so the clock is set by hand and moves only
  // where the test advances it.
  AppClock::useManualTime(playback_test::kClockStart);
  const auto list = makeList(14, {2011});
  music().play(list, 0);
  ASSERT_TRUE(waitFor([&] { return plays_.size() == 1; }));
  // One right check per play that runs.
  EXPECT_EQ(rightChecks(2011), 1);

  AppClock::advance(100);
  music().play(list, 0);  // the same song, list and position 100 ms later
  spinFor(500);
  EXPECT_EQ(plays_.size(), 1u) << "ignored";
  EXPECT_EQ(rightChecks(2011), 1);

  // 100 + 500 = 600 ms after the first play: past the guard.
  AppClock::advance(500);  // 600 ms after the first
  music().play(list, 0);
  ASSERT_TRUE(waitFor([&] { return plays_.size() == 2; })) << "runs and restarts the song";
  EXPECT_EQ(rightChecks(2011), 2);

  // The same song object from another list within 500 ms always plays.
  AppClock::advance(100);
  // List id 15 holds the very same song object; only the list differs.
  auto other = std::make_shared<SongList>(15, QStringLiteral("other"));
  other->songs->append(list->songs->at(0));
  music().play(other, 0);
  ASSERT_TRUE(waitFor([&] { return plays_.size() == 3; }));
  EXPECT_EQ(rightChecks(2011), 3);
  // The song must be playing before the next step, or the next play would meet a load still in
  // progress.
  ASSERT_TRUE(waitFor([] { return music().position() > 0; }));

  // A load that waits paused, then the user's play 100 ms later: no repeat.
  AppClock::advance(600);
  // With playWhenReady false the song is loaded and counted in plays_ but stays paused.
  music().play(list, 0, CutSongType::none, false, /*playWhenReady=*/false);
  ASSERT_TRUE(waitFor([&] { return plays_.size() == 4; }));
  EXPECT_FALSE(music().playing());
  AppClock::advance(100);
  music().play(list, 0);
  ASSERT_TRUE(waitFor([&] { return plays_.size() == 5; })) << "the play after a paused load runs";
  EXPECT_TRUE(waitFor([] { return music().playing() && music().position() > 0; }));
}

TEST_F(PlayerE2E, ASongWithoutFullRightPlaysItsPreview) {
  const std::string clip = cdnBase() + "/clip/2012.mp3";
  // Right status 3 with an audition block: a clip from 60 s to 90 s of a 240 s song, served by the
  // CDN fake.
  playback_test::setState({{"play_rights",
                            {{"2012",
                              {{"status", 3},
                               {"audition",
                                {{"id", 2012},
                                 {"duration", 240},
                                 {"start", 60},
                                 {"end", 90},
                                 {"url", clip},
                                 {"https", clip},
                                 {"format", "mp3"},
                                 {"br", 128}}}}}}}});
  // The second argument of this signal says whether the preview is playing.
  QSignalSpy dialogs(Store::dialogControlModel, &DialogControlModel::unlockPay3MusicRequested);
  const auto list = makeList(16, {2012});
  music().play(list, 0);
  // The end of the clip, not of the full song, is awaited.
  ASSERT_TRUE(waitFor([&] { return ends_->count() >= 1; }, 60000));

  EXPECT_TRUE(music().isAudition());
  EXPECT_TRUE(contains(cdnPaths(), "/clip/2012.mp3")) << "the clip was played";
  EXPECT_TRUE(audioUrlBitRates(2012).empty()) << "no audio URL for a preview";
  EXPECT_EQ(bridge().playTasksFor(2012), 0) << "a preview does not go through the bridge";
  ASSERT_GE(dialogs.count(), 1);
  EXPECT_TRUE(dialogs.first().at(1).toBool()) << "the unlock dialog, with its preview playing";
}

TEST_F(PlayerE2E, AnOfflineSongEndsWithItsErrorOnce) {
  // Only 2013 gets a right entry; the test expects it to end as SONG_OFFLINE, while 2014 plays in
  // full.
  playback_test::setState({{"play_rights", {{"2013", {{"status", 0}}}}}});
  QQuickItem body;  // toasts show over the home window's body
  GlobalConfig::setHomeBodyItem(&body);
  QStringList toasts;
  // Collects each toast text at the moment a toast is shown, so a toast shown twice is counted
  // twice.
  const auto watch =
      QObject::connect(Toast::instance(), &Toast::changed, Toast::instance(), [&toasts] {
        if (Toast::instance()->showing()) toasts << Toast::instance()->text();
      });
  const auto list = makeList(17, {2013, 2014});
  music().play(list, 0);
  // The first endOfFile is the end of 2014, since 2013 never opens a file.
  ASSERT_TRUE(waitFor([&] { return ends_->count() >= 1; }, 60000));

  EXPECT_EQ(plays_, (std::vector<qint64>{2013, 2014})) << "the next song opened once, not twice";
  EXPECT_EQ(bridge().playTasksFor(2014), 1);
  EXPECT_EQ(toasts.count(QStringLiteral("您播放的资源已下线！")), 1);
  EXPECT_TRUE(audioUrlBitRates(2013).empty());
  EXPECT_EQ(rightChecks(2013), 1) << "an offline song is not tried again";
  EXPECT_EQ(list->songs->at(0)->error(), QStringLiteral("SONG_OFFLINE"));
  EXPECT_EQ(list->songs->at(0)->errorType(), SONG_ERR::NO_ERR)
      << "a listed error is told in a toast and leaves no error type";
  QObject::disconnect(watch);
  GlobalConfig::setHomeBodyItem(nullptr);
}

// Without a usable audio output every song would fail alike: the player
// pauses, tells the listener once and keeps the queue where it is.
TEST_F(PlayerE2E, AnAudioOutputFailureIsNotASongsFault) {
  QQuickItem body;  // toasts show over the home window's body
  // The toast needs a home body item to show over.
  GlobalConfig::setHomeBodyItem(&body);
  QStringList toasts;
  const auto watch =
      QObject::connect(Toast::instance(), &Toast::changed, Toast::instance(), [&toasts] {
        if (Toast::instance()->showing()) toasts << Toast::instance()->text();
      });
  const auto list = makeList(21, {2001, 2002, 2003});
  music().play(list, 0);
  // The song is really playing before its output is taken away.
  ASSERT_TRUE(waitFor([] { return music().playing() && music().position() > 0; }));
  // mpv closes the medium and reports it when no output opens (for this
  // song, and again when it is opened once more).
  music().player()->stop();
  // Waits until the player holds no medium, as it would after an output failure.
  ASSERT_TRUE(waitFor([] { return !music().player()->hasMedia(); }));
  // Emitted twice, as for the first open and the open once more, yet the toast may show only once.
  for (int i = 0; i < 2; ++i)
    Q_EMIT music().player()->audioOutputFailed(
        QStringLiteral("audio output initialization failed"));
  spinFor(1500);  // nothing may move on

  EXPECT_EQ(currentId(), 2001) << "the queue stays where it is";
  EXPECT_FALSE(music().playing());
  EXPECT_EQ(music().failCount(), 0) << "not counted as a failure of the song";
  EXPECT_EQ(list->songs->at(0)->error(), QString()) << "no play error recorded";
  EXPECT_EQ(plays_, (std::vector<qint64>{2001})) << "no skip, no retry";
  // One play task only: the song was not opened again.
  EXPECT_EQ(bridge().playTasksFor(2001), 1);
  EXPECT_EQ(bridge().playTasksFor(2002), 0);
  EXPECT_EQ(toasts.count(QString::fromUtf8(MusicModel::kNoAudioOutputToast)), 1) << "told once";
  QObject::disconnect(watch);
  GlobalConfig::setHomeBodyItem(nullptr);
}

TEST_F(PlayerE2E, AFailedLoopbackUrlIsRetriedOnceOnTheCdnAtTheLowestQuality) {
  // Time stands still: the failure comes well within 500 ms of the request,
  // and the retry must still pass the repeat guard.
  AppClock::useManualTime(playback_test::kClockStart);
  // In fail mode the bridge hands out a loopback URL that fails to open.
  bridge().setMode(2015, BridgeDouble::Mode::fail);
  const auto list = makeList(18, {2015});
  music().play(list, 0);
  // The retry on the CDN must reach a playing position.
  ASSERT_TRUE(waitFor([] { return music().position() > 0; }, 60000));

  // The first audio URL at 320kmp3, the retry at 128kmp3.
  EXPECT_EQ(audioUrlBitRates(2015), (std::vector<std::string>{"320kmp3", "128kmp3"}));
  EXPECT_EQ(bridge().playTasksFor(2015), 1) << "the retry reads the CDN URL directly";
  // The failed first read went to the loopback address.
  EXPECT_TRUE(contains(loopbackPaths(), "/missing/audio/2015-320kmp3.mp3"));
  EXPECT_TRUE(contains(cdnPaths(), "/audio/2015-128kmp3.mp3"));
  // 1 is the quality the 128kmp3 retry plays at.
  EXPECT_EQ(music().playQuality(), 1);
  EXPECT_EQ(list->songs->at(0)->retry, 0) << "the count returns to 0 once the song plays";
  EXPECT_EQ(music().failCount(), 0);
  ASSERT_TRUE(waitFor([] { return countRecords("LIR_ERROR_LOG", 2015) >= 1; }));
  // Looks for the error record of 2015 whose message names the mpv failure at the loopback
  // address.
  bool proxyMsg = false;
  for (const auto& r : playback_test::logRecords()) {
    const std::string text = r.is_string() ? r.get<std::string>() : r.dump();
    if (text.find("|RID:2015|") != std::string::npos &&
        text.find("MSG:mpv error:Failed to open http://127.0.0.1") != std::string::npos)
      proxyMsg = true;
  }
  EXPECT_TRUE(proxyMsg) << "the error record names the loopback failure";
}

TEST_F(PlayerE2E, ThreeFailuresInARowStopPlayback) {
  // Songs without files: the CDN answers 404 (the bridge hands out the CDN URL).
  for (qint64 id : {2101, 2102, 2103}) bridge().setMode(id, BridgeDouble::Mode::cdn);
  // All three songs fail on the CDN.
  const auto list = makeList(19, {2101, 2102, 2103});
  music().play(list, 0);
  // Three failures end playback; up to 60 s for them.
  ASSERT_TRUE(waitFor([] { return music().failCount() >= 3; }, 60000));
  spinFor(1500);  // nothing more may start

  EXPECT_EQ(music().failCount(), 3);
  // 2101 fails, is retried once and fails again, then 2102 fails: three failures, and 2103 is
  // never asked for.
  EXPECT_EQ(plays_, (std::vector<qint64>{2101, 2101, 2102}))
      << "one retry of the first song, then the next song, then nothing";
  std::vector<std::pair<qint64, qint64>> played;  // (song, bit rate) of each play task
  // taskType 0 marks a play task; the id is the part of resId before "_".
  for (const auto& t : bridge().tasks)
    if (t.value("taskType").toInt() == 0)
      played.emplace_back(t.value("resId").toString().section('_', 0, 0).toLongLong(),
                          t.value("br").toLongLong());
  EXPECT_EQ(played, (std::vector<std::pair<qint64, qint64>>{{2101, 320}, {2101, 128}, {2102, 320}}))
      << "the retry asked for the lowest quality";
  EXPECT_EQ(bridge().playTasksFor(2103), 0) << "playback stopped after the third failure";
  EXPECT_FALSE(music().playing());
  EXPECT_FALSE(music().player()->hasMedia());
}

TEST_F(PlayerE2E, ABridgeThatNeverAnswersFallsBackToTheCdnUrl) {
  AppClock::useManualTime(playback_test::kClockStart);
  // In silent mode the bridge never sends its event, and the clock is manual so the wait for it
  // ends only when the test advances it.
  bridge().setMode(2019, BridgeDouble::Mode::silent);
  const auto list = makeList(20, {2019});
  music().play(list, 0);
  ASSERT_TRUE(waitFor([] { return bridge().playTasksFor(2019) == 1; }));
  spinFor(300);
  EXPECT_FALSE(contains(cdnPaths(), "/audio/2019-320kmp3.mp3")) << "still waiting for the event";

  // Advancing the App clock by 5000 ms ends the wait for the bridge; the CDN URL is then read.
  AppClock::advance(5000);
  ASSERT_TRUE(waitFor([] { return contains(cdnPaths(), "/audio/2019-320kmp3.mp3"); }));
  ASSERT_TRUE(waitFor([] { return music().position() > 0; }));
  // Falling back is not a failure of the song.
  EXPECT_EQ(music().failCount(), 0);
}

TEST_F(PlayerE2E, AServiceAddressThatIsNotHttpNeverReachesThePlayer) {
  // The service names a playable file of this machine; the engine stays
  // silent, so the CDN fallback is that address.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string tone = dir.filePath("tone.mp3").toStdString();
  // A real, playable mp3 of song length, so any refusal comes from the address, not the content.
  lirra::testing::makeAudio(tone, kSongSeconds);
  const std::string file = "file://" + tone;
  // Both audio address fields name the local file.
  playback_test::setState({{"audio_urls",
                            {{"2021",
                              {{"bitrate", 320},
                               {"format", "mp3"},
                               {"audioUrl", file},
                               {"audioHttpsUrl", file},
                               {"p2pAudioSourceId", "2021_320kmp3"},
                               {"ekey", ""}}}}}});
  AppClock::useManualTime(playback_test::kClockStart);
  // The bridge stays silent, so after the wait the service's own address is what the player would
  // get.
  bridge().setMode(2021, BridgeDouble::Mode::silent);
  // Records every change of the player's medium; each must be false, meaning nothing was opened.
  QSignalSpy media(music().player(), &MediaPlayer::hasMediaChanged);
  const auto list = makeList(21, {2021});
  music().play(list, 0);
  ASSERT_TRUE(waitFor([] { return bridge().playTasksFor(2021) == 1; }));
  // Ends the wait for the bridge, as in the silent bridge test above.
  AppClock::advance(5000);
  ASSERT_TRUE(waitFor([] { return music().failCount() >= 1; }))
      << "the address is refused as a play error";
  EXPECT_FALSE(music().player()->hasMedia());
  for (const auto& change : media) EXPECT_FALSE(change.at(0).toBool()) << "nothing was opened";
}

TEST_F(PlayerE2E, FreeListeningTimeTurnsThePreviewIntoTheFullSongUntilItRunsOut) {
  AppClock::useManualTime(playback_test::kClockStart);
  // A local free play model put into the Store and connected to the player; the Store pointer is
  // cleared again at the end of the test.
  ZelAdFreePlayModel freePlay;
  Store::zelAdFreePlayModel = &freePlay;
  Store::connectFreePlay(&freePlay, &music());

  const std::string clip = cdnBase() + "/clip/2020.mp3";
  // A 30 s preview (60 s to 90 s) of 2020 from the CDN fake.
  const json preview = {{"status", 3},
                        {"audition",
                         {{"id", 2020},
                          {"duration", 240},
                          {"start", 60},
                          {"end", 90},
                          {"url", clip},
                          {"https", clip},
                          {"format", "mp3"},
                          {"br", 128}}}};
  playback_test::setState({{"play_rights", {{"2020", preview}}}});
  const auto list = makeList(21, {2020});
  music().play(list, 0);
  ASSERT_TRUE(waitFor([] { return music().isAudition() && music().position() > 0; }));
  const SongPtr song = list->songs->at(0);
  // Without free time, the preview song has not been acquired in full.
  EXPECT_FALSE(music().is30Acquired(*song));
  EXPECT_EQ(music().playLogRecord(*song, *list)["free_mode"], false);

  // Ten minutes arrive; the service now grants the song in full.
  AppClock::advance(1000);
  // The next right check grants the song in full, and the config grants 600 s of free time.
  playback_test::setState(
      {{"play_rights", {{"2020", {{"status", 1}}}}},
       {"advert_config", {{"mvMusicFreeCount", 600}, {"openFreePlaySign", 1}}}});
  // Fetching the config returns true and starts the 600 s countdown.
  EXPECT_TRUE(playback_test::syncAwait(freePlay.doRequestConfig(false)));
  EXPECT_EQ(freePlay.availableTime(), 600);
  // The player asks for the full song.
  ASSERT_TRUE(waitFor([] { return !audioUrlBitRates(2020).empty(); }))
      << "the full song is asked for";
  ASSERT_TRUE(waitFor([] { return !music().isAudition() && music().position() > 0; }));
  EXPECT_TRUE(contains(loopbackPaths(), "/audio/2020-320kmp3.mp3"));
  EXPECT_EQ(music().playLogRecord(*song, *list)["free_mode"], true);

  // The countdown on the App clock: the player hears of the end once.
  auto withoutRight = makeSong(2021);
  // 2021 has no right entry, yet counts as acquired while free time remains.
  EXPECT_TRUE(music().is30Acquired(*withoutRight)) << "free time counts as acquired";
  QSignalSpy ranOut(&freePlay, &ZelAdFreePlayModel::freeTimeRanOut);
  QSignalSpy redraws(&music(), &MusicModel::playRightChanged);
  // 599 s later one second is left and the run-out signal has not fired.
  AppClock::advance(599 * 1000);
  EXPECT_EQ(freePlay.availableTime(), 1);
  EXPECT_EQ(ranOut.count(), 0);
  const int before = redraws.count();
  // The last second ends the free time: run-out fires once and the player's right listeners are
  // told.
  AppClock::advance(1000);
  EXPECT_EQ(freePlay.availableTime(), 0);
  EXPECT_EQ(ranOut.count(), 1);
  EXPECT_GT(redraws.count(), before) << "the player's listeners are told";
  EXPECT_FALSE(music().is30Acquired(*withoutRight));
  EXPECT_EQ(music().playLogRecord(*song, *list)["free_mode"], false);
  // Five more seconds fire nothing: the run-out is told once.
  AppClock::advance(5000);
  EXPECT_EQ(ranOut.count(), 1);
  Store::zelAdFreePlayModel = nullptr;
}

TEST_F(PlayerE2E, ALoginReplaysAPreviewAsTheFullSong) {
  const std::string clip = cdnBase() + "/clip/2030.mp3";
  const json preview = {{"status", 3},
                        {"audition",
                         {{"id", 2030},
                          {"duration", 240},
                          {"start", 60},
                          {"end", 90},
                          {"url", clip},
                          {"https", clip},
                          {"format", "mp3"},
                          {"br", 128}}}};
  playback_test::setState({{"play_rights", {{"2030", preview}}}});
  // A local account model; connectReplay links its changes to the queue and the player.
  UserModel account;
  Store::connectReplay(&account, &queue(), &music());
  const auto list = makeList(30, {2030});
  music().play(list, 0);
  ASSERT_TRUE(waitFor([] { return music().isAudition() && music().position() > 0; }));
  // A preview asks for no audio URL.
  EXPECT_TRUE(audioUrlBitRates(2030).empty());

  // The user logs in (a membership that covers the song): the account
  // model's change replays the song, whose right is asked anew.
  playback_test::setState({{"play_rights", {{"2030", {{"status", 1}}}}}});
  // Right checks so far, to prove the login asks again.
  const int checks = rightChecks(2030);
  User user;
  user.id = 9001;
  user.token = QStringLiteral("token-9001");
  // A login that is not automatic, awaited before the waits below.
  playback_test::syncAwait(account.loginSuccess(user, /*isAuto=*/false));
  ASSERT_TRUE(waitFor([] { return !audioUrlBitRates(2030).empty(); }))
      << "the full song is asked for";
  ASSERT_TRUE(waitFor([] { return !music().isAudition() && music().position() > 0; }));
  // The replay asked the right anew.
  EXPECT_GT(rightChecks(2030), checks);
  EXPECT_TRUE(contains(loopbackPaths(), "/audio/2030-320kmp3.mp3"));

  // A change while the full song plays replays nothing: the replay's turn
  // comes and goes without a stop of the player.
  QSignalSpy stops(&music(), &MusicModel::playingChanged);
  // A logout while the full song plays.
  account.logout(/*isAuto=*/false);
  bool turnPassed = false;
  // A zero-delay timer on the App clock; the checks below wait until it has run, so the work the
  // logout set off has had its turn.
  AppClock::singleShot(0, nullptr, [&] { turnPassed = true; });
  ASSERT_TRUE(waitFor([&] { return turnPassed; }));
  EXPECT_EQ(stops.count(), 0);
  EXPECT_FALSE(music().isAudition());
}

// The controls that need no playing song.
TEST_F(PlayerE2E, VolumeMuteModesAndPlayNext) {
  QQuickItem body;
  // Toasts need a home body item to show over.
  GlobalConfig::setHomeBodyItem(&body);

  // Volume 0 mutes and stores both keys; unmuting restores the stored volume.
  QSignalSpy volumes(&music(), &MusicModel::volumeChanged);
  QSignalSpy mutes(&music(), &MusicModel::muteChanged);
  QSignalSpy modes(&music(), &MusicModel::playModeChanged);
  QSignalSpy qualities(&music(), &MusicModel::defaultQualityChanged);
  QSignalSpy positions(&music(), &MusicModel::positionChanged);
  // Setting 41 or 40 first makes the call with 40 a real change whatever volume was stored.
  playback_test::syncAwait(music().setVolume(music().volume() == 40 ? 41 : 40));
  playback_test::syncAwait(music().setVolume(40));
  ASSERT_TRUE(waitFor([] { return music().player()->volume() == 40; }));
  // Volume 0 mutes; the keys player_mute and player_volume are stored.
  playback_test::syncAwait(music().setVolume(0));
  EXPECT_TRUE(music().mute());
  EXPECT_TRUE(SpUtil::getBool(QStringLiteral("player_mute")));
  EXPECT_EQ(SpUtil::getDouble(QStringLiteral("player_volume"), -1), 0);
  playback_test::syncAwait(music().setMute(false));
  // The stored volume is 0, so unmuting leaves the player at 0.
  ASSERT_TRUE(waitFor([] { return music().player()->volume() == 0; }));
  // 150 is clamped to 100, and a volume above 0 leaves mute off.
  playback_test::syncAwait(music().setVolume(150));
  EXPECT_EQ(music().volume(), 100) << "clamped";
  EXPECT_FALSE(music().mute());
  const int volumeSignals = volumes.count();
  playback_test::syncAwait(music().setVolume(100));
  playback_test::syncAwait(music().setMute(false));
  EXPECT_EQ(volumes.count(), volumeSignals) << "no signal without a change";
  // Two mute signals: muted by volume 0, unmuted by setMute(false); the second setMute(false)
  // changed nothing.
  EXPECT_EQ(mutes.count(), 2) << "muted by volume 0, unmuted once";
  EXPECT_EQ(modes.count(), 0);
  const int quality = music().defaultQuality();
  // The same new quality set twice gives one signal; the old quality is restored after the count.
  music().setDefaultPlayQuality(quality == 3 ? 1 : 3);
  music().setDefaultPlayQuality(quality == 3 ? 1 : 3);
  EXPECT_EQ(qualities.count(), 1);
  music().setDefaultPlayQuality(quality);

  // Play modes: 0 -> 1 -> 2 -> 0 with their toasts; the stream toggles 0/1.
  const auto list = makeList(22, {2022, 2023, 2024, 2025});
  // The list becomes current without playing, at position 0.
  queue().setCurrentList(list);
  list->playPos = 0;
  // After mode 2 comes 0; the mode was already 0, so no mode signal fires.
  EXPECT_EQ(music().nextPlayMode(2), 0);
  EXPECT_EQ(Toast::instance()->text(), QStringLiteral("已切换到列表循环"));
  // After 0 comes 1, which is stored under song_mode.
  EXPECT_EQ(music().nextPlayMode(0), 1);
  EXPECT_EQ(Toast::instance()->text(), QStringLiteral("已切换到单曲循环"));
  EXPECT_EQ(SpUtil::getInt(QStringLiteral("song_mode")), 1);
  EXPECT_EQ(modes.count(), 1) << "2 -> 0 was no change";
  music().toggleMode(0, /*silent=*/true);
  EXPECT_EQ(modes.count(), 2) << "a silent change is still a change";
  // Nothing plays, so no position signal.
  EXPECT_EQ(positions.count(), 0);

  // Play next: the song two places after the playing one moves right after
  // it; the playing song itself stays.
  const SongPtr third = list->songs->at(2);
  // The song is moved, not copied: 2024 goes to index 1 and the size stays 4.
  music().addNextPlaySong(third);
  EXPECT_EQ(list->songs->at(1), third);
  EXPECT_EQ(list->songs->size(), 4);
  EXPECT_EQ(Toast::instance()->text(), QStringLiteral("已添加至下一首播放"));
  // Adding the playing song changes nothing but the toast.
  music().addNextPlaySong(list->songs->at(0));
  EXPECT_EQ(Toast::instance()->text(), QStringLiteral("当前正在播放"));
  EXPECT_EQ(list->songs->at(0)->id, 2022);
  // A song from elsewhere is inserted after the playing one.
  music().addNextPlaySong(makeSong(2026));
  // A song not in the list is inserted after the playing one, growing it to 5.
  EXPECT_EQ(list->songs->at(1)->id, 2026);
  EXPECT_EQ(list->songs->size(), 5);

  // A list of id kMainRecommend built with true as its third argument, which the test treats as a
  // stream.
  auto stream =
      std::make_shared<SongList>(SongListIds::kMainRecommend, QStringLiteral("推荐"), true);
  stream->songs->append(makeSong(2027));
  queue().setCurrentList(stream);
  // For the stream, the mode after 2 is 1.
  EXPECT_EQ(music().nextPlayMode(2), 1) << "the stream has no shuffle";
  // Mode 0 again for the next test.
  music().toggleMode(0, /*silent=*/true);
  GlobalConfig::setHomeBodyItem(nullptr);
}
