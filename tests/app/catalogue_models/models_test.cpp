// The catalogue models with an injected requester: setters, paging
// decisions, failures, a page that goes away during a request, and the
// search state with its stored history.

#include <QLoggingCategory>
#include <QObject>
#include <map>

#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include "models/playlist/catalogue_request.h"
#include "models/playlist/details_artist_model.h"
#include "models/playlist/details_song_list_model.h"
#include "models/playlist/recommend_mod_model.h"
#include "models/search/search_keyword_model.h"

using JsonReader::Json;

namespace {

// Gives ScriptedService a signal to wait on; open() releases every answer held at that moment.
// Q_OBJECT needs the moc file included at the end.
class Gate : public QObject {
  Q_OBJECT
 public:
  void open() { Q_EMIT opened(); }
 Q_SIGNALS:
  void opened();
};

// Answers each path from a table; records every request. With a gate, every
// answer waits until the gate opens.
struct ScriptedService {
  // Keyed by path only, so the query, page number included, never picks the answer; tests swap the
  // entry between calls to script successive pages. A missing path and a path mapped to nullopt
  // both answer nullopt.
  std::map<QString, std::optional<CatalogueReply>> answers;
  QList<CatalogueRequest> requests;
  Gate* gate = nullptr;

  // Codes are text, so success is the string "200".
  static CatalogueReply ok(Json data) {
    CatalogueReply r;
    r.code = QStringLiteral("200");
    r.data = std::move(data);
    return r;
  }
  static CatalogueReply code(const char* c) {
    CatalogueReply r;
    r.code = QString::fromLatin1(c);
    return r;
  }

  // The requester captures this, so the service must outlive every request it answers. The
  // destructor installs an empty requester so none keeps this afterwards.
  void install() {
    CatalogueService::setRequester(
        [this](CatalogueRequest r) -> QCoro::Task<std::optional<CatalogueReply>> {
          // The request is logged before any wait, so it counts even if the gate never opens.
          requests.append(r);
          if (gate) co_await qCoro(gate, &Gate::opened);
          // The answer is looked up after the gate, so an entry changed while waiting is the one
          // returned.
          auto it = answers.find(r.path);
          co_return it == answers.end() ? std::nullopt : it->second;
        });
  }
  ~ScriptedService() { CatalogueService::setRequester({}); }
};

Json songJson(qint64 id) {
  Json s = Json::parse(
      R"({"id":0,"name":"n","albumId":1,"album":"a","albumPic":"","albumPic120":"","artist":"ar",
        "artistId":1,"artistPic":"","duration":1,"releaseDate":"","isMv":0,"vid":0,"mvduration":0,"online":1,
        "vidIsshow":0,"isShowType":0,"videoType":0,"videoFmtCodes":"","musicRid":"","songName":"n","isOriginal":0,
        "isNew":0,"lirraPayAlbum":0,"lirraPayAlbumOffline":0})");
  // Every song shares the fixed fields; only id differs.
  s["id"] = id;
  return s;
}

Json songsJson(int n, qint64 first = 1) {
  Json arr = Json::array();
  for (int i = 0; i < n; ++i) {
    Json s = songJson(first + i);
    s["id"] = first + i;
    arr.push_back(s);
  }
  return arr;
}

// lSrc, searchTID and sourceType are set so the paging test can check that loaded songs inherit
// lSrc and the trace id.
SongList playlistInfo(qint64 id) {
  SongList l(id, QStringLiteral("打开时的名字"));
  l.sourceType = 5;
  l.lSrc = QStringLiteral("歌单->x");
  l.searchTID = QStringLiteral("TID1");
  return l;
}

}  // namespace

