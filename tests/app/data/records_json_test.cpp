// Table-driven JSON round trips of every catalogue record, from fixtures:
// each case reads "input" into its record, writes it back and compares the
// compact text (key order and integer versus real included) with "output"
// (the input itself when no output is given). The error table holds inputs
// that must fail the whole record, with the path of the fault.

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "data/catalogue_records.h"
#include "data/detail_data.h"
#include "data/discover_data.h"
#include "data/playlist_data.h"
#include "data/search_data.h"
#include "data/song.h"
#include "data/song_list.h"
#include "data/song_list_info.h"
#include "data/song_pay_info.h"
#include "fixture_util.h"
#include "utils/debug_print.h"

using JsonReader::Json;

namespace {

using RoundTrip = std::function<Json(const Json&)>;

const std::map<std::string, RoundTrip>& recordTable() {
  static const std::map<std::string, RoundTrip> table = {
      {"Song", [](const Json& j) { return Song::fromJson(j)->toJson(); }},
      {"SongSearch",
       [](const Json& j) {
         return Song::fromSearchSongJson(j, QStringLiteral("T"), QStringLiteral("搜索->单曲"))
             ->toJson();
       }},
      {"SongList",
       [](const Json& j) {
         SongList l(0, {});
         l.fromJson(j);
         return l.toJson();
       }},
      {"SongListWithType",
       [](const Json& j) {
         SongList l(0, {});
         l.fromJson(j);
         return l.toJson(true);
       }},
      {"SongListInfo", [](const Json& j) { return SongListInfo::fromJson(j).toJson(); }},
      {"Author", [](const Json& j) { return Author::fromJson(j).toJson(); }},
      {"Artists", [](const Json& j) { return Artists::fromJson(j).toJson(); }},
      {"AlbumInfo", [](const Json& j) { return AlbumInfo::fromJson(j).toJson(); }},
      {"ArtistInfo", [](const Json& j) { return ArtistInfo::fromJson(j).toJson(); }},
      {"MvInfo", [](const Json& j) { return MvInfo::fromJson(j).toJson(); }},
      {"MediaBasicInfo", [](const Json& j) { return MediaBasicInfo::fromJson(j).toJson(); }},
      {"SongPayInfo", [](const Json& j) { return SongPayInfo::fromJson(j).toJson(); }},
      {"ModIndexData", [](const Json& j) { return ModIndexData::fromJson(j).toJson(); }},
      {"BangList",
       [](const Json& j) {
         return BangList::fromJson(j, QStringLiteral("发现页->榜单")).toJson();
       }},
      {"PlayListData", [](const Json& j) { return PlayListData::fromJson(j).toJson(); }},
      {"SonglistAggregationData",
       [](const Json& j) { return SonglistAggregationData::fromJson(j).toJson(); }},
      {"SonglistListData", [](const Json& j) { return SonglistListData::fromJson(j).toJson(); }},
      {"DetailsSongListSongs",
       [](const Json& j) {
         return DetailsSongListSongs::fromJson(j, QStringLiteral("歌单->夜跑"),
                                               QStringLiteral("歌单详情页"))
             .toJson();
       }},
      {"AlbumSongListData",
       [](const Json& j) {
         return AlbumSongListData::fromJson(j, QStringLiteral("专辑详情页"), QStringLiteral("T"))
             .toJson();
       }},
      {"AlbumListData", [](const Json& j) { return AlbumListData::fromJson(j).toJson(); }},
      {"RankingData",
       [](const Json& j) {
         return RankingData::songFromJson(j, QStringLiteral("排行榜详情页")).toJson();
       }},
      {"DetailsArtistInfo", [](const Json& j) { return DetailsArtistInfo::fromJson(j).toJson(); }},
      {"AlbumDetailsInfo", [](const Json& j) { return AlbumDetailsInfo::fromJson(j).toJson(); }},
      {"SearchTipData", [](const Json& j) { return SearchTipData::fromJson(j).toJson(); }},
      {"SearchResultSongData",
       [](const Json& j) {
         return SearchResultSongData::fromJson(j, QStringLiteral("T"), QStringLiteral("搜索->单曲"))
             .toJson();
       }},
      {"SearchResultAlbumData",
       [](const Json& j) {
         return SearchResultAlbumData::fromJson(j, QStringLiteral("T")).toJson();
       }},
      {"SearchResultArtistData",
       [](const Json& j) {
         return SearchResultArtistData::fromJson(j, QStringLiteral("搜索->歌手")).toJson();
       }},
      {"SearchResultListData",
       [](const Json& j) {
         return SearchResultListData::fromJson(j, QStringLiteral("T")).toJson();
       }},
  };
  return table;
}

const RoundTrip& recordFor(const Json& c) {
  const auto& t = recordTable();
  auto it = t.find(c.at("record").get<std::string>());
  if (it == t.end())
    throw std::runtime_error("unknown record " + c.at("record").get<std::string>());
  return it->second;
}

}  // namespace

TEST(RecordsJson, EveryFixtureCaseWritesBackInStoredOrder) {
  const Json cases = loadFixture("roundtrip.json");
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Json& expected = c.contains("output") ? c.at("output") : c.at("input");
    try {
      EXPECT_EQ(JsonReader::dump(recordFor(c)(c.at("input"))), JsonReader::dump(expected));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
  }
}

TEST(RecordsJson, WrittenFormsReadBackToTheSameText) {
  // A record's written form is what the stores keep; reading it again must
  // give the same text (the album list in particular).
  const Json cases = loadFixture("roundtrip.json");
  for (const auto& c : cases) {
    const std::string record = c.at("record").get<std::string>();
    if (record == "SongSearch" || record == "BangList" || record.rfind("Search", 0) == 0 ||
        record == "RankingData" || record == "DetailsSongListSongs" ||
        record == "AlbumSongListData")
      continue;  // their readers add page sources or filter items
    SCOPED_TRACE(c.at("name").get<std::string>());
    const auto& rt = recordFor(c);
    const Json once = rt(c.at("input"));
    EXPECT_EQ(JsonReader::dump(rt(once)), JsonReader::dump(once));
  }
}

TEST(RecordsJson, WrongTypedOrMissingRequiredFieldFailsTheWholeRecord) {
  // "errorPath": the record fails. "skippedPath": the fault is in an element
  // of a list, which is left out and logged; a list of which no element
  // reads fails at the list.
  const Json cases = loadFixture("errors.json");
  ASSERT_GT(cases.size(), 20u);
  QStringList warnings;
  setLocalLogSink(LocalLogSink{
      {},
      [&](const QString& tag, const QString& sub, const QString& msg, const std::source_location&) {
        warnings << tag + QLatin1Char('/') + sub + QLatin1Char(' ') + msg;
      },
      {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    warnings.clear();
    try {
      recordFor(c)(c.at("input"));
      ADD_FAILURE() << "no error";
    } catch (const JsonReader::Error& e) {
      EXPECT_EQ(e.path(), c.at("errorPath").get<std::string>()) << e.what();
    }
    if (c.contains("skippedPath")) {
      ASSERT_EQ(warnings.size(), 1);
      EXPECT_TRUE(warnings[0].contains(
          QStringLiteral("/record skipped ") +
          QString::fromStdString(c.at("skippedPath").get<std::string>()) + QLatin1Char(':')))
          << warnings[0].toStdString();
    }
  }
  setLocalLogSink({});
}
