// The pages of the left menu's login-only entries: "收藏专辑" reloads once
// per return to its route and drops a reload while one is unanswered;
// "已购音乐" pages its tabs by "size", treats the codes of its two lists
// differently, reloads only the selected tab and plays the loaded songs.
#include <QCoroTimer>
#include <chrono>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eventbus/events.h"
#include "home/left_menu/left_my_collect_album.h"
#include "home/left_menu/purchased_page/purchased_music_page.h"
#include "home_test_support.h"
#include "route/route_control_manager.h"
#include "widget/song_item/song_rows_model.h"

namespace {

using hometest::drain;
using Json = nlohmann::ordered_json;

// The App's debug lines while it lives (they go to Qt's message log until
// the main window's start-up takes them over).
struct DebugLines {
  // lines is static so that the captureless lambda can reach it; qInstallMessageHandler takes a
  // plain function pointer, and a lambda with captures would not convert.
  static inline QStringList lines;
  QtMessageHandler previous;
  DebugLines() {
    lines.clear();
    // previous keeps the handler that was installed before. The destructor puts it back, so
    // capture ends with this object's scope.
    previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { lines << m; });
  }
  ~DebugLines() { qInstallMessageHandler(previous); }
  // count tallies lines that contain part as a substring, so longer messages that include part
  // count too.
  int count(const QString& part) const {
    int n = 0;
    for (const QString& l : lines) n += l.contains(part) ? 1 : 0;
    return n;
  }
};

// The name is generated from the id. sourceType 6 is the value the album filters below keep.
SongListPtr list(qint64 id, int sourceType) {
  auto l = std::make_shared<SongList>(id, QStringLiteral("list %1").arg(id));
  l->sourceType = sourceType;
  return l;
}

// Binds a LeftCollectAlbumModel to its own route history with stub hooks. userId is fixed at 1001
// and load only counts calls. favAlbumList keeps the sourceType 6 entries of the lists it is
// given, or of stored when it is given none.
struct Albums {
  RouteControlManager history;
  int loads = 0;
  std::unique_ptr<LeftCollectAlbumModel> model;
  Albums(QList<SongListPtr> stored = {}) {
    LeftCollectAlbumModel::Hooks h;
    h.userId = [] { return qint64(1001); };
    h.favAlbumList = [stored](std::optional<QList<SongListPtr>> from) {
      QList<SongListPtr> out;
      for (const SongListPtr& l : from.value_or(stored))
        if (l->sourceType == 6) out << l;
      return out;
    };
    // load checks that it gets the stub user id and never answers, so the request stays pending
    // until answer fires the event.
    h.load = [this](qint64 uid) {
      EXPECT_EQ(uid, 1001);
      ++loads;
    };
    model = std::make_unique<LeftCollectAlbumModel>(&history, h);
  }
  // Draining after the push lets the model react to the route change before the caller checks it.
  void visit(const QString& route) {
    history.pushAction(RouteAction::tab(route));
    drain();
  }
  // The lists are copied into the shared vector the event carries and sent as QuerySrc::dataModel.
  void answer(qint64 uid, QList<SongListPtr> lists) {
    auto v = std::make_shared<std::vector<SongListPtr>>(lists.begin(), lists.end());
    eventBus().fire(RefreshCollectPlaylistEvent(uid, v, QuerySrc::dataModel));
    drain();
  }
};

