// The catalogue models loading from the music service fake over loopback
// (testing/fakes/music_service.py with the catalogue routes and
// fixtures/catalogue.json): paging to the last page, failures the fake is
// told to give, and the hot words.

#include <QLoggingCategory>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "fake_process.h"
#include "fake_service_requester.h"
#include "models/playlist/details_artist_model.h"
#include "models/playlist/details_song_list_model.h"
#include "models/search/search_keyword_model.h"

using JsonReader::Json;
using lirra::testing::FakeProcess;

namespace {

// One fake process serves the whole suite. A start failure is stored instead of thrown, so every
// test then fails in SetUp with the message rather than the suite aborting.
class FakeCatalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      s_fake = new FakeProcess("music_service");
    } catch (const std::exception& e) {
      s_startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete s_fake;
    s_fake = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_fake, nullptr) << "the fake did not start: " << s_startError;
    // Each test starts from the fake's reset state with strict_headers off and no catalogue patch
    // or error override, so faults and state set by one test do not reach the next.
    s_fake->reset();
    state({{"strict_headers", false}, {"catalogue_patch", nullptr}, {"catalogue_errors", nullptr}});
    // The requester is installed per test against the fake's base URL and cleared in TearDown, so
    // no test leaves it pointing at this suite's fake.
    CatalogueService::setRequester(fakeServiceRequester(QString::fromStdString(s_fake->url(""))));
  }
  void TearDown() override { CatalogueService::setRequester({}); }

  static void state(const Json& s) {
    const auto r = s_fake->control("POST", "/__control/state", s.dump());
    // A fatal assertion in a helper returns only from the helper, so the calling test goes on
    // after a rejected state change.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static void fault(const Json& f) { s_fake->setFault(f); }
  // The "pn" of every request the fake received for an API path.
  static std::vector<std::string> pagesAsked(const std::string& apiPath) {
    std::vector<std::string> out;
    for (const auto& r : s_fake->requests("/api/" + apiPath))
      out.push_back(r.at("query").value("pn", ""));
    return out;
  }

  static inline FakeProcess* s_fake = nullptr;
  static inline std::string s_startError;
};

SongList playlist(qint64 id) {
  SongList l(id, {});
  l.sourceType = 5;
  return l;
}

// Loads a playlist page by page as the page's load-more does, until the last
// page or a failure; answers the outcomes in order.
std::vector<PageLoad> loadAll(const std::shared_ptr<DetailsSongListModel>& model,
                              const SongList& info) {
  std::vector<PageLoad> out;
  // The cap of ten stops a model that keeps answering More from looping forever. Otherwise the
  // loop ends at the first NoMore or Failed, which is then the last outcome.
  while (out.size() < 10) {
    out.push_back(QCoro::waitFor(
        DetailsSongListModel::loadPlaylistSongs(model, info, QStringLiteral("歌单详情页"))));
    if (out.back() != PageLoad::More) break;
  }
  return out;
}

}  // namespace

TEST_F(FakeCatalogue, PlaylistPagesUpToTheLastPage) {
  struct Case {
    qint64 id;
    std::vector<std::string> pages;
    int songs;
  };
  // 250 songs: pages 1..3, the third is the last. 200: the third page is
  // asked for and holds nothing. 0: one page.
  for (const Case& c :
       {Case{7005, {"1", "2", "3"}, 250}, Case{7006, {"1", "2", "3"}, 200}, Case{7007, {"1"}, 0}}) {
    // Each case has its own playlist id, so the musicList path whose pages are compared belongs to
    // that case alone.
    SCOPED_TRACE(c.id);
    s_fake->reset();
    auto model = std::make_shared<DetailsSongListModel>();
    model->onSongListInfo(playlist(c.id));
    const auto outcomes = loadAll(model, playlist(c.id));
    // There is one outcome per page asked. 250 songs give More, More, NoMore; 200 give two full
    // pages and an empty third; 0 gives a single NoMore.
    ASSERT_EQ(outcomes.size(), c.pages.size());
    EXPECT_EQ(outcomes.back(), PageLoad::NoMore);
    EXPECT_EQ(pagesAsked("service/playlist/" + std::to_string(c.id) + "/musicList"), c.pages);
    EXPECT_EQ(model->songList.songs->size(), c.songs);
    EXPECT_EQ(model->songList.musicCount(), c.songs);
    // curPage counts the empty third page too, giving 3 for 200 songs.
    EXPECT_EQ(model->curPage, int(c.pages.size()));
  }
}

TEST_F(FakeCatalogue, PlaylistHeaderAndFailures) {
  auto model = std::make_shared<DetailsSongListModel>();
  model->onSongListInfo(playlist(7001));
  ASSERT_TRUE(QCoro::waitFor(DetailsSongListModel::loadPlaylistHeader(model, playlist(7001))));
  EXPECT_EQ(model->songList.name, QStringLiteral("晴天合集"));
  EXPECT_EQ(model->songList.coverImgUrl,
            QStringLiteral("https://img.lirra.test/playlist/7001.jpg"));

  // With times 1, only the next request to this path gets the 500, so the retry below reaches the
  // fixture.
  fault({{"path", "/api/service/playlist/7001/musicList"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadPlaylistSongs(model, playlist(7001), {})),
            PageLoad::Failed);
  EXPECT_TRUE(model->songList.songs->isEmpty());
  EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadPlaylistSongs(model, playlist(7001), {})),
            PageLoad::NoMore)
      << "the retry after the failure gets the page";
  EXPECT_EQ(model->songList.songs->size(), 12);
  EXPECT_EQ(model->songList.songs->at(0)->name, QStringLiteral("晴天"));

  // A connection closed by close_after fails the load, and the 12 songs already held stay.
  fault({{"path", "/api/service/playlist/7001/musicList"}, {"close_after", 10}, {"times", 1}});
  EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadPlaylistSongs(model, playlist(7001), {})),
            PageLoad::Failed);
  EXPECT_EQ(model->songList.songs->size(), 12);

  auto unknown = std::make_shared<DetailsSongListModel>();
  EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadPlaylistSongs(unknown, playlist(9999), {})),
            PageLoad::Failed)
      << "the service's error code";
}