TEST(DetailsSongListModel, SettersFollowTheListPage) {
  DetailsSongListModel m;
  SongList opened = playlistInfo(7);
  opened.coverImgUrl = QStringLiteral("c");
  opened.isPrivate = true;
  opened.songs->append(std::make_shared<Song>());
  // onSongListInfo takes the id and the song count, but not isPrivate or the songs: one appended
  // song gives storedMusicCount 1 and an empty list.
  m.onSongListInfo(opened);
  EXPECT_EQ(m.songList.id, 7);
  EXPECT_FALSE(m.songList.isPrivate);
  EXPECT_EQ(m.songList.storedMusicCount, 1) << "no count: the number of its songs";
  EXPECT_TRUE(m.songList.songs->isEmpty()) << "songs are not copied";

  SongListInfo info = SongListInfo::fromJson(Json{{"name", "N"}, {"isPrivate", 1}, {"pic", "p"}});
  // From the info, isPrivate 1 becomes true and pic becomes coverImgUrl.
  m.setSongListInfo(info);
  EXPECT_TRUE(m.songList.isPrivate);
  EXPECT_EQ(m.songList.coverImgUrl, QStringLiteral("p"));
  info.type.reset();
  // With no type in the info, the list falls back to SongListType::song.
  m.setSongListInfo(info);
  EXPECT_EQ(m.songList.type, SongListType::song);

  DetailsSongListSongs page;
  page.pageNum.reset();
  page.total = 9;
  // Even so, total 9 still becomes storedMusicCount.
  m.setSongListSongs(page);
  EXPECT_EQ(m.curPage, 0) << "a page without pageNum";
  EXPECT_EQ(m.songList.storedMusicCount, 9);

  RankingData empty;
  empty.name = QStringLiteral("榜");
  m.setRankingSongs(empty);
  EXPECT_EQ(m.songList.name, QStringLiteral("N")) << "a ranking without songs changes nothing";
  // Two songs give a description from pub, curPage 1 and storedMusicCount 2.
  RankingData ranking = RankingData::songFromJson(
      Json{{"name", "榜"}, {"pub", "P"}, {"pic", "rp"}, {"musics", songsJson(2)}}, {});
  m.setRankingSongs(ranking);
  EXPECT_EQ(m.songList.name, QStringLiteral("N")) << "a name already set is kept";
  EXPECT_EQ(m.songList.description, QStringLiteral("P"));
  EXPECT_EQ(m.curPage, 1);
  EXPECT_EQ(m.songList.storedMusicCount, 2);

  SongList history(-5, QStringLiteral("最近播放"));
  history.songs->append(std::make_shared<Song>());
  // setSongListValue shares the songs container with history. The later append shows as 2 in the
  // model, and clear() below empties the history's list as well as setting curPage to 0.
  m.setSongListValue(history);
  history.songs->append(std::make_shared<Song>());
  EXPECT_EQ(m.songList.songs->size(), 2) << "the sequence is shared";
  m.clear();
  EXPECT_EQ(m.curPage, 0);
  EXPECT_TRUE(history.songs->isEmpty());
}

TEST(DetailsSongListModel, PlaylistPagingAndFailures) {
  ScriptedService svc;
  svc.install();
  auto model = std::make_shared<DetailsSongListModel>();
  const SongList info = playlistInfo(7);

  // First page: pageNum 1 of 250 with a full 100 songs answers More, and the query is source, pn,
  // rn in that order.
  svc.answers[QStringLiteral("service/playlist/7/musicList")] =
      ScriptedService::ok(Json{{"pageNum", 1}, {"total", 250}, {"list", songsJson(100)}});
  EXPECT_EQ(
      QCoro::waitFor(DetailsSongListModel::loadPlaylistSongs(model, info, QStringLiteral("P"))),
      PageLoad::More);
  ASSERT_EQ(svc.requests.size(), 1);
  EXPECT_EQ(svc.requests[0].query,
            (QList<QPair<QString, QString>>{{"source", "5"}, {"pn", "1"}, {"rn", "100"}}));
  const SongPtr first = model->songList.songs->at(0);
  EXPECT_EQ(first->lSrc, QStringLiteral("歌单->x"));
  EXPECT_EQ(first->pSrc, QStringLiteral("P"));
  EXPECT_EQ(first->tid, QStringLiteral("TID1"));

  // Asked for pn 2 but answered with pageNum 3 and 50 songs: the load answers NoMore, and curPage
  // takes the answered 3, as the failure loop checks.
  svc.answers[QStringLiteral("service/playlist/7/musicList")] =
      ScriptedService::ok(Json{{"pageNum", 3}, {"total", 250}, {"list", songsJson(50)}});
  EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadPlaylistSongs(model, info, {})),
            PageLoad::NoMore);
  EXPECT_EQ(svc.requests[1].query[1].second, QStringLiteral("2")) << "next pn = curPage + 1";

  // An answer with another code, a missing answer, a bad page: failures
  // that leave the model as it was.
  const auto before = model->songList.songs->size();
  // The answer for the path is replaced each round; a reply whose total is a string counts as a
  // bad page even with code 200.
  for (std::optional<CatalogueReply> bad :
       {std::optional<CatalogueReply>(ScriptedService::code("500")),
        std::optional<CatalogueReply>(),
        std::optional<CatalogueReply>(ScriptedService::ok(Json{{"total", "many"}}))}) {
    svc.answers[QStringLiteral("service/playlist/7/musicList")] = bad;
    EXPECT_EQ(QCoro::waitFor(DetailsSongListModel::loadPlaylistSongs(model, info, {})),
              PageLoad::Failed);
    EXPECT_EQ(model->songList.songs->size(), before);
    EXPECT_EQ(model->curPage, 3);
  }
}

