// The right check, the preview fetch and the song information against the
// music service fake on loopback.

#include <gtest/gtest.h>

#include "data/song_pay_info.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/song_play_right.h"
#include "playback_env.h"
#include "utils/app_clock.h"

using namespace playback_test;

namespace {

// A bare song with only id and name. The "song N" name lets later checks tell whether a fetch
// overwrote it.
SongPtr song(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  return s;
}

// The fake answers the right check of id with this envelope.
void rightAnswer(qint64 id, const json& envelope) {
  // The fake's state merges by top-level key, so this replaces the whole play_rights map with one
  // entry for id.
  setState({{"play_rights", {{std::to_string(id), {{"envelope", envelope}}}}}});
}

// Same as rightAnswer, for the preview answers kept under "auditions".
void auditionAnswer(qint64 id, const json& envelope) {
  setState({{"auditions", {{std::to_string(id), {{"envelope", envelope}}}}}});
}

// A clip that isValid accepts. Its id is not the id of the songs it is served for.
const json kClip = {{"id", 77},
                    {"duration", 240},
                    {"start", 60},
                    {"end", 90},
                    {"url", "http://c/77.mp3"},
                    {"https", "https://c/77.mp3"},
                    {"format", "mp3"},
                    {"br", 128}};

// These only name the test groups; each one gets PlaybackTest's manual clock and fake reset.
class RightCheck : public PlaybackTest {};
class PreviewFetch : public PlaybackTest {};
class BaseInfo : public PlaybackTest {};

}  // namespace

// A success envelope is one with the text code "200" or msg "success". In it, status 1, 2, 4, 5, 6
// or 7 grants the right, and 6 also sets the vip flag. Status 0 clears the right and marks
// SONG_OFFLINE, and 3 clears it while filling the preview from "audition". Any other or missing
// status clears it. A failed envelope leaves the state as it was.
TEST_F(RightCheck, StatusTable) {
  struct Case {
    const char* name;
    json envelope;
    bool priorRight;  // the song was granted by an earlier check
    bool right, vipRight, offline, preview;
  } cases[] = {
      {"status 1",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 1}}}},
       false,
       true,
       false,
       false,
       false},
      {"status 2",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 2}}}},
       false,
       true,
       false,
       false,
       false},
      {"status 4",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 4}}}},
       false,
       true,
       false,
       false,
       false},
      {"status 5",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 5}}}},
       false,
       true,
       false,
       false,
       false},
      {"status 7",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 7}}}},
       false,
       true,
       false,
       false,
       false},
      {"status 6",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 6}}}},
       false,
       true,
       true,
       false,
       false},
      {"status 0 withdrawn",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 0}}}},
       true,
       false,
       false,
       true,
       false},
      {"status 3 with a clip",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 3}, {"audition", kClip}}}},
       true,
       false,
       false,
       false,
       true},
      {"status 3 without a clip",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 3}}}},
       true,
       false,
       false,
       false,
       false},
      {"unknown status",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", 9}}}},
       true,
       false,
       false,
       false,
       false},
      {"no status",
       {{"code", "200"}, {"msg", "success"}, {"data", json::object()}},
       true,
       false,
       false,
       false,
       false},
      {"text code 200 is enough",
       {{"code", "200"}, {"msg", "?"}, {"data", {{"status", 1}}}},
       false,
       true,
       false,
       false,
       false},
      {"msg success is enough",
       {{"code", 500}, {"msg", "success"}, {"data", {{"status", 1}}}},
       false,
       true,
       false,
       false,
       false},
      // The number 200 is not the text "200": a failed answer changes nothing.
      {"number code 200 is not",
       {{"code", 200}, {"msg", "fail"}, {"data", {{"status", 1}}}},
       false,
       false,
       false,
       false,
       false},
      {"failed answer keeps a right",
       {{"code", 401}, {"msg", "fail"}, {"data", {{"status", 0}}}},
       true,
       true,
       false,
       false,
       false},
      // The right is cleared before the status is read; a status that is no
      // integer then ends the check.
      {"status as text",
       {{"code", "200"}, {"msg", "success"}, {"data", {{"status", "6"}}}},
       true,
       false,
       false,
       false,
       false},
      {"data not an object",
       {{"code", "200"}, {"msg", "success"}, {"data", "x"}},
       true,
       false,
       false,
       false,
       false},
  };
  // Every row uses a fresh id, so one row's answer cannot be served to the next.
  qint64 id = 5000;
  for (const Case& c : cases) {
    ++id;
    rightAnswer(id, c.envelope);
    SongPtr s = song(id);
    // Revoking rows start granted, so a false result proves the check cleared the right rather
    // than never setting it.
    s->payInfo->hasCheckedPlayRight = c.priorRight;
    syncAwait(SongExt::checkSongPlayPermission(s));
    EXPECT_EQ(s->payInfo->hasCheckedPlayRight, c.right) << c.name;
    EXPECT_EQ(s->hasServerVipRight, c.vipRight) << c.name;
    EXPECT_EQ(s->error() == QStringLiteral("SONG_OFFLINE"), c.offline) << c.name;
    ASSERT_TRUE(s->payInfo->music30sPartInfo) << c.name;
    EXPECT_EQ(s->payInfo->music30sPartInfo->isValid(), c.preview) << c.name;
    // Every answer re-stamps the preview's time.
    EXPECT_EQ(s->payInfo->music30sPartInfo->fetchTime, kClockStart) << c.name;
    // The in-flight handle is cleared when a check ends, so a later check starts a new request.
    EXPECT_FALSE(s->rightCheckFuture) << c.name;
  }
}