TEST_F(FakeCatalogue, AlbumAndRanking) {
  auto album = std::make_shared<DetailsSongListModel>();
  SongList info(501, {});
  // The album header load marks the list as an album with sourceType 6.
  ASSERT_TRUE(QCoro::waitFor(DetailsSongListModel::loadAlbumHeader(album, info)));
  EXPECT_EQ(album->songList.type, SongListType::album);
  EXPECT_EQ(album->songList.sourceType, 6);
  EXPECT_EQ(album->songList.description, QStringLiteral("晴天以后，林一川的专辑。"))
      << "info trimmed";
  EXPECT_EQ(QCoro::waitFor(
                DetailsSongListModel::loadAlbumSongs(album, info, QStringLiteral("专辑详情页"))),
            PageLoad::NoMore);
  EXPECT_EQ(album->songList.songs->size(), 7);
  EXPECT_EQ(album->songList.songs->at(0)->pSrc, QStringLiteral("专辑详情页"));

  auto ranking = std::make_shared<DetailsSongListModel>();
  // A name set before the load survives it; the description comes from the fixture's ranking.
  ranking->songList.name = QStringLiteral("已有名字");
  EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadRankingSongs(ranking, SongList(16), {})),
            PageLoad::NoMore);
  EXPECT_EQ(ranking->songList.songs->size(), 30);
  EXPECT_EQ(ranking->songList.name, QStringLiteral("已有名字"));
  EXPECT_EQ(ranking->songList.description, QStringLiteral("2024-01-31"));

  auto empty = std::make_shared<DetailsSongListModel>();
  // Ranking 18 has no songs: the load still answers NoMore but leaves the name empty and curPage
  // 0.
  EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadRankingSongs(empty, SongList(18), {})),
            PageLoad::NoMore);
  EXPECT_TRUE(empty->songList.name.isEmpty()) << "a ranking without songs changes nothing";
  EXPECT_EQ(empty->curPage, 0);
}

TEST_F(FakeCatalogue, ArtistPage) {
  DetailsArtistModel model(301, QStringLiteral("TID"));
  // The header must load before artistInfo() is dereferenced below.
  ASSERT_TRUE(QCoro::waitFor(model.loadHeader()));
  EXPECT_EQ(model.artistInfo()->artistInfo->fansCntText, QStringLiteral("25.7w"));
  EXPECT_EQ(model.artistInfo()->artistInfo->desc,
            QStringLiteral("流行歌手。\r\n代表作 · 晴天 · 夜曲"));
  // All seven songs arrive on page 1, so the first load answers NoMore.
  EXPECT_EQ(QCoro::waitFor(model.loadSongs(1, QStringLiteral("歌手页"))), PageLoad::NoMore);
  EXPECT_EQ(model.artistSongList()->resultList->size(), 7);
  EXPECT_EQ(QCoro::waitFor(model.loadAlbums(1)), PageLoad::NoMore);
  EXPECT_EQ(model.artistAlbumList()->resultList->size(), 1);

  // A one-time 500 on the artist path makes loadHeader answer false.
  fault({{"path", "/api/service/artist/301"}, {"status", 500}, {"times", 1}});
  EXPECT_FALSE(QCoro::waitFor(model.loadHeader()));
}

TEST_F(FakeCatalogue, HotWords) {
  SearchKeywordModel model(SearchPrefs{});
  // The hot-word load returns nothing; waitFor only runs it to completion before the model is
  // read.
  QCoro::waitFor(model.getSearchHotKeywordData());
  ASSERT_TRUE(model.hotData() && model.hotData()->hotWord);
  ASSERT_EQ(model.hotData()->hotWord->size(), 5) << "eight words, five kept";
  EXPECT_EQ(model.hotData()->hotWord->at(4).key, QStringLiteral("民谣"));
  EXPECT_EQ(model.hintText(), QStringLiteral("晴天"));

  // A failed request and an answer with another code change nothing.
  model.setHintText(QStringLiteral("mine"));
  // The 500 fault hits only the next request. The state change after it makes later answers on
  // this path carry code 500 until catalogue_errors is cleared.
  fault({{"path", "/api/search/topic/word/list"}, {"status", 500}, {"times", 1}});
  QCoro::waitFor(model.getSearchHotKeywordData());
  state({{"catalogue_errors", {{"search/topic/word/list", {{"code", 500}, {"msg", "busy"}}}}}});
  QCoro::waitFor(model.getSearchHotKeywordData());
  EXPECT_EQ(model.hintText(), QStringLiteral("mine"));
  EXPECT_EQ(model.hotData()->hotWord->size(), 5);

  // An empty list keeps the hint text.
  state({{"catalogue_errors", nullptr}, {"catalogue_patch", {{"hotWords", Json::array()}}}});
  QCoro::waitFor(model.getSearchHotKeywordData());
  EXPECT_TRUE(model.hotData()->hotWord->isEmpty());
  EXPECT_EQ(model.hintText(), QStringLiteral("mine"));
}