TEST(DetailsSongListModel, HeaderAnswers) {
  ScriptedService svc;
  svc.install();
  auto model = std::make_shared<DetailsSongListModel>();
  SongList info = playlistInfo(8);
  info.creatorName = QStringLiteral("创建者");
  model->onSongListInfo(info);

  // A code-500 reply with no data leaves the opening name in place.
  svc.answers[QStringLiteral("service/playlist/info/8")] = ScriptedService::code("500");
  EXPECT_TRUE(QCoro::waitFor(DetailsSongListModel::loadPlaylistHeader(model, info)))
      << "any answer counts";
  EXPECT_EQ(model->songList.name, QStringLiteral("打开时的名字"));

  svc.answers[QStringLiteral("service/playlist/info/8")] = ScriptedService::ok(nullptr);
  EXPECT_TRUE(QCoro::waitFor(DetailsSongListModel::loadPlaylistHeader(model, info)));
  EXPECT_EQ(model->songList.creatorName, QStringLiteral("创建者"))
      << "no data: the info the page was opened with";

  // With the entry erased, the requester answers nullopt, the only case here that makes the header
  // load false.
  svc.answers.erase(QStringLiteral("service/playlist/info/8"));
  EXPECT_FALSE(QCoro::waitFor(DetailsSongListModel::loadPlaylistHeader(model, info)));

  // For the album header, a 200 reply without data answers false, unlike the playlist header
  // above.
  svc.answers[QStringLiteral("service/album/9")] = ScriptedService::code("200");
  SongList album(9, QStringLiteral("a"));
  EXPECT_FALSE(QCoro::waitFor(DetailsSongListModel::loadAlbumHeader(model, album)))
      << "no albumInfo";
}

TEST(DetailsSongListModel, AnswerAfterThePageWentAwayIsDropped) {
  ScriptedService svc;
  Gate gate;
  svc.gate = &gate;
  svc.install();
  svc.answers[QStringLiteral("service/playlist/7/musicList")] =
      ScriptedService::ok(Json{{"pageNum", 1}, {"total", 1}, {"list", songsJson(1)}});
  auto model = std::make_shared<DetailsSongListModel>();
  std::weak_ptr<DetailsSongListModel> weak = model;
  // QCoro tasks start eagerly, so the request is already suspended at the gate here, before the
  // model is released.
  auto task = DetailsSongListModel::loadPlaylistSongs(model, playlistInfo(7), {});
  model.reset();  // the page closes while the request runs
  // expired() shows the suspended task holds no strong reference to the model.
  EXPECT_TRUE(weak.expired());
  gate.open();
  // On resuming the model is gone, so the answer is dropped and the load reports Failed.
  EXPECT_EQ(QCoro::waitFor(std::move(task)), PageLoad::Failed);
}

