// Signed audio URLs: the 30-minute cache, the 6-second wait, per-account entries.

#include "http/anti_stealing.h"
#include "models/user_model.h"
#include "service_env.h"
#include "utils/json_reader.h"

using namespace svc;
using Json = nlohmann::ordered_json;

namespace {

// Milliseconds in one minute, so the 30-minute window is 30 * kMinute = 1,800,000 ms, the limit
// the first test checks.
constexpr qint64 kMinute = 60000;

// Asks for the signed URL of one song with format "mp3" and the given bit rate, always passing
// freeSign "fs" as extra query data, and blocks until the coroutine ends. An empty optional means
// no answer came at all, which is different from an answer that failed.
std::optional<AntiStealingResult> fetch(qint64 id, const char* br, bool prefetch = false) {
  const QStringList playInfo{"mp3", br};
  Json extra = Json::object();
  extra["freeSign"] = "fs";
  return syncAwait(AntiStealing::request(id, "song", playInfo, extra, prefetch));
}

// Counts the audio URL calls that reached the fake service. An unchanged count after a fetch means
// the cache answered it.
size_t served() {
  return apiRequests("/api/play/music/v2/audioUrl").size();
}

// Builds the smallest user the model accepts; only the id and the token are set.
User user(qint64 id, const char* token) {
  User u;
  u.id = id;
  u.token = QString::fromLatin1(token);
  return u;
}

}  // namespace

class AntiStealingTest : public ServiceTest {};

// The clock moves 29 min, then 1 min - 1 ms (1,799,999 ms in all, still cached), then 1 ms more
// (1,800,000 ms, fetched again). The boundary is exclusive.
TEST_F(AntiStealingTest, ReusedWithinThirtyMinutesFetchedAgainAfter) {
  const auto first = fetch(123456, "320");
  ASSERT_TRUE(first && first->isSuccess());
  EXPECT_EQ(first->bitrate, "320");
  EXPECT_EQ(served(), 1u);
  const json q = apiRequests("/api/play/music/v2/audioUrl")[0]["query"];
  EXPECT_EQ(q["musicId"], "123456");
  // The bit rate goes out with the format joined to it: "320" becomes "320kmp3".
  EXPECT_EQ(q["br"], "320kmp3");
  EXPECT_EQ(q["freeSign"], "fs");
  EXPECT_EQ(apiChecks().back()["sign"], "ok");

  testClock().advance(29 * kMinute);
  EXPECT_EQ(fetch(123456, "320")->audioUrl, first->audioUrl);
  EXPECT_EQ(served(), 1u);

  // This 128 entry is made at minute 29, so it is still fresh when the 320 entry expires later in
  // the test.
  EXPECT_TRUE(fetch(123456, "128"));
  EXPECT_EQ(served(), 2u) << "another bit rate is another entry";

  testClock().advance(kMinute - 1);
  fetch(123456, "320");
  EXPECT_EQ(served(), 2u) << "1,799,999 ms is still fresh";
  testClock().advance(1);
  fetch(123456, "320");
  EXPECT_EQ(served(), 3u) << "1,800,000 ms is expired";
}

// The fake holds this single answer for 7000 ms. The clock-driven limit of 6000 ms fires first, so
// the request ends with an empty result.
TEST_F(AntiStealingTest, ASevenSecondAnswerGivesNothingAtSixSeconds) {
  env().api->setFault({{"path", "/api/play/music/v2/audioUrl"}, {"stall_ms", 7000}, {"times", 1}});
  // The outer optional is set when the coroutine finishes; the inner one is the request's own
  // result, which stays empty on a timeout.
  std::optional<std::optional<AntiStealingResult>> outcome;
  const QStringList playInfo{"mp3", "128"};
  // The closure outlives the coroutine that refers to its captures.
  auto body = [&]() -> QCoro::Task<> {
    outcome = co_await AntiStealing::request(9, "slow", playInfo, Json::object(), false);
  };
  auto task = body();
  // The clock is moved only once the request is in flight, so the wait timer has surely started.
  ASSERT_TRUE(spinUntil([] { return served() == 1; })) << "the request reached the service";
  testClock().advance(5999);
  EXPECT_FALSE(outcome.has_value());
  testClock().advance(1);
  ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->has_value()) << "nothing after 6 s";
  // A request that timed out leaves nothing in the cache.
  EXPECT_EQ(AntiStealing::cacheSize(), 0);
}