TEST_F(RightCheck, SignedRequestWithFreeSign) {
  SongPtr s = song(1002);  // status 6 in the fixture
  // The value holds +, /, = and &, which must be escaped in a query string. The fake decoding it
  // back unchanged shows the encoding.
  s->fsig = QStringLiteral("fs+1/=&x");
  syncAwait(SongExt::checkSongPlayPermission(s));
  EXPECT_TRUE(s->payInfo->hasCheckedPlayRight);
  EXPECT_TRUE(s->hasServerVipRight);
  // Granted under status 6, a free user's default quality 3 is allowed.
  s->audios->append(
      Audios{QStringLiteral("2000"), QStringLiteral("flac"), QStringLiteral("ff"), {}});
  // A free user would be capped at 2; the vip flag from status 6 raises the cap to 3.
  EXPECT_EQ(SongExt::checkPlayQuality(*s, 3, false), 3);

  const json sent = requests("play/music/v2/checkRight");
  ASSERT_EQ(sent.size(), 1u);
  const json signature = checks("play/music/v2/checkRight");
  ASSERT_EQ(signature.size(), 1u);
  // "ok" is the fake's verdict on the request signature, which uses the signing key from the
  // shared settings file.
  EXPECT_EQ(signature[0]["sign"], "ok");
  // The values as the service decodes them.
  EXPECT_EQ(sent[0]["query"]["musicId"], "1002");
  EXPECT_EQ(sent[0]["query"]["freeSign"], "fs+1/=&x");
}

TEST_F(RightCheck, HttpFailureKeepsTheState) {
  // An HTTP 500 carries no envelope, so neither the prior right nor the song's error is touched.
  addFault("play/music/v2/checkRight", {{"status", 500}});
  SongPtr s = song(1001);
  s->payInfo->hasCheckedPlayRight = true;
  syncAwait(SongExt::checkSongPlayPermission(s));
  EXPECT_TRUE(s->payInfo->hasCheckedPlayRight);
  EXPECT_TRUE(s->error().isEmpty());
}

// The fake stalls the first request for 30 s. The client's limit runs on the app clock, so the
// test advances manual time instead of waiting.
TEST_F(RightCheck, TimeLimitOfTenSeconds) {
  addFault("play/music/v2/checkRight", {{"stall_ms", 30000}, {"times", 1}});
  SongPtr s = song(1001);
  s->payInfo->hasCheckedPlayRight = true;
  bool done = false;
  auto check = [](SongPtr s, bool& done) -> QCoro::Task<> {
    co_await SongExt::checkSongPlayPermission(s);
    done = true;
  }(s, done);
  // Waits until the request has reached the fake, so the time limit is already running before the
  // clock moves.
  ASSERT_TRUE(spinUntil([] { return requests("play/music/v2/checkRight").size() == 1; }));
  // At 9,999 ms the check must still be pending; the next millisecond reaches the 10,000 ms limit.
  AppClock::advance(9999);
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  AppClock::advance(1);
  ASSERT_TRUE(spinUntil([&] { return done; }));
  // No answer came: nothing changed, not even the preview's stamp.
  EXPECT_TRUE(s->payInfo->hasCheckedPlayRight);
  // Without an answer the preview keeps the stamp of a new record, unlike the re-stamp every
  // answer gives in StatusTable.
  EXPECT_EQ(s->payInfo->music30sPartInfo->fetchTime, Music30sPartInfo::initialFetchTime());
  EXPECT_FALSE(s->rightCheckFuture);
}

