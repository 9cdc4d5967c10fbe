#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "data/song_list.h"
#include "data/song_list_info.h"
#include "fixture_util.h"

using JsonReader::Json;

namespace {

SongPtr songWithId(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  return s;
}

SongList listOf(int n, bool stream = false) {
  SongList l(1, QStringLiteral("l"), stream);
  for (int i = 0; i < n; ++i) l.songs->append(songWithId(100 + i));
  return l;
}

}  // namespace

TEST(SongList, PositionsOfStreamsAndPlainLists) {
  SongList stream = listOf(10, true);
  stream.playPos = 4;
  EXPECT_EQ(stream.lenFromPlaying(), 6);
  EXPECT_EQ(stream.getRealPosFromPlaying(2), 6);
  EXPECT_EQ(stream.getRealPosFromPlaying(9), 9);
  EXPECT_EQ(stream.getSongFromPlaying(7)->id, 109) << "capped at the last song";

  SongList plain = listOf(10);
  plain.playPos = 4;
  EXPECT_EQ(plain.lenFromPlaying(), 10);
  EXPECT_EQ(plain.getRealPosFromPlaying(2), 2);
  EXPECT_EQ(plain.getSongFromPlaying(10), nullptr);
  EXPECT_EQ(plain.getSongFromPlaying(-1), nullptr);

  EXPECT_EQ(listOf(0, true).getSongFromPlaying(0), nullptr);
  plain.playPos = 10;
  EXPECT_EQ(plain.getCurrentSong(), nullptr);
  plain.playPos = 9;
  EXPECT_EQ(plain.getCurrentSong()->id, 109);
}

TEST(SongList, EditingAndCounting) {
  SongList l = listOf(3);
  EXPECT_EQ(l.musicCount(), 3);
  l.storedMusicCount = 120;
  EXPECT_EQ(l.musicCount(), 120);
  EXPECT_EQ(l.toJson().at("musicCount"), 120);

  EXPECT_FALSE(l.addSongs({}));
  EXPECT_TRUE(l.addSongs({songWithId(1), songWithId(2)}));
  EXPECT_EQ(l.songs->at(0)->id, 1);
  EXPECT_EQ(l.songs->at(1)->id, 2);
  EXPECT_EQ(l.songs->at(2)->id, 100);

  auto zero = songWithId(0);
  l.songs->append(zero);
  EXPECT_EQ(l.remove({songWithId(0)}), 0) << "songs without identity are never removed";
  EXPECT_EQ(l.remove({songWithId(101), songWithId(1)}), 2);
  EXPECT_EQ(l.songs->size(), 4);

  l.playPos = 2;
  l.initialSongId = 5;
  l.clear();
  EXPECT_TRUE(l.songs->isEmpty());
  EXPECT_EQ(l.storedMusicCount, 0);
  EXPECT_EQ(l.playPos, 0);
  EXPECT_EQ(l.initialSongId, 0);
}

TEST(SongList, CopyPropertyCloneAndIdentity) {
  SongList a = listOf(2), b = listOf(0);
  b.description = QStringLiteral("other");
  EXPECT_FALSE(a.copyProperty(b)) << "only name and cover count as a change";
  EXPECT_EQ(a.description, QStringLiteral("other"));
  b.name = QStringLiteral("renamed");
  EXPECT_TRUE(a.copyProperty(b));

  a.lSrc = QStringLiteral("src");
  a.searchTID = QStringLiteral("tid");
  a.initialSongId = 3;
  SongList c = a.clone();
  EXPECT_NE(c.songs, a.songs) << "a new sequence";
  EXPECT_EQ(c.songs->at(0), a.songs->at(0)) << "holding the same songs";
  EXPECT_EQ(c.lSrc, a.lSrc);
  EXPECT_EQ(c.initialSongId, 3);
  EXPECT_TRUE(c.searchTID.isEmpty());
  EXPECT_TRUE(c.isSame(a));

  c.recommendInfo = RecommendInfo(RecommendFrom::main);
  EXPECT_FALSE(c.isSame(a)) << "only one has a recommendInfo";
  a.recommendInfo = RecommendInfo(RecommendFrom::search);
  EXPECT_FALSE(c.isSame(a));
  a.recommendInfo =
      RecommendInfo(RecommendFrom::main, {{QStringLiteral("k"), QStringLiteral("v")}});
  EXPECT_TRUE(c.isSame(a));
}