// The same song and bit rate under two accounts must cost two service calls. The cache entry is
// kept per account, and the second call carries the second account's token.
TEST_F(AntiStealingTest, AnAccountNeverGetsAnotherAccountsUrls) {
  setState({{"users", {{{"id", 1}, {"token", "ta"}}, {{"id", 2}, {"token", "tb"}}}}});
  UserModel model;
  UserModel::setCurrent(&model);
  model.setUserForTesting(user(1, "ta"));
  const auto a = fetch(77, "320");
  ASSERT_TRUE(a);
  EXPECT_NE(a->audioUrl.indexOf("uid=1"), -1);
  model.setUserForTesting(user(2, "tb"));
  const auto b = fetch(77, "320");
  ASSERT_TRUE(b);
  EXPECT_NE(b->audioUrl.indexOf("uid=2"), -1);
  EXPECT_EQ(served(), 2u);
  const json sent = apiRequests("/api/play/music/v2/audioUrl")[1];
  EXPECT_EQ(sent["query"]["token"], "tb");
  // Clears the static current-model pointer before the local model is destroyed.
  UserModel::setCurrent(nullptr);
}

// The envelope gives code 200 with an empty audioUrl, which is not a success. The second,
// identical fetch must still reach the service.
TEST_F(AntiStealingTest, FailuresAreNotCached) {
  setState(
      {{"envelopes", {{"play/music/v2/audioUrl", {{"code", 200}, {"data", {{"audioUrl", ""}}}}}}}});
  const auto r = fetch(5, "320");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->isSuccess());
  fetch(5, "320");
  EXPECT_EQ(served(), 2u);
  // Drops the envelope override so later tests get the normal answer.
  setState({{"envelopes", json::object()}});
}

// A body with only an https URL is a success. A body without data takes the defaults "mp3" and "0"
// and writes every field back in a fixed order. A code sent as a string throws instead of being
// converted.
TEST_F(AntiStealingTest, ResultReading) {
  const auto ok = AntiStealingResult::fromJson(
      JsonReader::parse(R"({"code":0,"data":{"audioHttpsUrl":"https://a/b"}})"));
  EXPECT_TRUE(ok.isSuccess());
  const auto none = AntiStealingResult::fromJson(JsonReader::parse(R"({"code":200})"));
  EXPECT_FALSE(none.isSuccess());
  EXPECT_EQ(none.format, "mp3");
  EXPECT_EQ(none.bitrate, "0");
  EXPECT_EQ(
      JsonReader::dump(none.toJson()),
      R"({"code":200,"bitrate":"0","format":"mp3","audioUrl":"","audioHttpsUrl":"","p2pAudioSourceId":"","ekey":""})");
  EXPECT_THROW(AntiStealingResult::fromJson(JsonReader::parse(R"({"code":"200"})")),
               std::exception);
}

TEST_F(AntiStealingTest, SimplifyUrl) {
  struct Row {
    const char *in, *out;
  } rows[] = {
      {"", ""},
      {"https://cdn.test/a/b/c.mp3?sig=secret", "https://cdn.test/.../c.mp3"},
      {"https://cdn.test/x?musicId=9&sig=secret", "https://cdn.test/...musicId=9"},
      {"https://cdn.test", "/.../cdn.test"},
      {"plain", "plain"},
      // Nothing of the query but the musicId entry, wherever a "/" or
      // "musicId=" stands.
      {"a?b/c", "a"},
      {"https://cdn.test?sig=se/cret&musicId=9", "/...musicId=9"},
      {"https://cdn.test/a.mp3?sig=se/cret", "https://cdn.test/.../a.mp3"},
      {"https://cdn.test?sig=se/cret", "/.../cdn.test"},
      {"plain?sig=secret", "plain"},
      {"http://h.gn=a&musicId=9&x=/c-1", "http://h.gn=a&musicId=9&x=/.../c-1"},
  };
  // Each row's input is added to the failure message, so a failing row names itself.
  for (const Row& r : rows)
    EXPECT_EQ(AntiStealing::simplifyUrl(r.in), QString::fromUtf8(r.out)) << r.in;
}