TEST(CollectAlbum, TwoQuickRouteChangesSendOneRequest) {
  DebugLines debug;
  // The stored list has sourceType 0, so the filter drops it and the model starts with no albums.
  Albums a({list(7001, 0)});
  EXPECT_TRUE(a.model->albums().isEmpty()) << "only song lists collected: no albums";
  a.visit("recentPlayPage");
  EXPECT_EQ(a.loads, 0) << "another page is current";
  // Two visits to the album page with no answer in between. The first calls load; the second finds
  // the request unanswered and logs that it gives up, so loads stays 1.
  a.visit("collectAlbumPage");
  a.visit("collectAlbumPage");
  EXPECT_EQ(a.loads, 1);
  // The plain route line of the first visit and the give-up line of the second both contain this
  // text, so it is counted twice.
  EXPECT_EQ(debug.count("collectAlbumPage:collectAlbumPage"), 2);
  EXPECT_EQ(
      debug.count("collectAlbumPage:collectAlbumPage,上一次分页请求数据没有完成,放弃当次同步操作!"),
      1);
  // Another user's lists change nothing; the user's own answer shows the
  // albums and allows the next reload.
  a.answer(2002, {list(601, 6)});
  // The answer for 2002 is not for the stub user 1001, so it adds no albums and leaves the request
  // pending.
  EXPECT_TRUE(a.model->albums().isEmpty());
  EXPECT_TRUE(a.model->requestPending());
  // Only 601 and 602 have sourceType 6, so two albums remain, in the order given.
  a.answer(1001, {list(7001, 0), list(601, 6), list(602, 6)});
  ASSERT_EQ(a.model->albums().size(), 2);
  EXPECT_EQ(a.model->albums()[0]->id, 601);
  // The user's own answer cleared the pending flag, so leaving and coming back loads again.
  a.visit("discoverPage");
  a.visit("collectAlbumPage");
  EXPECT_EQ(a.loads, 2);
}

// albumId 500 + n keeps the albums of one page distinct.
Json albumJson(int n) {
  return {{"albumId", 500 + n},
          {"name", "album " + std::to_string(n)},
          {"pic", "https://img.lirra.test/a.jpg"}};
}