TEST(DetailsArtistModel, PagesAppendAndCountPagesOfTwenty) {
  ScriptedService svc;
  svc.install();
  DetailsArtistModel model(301, QStringLiteral("TID"));
  svc.answers[QStringLiteral("service/artist/301")] =
      ScriptedService::ok(Json{{"artistInfo", Json{{"id", 301}, {"name", "n"}}}});
  EXPECT_TRUE(QCoro::waitFor(model.loadHeader()));
  ASSERT_TRUE(model.artistInfo() && model.artistInfo()->artistInfo);
  // The header takes the tid passed to the constructor.
  EXPECT_EQ(model.artistInfo()->artistInfo->tid, QStringLiteral("TID"));

  const QString songs = QStringLiteral("service/artist/music/301");
  svc.answers[songs] = ScriptedService::ok(
      Json{{"total", 40}, {"rn", 20}, {"pn", 1}, {"resultList", songsJson(20)}});
  EXPECT_EQ(QCoro::waitFor(model.loadSongs(1, QStringLiteral("P"))), PageLoad::More);
  svc.answers[songs] = ScriptedService::ok(
      Json{{"total", 40}, {"rn", 20}, {"pn", 2}, {"resultList", songsJson(20, 21)}});
  // nextSongPage() follows the answered pn, so it asks for page 2 here and page 3 below.
  EXPECT_EQ(QCoro::waitFor(model.loadSongs(model.nextSongPage(), {})), PageLoad::More)
      << "2 < 40 / 20 + 1";
  svc.answers[songs] = ScriptedService::ok(
      Json{{"total", 40}, {"rn", 20}, {"pn", 3}, {"resultList", Json::array()}});
  // Page 3 is empty: NoMore, with 40 songs held and pn 3.
  EXPECT_EQ(QCoro::waitFor(model.loadSongs(model.nextSongPage(), {})), PageLoad::NoMore);
  EXPECT_EQ(svc.requests.last().query[1].second, QStringLiteral("3"));
  EXPECT_EQ(model.artistSongList()->resultList->size(), 40);
  EXPECT_EQ(model.artistSongList()->pn, 3);
  EXPECT_EQ(model.artistSongList()->resultList->at(0)->tid, QStringLiteral("TID"));

  svc.answers[songs] = ScriptedService::ok(Json{{"total", 40}, {"pn", 4}});
  EXPECT_EQ(QCoro::waitFor(model.loadSongs(4, {})), PageLoad::Failed)
      << "a later page without resultList";
  // The failed page leaves the 40 songs in place.
  EXPECT_EQ(model.artistSongList()->resultList->size(), 40);

  svc.answers[QStringLiteral("service/artist/album/301")] = ScriptedService::ok(Json::object());
  // The empty object leaves artistAlbumList() unset.
  EXPECT_EQ(QCoro::waitFor(model.loadAlbums(1)), PageLoad::NoMore) << "empty data ends the paging";
  EXPECT_FALSE(model.artistAlbumList());
}

TEST(RecommendModModel, IndexAndModules) {
  ScriptedService svc;
  svc.install();
  RecommendModModel model;
  int notified = 0;
  QObject::connect(&model, &RecommendModModel::blockDataChanged, [&] { ++notified; });

  svc.answers[QStringLiteral("service/home/index")] = ScriptedService::ok(Json::object());
  // No blockDataChanged is emitted for the failed index.
  EXPECT_FALSE(QCoro::waitFor(model.loadBlockData()))
      << "an index without moduleList is a failed load";
  EXPECT_EQ(notified, 0);

  svc.answers[QStringLiteral("service/home/index")] = ScriptedService::ok(Json{
      {"moduleList", Json::array({Json{{"id", 1}, {"type", 2}}, Json{{"id", 2}, {"type", 3}}})}});
  EXPECT_TRUE(QCoro::waitFor(model.loadBlockData()));
  EXPECT_EQ(notified, 1);
  ASSERT_EQ(model.blockData()->moduleList->size(), 1);
  // The index request is marked for signing.
  EXPECT_TRUE(svc.requests.last().sign);

  svc.answers[QStringLiteral("service/home/module")] = ScriptedService::ok(Json{
      {"id", 1},
      {"type", 2},
      {"name", "榜"},
      {"bangList", Json::array({Json{{"id", 16}, {"name", "热"}, {"musics", songsJson(1)}}})}});
  // loadModule is static and builds each song's pSrc from the name given here, the ranking's name,
  // and its id in brackets.
  auto mod = QCoro::waitFor(RecommendModModel::loadModule(1, QStringLiteral("排行榜")));
  ASSERT_TRUE(mod);
  EXPECT_TRUE(mod->hasData);
  EXPECT_EQ(mod->bangList->at(0).musics.at(0)->pSrc, QStringLiteral("发现页->排行榜->热[16]"));
  const auto count = svc.requests.size();
  // Module id 0 answers empty without sending a request.
  EXPECT_FALSE(QCoro::waitFor(RecommendModModel::loadModule(0, {})));
  EXPECT_EQ(svc.requests.size(), count) << "no request for a module id below 1";
}

namespace {

// Backs SearchPrefs with a map, where an absent key reads as an empty QString. The lambdas capture
// this, so the store must outlive the models using its prefs.
struct MemoryPrefs {
  std::map<QString, QString> values;
  SearchPrefs prefs() {
    return {[this](const QString& k) { return values.count(k) ? values[k] : QString(); },
            [this](const QString& k, const QString& v) { values[k] = v; },
            [this](const QString& k) { values.erase(k); }};
  }
};

}  // namespace

