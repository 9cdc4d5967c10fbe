// The card grid: width fitting, the cards' lines, what a click opens, and
// playing a list or album from its card.

#include <gtest/gtest.h>

#include "eventbus/events.h"
#include "pages/common/content_player.h"
#include "pages/common/sliver_grid_mixin.h"
#include "route/page_routers.h"
#include "scripted_service.h"

using namespace contenttest;

namespace {

// position stays -1 and times stays 0 until a card reaches the player, so "nothing played" can be
// checked.
struct Played {
  SongListPtr list;
  int position = -1;
  int times = 0;
};

// Records what the cards play and which routes they open.
class CardGridTest : public ::testing::Test {
 protected:
  // The card tests use the first player slot. Both hooks capture this fixture, so TearDown removes
  // them before the fixture goes away.
  void SetUp() override {
    ContentPlayer::setPlayersForTesting(
        [this](SongListPtr l, int p) {
          played.list = l;
          played.position = p;
          played.times += 1;
        },
        {});
    PageRouters::setContentPusher([this](const QString& name, const RouteArgs& args) {
      routes.append(name);
      lastArgs = args;
    });
  }
  void TearDown() override {
    ContentPlayer::setPlayersForTesting({}, {});
    PageRouters::setContentPusher({});
  }

  ScriptedService service;
  Played played;
  QStringList routes;
  RouteArgs lastArgs;
};

// A playlist card with 250 songs and sourceType 5; the cover URL includes the id, so covers can be
// told apart.
SongListInfo listInfo(qint64 id) {
  SongListInfo i;
  i.id = id;
  i.name = QStringLiteral("夜跑歌单");
  i.pic = QStringLiteral("https://img.lirra.test/playlist/%1.jpg").arg(id);
  i.sourceType = 5;
  i.musicCount = 250;
  i.creatorId = 42;
  i.creatorName = QStringLiteral("乐迷");
  return i;
}

// The tid set here is expected to reappear on every song played from this album's card.
AlbumItem album(qint64 id) {
  AlbumItem a;
  a.albumId = id;
  a.name = QStringLiteral("晴天以后");
  a.pic = QStringLiteral("https://img.lirra.test/album/%1.jpg").arg(id);
  a.artist = QStringLiteral("林一川");
  a.showtime = QStringLiteral("2019-07-31");
  a.tid = QStringLiteral("tid-7");
  return a;
}

}  // namespace

// Each case satisfies columns * itemWidth + 18 * (columns - 1) + 68 = width. For 500: 2 * 207 + 18
// + 68 = 500. At 286 only one column of 286 - 68 = 218 fits, while 287 already gives two columns.
TEST(SliverGridFit, ColumnsAndCardWidthForTheInnerWidth) {
  struct Case {
    double width;
    int columns;
    double itemWidth;
  };
  for (const Case& c :
       {Case{500, 2, 207.0}, Case{2000, 9, (2000.0 - 144 - 68) / 9}, Case{286, 1, 218.0},
        Case{287, 2, (287.0 - 18 - 68) / 2}, Case{1000, 5, (1000.0 - 72 - 68) / 5}}) {
    SCOPED_TRACE(c.width);
    const SliverGrid::Fit f = SliverGrid::fit(c.width);
    EXPECT_EQ(f.columns, c.columns);
    EXPECT_NEAR(f.itemWidth, c.itemWidth, 1e-9);
    // The cards and the gaps fill the width inside the insets exactly.
    EXPECT_NEAR(f.columns * f.itemWidth + 18 * (f.columns - 1) + 68, c.width, 1e-9);
  }
}

// The model takes no width itself; it changes columns and item width on each inner-size event from
// the bus.
TEST(SliverGridFit, ModelRefitsOnEveryInnerSizeEvent) {
  CardGridModel grid;
  eventBus().fire(WindowInnerSizeEvent{500});
  drain();
  EXPECT_EQ(grid.columns(), 2);
  EXPECT_DOUBLE_EQ(grid.itemWidth(), 207.0);
  eventBus().fire(WindowInnerSizeEvent{2000});
  drain();
  EXPECT_EQ(grid.columns(), 9);
}

// A nonzero album count wins over the song count. When both are zero the sub line is empty.
TEST(SliverGridCards, ArtistSubLine) {
  EXPECT_EQ(SliverGrid::artistSubLine(3, 40), QStringLiteral("专辑:3"));
  EXPECT_EQ(SliverGrid::artistSubLine(0, 40), QStringLiteral("单曲:40"));
  EXPECT_EQ(SliverGrid::artistSubLine(0, 0), QString());
}

// Hovering the play button keeps the card index. Replacing the cards clears both the index and the
// button hover.
TEST(SliverGridCards, HoverFollowsTheMouseAndAResetClearsIt) {
  CardGridModel grid;
  grid.setPlaylists({listInfo(1), listInfo(2)});
  grid.setHoveredIndex(1);
  grid.setPlayButtonHover(true);
  // Moving from the card onto its button keeps the card hovered.
  EXPECT_EQ(grid.hoveredIndex(), 1);
  EXPECT_TRUE(grid.playButtonHover());
  grid.setPlaylists({listInfo(3)});
  EXPECT_EQ(grid.hoveredIndex(), -1);
  EXPECT_FALSE(grid.playButtonHover());
}