TEST_F(RightCheck, ConcurrentChecksShareOneRequest) {
  // Both start before the loop runs, so the second finds the first in flight.
  SongPtr s = song(1001);
  int finished = 0;
  auto check = [](SongPtr s, int& finished) -> QCoro::Task<> {
    co_await SongExt::checkSongPlayPermission(s);
    ++finished;
  };
  auto first = check(s, finished);
  auto second = check(s, finished);
  ASSERT_TRUE(spinUntil([&] { return finished == 2; }));
  EXPECT_TRUE(s->payInfo->hasCheckedPlayRight);
  // Two callers but one request: the second awaited the first's in-flight check instead of sending
  // its own.
  EXPECT_EQ(requests("play/music/v2/checkRight").size(), 1u);
  // Once it has ended, the next check asks again.
  syncAwait(SongExt::checkSongPlayPermission(s));
  EXPECT_EQ(requests("play/music/v2/checkRight").size(), 2u);
}

// fetch30sInfo stores the record in the pay info and returns that same object while it is valid,
// so the second call sends nothing.
TEST_F(PreviewFetch, FetchOnceWhileValid) {
  auto pay = std::make_shared<SongPayInfo>();
  auto info = syncAwait(fetch30sInfo(pay, 1005));
  ASSERT_TRUE(info);
  EXPECT_EQ(pay->music30sPartInfo, info);
  EXPECT_TRUE(info->isValid());
  // These values come from the fixture's clip for 1005, not from kClip.
  EXPECT_EQ(info->start, 30);
  EXPECT_EQ(info->end, 60);
  EXPECT_EQ(info->url, QStringLiteral("http://cdn.lirra.test/clip/1005.mp3"));
  EXPECT_EQ(syncAwait(fetch30sInfo(pay, 1005)), info);
  EXPECT_EQ(requests("service/music/audition").size(), 1u);
  // Expired after 31 minutes: asked again.
  AppClock::advance(31 * 60000);
  // After 31 minutes the record has expired, so this fetch asks again and refills the same object
  // the test already holds.
  syncAwait(fetch30sInfo(pay, 1005));
  EXPECT_EQ(requests("service/music/audition").size(), 2u);
  EXPECT_TRUE(info->isValid());
}

// Unlike the right check, a number code 200 or msg "success" counts here, and the text "200" does
// not. A service error leaves errorCode empty, while success without data or with mistyped data
// sets kFetchCatchError.
TEST_F(PreviewFetch, AnswerTable) {
  struct Case {
    const char* name;
    json envelope;
    bool filled;
    bool failed;
  } cases[] = {
      {"code 500 with msg success fills",
       {{"code", 500}, {"msg", "success"}, {"data", kClip}},
       true,
       false},
      {"number 200 fills", {{"code", 200}, {"msg", "ok"}, {"data", kClip}}, true, false},
      {"text 200 does not", {{"code", "200"}, {"msg", "ok"}, {"data", kClip}}, false, false},
      {"service error", {{"code", 404}, {"msg", "no audition"}}, false, false},
      {"success without data", {{"code", 200}, {"msg", "success"}}, false, true},
      {"mistyped clip",
       {{"code", 200}, {"msg", "success"}, {"data", {{"start", "60"}}}},
       false,
       true},
  };
  qint64 id = 6000;
  for (const Case& c : cases) {
    ++id;
    auditionAnswer(id, c.envelope);
    auto pay = std::make_shared<SongPayInfo>();
    auto info = syncAwait(fetch30sInfo(pay, id));
    EXPECT_EQ(info->isValid(), c.filled) << c.name;
    EXPECT_EQ(info->errorCode, c.failed ? Music30sPartInfo::kFetchCatchError : QString()) << c.name;
  }
  // A 200 status whose body is not JSON also ends in kFetchCatchError, not in an empty error.
  addFault("service/music/audition", {{"status", 200}});  // a text body, no JSON
  auto pay = std::make_shared<SongPayInfo>();
  EXPECT_EQ(syncAwait(fetch30sInfo(pay, 1005))->errorCode, Music30sPartInfo::kFetchCatchError);
}

TEST_F(PreviewFetch, TimeoutThenAskAgain) {
  addFault("service/music/audition", {{"stall_ms", 30000}, {"times", 1}});
  auto pay = std::make_shared<SongPayInfo>();
  std::shared_ptr<Music30sPartInfo> result;
  auto fetch = [](std::shared_ptr<SongPayInfo> pay,
                  std::shared_ptr<Music30sPartInfo>& out) -> QCoro::Task<> {
    out = co_await fetch30sInfo(pay, 1005);
  }(pay, result);
  ASSERT_TRUE(spinUntil([] { return requests("service/music/audition").size() == 1; }));
  // Advancing by exactly kFetchLimitMs is enough to end the stalled fetch with the catch error.
  AppClock::advance(Music30sPartInfo::kFetchLimitMs);
  ASSERT_TRUE(spinUntil([&] { return result != nullptr; }));
  EXPECT_EQ(result->errorCode, Music30sPartInfo::kFetchCatchError);
  EXPECT_FALSE(result->isValid());

  // The failed request is not kept: the next fetch asks again and succeeds.
  auto again = syncAwait(fetch30sInfo(pay, 1005));
  // The retry refills the same record, clearing the error, because the failed request was not kept
  // as in flight.
  EXPECT_EQ(again, result);
  EXPECT_TRUE(again->isValid());
  EXPECT_TRUE(again->errorCode.isEmpty());
  EXPECT_EQ(requests("service/music/audition").size(), 2u);
}

