// The catalogue models loading through the App's service client from the
// music service fake: signed discover requests, paging a playlist to its
// last page, a failing page, and the hot words.

#include <gtest/gtest.h>

#include "models/playlist/catalogue_http.h"
#include "models/playlist/details_song_list_model.h"
#include "models/playlist/recommend_mod_model.h"
#include "models/search/search_keyword_model.h"
#include "service_env.h"

using JsonReader::Json;

namespace {

// Each test routes CatalogueService through the App's service client, which sends its requests to
// the music service fake. TearDown clears the requester before the base class tears the fake down.
class CatalogueServiceTest : public svc::ServiceTest {
 protected:
  void SetUp() override {
    svc::ServiceTest::SetUp();
    CatalogueService::setRequester(serviceClientCatalogueRequester());
  }
  void TearDown() override {
    CatalogueService::setRequester({});
    svc::ServiceTest::TearDown();
  }

  // Returns the "pn" query value of every request the fake received for the path, in arrival
  // order. A request without "pn" gives an empty string.
  static std::vector<std::string> pagesAsked(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : svc::apiRequests(path)) out.push_back(r.at("query").value("pn", ""));
    return out;
  }
};

}  // namespace

TEST_F(CatalogueServiceTest, DiscoverIndexAndModulesAreSignedRequests) {
  RecommendModModel model;
  ASSERT_TRUE(svc::syncAwait(model.loadBlockData()));
  ASSERT_TRUE(model.blockData() && model.blockData()->moduleList);
  const auto& mods = *model.blockData()->moduleList;
  // The index holds more modules than this, but only three become entries. The kept ones stay in
  // index order: ranking, AI list, song list.
  ASSERT_EQ(mods.size(), 3) << "the video module (type 3) is dropped";
  EXPECT_EQ(mods[0].type, ModType::ranking);
  EXPECT_EQ(mods[1].type, ModType::aiSongList);
  EXPECT_EQ(mods[2].type, ModType::songList);

  // Module ids and names come from the index answer, so this request depends on the index having
  // loaded first.
  auto ai = svc::syncAwait(RecommendModModel::loadModule(mods[1].id, mods[1].name));
  ASSERT_TRUE(ai && ai->aiBlocks);
  ASSERT_EQ(ai->aiBlocks->size(), 2);
  EXPECT_EQ(ai->aiBlocks->at(0).id, 1);
  // The second AI block carries no id of its own. The loader uses its position in the list, which
  // gives 1.
  EXPECT_EQ(ai->aiBlocks->at(1).id, 1) << "no id: the position in the list";
  EXPECT_EQ(ai->aiBlocks->at(0).songs.at(0)->pSrc, QStringLiteral("发现页->AI歌单"));

  auto lists = svc::syncAwait(RecommendModModel::loadModule(mods[2].id, mods[2].name));
  ASSERT_TRUE(lists && lists->songLists);
  // The fake's module has one more playlist than this, an empty one, which the loader drops.
  EXPECT_EQ(lists->songLists->size(), 6) << "the empty playlist is not offered";
  EXPECT_EQ(lists->songLists->at(0).playNumText, QStringLiteral("12.3万"));

  // The fake registers both routes as signed and answers 403 "sign error"
  // to a request without a valid signature: the answers above prove it.
  EXPECT_EQ(svc::apiRequests("/api/service/home/module").size(), 2u);
  EXPECT_TRUE(svc::apiRequests("/api/service/home/index")[0].at("query").contains("sign"));
}

TEST_F(CatalogueServiceTest, PlaylistPagesToTheLastPageThenAFailedPage) {
  SongList info(7005, {});
  info.sourceType = 5;
  auto model = std::make_shared<DetailsSongListModel>();
  model->onSongListInfo(info);
  EXPECT_TRUE(svc::syncAwait(DetailsSongListModel::loadPlaylistHeader(model, info)));
  EXPECT_EQ(model->songList.name, QStringLiteral("超长歌单"));

  std::vector<PageLoad> outcomes;
  // Loads pages until one is not More. The cap of 10 stops a loader that always answers More from
  // hanging the test.
  do {
    outcomes.push_back(
        svc::syncAwait(DetailsSongListModel::loadPlaylistSongs(model, info, QStringLiteral("P"))));
  } while (outcomes.back() == PageLoad::More && outcomes.size() < 10);
  // Three pages and 250 songs: pages 1 and 2 answer More, and page 3 answers NoMore. Each page
  // appends to the same model.
  EXPECT_EQ(outcomes, (std::vector<PageLoad>{PageLoad::More, PageLoad::More, PageLoad::NoMore}));
  EXPECT_EQ(pagesAsked("/api/service/playlist/7005/musicList"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(model->songList.songs->size(), 250);

  auto other = std::make_shared<DetailsSongListModel>();
  SongList failing(7001, {});
  // Status 500 twice covers the client's one retry, so the first page of playlist 7001 fails
  // outright and nothing is appended.
  svc::apiControl(
      "POST", "/__control/faults",
      {{"path", "/api/service/playlist/7001/musicList"}, {"status", 500}, {"times", 2}});
  EXPECT_EQ(svc::syncAwait(DetailsSongListModel::loadPlaylistSongs(other, failing, {})),
            PageLoad::Failed);
  EXPECT_TRUE(other->songList.songs->isEmpty());
}

TEST_F(CatalogueServiceTest, HotWords) {
  SearchKeywordModel model(SearchPrefs{});
  svc::syncAwait(model.getSearchHotKeywordData());
  ASSERT_TRUE(model.hotData() && model.hotData()->hotWord);
  EXPECT_EQ(model.hotData()->hotWord->size(), 5);
  EXPECT_EQ(model.hintText(), QStringLiteral("晴天"));
}
