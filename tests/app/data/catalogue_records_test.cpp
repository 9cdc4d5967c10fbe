/*
 * Reads catalogue records from JSON and checks the results. The checks cover count texts, the name
 * text a list keeps, AI song blocks, rankings and song lists that are dropped or kept, search
 * items, recommendation sources, square tab categories and songs skipped inside lists. LogCapture
 * swaps in a local log sink while it lives, so a test can assert the exact warning and error lines
 * a parse writes. song() makes song JSON from the first case of the roundtrip fixture, with its id
 * and artist replaced.
 */
#include <QLoggingCategory>
#include <QStringList>
#include <functional>

#include <gtest/gtest.h>

#include "data/catalogue_records.h"
#include "data/detail_data.h"
#include "data/discover_data.h"
#include "data/playlist_data.h"
#include "data/recommend_info.h"
#include "data/search_data.h"
#include "data/song_list_info.h"
#include "fixture_util.h"
#include "utils/debug_print.h"

using JsonReader::Json;

namespace {

// Collects the lines that reach the local log while it lives, as
// "<level> <tag>/<sub> <message>".
class LogCapture {
 public:
  LogCapture() {
    // Makes one handler per level, and every handler writes a formatted line into the same list.
    auto line = [this](const char* level) {
      return [this, level](const QString& tag, const QString& sub, const QString& msg,
                           const std::source_location&) {
        m_lines.append(QLatin1String(level) + QLatin1Char(' ') + tag + QLatin1Char('/') + sub +
                       QLatin1Char(' ') + msg);
      };
    };
    setLocalLogSink(LocalLogSink{line("I"), line("W"), line("E")});
  }
  // Removes the sink before m_lines is destroyed.
  ~LogCapture() { setLocalLogSink({}); }
  const QStringList& lines() const { return m_lines; }

 private:
  QStringList m_lines;
};

Json song(qint64 id, const char* artist) {
  // Uses the input of the first fixture case, so every song has the service's full set of fields.
  Json s = loadFixture("roundtrip.json")[0].at("input");
  s["id"] = id;
  s["artist"] = artist;
  return s;
}

}  // namespace

TEST(CatalogueRecords, CountTexts) {
  struct Case {
    qint64 in, out;
    const char *plays, *fans;
  };
  // 10000 stays plain, larger counts show in units of ten thousand with one decimal, and negatives
  // become 0. 123456 gives 12.3 and 99999 rounds up to 10.0; plays use "万" and fans use "w".
  for (const Case& c :
       {Case{10000, 10000, "10000", "10000"}, Case{10001, 10001, "1.0万", "1.0w"},
        Case{123456, 123456, "12.3万", "12.3w"}, Case{99999, 99999, "10.0万", "10.0w"},
        Case{256789, 256789, "25.7万", "25.7w"}, Case{-5, 0, "0", "0"}}) {
    SCOPED_TRACE(c.in);
    SongListInfo info = SongListInfo::fromJson(Json{{"playNum", c.in}});
    EXPECT_EQ(info.playNum, c.out);
    EXPECT_EQ(info.playNumText, QString::fromUtf8(c.plays));
    ArtistInfo a = ArtistInfo::fromJson(Json{{"fansCnt", c.in}});
    EXPECT_EQ(a.fansCnt, c.out);
    EXPECT_EQ(a.fansCntText, QString::fromUtf8(c.fans));
  }
  // An empty object gives play text "0", an empty author and the song list type.
  SongListInfo none = SongListInfo::fromJson(Json::object());
  EXPECT_EQ(none.playNumText, QStringLiteral("0"));
  EXPECT_EQ(none.author, Author()) << "no author leaves an empty author";
  EXPECT_EQ(none.type, SongListType::song);
}

TEST(CatalogueRecords, SongListInfoNameFixIsKept) {
  SongListInfo info = SongListInfo::fromJson(Json{{"name", "ab"}});
  // A zero-width space follows each character, and the text stays the same after name changes.
  EXPECT_EQ(info.nameFix(), QStringLiteral("a\u200Bb\u200B"));
  info.name = QStringLiteral("cd");
  EXPECT_EQ(info.nameFix(), QStringLiteral("a\u200Bb\u200B"));
}

