#include <gtest/gtest.h>

#include "data/lyric_data.h"
#include "data/song.h"
#include "fixture_util.h"
#include "utils/app_clock.h"

#include <QRegularExpression>

using JsonReader::Json;

namespace {

Json storedSong() {
  return loadFixture("roundtrip.json")[0].at("input");
}

}  // namespace

TEST(Song, FormAOnALiveSongKeepsRunTimeStateAndClearsLoudness) {
  auto song = Song::fromJson(storedSong(), QStringLiteral("L"), QStringLiteral("P"));
  ASSERT_TRUE(song->mediaBasicInfo);
  song->src = QStringLiteral("old-src");
  song->retry = 2;
  song->setError(QStringLiteral("NO_FILE"));
  song->payInfo->hasCheckedPlayRight = true;

  Json refresh = storedSong();
  refresh.erase("mediaBasicInfo");
  refresh.erase("payInfo");
  refresh["src"] = "";
  refresh["name"] = "新名";
  song->fromParseJson(refresh);

  EXPECT_EQ(song->name, QStringLiteral("新名"));
  EXPECT_FALSE(song->mediaBasicInfo) << "absent mediaBasicInfo clears it";
  EXPECT_EQ(song->src, QStringLiteral("old-src")) << "an empty src keeps the previous one";
  EXPECT_TRUE(song->payInfo->hasCheckedPlayRight) << "no payInfo key keeps the pay state";
  EXPECT_EQ(song->lSrc, QStringLiteral("L")) << "sources come only from the arguments";
  EXPECT_EQ(song->retry, 2);
  EXPECT_EQ(song->errorType(), SONG_ERR::NO_FILE);

  refresh["payInfo"] = Json::object();
  song->fromParseJson(refresh);
  EXPECT_FALSE(song->payInfo->hasCheckedPlayRight) << "a new payInfo drops the right state";
}

TEST(Song, FailedRefreshLeavesTheLiveSongUnchanged) {
  auto song = Song::fromJson(storedSong());
  const std::string before = JsonReader::dump(song->toJson());
  Json bad = storedSong();
  bad["name"] = "changed";
  bad["artists"] = Json::array({Json::object({{"id", 1}})});
  bad["vid"] = "not a number";
  EXPECT_THROW(song->fromParseJson(bad), JsonReader::Error);
  EXPECT_EQ(JsonReader::dump(song->toJson()), before);
}

TEST(Song, StoredFormReadBackDropsReadOnlyFields) {
  Json j = storedSong();
  j["src"] = "s";
  j["fsig"] = "f";
  j["favorite"] = 5;
  auto song = Song::fromJson(j, std::nullopt, QStringLiteral("page"));
  EXPECT_EQ(song->favorite, 5);
  auto back = Song::fromJson(song->toJson());
  EXPECT_TRUE(back->src.isEmpty());
  EXPECT_TRUE(back->fsig.isEmpty());
  EXPECT_EQ(back->favorite, 0);
  EXPECT_TRUE(back->pSrc.isEmpty()) << "psrc is written but never read";
  EXPECT_EQ(JsonReader::dump(back->toJson()), JsonReader::dump(Song::fromJson(j)->toJson()));
}

TEST(Song, SearchIdFromMusicRid) {
  struct Case {
    const char* rid;
    qint64 id;
  };
  for (const Case& c : {Case{"MUSIC_4242", 4242}, Case{"4242", 4242}, Case{"MUSIC_", 0},
                        Case{"MUSIC_12a", 0}, Case{"", 0}, Case{"XMUSIC_77", 0}}) {
    SCOPED_TRACE(c.rid);
    Json j = storedSong();
    j["musicRid"] = c.rid;
    EXPECT_EQ(Song::fromSearchSongJson(j, {}, {})->id, c.id);
  }
  Json j = storedSong();
  j.erase("musicRid");
  EXPECT_THROW(Song::fromSearchSongJson(j, {}, {}), JsonReader::Error)
      << "the entry needs form A's keys";
}

