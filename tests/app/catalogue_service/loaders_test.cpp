// The loaders of the AI playlist page, the playlist square and the search
// result tabs, through the App's service client against the music service
// fake: signed requests, paging up to the last page, and the failures the
// fake is told to give.

#include <gtest/gtest.h>

#include "models/playlist/catalogue_http.h"
#include "models/playlist/details_song_list_model.h"
#include "models/playlist/playlist_square.h"
#include "models/search/search_result_tab.h"
#include "service_env.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

using JsonReader::Json;

namespace {

// Fixture for the loader tests against the music service fake. It adds helpers that read back the
// requests the fake saw and that make the fake fail or answer with a chosen body.
class LoadersTest : public svc::ServiceTest {
 protected:
  void SetUp() override {
    svc::ServiceTest::SetUp();
    // Clears the error, canned-envelope and repeat settings the tests below put into the fake's
    // state, so each test starts with the fake's normal answers.
    svc::setState(
        {{"catalogue_errors", nullptr}, {"envelopes", Json::object()}, {"search_repeat", nullptr}});
    CatalogueService::setRequester(serviceClientCatalogueRequester());
  }
  void TearDown() override {
    CatalogueService::setRequester({});
    svc::ServiceTest::TearDown();
  }

  // The query of every request the fake received for an API path.
  static std::vector<Json> queries(const std::string& apiPath) {
    std::vector<Json> out;
    // Callers pass paths without the "/api/" prefix; it is added here, so "search/music/list"
    // reads "/api/search/music/list".
    for (const auto& r : svc::apiRequests("/api/" + apiPath)) out.push_back(r.at("query"));
    return out;
  }
  static std::vector<std::string> pagesAsked(const std::string& apiPath) {
    std::vector<std::string> out;
    // A query without "pn" yields an empty string, so an unpaged request still shows up in the
    // list.
    for (const auto& q : queries(apiPath)) out.push_back(q.value("pn", ""));
    return out;
  }
  static void serviceError(const std::string& apiPath) {
    // Fails at the service level: the HTTP answer arrives, but its envelope carries code 500 and
    // msg "busy". Compare httpFault, which fails at the HTTP level.
    svc::setState({{"catalogue_errors", {{apiPath, {{"code", 500}, {"msg", "busy"}}}}}});
  }
  // The next answers for apiPath: this envelope, whatever was asked.
  static void canned(const std::string& apiPath, const Json& data) {
    // The body goes out inside a code 200 envelope. The loader is therefore judged only on whether
    // it can read "data".
    svc::setState(
        {{"envelopes", {{apiPath, {{"code", 200}, {"msg", "success"}, {"data", data}}}}}});
  }
  // The next request for apiPath gets HTTP status 500 (twice: the client
  // tries once more over HTTP-DNS).
  static void httpFault(const std::string& apiPath) {
    // "times" is 2 so that both the first try and the HTTP-DNS retry of one load fail. The load
    // after that reaches the fake normally.
    svc::apiControl("POST", "/__control/faults",
                    {{"path", "/api/" + apiPath}, {"status", 500}, {"times", 2}});
  }
};

// The failure cases check that this seeded name "ai歌单" is still on the model after a failed load.
SongList aiInfo(qint64 id) {
  SongList l(id, QStringLiteral("ai歌单"));
  l.type = SongListType::ai;
  return l;
}

}  // namespace

// ---------------------------------------------------------------- AI playlist