TEST(CatalogueRecords, AiModuleIdsAndArtistText) {
  // The artists of the first block are A,B,A,C,D,E,F,G. Repeats are removed and the text stops at
  // six names, giving A,B,C,D,E,F. The empty second list is dropped, the third takes its position
  // 2 as its id, and the fourth keeps its id 42.
  const Json data = {
      {"id", 3},
      {"type", 4},
      {"name", "AI"},
      {"songList",
       Json::array(
           {Json{{"songs", Json::array({song(1, "A"), song(2, "B"), song(3, "A"), song(4, "C"),
                                        song(5, "D"), song(6, "E"), song(7, "F"), song(8, "G")})}},
            Json{{"songs", Json::array()}}, Json{{"songs", Json::array({song(9, "Z")})}},
            Json{{"id", 42}, {"songs", Json::array({song(10, "Y")})}}})},
  };
  SubModInfo m = SubModInfo::fromJson(data, QStringLiteral("发现页->AI"));
  ASSERT_TRUE(m.aiBlocks);
  ASSERT_EQ(m.aiBlocks->size(), 3);
  EXPECT_EQ(m.aiBlocks->at(0).id, 0);
  EXPECT_EQ(m.aiBlocks->at(1).id, 2) << "the position counts skipped elements";
  EXPECT_EQ(m.aiBlocks->at(2).id, 42);
  EXPECT_EQ(m.aiBlocks->at(0).artistText, QStringLiteral("A,B,C,D,E,F"));
  EXPECT_EQ(m.aiBlocks->at(0).songs.size(), 8);
  EXPECT_EQ(m.aiBlocks->at(0).songs.at(0)->pSrc, QStringLiteral("发现页->AI"));
  EXPECT_TRUE(m.hasData);
  EXPECT_EQ(m.parseDay, todayMidnightMs());
  EXPECT_FALSE(m.songLists);
  EXPECT_FALSE(m.bangList);
}

TEST(CatalogueRecords, ModuleFailuresAreLoggedNotThrown) {
  LogCapture log;
  // Type 1 is not read: no data and one warning, but parseDay is still set.
  SubModInfo unknown = SubModInfo::fromJson(Json{{"id", 1}, {"type", 1}}, {});
  EXPECT_FALSE(unknown.hasData);
  EXPECT_NE(unknown.parseDay, 0);

  // Both rankings are dropped, one with empty musics and one without any, leaving an empty list
  // and writing no log line.
  Json rankings = {
      {"type", 2},
      {"bangList", Json::array({Json{{"id", 1}, {"musics", Json::array()}}, Json{{"id", 2}}})}};
  SubModInfo empty = SubModInfo::fromJson(rankings, {});
  EXPECT_FALSE(empty.hasData) << "rankings without songs are dropped";
  ASSERT_TRUE(empty.bangList);
  EXPECT_TRUE(empty.bangList->isEmpty());

  // The list whose id is the text "x" is skipped with a warning; the other list stays and the
  // module keeps its data.
  Json bad = {{"type", 5}, {"songList", Json::array({Json{{"name", "ok"}}, Json{{"id", "x"}}})}};
  SubModInfo partial = SubModInfo::fromJson(bad, {});
  EXPECT_NE(partial.parseDay, 0) << "a bad list does not fail the module";
  ASSERT_TRUE(partial.songLists);
  EXPECT_EQ(partial.songLists->size(), 1) << "the readable list stays";
  EXPECT_TRUE(partial.hasData);

  ASSERT_EQ(log.lines().size(), 2);
  EXPECT_EQ(log.lines()[0], QStringLiteral("W discover/parse unknown type"));
  EXPECT_TRUE(log.lines()[1].startsWith(QStringLiteral("W discover/record skipped songList[1].id")))
      << log.lines()[1].toStdString();
}

TEST(CatalogueRecords, DroppedSearchItemsAreLoggedAsPlainMaps) {
  LogCapture log;
  // An album with id 0 is dropped and logged as an error showing every field as a plain map, while
  // total still reads 3.
  Json page = {{"total", 3}, {"resultList", Json::array({Json{{"albumId", 0}, {"name", "坏"}}})}};
  SearchResultAlbumData d = SearchResultAlbumData::fromJson(page, QStringLiteral("T"));
  ASSERT_TRUE(d.resultList);
  EXPECT_TRUE(d.resultList->isEmpty());
  EXPECT_EQ(d.total, 3);
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_EQ(log.lines()[0],
            QStringLiteral("E search/album id err {albumId: 0, name: 坏, pic: , artist: , "
                           "artistId: 0, showtime: , buyTotal: 0}"));
}