// A song as the service sends it (form A), numbered n.
Json songJson(int n) {
  // base is parsed once and copied on each call. Only id and name change, so song n has id 3000 +
  // n; for example the third song of the first page is 3002.
  static const Json base = Json::parse(
      R"({"id": 1001, "name": "晴天", "albumId": 501, "album": "晴天以后", "albumPic": "https://img.lirra.test/album/501.jpg", "albumPic120": "https://img.lirra.test/album/501_120.jpg", "artist": "林一川", "artistId": 301, "artistPic": "https://img.lirra.test/artist/301.jpg", "artists": [{"id": 301, "name": "林一川", "pic": "https://img.lirra.test/artist/301.jpg"}], "duration": 180, "releaseDate": "2019-07-31", "isMv": 1, "vid": 9000, "audios": [{"bitrate": "128", "format": "mp3", "level": "h", "size": "3.2M"}, {"bitrate": "320", "format": "mp3", "level": "p", "size": "8.1M"}, {"bitrate": "2000", "format": "flac", "level": "ff", "size": "28M"}], "payInfo": {"play": "0000", "download": "0000", "cannotDownload": 0, "feeType": {"vip": "0", "song": "0", "album": "0", "bookvip": "0", "lirraAlbum": "0"}}, "mvduration": 200, "online": 1, "vidIsshow": 1, "isShowType": 0, "videoType": 0, "videoFmtCodes": "MP4", "musicRid": "MUSIC_1001", "songName": "晴天", "isOriginal": 0, "isNew": 0, "lirraPayAlbum": 0, "lirraPayAlbumOffline": 0, "isPay": 0, "preOnline": false, "mvInfo": {"coverUrl": "https://img.lirra.test/mv/1001.jpg", "mid": 9000}, "favorite": 0, "src": "catalogue", "mediaBasicInfo": {"gain": -6.5, "peak": 1, "lra": 7.2}})");
  Json s = base;
  s["id"] = 3000 + n;
  s["name"] = "song " + std::to_string(n);
  return s;
}

// A purchased page whose requests are answered from a table of pages.
struct Purchased {
  RouteControlManager history;
  // Every request is recorded in order, so pages() can read back which page numbers were asked
  // for.
  QList<CatalogueRequest> requests;
  // path -> answers in order; a missing answer is a network failure.
  QMap<QString, QList<std::optional<CatalogueReply>>> answers;
  QList<QPair<SongListPtr, int>> plays;
  std::unique_ptr<PurchasedMusicPageModel> page;

  // msg is always "success", so tests vary only code and data.
  static CatalogueReply reply(const QString& code, Json data) {
    CatalogueReply r;
    r.code = code;
    r.msg = "success";
    r.data = std::move(data);
    return r;
  }
  // size is added only when given, so the NoSize case sends no size key at all.
  static Json albums(int from, int n, std::optional<int> size) {
    Json d{{"albumList", Json::array()}};
    for (int i = 0; i < n; ++i) d["albumList"].push_back(albumJson(from + i));
    if (size) d["size"] = *size;
    return d;
  }
  static Json songs(int from, int n, std::optional<int> size) {
    Json d{{"musicList", Json::array()}};
    for (int i = 0; i < n; ++i) d["musicList"].push_back(songJson(from + i));
    if (size) d["size"] = *size;
    return d;
  }
  void start() {
    PurchasedTabModel::Hooks h;
    // Records the request, then answers from the front of that path's queue. An empty queue
    // answers nullopt, a network failure. answers[r.path] inserts an empty queue for a path with
    // no entry.
    h.request = [this](CatalogueRequest r) -> QCoro::Task<std::optional<CatalogueReply>> {
      requests << r;
      auto& queue = answers[r.path];
      if (queue.isEmpty()) co_return std::nullopt;
      co_return queue.takeFirst();
    };
    h.userId = [] { return qint64(1001); };
    h.userName = [] { return QString(); };
    h.userIcon = [] { return QStringLiteral("https://img.lirra.test/head.jpg"); };
    // Each play is recorded as the list handed over and the row index.
    h.play = [this](const SongListPtr& l, int i) { plays.append({l, i}); };
    page = std::make_unique<PurchasedMusicPageModel>(&history, h);
    // Drains so the first-page loads begun when the page model was built finish before start
    // returns.
    drain();
  }
  PurchasedTabModel* albumsTab() { return page->albumView(); }
  PurchasedTabModel* songsTab() { return page->songView(); }
  // Collects the pn value of each request to path, in request order. A first load and one
  // load-more give {"1","2"}.
  QStringList pages(const QString& path) const {
    QStringList out;
    for (const CatalogueRequest& r : requests)
      if (r.path == path)
        for (const auto& [k, v] : r.query)
          if (k == "pn") out << v;
    return out;
  }
};

const QString kAlbumPath = "ucenter/pay/album/purchasedList";
const QString kSongPath = "ucenter/pay/album/music/purchasedList";

// size is the total reported by the service, or no key at all. firstPage and secondPage are the
// item counts of the two answers. The rest are the expected loaded pages and the refresher status
// after each load.
struct PagingCase {
  const char* name;
  std::optional<int> size;
  int firstPage;
  int secondPage;
  int loadedAfterSecond;
  int statusAfterFirst;
  int statusAfterSecond;
};

class PurchasedPaging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(PurchasedPaging, TheRefresherOffersMoreBySize) {
  const PagingCase c = GetParam();
  Purchased p;
  // The second page numbers its albums from 30 so they differ from the first page's.
  p.answers[kAlbumPath] = {Purchased::reply("200", Purchased::albums(0, c.firstPage, c.size)),
                           Purchased::reply("200", Purchased::albums(30, c.secondPage, c.size))};
  p.answers[kSongPath] = {Purchased::reply("200", Purchased::songs(0, c.firstPage, c.size))};
  p.start();
  PurchasedTabModel* t = p.albumsTab();
  EXPECT_EQ(t->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(t->count(), c.firstPage);
  EXPECT_EQ(t->refresher()->status(), c.statusAfterFirst);
  // doRequest(false) is a load-more: it asks for the next page and appends the result.
  hometest::await(t->doRequest(false));
  EXPECT_EQ(t->count(), c.firstPage + c.secondPage);
  EXPECT_EQ(t->loadedPages(), c.loadedAfterSecond);
  EXPECT_EQ(t->refresher()->status(), c.statusAfterSecond);
  // Page 2 is requested even in NoSize, whose refresher already shows no more, because doRequest
  // is called directly.
  EXPECT_EQ(p.pages(kAlbumPath), (QStringList{"1", "2"}));
  // The song tab pages alike.
  EXPECT_EQ(p.songsTab()->count(), c.firstPage);
  EXPECT_EQ(p.songsTab()->refresher()->status(), c.statusAfterFirst);
}

// kMore is the refresher's Idle status, when the footer still offers more; kNoMore is its NoMore
// status.
constexpr int kMore = RefreshController::Idle;
constexpr int kNoMore = RefreshController::NoMore;

// In Size45, 30 + 15 reaches 45, so two pages are loaded and no more is offered. NoSize offers no
// more from the first page on.
INSTANTIATE_TEST_SUITE_P(
    Purchased, PurchasedPaging,
    ::testing::Values(PagingCase{"Size45", 45, 30, 15, 2, kMore, kNoMore},
                      // ⌊30 / 30⌋ + 1 = 2 > 1: an empty second page keeps offering more.
                      PagingCase{"Size30", 30, 30, 0, 1, kMore, kMore},
                      PagingCase{"NoSize", std::nullopt, 30, 0, 1, kNoMore, kNoMore}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Purchased, TheAlbumTabIgnoresTheCodeButTheSongTabFailsOnIt) {
  Purchased p;
  p.answers[kAlbumPath] = {Purchased::reply("500", Purchased::albums(0, 2, 2))};
  p.answers[kSongPath] = {Purchased::reply("500", Purchased::songs(0, 2, 2))};
  p.start();
  EXPECT_EQ(p.albumsTab()->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(p.albumsTab()->count(), 2);
  EXPECT_EQ(p.songsTab()->loaderState()->state(), ViewLoaderState::Failed);
  // The log line names the song request: rn 30 and pn 1, with the code error.
  EXPECT_FALSE(
      hometest::logLines("getList - 已购买-单曲 - param:{rn: 30, pn: 1} - err:result.code not 200")
          .isEmpty());
}

TEST(Purchased, FailuresShowTheErrorViewOrTheFooterAndARetryLoads) {
  Purchased p;
  // The song queue fails once and then succeeds, so the first load fails and the retry gets 30
  // songs. The load-more after it finds the queue empty and fails.
  p.answers[kSongPath] = {std::nullopt, Purchased::reply("200", Purchased::songs(0, 30, 60))};
  // The album answer lacks its list: a failure too.
  p.answers[kAlbumPath] = {Purchased::reply("200", Json{{"size", 3}})};
  p.start();
  EXPECT_EQ(p.albumsTab()->loaderState()->state(), ViewLoaderState::Failed);
  EXPECT_FALSE(hometest::logLines("getList - 已购买-专辑 - param:{rn: 30, pn: 1}").isEmpty());
  PurchasedTabModel* t = p.songsTab();
  EXPECT_EQ(t->loaderState()->state(), ViewLoaderState::Failed);
  hometest::await(t->doRequest(true));  // the error view's retry
  EXPECT_EQ(t->loaderState()->state(), ViewLoaderState::Succeed);
  EXPECT_EQ(t->count(), 30);
  // A failed load-more keeps what was loaded and shows the failed footer.
  hometest::await(t->doRequest(false));
  EXPECT_EQ(t->count(), 30);
  EXPECT_EQ(t->refresher()->status(), RefreshController::Failed);
  EXPECT_EQ(t->loaderState()->state(), ViewLoaderState::Succeed);
}

TEST(Purchased, ALoadMoreWhileTheFirstPageLoadsAsksNothing) {
  Purchased p;
  p.answers[kAlbumPath] = {Purchased::reply("200", Purchased::albums(0, 3, 3))};
  // The hooks are built here instead of through start, so that the request can be held open.
  PurchasedTabModel::Hooks h;
  // Answers only when released, so that the first page is still loading.
  bool release = false;
  // Polls every millisecond until release is set, which keeps the first page Loading while the
  // view is pulled past its end.
  h.request = [&](CatalogueRequest r) -> QCoro::Task<std::optional<CatalogueReply>> {
    p.requests << r;
    while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    auto& queue = p.answers[r.path];
    if (queue.isEmpty()) co_return std::nullopt;
    co_return queue.takeFirst();
  };
  // Only the tab is built, without the page model around it.
  PurchasedTabModel tab(PurchasedTabModel::Kind::albums, &p.history, h);
  tab.refresher()->pulledPastEnd(true);  // the view reached its end at once
  release = true;
  // spinUntil runs the event loop until the first load leaves Loading. The pull made while it was
  // loading sent no second request.
  hometest::spinUntil([&] { return tab.loaderState()->state() != ViewLoaderState::Loading; });
  drain();
  EXPECT_EQ(p.pages(kAlbumPath), QStringList{"1"});
  EXPECT_EQ(tab.count(), 3) << "the first page is not appended twice";
  // size 3 matches the 3 albums loaded, so nothing more is offered.
  EXPECT_EQ(tab.refresher()->status(), RefreshController::NoMore);
}

TEST(Purchased, AnEmptyFirstPageShowsNoData) {
  Purchased p;
  // An answer with no albums and size 0 ends in NoData, not Succeed.
  p.answers[kAlbumPath] = {Purchased::reply("200", Purchased::albums(0, 0, 0))};
  p.start();
  EXPECT_EQ(p.albumsTab()->loaderState()->state(), ViewLoaderState::NoData);
}

TEST(Purchased, ComingBackReloadsOnlyTheSelectedTabFromPageOne) {
  Purchased p;
  // Three answers per path cover the first loads, the song load-more and one reload.
  for (int i = 0; i < 3; ++i) {
    p.answers[kAlbumPath].append(Purchased::reply("200", Purchased::albums(0, 30, 45)));
    p.answers[kSongPath].append(Purchased::reply("200", Purchased::songs(0, 30, 45)));
  }
  p.start();
  hometest::await(p.songsTab()->doRequest(false));
  ASSERT_EQ(p.pages(kSongPath), (QStringList{"1", "2"}));
  // Returning to the route reloads only the selected tab, which starts as the albums tab.
  p.history.pushAction(RouteAction::tab("purchasedMusicPage"));
  drain();
  EXPECT_EQ(p.pages(kAlbumPath), (QStringList{"1", "1"})) << "the first tab is selected";
  EXPECT_EQ(p.pages(kSongPath), (QStringList{"1", "2"}));
  // With the songs tab selected, leaving and coming back reloads songs from page 1 and leaves the
  // albums alone.
  p.page->selectTab(1);
  p.history.pushAction(RouteAction::tab("recentPlayPage"));
  drain();
  p.history.pushAction(RouteAction::tab("purchasedMusicPage"));
  drain();
  EXPECT_EQ(p.pages(kAlbumPath), (QStringList{"1", "1"}));
  EXPECT_EQ(p.pages(kSongPath), (QStringList{"1", "2", "1"}));
  EXPECT_EQ(p.songsTab()->count(), 30) << "a reload starts again from an empty list";
  EXPECT_EQ(p.songsTab()->loadedPages(), 1);
}

TEST(Purchased, PlayingARowPlaysAllLoadedSongsAsThePurchasedList) {
  Purchased p;
  // 30 + 15 songs make 45 loaded rows after one load-more.
  p.answers[kSongPath] = {Purchased::reply("200", Purchased::songs(0, 30, 45)),
                          Purchased::reply("200", Purchased::songs(30, 15, 45))};
  p.start();
  hometest::await(p.songsTab()->doRequest(false));
  auto* rows = p.songsTab()->rows();
  ASSERT_EQ(rows->count(), 45);
  EXPECT_FALSE(rows->mayDeleteRows()) << "the rows' menu has no delete entry";
  rows->play(2);
  ASSERT_EQ(p.plays.size(), 1);
  const auto& [l, i] = p.plays[0];
  EXPECT_EQ(i, 2);
  // The played list has fixed id, name and source text. userName is stubbed as an empty string;
  // creatorName still comes out as 未登录 and creatorId as the stub 1001.
  EXPECT_EQ(l->id, -12);
  EXPECT_EQ(l->name, "已购单曲");
  EXPECT_EQ(l->lSrc, "已购->单曲");
  EXPECT_EQ(l->creatorName, "未登录");
  EXPECT_EQ(l->creatorId, 1001);
  // The list holds all 45 loaded songs from both pages, and index 2 picks the third one, id 3002.
  EXPECT_EQ(l->songs->size(), 45);
  EXPECT_EQ(l->musicCount(), 45);
  ASSERT_TRUE(l->recommendInfo.has_value());
  EXPECT_EQ(l->recommendInfo->recommendFrom, RecommendFrom::paidSong);
  EXPECT_EQ(l->songs->at(2)->id, 3002);
  EXPECT_EQ(l->songs->at(2)->pSrc, "已购音乐->单曲");
}

}  // namespace
