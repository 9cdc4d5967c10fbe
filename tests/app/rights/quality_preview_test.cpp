// Audio quality rules and the validity of a 30-second preview: no service.

#include <QDateTime>

#include <gtest/gtest.h>

#include "models/playback/music_30s_part_info.h"
#include "models/playback/song_play_right.h"
#include "playback_env.h"
#include "utils/app_clock.h"

using namespace playback_test;

namespace {

// Builds one audio entry. A null argument leaves that field unset, so cases can cover entries
// without a level, format or bit rate.
Audios audio(const char* level, const char* format, const char* bitrate) {
  Audios a;
  if (level) a.level = QString::fromLatin1(level);
  if (format) a.format = QString::fromLatin1(format);
  if (bitrate) a.bitrate = QString::fromLatin1(bitrate);
  return a;
}

// Appends the entries in the given order. The order matters because it decides which of two
// entries with the same level a case expects to be kept.
SongPtr songWith(std::initializer_list<Audios> audios) {
  auto song = std::make_shared<Song>();
  song->id = 42;
  song->name = QStringLiteral("测试");
  for (const Audios& a : audios) song->audios->append(a);
  return song;
}

// Renders the level map as "level:format/bitrate " pairs in key order, with "-" for an unset
// field, so a whole map compares as one string. An empty map gives "".
std::string describe(const QMap<int, Audios>& map) {
  std::string out;
  for (auto it = map.begin(); it != map.end(); ++it)
    out += std::to_string(it.key()) + ":" + it->format.value_or("-").toStdString() + "/" +
           it->bitrate.value_or("-").toStdString() + " ";
  return out;
}

}  // namespace

// The cases expect levels h=1, p=2, ff=3, zp=4, zpga201=5 and zply=6. Within one level, an ogg
// entry is kept over mp3 whichever comes first. Of two ogg entries the last is kept, and of two
// other formats the first. Entries with an unknown or missing level are dropped.
TEST(Quality, AudioFilesByLevel) {
  struct Case {
    const char* name;
    SongPtr song;
    std::string map;
  } cases[] = {
      {"ogg after mp3 wins", songWith({audio("p", "mp3", "320"), audio("p", "ogg", "321")}),
       "2:ogg/321 "},
      {"ogg before mp3 stays", songWith({audio("p", "ogg", "321"), audio("p", "mp3", "320")}),
       "2:ogg/321 "},
      {"last of two ogg", songWith({audio("p", "ogg", "1"), audio("p", "ogg", "2")}), "2:ogg/2 "},
      {"first of two others", songWith({audio("ff", "flac", "1"), audio("ff", "ape", "2")}),
       "3:flac/1 "},
      {"unknown and missing levels skipped",
       songWith({audio("x", "mp3", "1"), audio(nullptr, "mp3", "2"), audio("h", "mp3", "128")}),
       "1:mp3/128 "},
      {"every level",
       songWith({audio("zply", "flac", "6"), audio("zpga201", "flac", "5"),
                 audio("zp", "flac", "4"), audio("ff", "flac", "3"), audio("p", "mp3", "2"),
                 audio("h", "mp3", "1")}),
       "1:mp3/1 2:mp3/2 3:flac/3 4:flac/4 5:flac/5 6:flac/6 "},
      {"none", songWith({}), ""},
  };
  // The case name goes into the failure message, so a broken row can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(describe(SongExt::mapAudioQualities(*c.song)), c.map) << c.name;
}

TEST(Quality, LevelForTheAccount) {
  const SongPtr hpff =
      songWith({audio("h", "mp3", "128"), audio("p", "mp3", "320"), audio("ff", "flac", "2000")});
  const SongPtr onlyH = songWith({audio("h", "mp3", "128")});
  const SongPtr onlyFf = songWith({audio("ff", "flac", "2000")});
  const SongPtr all =
      songWith({audio("h", "mp3", "1"), audio("p", "mp3", "2"), audio("ff", "flac", "3"),
                audio("zp", "flac", "4"), audio("zply", "flac", "6")});
  const SongPtr none = songWith({});
  // Sets the flag on a copy, so the shared hpff song stays unflagged for the other rows.
  auto granted = [](SongPtr s) {
    auto copy = std::make_shared<Song>(*s);
    copy->hasServerVipRight = true;
    return copy;
  };
  struct Case {
    const char* name;
    SongPtr song;
    bool paidVip;
    int defaultQuality;
    int level;
  } cases[] = {
      {"free user wanting 3 gets 2", hpff, false, 3, 2},
      {"free user, only h", onlyH, false, 3, 1},
      {"status 6 lifts the cap to 3", granted(hpff), false, 3, 3},
      {"paid member", hpff, true, 3, 3},
      {"the cap is 3 even for members", all, true, 6, 3},
      {"wanted below what the song has", hpff, true, 1, 1},
      {"only a level above the cap", onlyFf, false, 3, 1},
      {"no audio at all", none, true, 3, 1},
  };
  // The rows expect the wanted level to be capped at 2 for a free user, or at 3 when paid or when
  // hasServerVipRight is set. It is then lowered to the best level the song has at or below the
  // cap, else 1. For example, hpff, free, wanting 3 gives cap 2, and the song has p, so the result
  // is 2.
  for (const Case& c : cases)
    EXPECT_EQ(SongExt::checkPlayQuality(*c.song, c.defaultQuality, c.paidVip), c.level) << c.name;
  // getMaxPlayQuality without the vip check uses the member cap.
  EXPECT_EQ(SongExt::getMaxPlayQuality(*hpff, false, 3, false), 3);
}