TEST_F(PreviewFetch, ConcurrentFetchesShareOneRequest) {
  auto pay = std::make_shared<SongPayInfo>();
  int finished = 0;
  auto fetch = [](std::shared_ptr<SongPayInfo> pay, int& finished) -> QCoro::Task<> {
    auto info = co_await fetch30sInfo(pay, 1005);
    // Counting only valid results shows that both callers received the record filled by the single
    // request.
    if (info->isValid()) ++finished;
  };
  auto a = fetch(pay, finished);
  auto b = fetch(pay, finished);
  ASSERT_TRUE(spinUntil([&] { return finished == 2; }));
  EXPECT_EQ(requests("service/music/audition").size(), 1u);
}

TEST_F(PreviewFetch, IdCorrectionAndNoIdentity) {
  // fetch overwrites the record's id with the requested one, here 1 becoming 1005.
  auto info = std::make_shared<Music30sPartInfo>(1);
  syncAwait(info->fetch(1005));
  EXPECT_EQ(info->id, 1005);
  EXPECT_TRUE(info->isValid());

  auto none = std::make_shared<SongPayInfo>();
  // An id of 0 sends nothing, so the count stays at the single request made by the fetch above.
  syncAwait(fetch30sInfo(none, 0));
  EXPECT_EQ(requests("service/music/audition").size(), 1u);
}

// fetchBaseInfo updates the live song from the service and returns the same pointer. It also
// installs a new pay record, which drops a prior right.
TEST_F(BaseInfo, RefreshesTheLiveSong) {
  SongPtr s = song(1001);
  s->payInfo->hasCheckedPlayRight = true;
  EXPECT_EQ(syncAwait(SongExt::fetchBaseInfo(s)), s);
  EXPECT_EQ(s->baseInfoCode, 200);
  EXPECT_EQ(s->name, QStringLiteral("夏夜的风"));
  EXPECT_EQ(s->albumPic120, QStringLiteral("https://img.lirra.test/1001_120.jpg"));
  EXPECT_EQ(s->audios->size(), 4);
  // A new pay record starts without a right.
  EXPECT_FALSE(s->payInfo->hasCheckedPlayRight);
  const json sent = requests("service/music/info");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"]["musicId"], "1001");
}

TEST_F(BaseInfo, OutcomeTable) {
  // baseInfoCode records the outcome: the service's code here, -1 when the request fails or the
  // entry cannot be read, and 0 when the song has no id. In every failure the name stays as it
  // was.
  SongPtr unknown = song(4242);  // the fake answers code 404
  syncAwait(SongExt::fetchBaseInfo(unknown));
  EXPECT_EQ(unknown->baseInfoCode, 404);
  EXPECT_EQ(unknown->name, QStringLiteral("song 4242"));

  // The client repeats a failed request once; both fail.
  addFault("service/music/info", {{"status", 503}});
  SongPtr dropped = song(1001);
  syncAwait(SongExt::fetchBaseInfo(dropped));
  EXPECT_EQ(dropped->baseInfoCode, -1);
  EXPECT_TRUE(dropped->name.startsWith(QStringLiteral("song")));
  // Removes the 503 fault so that the next cases reach the fake's state.
  resetFake();

  // A song entry missing a required key: nothing of it is taken.
  setState({{"songs", {{"4243", {{"id", 4243}, {"name", "half"}}}}}});
  SongPtr half = song(4243);
  syncAwait(SongExt::fetchBaseInfo(half));
  EXPECT_EQ(half->baseInfoCode, -1);
  EXPECT_EQ(half->name, QStringLiteral("song 4243"));

  // The count is taken now, so the id-0 case can show that it sent no request.
  const size_t asked = requests("service/music/info").size();
  SongPtr noId = song(0);
  syncAwait(SongExt::fetchBaseInfo(noId));
  EXPECT_EQ(noId->baseInfoCode, 0);
  EXPECT_EQ(requests("service/music/info").size(), asked);
}