TEST_F(LoadersTest, AiPlaylistIsOneSignedPage) {
  auto model = std::make_shared<DetailsSongListModel>();
  // The model is seeded with the list info before loading. A successful load then overwrites name,
  // description and songs.
  model->onSongListInfo(aiInfo(1));
  // An AI playlist arrives in one request, so the first load already answers NoMore.
  EXPECT_EQ(
      svc::syncAwait(DetailsSongListModel::loadAiSongs(model, aiInfo(1), QStringLiteral("ai歌单"))),
      PageLoad::NoMore);
  const SongList& l = model->songList;
  EXPECT_EQ(l.id, 1);
  // The title is compared after Utils::breakWord, the form the loader stores it in.
  EXPECT_EQ(l.name, Utils::breakWord(QStringLiteral("午后慵懒")));
  EXPECT_EQ(l.type, SongListType::ai);
  EXPECT_EQ(l.description, QStringLiteral("为你挑选的轻松歌曲"));
  EXPECT_TRUE(l.coverImgUrl.isEmpty());
  ASSERT_EQ(l.songs->size(), 8);
  EXPECT_EQ(l.musicCount(), 8);
  EXPECT_EQ(l.songs->at(0)->name, QStringLiteral("晴天"));
  EXPECT_EQ(l.songs->at(0)->pSrc, QStringLiteral("ai歌单"));
  // Exactly one request, whose "index" is the list id passed in, 1 here.
  const auto q = queries("service/home/aiPlaylistDetail");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].value("index", ""), "1");
  EXPECT_TRUE(q[0].contains("sign")) << "the fake refuses it unsigned";
}