TEST_F(CardGridTest, ClicksOpenTheMatchingPage) {
  CardGridModel grid;
  int clicks = 0;
  grid.setClickCallback([&](int) { ++clicks; });

  // The trace id passed with the cards ends up as searchTID on the list sent to the route.
  grid.setPlaylists({listInfo(7002)}, QStringLiteral("tid-1"));
  grid.open(0);
  ASSERT_EQ(routes.value(0), QStringLiteral("detailPlaylistPage"));
  ASSERT_TRUE(lastArgs.songList);
  EXPECT_EQ(lastArgs.songList->id, 7002);
  EXPECT_EQ(lastArgs.songList->sourceType, 5);
  EXPECT_EQ(lastArgs.songList->creatorId, 42);
  EXPECT_EQ(lastArgs.songList->searchTID, QStringLiteral("tid-1"));

  // The album card opens as a list with the album id, sourceType 6 and the card picture as its
  // cover.
  grid.setAlbums({album(501)});
  grid.open(0);
  ASSERT_EQ(routes.value(1), QStringLiteral("detailAlbumPage"));
  EXPECT_EQ(lastArgs.songList->id, 501);
  EXPECT_EQ(lastArgs.songList->sourceType, 6);
  EXPECT_EQ(lastArgs.songList->coverImgUrl, album(501).pic);

  ArtistItem a;
  a.artistId = 301;
  a.name = QStringLiteral("林一川");
  a.pSrc = QStringLiteral("搜索->歌手");
  // The artist's own pSrc and the grid's trace id both travel to the artist route.
  grid.setArtists({a}, QStringLiteral("tid-2"));
  grid.open(0);
  ASSERT_EQ(routes.value(2), QStringLiteral("detailArtistPage"));
  ASSERT_TRUE(lastArgs.artist);
  EXPECT_EQ(lastArgs.artist->id, 301);
  EXPECT_EQ(lastArgs.artist->pSrc, QStringLiteral("搜索->歌手"));
  EXPECT_EQ(lastArgs.artist->searchTID, QStringLiteral("tid-2"));
  EXPECT_EQ(clicks, 3) << "the click callback runs before every page opens";
}

// Of 250 songs, a single request for page 1 with rn 100 is made. The source value comes from the
// card's sourceType.
TEST_F(CardGridTest, APlaylistCardPlaysItsFirstHundredSongs) {
  service.playlist(7005, 250);
  QCoro::waitFor(
      SliverGrid::playBySongList(listInfo(7005), QStringLiteral("SonglistAggregationView")));
  ASSERT_EQ(played.times, 1);
  EXPECT_EQ(played.position, 0);
  // The list handed to the player is a new one with id 0 and name recommendSongList, not the
  // playlist itself; only its cover comes from the card.
  EXPECT_EQ(played.list->id, 0);
  EXPECT_EQ(played.list->name, QStringLiteral("recommendSongList"));
  EXPECT_EQ(played.list->coverImgUrl, listInfo(7005).pic);
  ASSERT_EQ(played.list->songs->size(), 100);
  EXPECT_EQ(played.list->songs->first()->id, 1);
  EXPECT_EQ(played.list->songs->first()->pSrc, QStringLiteral("SonglistAggregationView"));
  const auto asked = service.requests("service/playlist/7005/musicList");
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0].query.value("pn"), QStringLiteral("1"));
  EXPECT_EQ(asked[0].query.value("rn"), QStringLiteral("100"));
  EXPECT_EQ(asked[0].query.value("source"), QStringLiteral("5"));
}

TEST_F(CardGridTest, NothingPlaysWhenTheServiceGivesNoSongs) {
  struct Case {
    const char* name;
    Handler answer;
  };
  // Each answer reaches both the playlist path and the album path. A refusal, a missing answer,
  // null data, a missing list, an empty list and a list holding a non-object all end without
  // playing.
  const Case cases[] = {
      {"refused", [](const Query&) { return refused(); }},
      {"no answer", [](const Query&) { return std::optional<CatalogueReply>(); }},
      {"no data", [](const Query&) { return ok(nullptr); }},
      {"no list", [](const Query&) { return ok(Json::object()); }},
      {"empty list",
       [](const Query&) {
         return ok(Json{{"list", Json::array()}});
       }},
      {"a bad song",
       [](const Query&) {
         return ok(Json{{"list", Json::array({"x"})}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.on("service/playlist/:id/musicList", c.answer);
    service.on("service/album/music/:id", c.answer);
    QCoro::waitFor(SliverGrid::playBySongList(listInfo(9), QStringLiteral("x")));
    QCoro::waitFor(SliverGrid::playByAlbum(album(9), QStringLiteral("x")));
    // played is never reset between cases, so this asserts that no case played anything.
    EXPECT_EQ(played.times, 0);
  }
}

// The album card asks for page 1 with rn 100 and plays the 7 songs it gets. Each song carries the
// album item's tid and the given source text.
TEST_F(CardGridTest, AnAlbumCardPlaysTheAlbumWithItsTraceId) {
  service.on("service/album/music/501", [](const Query& q) {
    EXPECT_EQ(q.value("pn"), QStringLiteral("1"));
    EXPECT_EQ(q.value("rn"), QStringLiteral("100"));
    return ok(Json{{"total", 7}, {"rn", 100}, {"pn", 1}, {"resultList", songsJson(10, 7)}});
  });
  QCoro::waitFor(SliverGrid::playByAlbum(album(501), QStringLiteral("artistDetailPage")));
  ASSERT_EQ(played.times, 1);
  EXPECT_EQ(played.list->id, 0);
  EXPECT_EQ(played.list->name, QStringLiteral("recommendSongList"));
  EXPECT_EQ(played.list->coverImgUrl, album(501).pic);
  ASSERT_EQ(played.list->songs->size(), 7);
  EXPECT_EQ(played.list->songs->first()->tid, QStringLiteral("tid-7"));
  EXPECT_EQ(played.list->songs->first()->pSrc, QStringLiteral("artistDetailPage"));
}