TEST(SearchKeywordModel, HistoryKeepsFiveNewestExactMatches) {
  MemoryPrefs store;
  SearchKeywordModel model(store.prefs());
  int notified = 0;
  QObject::connect(&model, &SearchKeywordModel::changed, [&] { ++notified; });
  // History is newest first and case-sensitive: the second "A" moves to the front and "a" is a
  // separate entry, giving a, A, B. changed fires once per setKeyword, duplicates included.
  for (const char* k : {"A", "B", "A", "a"}) model.setKeyword(QString::fromLatin1(k));
  EXPECT_EQ(model.historyKeywords(), QStringList({"a", "A", "B"}));
  EXPECT_EQ(notified, 4);
  // Four more keywords push the total past five, so the oldest, A and B, drop out.
  for (const char* k : {"C", "D", "E", "F"}) model.setKeyword(QString::fromLatin1(k));
  EXPECT_EQ(model.historyKeywords(), QStringList({"F", "E", "D", "C", "a"}));
  // Each change is stored as JSON under searchHistory, with the hint text beside the keywords.
  EXPECT_EQ(store.values[QStringLiteral("searchHistory")],
            QStringLiteral(R"({"historyKeywords":["F","E","D","C","a"],"hintText":"林一川"})"));

  SearchKeywordModel restarted(store.prefs());
  int restoredNotified = 0;
  QObject::connect(&restarted, &SearchKeywordModel::changed, [&] { ++restoredNotified; });
  // init() reads the stored history back and emits changed once.
  restarted.init();
  EXPECT_EQ(restarted.historyKeywords(), model.historyKeywords());
  EXPECT_EQ(restoredNotified, 1);

  // deleteKeywords() removes the stored key, so a new model starts from defaults.
  restarted.deleteKeywords();
  EXPECT_EQ(store.values.count(QStringLiteral("searchHistory")), 0u);
  SearchKeywordModel third(store.prefs());
  third.init();
  EXPECT_TRUE(third.historyKeywords().isEmpty());
  EXPECT_EQ(third.hintText(), SearchStoreData::defaultHintText());
}

TEST(SearchKeywordModel, UnreadableStoredHistoryKeepsDefaults) {
  // Not JSON, a non-object, a non-string keyword, a non-string hint: each is rejected whole,
  // leaving empty history and the default hint.
  for (const char* text : {"not json", "[1]", R"({"historyKeywords":[1]})", R"({"hintText":5})"}) {
    MemoryPrefs store;
    store.values[QStringLiteral("searchHistory")] = QString::fromLatin1(text);
    SearchKeywordModel model(store.prefs());
    model.init();
    EXPECT_TRUE(model.historyKeywords().isEmpty()) << text;
    EXPECT_EQ(model.hintText(), SearchStoreData::defaultHintText()) << text;
  }
}

TEST(SearchResultModel, PagesAppendAndCount) {
  SearchResultModel<SearchResultAlbumData> model;
  // Before any page, nextPn() is 0.
  EXPECT_EQ(model.nextPn(), 0);
  auto page = [](int n) {
    SearchResultAlbumData p;
    p.total = 120;
    p.resultList.emplace();
    for (int i = 0; i < n; ++i) p.resultList->append(AlbumItem{});
    return p;
  };
  model.setValue(page(50));
  EXPECT_EQ(model.value()->pn, 1);
  EXPECT_EQ(model.value()->total, 120);
  // Appended, 50 + 50 items give pn 2.
  model.setValue(page(50));
  EXPECT_EQ(model.value()->pn, 2);
  EXPECT_EQ(model.value()->total, 100) << "total becomes the number of items held";
  model.setValue(page(0));
  EXPECT_EQ(model.nextPn(), 2) << "an empty page does not move pn";
  SearchResultAlbumData unset;
  EXPECT_THROW(model.setValue(unset), std::logic_error) << "a page read without resultList";
  // The throw leaves the 100 items held.
  EXPECT_EQ(model.value()->resultList->size(), 100);
}

TEST(SearchUtil, TraceId) {
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(2, Qt::UTC);
  // The trace id joins msecs, the user id (or 0 when empty) and the keyword with underscores: 2,
  // empty and K give 2_0_K.
  EXPECT_EQ(SearchUtil::getTID(t, {}, QStringLiteral("K")), QStringLiteral("2_0_K"));
  EXPECT_EQ(SearchUtil::getTID(t, QStringLiteral("u"), QStringLiteral("晴天")),
            QStringLiteral("2_u_晴天"));
}

#include "models_test.moc"