TEST_F(LoadersTest, AiPlaylistFailuresChangeNothing) {
  const std::string path = "service/home/aiPlaylistDetail";
  // Each case arranges a failure in the fake, then loads AI list id. Id 99 is one the fake has no
  // list for.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    qint64 id;
  };
  const Case cases[] = {
      {"no answer", [&] { httpFault(path); }, 1},
      {"service error", [&] { serviceError(path); }, 1},
      {"unknown id", [] {}, 99},
      {"no musicList",
       [&] {
         canned(path, {{"title", "x"}, {"subTitle", "y"}});
       },
       1},
      {"musicList not a list",
       [&] {
         // "musicList" is the string "[]", not a JSON array, so a loader that accepts only an
         // array fails here.
         canned(path, {{"title", "x"}, {"musicList", "[]"}});
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the fake and clears its state for every case, so a fault or canned body left over
    // from the previous case cannot decide this one.
    svc::resetFakes();
    svc::setState({{"catalogue_errors", nullptr}, {"envelopes", Json::object()}});
    c.arrange();
    auto model = std::make_shared<DetailsSongListModel>();
    model->onSongListInfo(aiInfo(c.id));
    EXPECT_EQ(svc::syncAwait(DetailsSongListModel::loadAiSongs(model, aiInfo(c.id), {})),
              PageLoad::Failed);
    // A failed load must leave the seeded info untouched: same name, empty description, no songs.
    EXPECT_EQ(model->songList.name, QStringLiteral("ai歌单"));
    EXPECT_TRUE(model->songList.description.isEmpty());
    EXPECT_TRUE(model->songList.songs->isEmpty());
  }
}

// ---------------------------------------------------------------- playlist square

TEST_F(LoadersTest, SquareTabs) {
  const auto tabs = svc::syncAwait(PlaylistSquare::loadTabs());
  ASSERT_TRUE(tabs && tabs->lists);
  ASSERT_EQ(tabs->lists->size(), 5);
  EXPECT_EQ(tabs->lists->at(0).title, QStringLiteral("推荐"));
  EXPECT_EQ(tabs->lists->at(1).cateId, QStringLiteral("12"));
  // The fake records a check per request; the first one, the tabs request, must have passed the
  // signature check.
  EXPECT_EQ(svc::apiChecks().at(0).at("sign"), "ok") << "signed";

  const std::string path = "service/finds/playlist";
  serviceError(path);
  EXPECT_FALSE(svc::syncAwait(PlaylistSquare::loadTabs())) << "another code";
  svc::setState({{"catalogue_errors", nullptr}});
  // Three unreadable bodies: no "lists", an empty "lists", and a tab that has a title and total
  // but no cateId.
  for (const Json& data : {Json::object(), Json{{"lists", Json::array()}},
                           Json{{"lists", {{{"title", "t"}, {"total", 1}}}}}}) {
    SCOPED_TRACE(data.dump());
    canned(path, data);
    EXPECT_FALSE(svc::syncAwait(PlaylistSquare::loadTabs()))
        << "no tab, or a tab without cateId, is a failed load";
  }
  // Canned envelopes are cleared first, so the HTTP fault and not a canned body decides the next
  // load.
  svc::setState({{"envelopes", Json::object()}});
  httpFault(path);
  EXPECT_FALSE(svc::syncAwait(PlaylistSquare::loadTabs()));
  // The fault's two failures were used by the previous load and its retry, so this load gets a
  // normal answer.
  EXPECT_TRUE(svc::syncAwait(PlaylistSquare::loadTabs())) << "the retry";
}

TEST_F(LoadersTest, SquareTabPagesUpToTheLastPage) {
  struct Case {
    const char* cateId;
    int total;
    std::string path;
    std::vector<std::string> pages;
    int playlists;
  };
  // 120: pages 1..3, the third is the last. 100: the third page is asked
  // for and holds nothing. 3: one page. A numeric cateId is a path.
  const Case cases[] = {
      {"hot", 120, "service/category/playlist", {"1", "2", "3"}, 120},
      {"20", 100, "service/category/20/playlist", {"1", "2", "3"}, 100},
      {"12", 3, "service/category/12/playlist", {"1"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cateId);
    svc::resetFakes();
    SonglistAggregationItemData tab;
    // A numeric cateId selects the ".../category/<id>/playlist" path. "hot" goes to
    // ".../category/playlist" with sort=hot.
    tab.cateId = QString::fromLatin1(c.cateId);
    tab.total = c.total;
    auto model = std::make_shared<SquareTabModel>(tab);
    std::vector<PageLoad> outcomes;
    do {
      // Pages until the loader stops answering More, capped at 10 loads.
      outcomes.push_back(svc::syncAwait(SquareTabModel::loadPage(model)));
    } while (outcomes.back() == PageLoad::More && outcomes.size() < 10);
    EXPECT_EQ(outcomes.size(), c.pages.size());
    EXPECT_EQ(outcomes.back(), PageLoad::NoMore);
    EXPECT_EQ(pagesAsked(c.path), c.pages);
    // After the last page the model holds as many playlists as the tab's total, 120 for "hot".
    EXPECT_EQ(model->data().playLists.size(), c.playlists);
    EXPECT_EQ(model->data().total, c.total);
    for (const Json& q : queries(c.path)) {
      EXPECT_EQ(q.value("rn", ""), "50");
      // For the numeric cases the request carries no "sort". For "hot" it carries sort=hot and uid
      // -1, since nobody is logged in.
      if (tab.categoryNumber()) {
        EXPECT_FALSE(q.contains("sort"));
      } else {
        EXPECT_EQ(q.value("sort", ""), c.cateId);
        EXPECT_EQ(q.value("uid", ""), "-1") << "nobody logged in";
      }
    }
  }
}

TEST_F(LoadersTest, SquareTabFailedPageIsAskedAgain) {
  SonglistAggregationItemData tab;
  tab.cateId = QStringLiteral("hot");
  auto model = std::make_shared<SquareTabModel>(tab);
  // The first page succeeds and moves the model on to page 2.
  ASSERT_EQ(svc::syncAwait(SquareTabModel::loadPage(model)), PageLoad::More);
  httpFault("service/category/playlist");
  // Two different failures of page 2, at the HTTP level and then at the service level. Neither one
  // advances "pn" or adds playlists.
  EXPECT_EQ(svc::syncAwait(SquareTabModel::loadPage(model)), PageLoad::Failed);
  serviceError("service/category/playlist");
  EXPECT_EQ(svc::syncAwait(SquareTabModel::loadPage(model)), PageLoad::Failed);
  EXPECT_EQ(model->data().pn, 2);
  EXPECT_EQ(model->data().playLists.size(), 50);
  svc::setState({{"catalogue_errors", nullptr}});
  EXPECT_EQ(svc::syncAwait(SquareTabModel::loadPage(model)), PageLoad::More);
  // Page 2 appears four times: the HTTP fault and its retry, the service error, and the success
  // that finally appends the second 50.
  EXPECT_EQ(pagesAsked("service/category/playlist"),
            (std::vector<std::string>{"1", "2", "2", "2", "2"}));
  EXPECT_EQ(model->data().playLists.size(), 100);

  // A page without "total" cannot be read.
  canned("service/category/playlist", {{"playLists", Json::array()}});
  // The unreadable page is page 3, the one after the last success. The failed load leaves "pn" at
  // 3.
  EXPECT_EQ(svc::syncAwait(SquareTabModel::loadPage(model)), PageLoad::Failed);
  EXPECT_EQ(model->data().pn, 3);
}

// ---------------------------------------------------------------- search tabs

TEST_F(LoadersTest, SearchSongTabPagesAndTraceId) {
  SearchKeywordModel keywords{SearchPrefs{}};
  keywords.setKeyword(QStringLiteral("晴天"));
  // The stored UUID becomes the middle part of the trace id, "<time>_<UUID>_<keyword>".
  svc::syncAwait(SpUtil::setString(QStringLiteral("UUID"), QStringLiteral("uuid-1")));
  // Seven songs match; repeated ten times they fill pages of 50, 20 and 0.
  svc::setState({{"search_repeat", {{"times", 10}}}});
  auto tab = std::make_shared<SearchResultSongTab>(QStringLiteral("晴天"),
                                                   QStringLiteral("搜索->歌曲"), &keywords);
  // The first load's clock value, 1700000000123, becomes the trace id's time part. The second load
  // five seconds later keeps that id.
  svc::testClock().setNow(1700000000123);
  EXPECT_EQ(svc::syncAwait(tab->load(true)), SearchLoad::Results);
  svc::testClock().advance(5000);
  EXPECT_EQ(svc::syncAwait(tab->load(false)), SearchLoad::Results);
  EXPECT_EQ(svc::syncAwait(tab->load(false)), SearchLoad::Empty);
  // Search pages start at 0, unlike the playlist square's pages, which start at 1. Three loads ask
  // for pages 0, 1 and 2.
  EXPECT_EQ(pagesAsked("search/music/list"), (std::vector<std::string>{"0", "1", "2"}));
  for (const Json& q : queries("search/music/list")) {
    EXPECT_EQ(q.value("keyword", ""), "晴天");
    EXPECT_EQ(q.value("rn", ""), "50");
    EXPECT_EQ(q.value("correct", ""), "1");
  }
  ASSERT_TRUE(tab->model() && tab->model()->value());
  const auto& page = *tab->model()->value();
  EXPECT_EQ(page.resultList->size(), 70);
  EXPECT_EQ(page.total, 70);
  // After two pages with content and one empty page, "pn" is 2 and the list holds 50 + 20 = 70.
  EXPECT_EQ(page.pn, 2);
  EXPECT_EQ(tab->tid(), QStringLiteral("1700000000123_uuid-1_晴天"))
      << "the time of the first request";
  EXPECT_EQ(page.resultList->last()->tid, tab->tid());
  EXPECT_EQ(page.resultList->first()->pSrc, QStringLiteral("搜索->歌曲"));

  // A refresh starts again at page 0 with a new trace id.
  tab->reset();
  EXPECT_EQ(svc::syncAwait(tab->load(true)), SearchLoad::Results);
  EXPECT_EQ(pagesAsked("search/music/list").back(), "0");
  EXPECT_EQ(tab->tid(), QStringLiteral("1700000005123_uuid-1_晴天"));
  EXPECT_EQ(tab->model()->value()->resultList->size(), 50);
}

TEST_F(LoadersTest, SearchSongTabDropsRepeatsOfAPageMarkedDuplicate) {
  SearchKeywordModel keywords{SearchPrefs{}};
  // Seven matches, twice: page 0 of 50 holds the first 50 (all seven songs),
  // so page 1 with the duplicate mark holds nothing new.
  svc::setState({{"search_repeat", {{"times", 10}, {"duplicate", true}}}});
  auto tab = std::make_shared<SearchResultSongTab>(QStringLiteral("晴天"), QString(), &keywords);
  EXPECT_EQ(svc::syncAwait(tab->load(true)), SearchLoad::Results);
  EXPECT_EQ(svc::syncAwait(tab->load(false)), SearchLoad::Empty);
  EXPECT_EQ(tab->model()->value()->resultList->size(), 50);
  EXPECT_EQ(tab->model()->value()->pn, 1);
}

TEST_F(LoadersTest, SearchCardTabs) {
  SearchKeywordModel keywords{SearchPrefs{}};
  keywords.setKeyword(QStringLiteral("林一川"));
  auto artists = std::make_shared<SearchResultArtistTab>(QStringLiteral("林一川"),
                                                         QStringLiteral("搜索->歌手"), &keywords);
  EXPECT_EQ(svc::syncAwait(artists->load(true)), SearchLoad::Results);
  ASSERT_EQ(artists->model()->value()->resultList->size(), 1);
  EXPECT_EQ(artists->model()->value()->resultList->at(0).artistId, 301);
  EXPECT_EQ(artists->model()->value()->resultList->at(0).pSrc, QStringLiteral("搜索->歌手"));

  // 120 results in pages of 50: loads 1 to 3 bring 50, 50 and 20, and the fourth, page 3, is
  // empty.
  svc::setState({{"search_repeat", {{"times", 120}}}});
  auto albums =
      std::make_shared<SearchResultAlbumTab>(QStringLiteral("晴天"), QString(), &keywords);
  std::vector<SearchLoad> outcomes{svc::syncAwait(albums->load(true))};
  while (outcomes.back() == SearchLoad::Results && outcomes.size() < 10)
    outcomes.push_back(svc::syncAwait(albums->load(false)));
  EXPECT_EQ(outcomes, (std::vector<SearchLoad>{SearchLoad::Results, SearchLoad::Results,
                                               SearchLoad::Results, SearchLoad::Empty}));
  EXPECT_EQ(pagesAsked("search/album/list"), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(albums->model()->value()->resultList->size(), 120);
  // The last of the 120 entries carries the tab's trace id, like the first page's entries.
  EXPECT_EQ(albums->model()->value()->resultList->at(119).tid, albums->tid());

  svc::setState({{"search_repeat", nullptr}});
  auto lists =
      std::make_shared<SearchResultSongListTab>(QStringLiteral("晴天"), QString(), &keywords);
  EXPECT_EQ(svc::syncAwait(lists->load(true)), SearchLoad::Results);
  EXPECT_EQ(lists->model()->value()->resultList->at(0).id, 7001);

  auto none =
      std::make_shared<SearchResultSongListTab>(QStringLiteral("zzzz"), QString(), &keywords);
  // An unmatched keyword still gets a code 200 answer. The tab keeps a model for it, but the model
  // holds no value.
  EXPECT_EQ(svc::syncAwait(none->load(true)), SearchLoad::Empty) << "no result: no data";
  ASSERT_TRUE(none->model()) << "made by the first answer with code 200";
  EXPECT_FALSE(none->model()->value());
}

TEST_F(LoadersTest, SearchTabFailures) {
  SearchKeywordModel keywords{SearchPrefs{}};
  const std::string path = "search/artist/list";
  // A single artist with no "pic" field. The loader treats it as unreadable and fails the whole
  // load.
  const Json noPic = {
      {"total", 1},
      {"rn", 50},
      {"pn", 0},
      {"resultList", {{{"songNum", 1}, {"albumNum", 0}, {"name", "a"}, {"artistId", 9}}}}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    SearchLoad want;
  };
  // Only a service error code gives Unchanged. No answer at all, or an answer that cannot be read,
  // gives Failed.
  const Case cases[] = {
      {"no answer", [&] { httpFault(path); }, SearchLoad::Failed},
      {"another code", [&] { serviceError(path); }, SearchLoad::Unchanged},
      {"an artist without pic", [&] { canned(path, noPic); }, SearchLoad::Failed},
      {"no resultList",
       [&] {
         canned(path, {{"total", 3}});
       },
       SearchLoad::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::resetFakes();
    svc::setState({{"catalogue_errors", nullptr}, {"envelopes", Json::object()}});
    c.arrange();
    auto tab =
        std::make_shared<SearchResultArtistTab>(QStringLiteral("林一川"), QString(), &keywords);
    EXPECT_EQ(svc::syncAwait(tab->load(true)), c.want);
    // No failing case may leave a stored page behind, whether the model was never made or holds no
    // value.
    EXPECT_TRUE(!tab->model() || !tab->model()->value()) << "nothing stored";
    // Clears the arranged failure. Reloading with true must then succeed and ask page 0 again, so
    // a failure does not move the tab's paging.
    svc::setState({{"catalogue_errors", nullptr}, {"envelopes", Json::object()}});
    EXPECT_EQ(svc::syncAwait(tab->load(true)), SearchLoad::Results) << "the retry";
    EXPECT_EQ(pagesAsked(path).back(), "0");
  }
}