TEST(SongList, AlbumFormReadIntoAListKeepsListSource) {
  SongList l(0, {});
  l.lSrc = QStringLiteral("before");
  l.creatorIcon = QStringLiteral("icon");
  l.fromJson(Json::parse(R"({"sourceType":6,"albumId":7,"name":"A","artists":[]})"),
             QStringLiteral("passed"));
  EXPECT_EQ(l.id, 7);
  EXPECT_EQ(l.type, SongListType::album);
  EXPECT_FALSE(l.isPrivate);
  EXPECT_EQ(l.creatorIcon, QStringLiteral("icon"));
  EXPECT_EQ(l.lSrc, QStringLiteral("before"));

  SongList own(0, {});
  own.fromJson(
      Json::parse(
          R"({"id":3,"type":4,"isPrivate":0,"collectTime":"2024-02-03 04:05:06","createTime":"bad"})"),
      QStringLiteral("passed"));
  EXPECT_EQ(own.type, SongListType::myFav);
  EXPECT_FALSE(own.isPrivate);
  EXPECT_EQ(own.lSrc, QStringLiteral("passed"));
  EXPECT_EQ(own.collectDate, QDateTime(QDate(2024, 2, 3), QTime(4, 5, 6)));
  EXPECT_EQ(own.createDate, SongList::kNoDate()) << "a time that does not parse leaves the date";
  EXPECT_EQ(own.saveName(), QStringLiteral("list-3.json"));
  EXPECT_EQ(SongList(-5).saveName(), QStringLiteral("list--5.json"));
}

TEST(SongList, LoadSimpleStringStopsAtTheFirstBadSong) {
  const Json song = loadFixture("roundtrip.json")[0].at("input");
  Json arr = Json::array({song, song, Json::object({{"id", 1}}), song});
  SongList l = listOf(2);
  l.loadSimpleString(QString::fromStdString(arr.dump()));
  ASSERT_EQ(l.songs->size(), 2);
  EXPECT_EQ(l.songs->at(0)->lSrc, QStringLiteral("我的->音乐->最近播放"));
  l.loadSimpleString(QStringLiteral("not json"));
  EXPECT_TRUE(l.songs->isEmpty());
}

TEST(SongList, FromInfoRecords) {
  AlbumInfo a;
  a.albumId = 9;
  a.name = QStringLiteral("专辑");
  a.showtime = QStringLiteral("2020-01-01");
  a.artistPic = QStringLiteral("ap");
  SongList l = SongList::fromAlbumInfo(a);
  EXPECT_EQ(l.sourceType, 6);
  EXPECT_EQ(l.type, SongListType::album);
  EXPECT_EQ(l.creatorIcon, QStringLiteral("ap"));
  EXPECT_EQ(l.createTime, QStringLiteral("2020-01-01"));
  EXPECT_EQ(l.createDate, SongList::kNoDate());

  SongListInfo info(QStringLiteral("ci"), QStringLiteral("cn"), 44, QStringLiteral("n"), 5);
  EXPECT_FALSE(info.type.has_value());
  EXPECT_FALSE(info.playNum.has_value());
  EXPECT_THROW(info.formatPlayNumCnt(), std::logic_error);
  SongList fromInfo = SongList::fromSongListInfo(info);
  EXPECT_EQ(fromInfo.id, 44);
  EXPECT_EQ(fromInfo.creatorName, QStringLiteral("cn"));
}

namespace {

QCoro::Task<> noWait(SongPtr s, QList<qint64>* seen) {
  seen->append(s->id);
  s->baseInfoCode = 200;
  co_return;
}

}  // namespace

TEST(SongList, FetchSongInfoRangeSkipsLoadedSongs) {
  auto list = std::make_shared<SongList>(listOf(10));
  list->songs->at(9)->baseInfoCode = 200;
  QList<qint64> seen;
  QList<int> calls;
  auto task = SongList::fetchSongInfo(
      list, 8, 5, [&](SongList&, int i) { calls.append(i); },
      [&](SongPtr s) { return noWait(s, &seen); });
  SongListPtr done = QCoro::waitFor(task);
  EXPECT_EQ(done, list);
  EXPECT_EQ(seen, QList<qint64>({108}));
  EXPECT_EQ(calls, QList<int>({8}));
}

TEST(SongList, FetchSongInfoStopsWhenTheSequenceIsReplaced) {
  auto list = std::make_shared<SongList>(listOf(4));
  QList<qint64> seen;
  auto fetcher = [&](SongPtr s) -> QCoro::Task<> {
    seen.append(s->id);
    list->songs = std::make_shared<SongSeq>(*list->songs);  // the page replaced its songs
    co_return;
  };
  QCoro::waitFor(SongList::fetchSongInfo(list, 0, 4, {}, fetcher));
  EXPECT_EQ(seen, QList<qint64>({100}));
}