TEST(CatalogueRecords, MakeDuplicateRemovesEveryRepeat) {
  Json entry = song(0, "A");
  Json page = {{"duplicate", true}, {"resultList", Json::array()}};
  // The expected ids below follow the number in musicRid, not the 0 that song() gave each entry.
  for (const char* rid : {"MUSIC_1", "MUSIC_2", "MUSIC_1", "MUSIC_3"}) {
    entry["musicRid"] = rid;
    page["resultList"].push_back(entry);
  }
  SearchResultSongData d =
      SearchResultSongData::fromJson(page, QStringLiteral("T"), QStringLiteral("P"));
  ASSERT_EQ(d.resultList->size(), 4);
  EXPECT_TRUE(d.duplicate);
  EXPECT_EQ(d.resultList->at(0)->tid, QStringLiteral("T"));
  // Nothing shown means nothing is removed; showing song 1 removes both MUSIC_1 entries and leaves
  // 2 and 3.
  d.makeDuplicate({});
  EXPECT_EQ(d.resultList->size(), 4);
  auto shown = std::make_shared<Song>();
  shown->id = 1;
  d.makeDuplicate({shown});
  ASSERT_EQ(d.resultList->size(), 2);
  EXPECT_EQ(d.resultList->at(0)->id, 2);
  EXPECT_EQ(d.resultList->at(1)->id, 3);
  EXPECT_FALSE(SearchResultSongData::fromJson(Json::object(), {}, {}).duplicate);
}

TEST(CatalogueRecords, RecommendInfoSources) {
  RecommendInfo search(RecommendFrom::search,
                       {{QStringLiteral("searchKey"), QStringLiteral("abc")}});
  // The search source's values become a "&key=value" query, and its JSON form carries
  // recommendFrom 2.
  EXPECT_EQ(search.info, QStringLiteral("&searchKey=abc"));
  EXPECT_EQ(search.pSrc, QStringLiteral("搜索->推荐"));
  EXPECT_EQ(RecommendInfo(RecommendFrom::main).pSrc, QStringLiteral("推荐"));
  EXPECT_EQ(RecommendInfo(RecommendFrom::paidSong).pSrc, QStringLiteral("paidSong->推荐"));
  EXPECT_EQ(RecommendInfo(RecommendFrom(1)).pSrc, QStringLiteral("音乐视频->推荐"));
  EXPECT_EQ(JsonReader::dump(search.toJson()),
            R"({"pSrc":"搜索->推荐","info":"&searchKey=abc","sourceId":0,"recommendFrom":2})");
}

TEST(CatalogueRecords, SquareTabCategoryNumber) {
  auto tab = [](const char* cate) {
    return SonglistAggregationItemData::fromJson(
        Json{{"title", "t"}, {"total", 1}, {"cateId", cate}});
  };
  // Only digit-only text gives a number; text, empty text, inner spaces and a minus sign give
  // none.
  EXPECT_EQ(tab("12").categoryNumber(), 12);
  EXPECT_EQ(tab("new").categoryNumber(), std::nullopt);
  EXPECT_EQ(tab("").categoryNumber(), std::nullopt);
  EXPECT_EQ(tab("1 2").categoryNumber(), std::nullopt);
  EXPECT_EQ(tab("-3").categoryNumber(), std::nullopt);
}

// Each of the three readers must skip the song whose id is a string, read songs 1 and 3, and log
// exactly one line naming its own path to the bad field.
TEST(CatalogueRecords, OneBadSongOfAListIsSkippedAndLoggedTheRestRead) {
  LogCapture log;
  Json bad = song(2, "B");
  bad["id"] = "2";  // a text where the service sends a number
  const Json songs = Json::array({song(1, "A"), bad, song(3, "C")});
  const auto ids = [](const QList<SongPtr>& list) {
    QList<qint64> out;
    for (const SongPtr& s : list) out << s->id;
    return out;
  };
  struct Case {
    const char* name;
    std::function<QList<SongPtr>()> read;
    const char* path;
  };
  const Case cases[] = {
      {"chart",
       [&] {
         return BangList::fromJson(Json{{"id", 7}, {"musics", songs}}, {}).musics;
       },
       "musics[1].id"},
      {"playlist page",
       [&] {
         return DetailsSongListSongs::fromJson(Json{{"list", songs}}, {}, {}, {}).list;
       },
       "list[1].id"},
      {"AI block",
       [&] {
         const Json m = {{"type", 4},
                         {"songList", Json::array({Json{{"id", 1}, {"songs", songs}}})}};
         const SubModInfo read = SubModInfo::fromJson(m, {});
         return read.aiBlocks && !read.aiBlocks->isEmpty() ? read.aiBlocks->at(0).songs
                                                           : QList<SongPtr>{};
       },
       "songs[1].id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = int(log.lines().size());
    EXPECT_EQ(ids(c.read()), (QList<qint64>{1, 3}));
    ASSERT_EQ(log.lines().size(), before + 1);
    EXPECT_TRUE(log.lines().back().contains(QStringLiteral("record skipped ") + c.path))
        << log.lines().back().toStdString();
  }
}