// The rows expect [format, bitrate] of the requested level, and level 4 falls to the best lower
// level the song has. A missing level, no entries, or an entry lacking format or bit rate all give
// ["mp3", "128"].
TEST(Quality, FormatAndBitrate) {
  const SongPtr hp = songWith({audio("h", "mp3", "128"), audio("p", "ogg", "320")});
  struct Case {
    const char* name;
    SongPtr song;
    int level;
    QStringList info;
  } cases[] = {
      {"level 4 falls to the best lower level", hp, 4, {"ogg", "320"}},
      {"level 4 with only h", songWith({audio("h", "aac", "96")}), 4, {"aac", "96"}},
      {"level present", hp, 1, {"mp3", "128"}},
      {"level missing", hp, 3, {"mp3", "128"}},
      {"no audio entries", songWith({}), 2, {"mp3", "128"}},
      {"entry without bit rate", songWith({audio("p", "ogg", nullptr)}), 2, {"mp3", "128"}},
      {"entry without format", songWith({audio("p", nullptr, "320")}), 2, {"mp3", "128"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SongExt::getPlayInfo(*c.song, c.level), c.info) << c.name;
}

// Pins the app clock for each test, so fetchTime stamps and expiry are deterministic. TearDown
// restores real time, so other suites are unaffected.
class PreviewValidity : public ::testing::Test {
 protected:
  void SetUp() override { AppClock::useManualTime(kClockStart); }
  void TearDown() override { AppClock::useRealTime(); }

  using Json = JsonReader::Json;
  // A complete preview answer with start below end and a non-empty url, so isValid accepts it once
  // it is read.
  static Json clip() {
    return Json::parse(
        R"({"id": 7, "duration": 240, "start": 60, "end": 90, "url": "http://c/7.mp3",
                               "https": "https://c/7.mp3", "format": "mp3", "br": 128})");
  }
};

TEST_F(PreviewValidity, NewInfoIsExpiredAndEmpty) {
  // A fresh record carries a fetch time far in the past, so it is already expired, and its toJson
  // is an empty object.
  Music30sPartInfo info(7);
  EXPECT_EQ(info.id, 7);
  EXPECT_EQ(info.fetchTime, QDateTime(QDate(1, 1, 1), QTime(0, 0)).toMSecsSinceEpoch());
  EXPECT_TRUE(info.expired());
  EXPECT_FALSE(info.isValid());
  EXPECT_EQ(JsonReader::dump(info.toJson()), "{}");
}

TEST_F(PreviewValidity, ThirtyWholeMinutes) {
  // Filled at 10:00:00: valid at 10:30:59, expired at 10:31:00.
  Music30sPartInfo info(7);
  // Preloading the catch error shows that a successful fromJson clears errorCode and stamps the
  // current clock.
  info.errorCode = Music30sPartInfo::kFetchCatchError;
  info.fromJson(clip());
  EXPECT_EQ(info.fetchTime, kClockStart);
  EXPECT_TRUE(info.errorCode.isEmpty());
  EXPECT_TRUE(info.isValid());
  EXPECT_EQ(
      JsonReader::dump(info.toJson()),
      R"({"id":7,"duration":240,"start":60,"end":90,"url":"http://c/7.mp3","https":"https://c/7.mp3","format":"mp3","br":128})");
  // 30 × 60000 + 59000 = 1,859,000 ms is still valid. Adding 1000 reaches 1,860,000 ms, i.e. 31
  // whole minutes, which counts as expired.
  AppClock::advance(30 * 60000 + 59000);
  EXPECT_TRUE(info.isValid());
  AppClock::advance(1000);
  EXPECT_TRUE(info.expired());
  EXPECT_FALSE(info.isValid());
  // Once expired, toJson yields "{}" even though the fields still hold the clip.
  EXPECT_EQ(JsonReader::dump(info.toJson()), "{}");

  // A stamp in the future is not expired.
  info.fetchTime = AppClock::nowMs() + 3600000;
  EXPECT_FALSE(info.expired());
}

TEST_F(PreviewValidity, NeedsUrlAndStartBeforeEnd) {
  Music30sPartInfo info(7);
  JsonReader::Json same = clip();
  // With end equal to start the record is invalid, so start must be strictly below end.
  same["end"] = 60;
  info.fromJson(same);
  EXPECT_FALSE(info.isValid());
  JsonReader::Json noUrl = clip();
  noUrl["url"] = "";
  info.fromJson(noUrl);
  EXPECT_FALSE(info.isValid());  // "https" alone is not enough
}

TEST_F(PreviewValidity, PartialAndMistypedAnswers) {
  Music30sPartInfo info(7);
  info.fromJson(clip());
  // Absent and null keys keep what was there.
  info.fromJson(JsonReader::Json::parse(R"({"end": 120, "url": null})"));
  EXPECT_EQ(info.end, 120);
  EXPECT_EQ(info.url, QStringLiteral("http://c/7.mp3"));
  // A present value of the wrong type fails the read and changes nothing.
  AppClock::advance(60000);
  // "start": 0 alone would be readable, but "end" as text throws, and start stays 60. The read is
  // all or nothing, and the advanced clock shows that fetchTime is not re-stamped either.
  EXPECT_THROW(info.fromJson(JsonReader::Json::parse(R"({"start": 0, "end": "90"})")),
               JsonReader::Error);
  EXPECT_EQ(info.start, 60);
  EXPECT_EQ(info.end, 120);
  EXPECT_EQ(info.fetchTime, kClockStart);
}