TEST(Song, ErrorTextDerivesErrorType) {
  struct Case {
    const char* text;
    SONG_ERR type;
  };
  for (const Case& c :
       {Case{"", SONG_ERR::NO_ERR}, Case{"NO_FILE", SONG_ERR::NO_FILE},
        Case{"MV_FAIL: timeout", SONG_ERR::MV_FAIL}, Case{"Failed", SONG_ERR::Failed},
        Case{"unknown", SONG_ERR::unknown}, Case{"NO_ERR", SONG_ERR::UNDEFINE},
        Case{"UNDEFINE", SONG_ERR::UNDEFINE}, Case{"SONG_OFFLINE", SONG_ERR::UNDEFINE},
        Case{"no_file", SONG_ERR::UNDEFINE}}) {
    SCOPED_TRACE(c.text);
    Song s;
    s.setError(QString::fromUtf8(c.text));
    EXPECT_EQ(s.errorType(), c.type);
    EXPECT_EQ(s.error(), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(songErrText(SONG_ERR::OVERSEAS_NOCOPYRIGHT),
            QStringLiteral("SONG_ERR.OVERSEAS_NOCOPYRIGHT"));
  EXPECT_EQ(int(SONG_ERR::Failed), 12);
}

TEST(Song, DisplayHelpers) {
  struct Case {
    int seconds;
    const char* text;
  };
  for (const Case& c : {Case{59, "00:59"}, Case{3600, "01:00:00"}, Case{0, "00:00"},
                        Case{269, "04:29"}, Case{360000, "100:00:00"}}) {
    Song s;
    s.duration = c.seconds;
    EXPECT_EQ(s.durationFormat(), QString::fromUtf8(c.text)) << c.seconds;
  }
  Song s;
  s.name = QStringLiteral("a\n😀");
  EXPECT_EQ(s.nameFix(), QStringLiteral("a\u200B\n😀\u200B"))
      << "one mark per code point, none after a line feed";
  s.name = QStringLiteral("other");
  EXPECT_EQ(s.nameFix(), QStringLiteral("a\u200B\n😀\u200B")) << "computed once";
  EXPECT_EQ(Song().artistFix(), QString());
}

TEST(Song, IdentityNeedsAPositiveId) {
  Song a, b;
  EXPECT_FALSE(a.isSame(b));
  EXPECT_FALSE(a.isSame(a));
  a.id = b.id = 7;
  EXPECT_TRUE(a.isSame(b));
  b.id = 8;
  EXPECT_FALSE(a.isSame(b));
}

TEST(Song, CopySharesListsAndKeepsRunTimeFields) {
  auto src = Song::fromJson(storedSong());
  Song dst;
  dst.tid = QStringLiteral("t");
  dst.lSrc = QStringLiteral("keep");
  dst.copy(*src);
  EXPECT_EQ(dst.id, src->id);
  EXPECT_EQ(dst.artists, src->artists);
  EXPECT_EQ(dst.audios, src->audios);
  EXPECT_EQ(dst.payInfo, src->payInfo);
  EXPECT_EQ(dst.mediaBasicInfo, src->mediaBasicInfo);
  EXPECT_EQ(dst.tid, QStringLiteral("t"));
  EXPECT_EQ(dst.lSrc, QStringLiteral("keep"));
  EXPECT_EQ(dst.vid, 0) << "vid is not among the copied fields";
}

TEST(Song, PayFlags) {
  struct Case {
    std::optional<QString> play;
    bool song3;
  };
  for (const Case& c : {Case{QStringLiteral("1111"), true}, Case{QStringLiteral("0111"), false},
                        Case{std::nullopt, false}, Case{QStringLiteral("11111"), true},
                        Case{QStringLiteral("abc"), false}, Case{QString(), false}}) {
    SongPayInfo p;
    p.play = c.play;
    EXPECT_EQ(p.bIsSong3(), c.song3) << c.play.value_or(QStringLiteral("<none>")).toStdString();
  }
  Song s;
  s.payInfo->play = QStringLiteral("1111");
  EXPECT_TRUE(s.isShowVipIcon());
  s.payInfo->feeType = FeeType{};
  s.payInfo->feeType->lirraAlbum = QStringLiteral("1");
  EXPECT_TRUE(s.isLirraAlbumSong());
  EXPECT_FALSE(s.isShowVipIcon());
  EXPECT_TRUE(s.isPay3());
}

TEST(Song, ParseTimeIsTheLyricParsers) {
  EXPECT_EQ(Song::parseTime(QStringLiteral("01:02.50")), 62500);
  EXPECT_EQ(Song::parseTime(QStringLiteral("x")), lyric_data::kInvalidTime);
}

TEST(Song, PlayTimeAccounting) {
  Song s;
  s.tick1();
  EXPECT_EQ(s.playTimeMs, 0);
  s.tick0();
  ASSERT_TRUE(s.playTickStart);
  *s.playTickStart -= 1500;  // an interval opened 1.5 s ago
  const qint64 start = *s.playTickStart;
  s.tick0();
  EXPECT_EQ(*s.playTickStart, start) << "an open interval is kept";
  s.tick1();
  EXPECT_FALSE(s.playTickStart);
  EXPECT_GE(s.playTimeMs, 1500);
  EXPECT_LT(s.playTimeMs, 60000);
}

TEST(Song, DbRow) {
  auto s = Song::fromJson(storedSong());
  const SongDbRow row = s->asDbSaveData();
  EXPECT_EQ(row.id, 1001);
  EXPECT_TRUE(row.path.isEmpty());
  EXPECT_EQ(row.json, s->asSimpleString());
  EXPECT_FALSE(row.json.contains(QStringLiteral(", "))) << "compact text";
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
          .match(row.time)
          .hasMatch())
      << row.time.toStdString();
}
