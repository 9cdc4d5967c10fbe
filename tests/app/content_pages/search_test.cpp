// Search against the music service fake: the box's suggestion requests as a
// user types (an older answer never replaces a newer text's suggestions),
// the keys that move and confirm the selection, the hot words and history
// panel, the debug access text; then the result tabs: the tab in step on
// every result page, pages that advance only with results, duplicate songs
// dropped, the statistics records and the failed first request.
#include <gtest/gtest.h>
#include <QStringList>
#include <fstream>
#include <memory>

#include "config/test_entry_switch.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "log/lr_log.h"
#include "models/search/search_keyword_model.h"
#include "pages/search/hint/search_text_field_hint_model.h"
#include "pages/search/result/search_result_models.h"
#include "pages/search/search_route.h"
#include "pages_support.h"
#include "testing_dirs.h"

namespace {

using pagestest::json;
using pagestest::PagesTest;

// A keyword model whose history lives in memory.
struct MemoryPrefs {
  // Keys and values the keyword model stores; the history test reads this map directly to check
  // that deleting history removes the "searchHistory" key.
  QHash<QString, QString> values;
  // Returns read, write and remove callbacks that each capture this, so the MemoryPrefs must
  // outlive any SearchPrefs built from it.
  SearchPrefs prefs() {
    return {[this](const QString& k) { return values.value(k); },
            [this](const QString& k, const QString& v) { values.insert(k, v); },
            [this](const QString& k) { values.remove(k); }};
  }
};

class SearchTest : public PagesTest {
 protected:
  // Declared before keywords on purpose: members are built in order, so the map exists before
  // keywords takes its callbacks, and it is destroyed after them.
  MemoryPrefs prefs;
  SearchKeywordModel keywords{prefs.prefs()};
  // Toast texts and route pushes reported by the box's hooks; the result pages' context appends to
  // the same pushes list.
  QStringList toasts;
  QList<QPair<QString, RouteArgs>> pushes;
  // Suggestion answers that came back. An answer may come after its test
  // has ended (TearDown drops the requester while a request waits), so the
  // count is shared and the coroutine holds copies, not the requester's
  // captures.
  std::shared_ptr<int> answers = std::make_shared<int>(0);
  // Reads the shared count of suggestion answers; type() compares it before and after a text
  // change.
  int answered() const { return *answers; }

  // Wraps another requester and counts only answers to suggestion requests, never other paths; a
  // request that throws never raises the count. inner and answers are taken by value so the
  // coroutine frame keeps its own copies.
  static QCoro::Task<std::optional<CatalogueReply>> countingTips(CatalogueRequester inner,
                                                                 std::shared_ptr<int> answers,
                                                                 CatalogueRequest r) {
    // The path is read here because r is moved into inner on the next line.
    const bool tip = r.path == QLatin1String("search/tip/v2/list");
    auto reply = co_await inner(std::move(r));
    // Counted after the reply arrives, so the count tracks answers, not requests sent.
    if (tip) ++*answers;
    co_return reply;
  }

  // The base SetUp first installs the plain service-client requester; this replaces it with a
  // counting wrapper around a fresh one, and the base TearDown resets it to empty.
  void SetUp() override {
    PagesTest::SetUp();
    CatalogueRequester inner = serviceClientCatalogueRequester();
    // answers is captured as a copy of the shared pointer, so a late answer still has a live
    // counter after the fixture is gone.
    CatalogueService::setRequester([inner, answers = answers](CatalogueRequest r) {
      return countingTips(inner, answers, std::move(r));
    });
    // Starts every test with the switch off, so a debug text can be shown to turn it on.
    TestEntrySwitch::instance()->resetForTesting();
  }

  // Each call builds a new box whose hooks feed this fixture's lists and share its keyword model.
  std::unique_ptr<SearchTextFieldHintModel> box() {
    SearchTextFieldHintModel::Hooks h;
    h.keywords = &keywords;
    h.toast = [this](const QString& t) { toasts.append(t); };
    h.push = [this](const QString& r, const RouteArgs& a) { pushes.append({r, a}); };
    h.turnOnTestEntry = [] { TestEntrySwitch::instance()->turnOn(); };
    // The ASCII form and its full-width twin; the history test checks that either one turns the
    // test entry on.
    h.debugAccessText = QStringLiteral("*#*#test#*#*");
    h.debugAccessTextFullWidth = QStringLiteral("＊＃＊＃test＃＊＃＊");
    return std::make_unique<SearchTextFieldHintModel>(h);
  }
  // Types text into the box and waits for its suggestions.
  void type(SearchTextFieldHintModel& b, const QString& text) {
    // Snapshot first, so the wait below needs a new answer; every typed text must therefore
    // produce a suggestion request, or the assertion fails.
    const int before = answered();
    b.textChanged(text);
    // A failed ASSERT in this void helper ends only the helper; the calling test runs on.
    ASSERT_TRUE(svc::spinUntil([&] { return answered() > before; }));
  }
  // Presses a key and lets the bus deliver the selection move.
  void press(SearchTextFieldHintModel& b, int key) {
    // The subscription lives only until press returns, so later bus events are not counted.
    int seen = 0;
    Subscription s = eventBus().on<SearchHintKeyDownEvent>(
        nullptr, [&](const SearchHintKeyDownEvent&) { ++seen; });
    b.keyPressed(key);
    ASSERT_TRUE(svc::spinUntil([&] { return seen > 0; }));
  }
  static std::vector<std::string> tipKeywords() {
    std::vector<std::string> out;
    for (const auto& r : svc::apiRequests("/api/search/tip/v2/list"))
      out.push_back(r.at("query").value("keyword", "<none>"));
    return out;
  }
};

// Each changed text, the empty one included, sends one suggestion request.
TEST_F(SearchTest, EveryChangedTextAsksForSuggestionsAndAnEmptyBoxShowsHotWordsAndHistory) {
  auto b = box();
  b->focusChanged(true);
  type(*b, "晴");
  type(*b, "晴天");
  EXPECT_EQ(b->panelMode(), QStringLiteral("keyword"));
  EXPECT_EQ(b->rowTexts().first(), QStringLiteral("晴天"));
  type(*b, "");
  // The service client leaves an empty value out of the query.
  EXPECT_EQ(tipKeywords(), (std::vector<std::string>{"晴", "晴天", "<none>"}));
  EXPECT_EQ(b->panelMode(), QStringLiteral("default"));

  // The hot words arrive for the open panel (at most 5), then the history.
  ASSERT_TRUE(svc::spinUntil([&] { return keywords.hotData().has_value(); }));
  EXPECT_EQ(b->rowTexts(), (QStringList{"晴天", "林一川", "夜航", "白鹿乐队", "民谣"}));
  // Six rows of 36 (the "热门搜索" head at rows[0] plus five hot words) and 10 more.
  EXPECT_EQ(b->panelHeight(), 6 * 36 + 10);
  keywords.setKeyword(QStringLiteral("河流"));
  keywords.setKeyword(QStringLiteral("光年"));
  // The newest history entry comes first: "光年" was set after "河流".
  EXPECT_EQ(b->rowTexts().mid(5), (QStringList{"光年", "河流"}));
  // Two history rows add 2 * 36 and the "搜索历史" head adds one more 36.
  EXPECT_EQ(b->panelHeight(), 6 * 36 + 10 + 2 * 36 + 36);
  const QVariantList rows = b->rows();
  EXPECT_EQ(rows[0].toMap().value("text"), QStringLiteral("热门搜索"));
  EXPECT_EQ(rows[6].toMap().value("text"), QStringLiteral("搜索历史"));
  EXPECT_TRUE(rows[6].toMap().value("delete").toBool());
  // Numbers count only non-head rows: rows[1..5] hold hot words 0 to 4, so rows[7], the first
  // history row, gets 5.
  EXPECT_EQ(rows[7].toMap().value("number"), 5) << "head rows are not numbered";

  b->deleteHistory();
  EXPECT_TRUE(keywords.historyKeywords().isEmpty());
  EXPECT_FALSE(prefs.values.contains("searchHistory"));
  // rowTexts leaves out head rows, so only the five hot words remain.
  EXPECT_EQ(b->rowTexts().size(), 5);
}

TEST_F(SearchTest, AnOlderAnswerNeverReplacesTheNewerTextsSuggestions) {
  auto b = box();
  b->focusChanged(true);
  // The first text's answer comes late.
  svc::apiControl("POST", "/__control/faults",
                  {{"path", "/api/search/tip/v2/list"}, {"stall_ms", 400}, {"times", 1}});
  b->textChanged(QStringLiteral("夜"));
  b->textChanged(QStringLiteral("夜曲"));
  ASSERT_TRUE(svc::spinUntil([&] { return answered() == 2; }));
  auto asked = tipKeywords();
  // Sorted so the check does not depend on the order the stalled and unstalled requests were
  // recorded.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"夜", "夜曲"}));
  // Only the newer text's suggestion shows, though the older answer arrived last.
  EXPECT_EQ(b->rowTexts(), QStringList{"夜曲"});
  EXPECT_EQ(b->currentText(), QStringLiteral("夜曲"));
}

TEST_F(SearchTest, ArrowKeysMoveTheSelectionAndEnterSearchesTheSelectedRow) {
  // Overrides the suggestion envelope with three results of tag types 1, 3 and 4.
  svc::setState({{"envelopes",
                  {{"search/tip/v2/list",
                    {{"code", 200},
                     {"msg", "success"},
                     {"data",
                      {{"resultList",
                        {{{"relword", "夜曲"}, {"tagType", 1}},
                         {{"relword", "夜航"}, {"tagType", 3}},
                         {{"relword", "夜跑"}, {"tagType", 4}}}}}}}}}}});
  auto b = box();
  b->focusChanged(true);
  type(*b, "夜");
  ASSERT_EQ(b->rowTexts(), (QStringList{"夜曲", "夜航", "夜跑"}));
  const QVariantList rows = b->rows();
  // rows carries one extra leading row, so rows[1..3] match rowTexts[0..2].
  EXPECT_EQ(rows[1].toMap().value("tag"),
            QStringLiteral("assets/images/search/icon_tip_lyric.png"));
  EXPECT_EQ(rows[2].toMap().value("tag"), QString()) << "tag type 3 has no picture";
  EXPECT_EQ(rows[3].toMap().value("tag"), QStringLiteral("assets/images/search/icon_tip_hot.png"));
  // Three suggestion rows, 10, and another 36 for the extra row at rows[0].
  EXPECT_EQ(b->panelHeight(), 3 * 36 + 10 + 36);

  struct Step {
    int key;
    int index;
  };
  // The selection clamps at both ends: Up at the first row stays at 0, Down at the last row stays
  // at 2, then Up goes back to 1.
  const Step steps[] = {{Qt::Key_Up, 0},   {Qt::Key_Up, 0},   {Qt::Key_Down, 1},
                        {Qt::Key_Down, 2}, {Qt::Key_Down, 2}, {Qt::Key_Up, 1}};
  for (const Step& s : steps) {
    press(*b, s.key);
    EXPECT_EQ(b->curIndex(), s.index);
    // selectedText follows curIndex into rowTexts, not into rows with its extra row.
    EXPECT_EQ(b->selectedText(), b->rowTexts().at(s.index));
  }
  EXPECT_FALSE(b->keyPressed(Qt::Key_A)) << "other keys pass on";
  // Enter with a selection is handled (true) and searches row 1, "夜航".
  EXPECT_TRUE(b->keyPressed(Qt::Key_Return));
  ASSERT_EQ(pushes.size(), 1);
  EXPECT_EQ(pushes[0].first, QStringLiteral("searchResultDefaultPage"));
  EXPECT_EQ(SearchRoute::keyword(pushes[0].second.value), QStringLiteral("夜航"))
      << "the selected row, not the typed text";
  EXPECT_EQ(SearchRoute::pSrc(pushes[0].second.value), QStringLiteral("top"));
  // Confirming closes the panel, clears the selection and records the keyword in history.
  EXPECT_FALSE(b->panelOpen());
  EXPECT_EQ(b->selectedText(), QString());
  EXPECT_EQ(keywords.historyKeywords(), QStringList{"夜航"});
  // Enter without a selection is the box's own search.
  EXPECT_FALSE(b->keyPressed(Qt::Key_Return));
}

TEST_F(SearchTest, ConfirmedSearchesKeepFiveHistoryEntriesAndEmptyOrDebugTextsSearchNothing) {
  auto b = box();
  // Seven searches with "二" repeated: after 一 to 五 the history is 五四三二一, the second "二" moves to
  // the front (二五四三一), and "六" pushes 一 out, leaving 六二五四三.
  for (const char* k : {"一", "二", "三", "四", "五", "二", "六"})
    b->doSearch(QString::fromUtf8(k));
  EXPECT_EQ(keywords.historyKeywords(), (QStringList{"六", "二", "五", "四", "三"}));
  EXPECT_EQ(pushes.size(), 7) << "a repeated keyword opens a result page too";
  // Both pushes search "二", yet their route arguments differ.
  EXPECT_NE(pushes[1].second, pushes[5].second);

  // An empty text only shows a toast: no push, no history entry.
  b->doSearch(QString());
  EXPECT_EQ(toasts, QStringList{"请输入要搜索的内容"});
  // The first form has surrounding spaces; the switch is reset each time so each form must turn it
  // on alone.
  for (const char* debug : {"  *#*#test#*#* ", "＊＃＊＃test＃＊＃＊"}) {
    TestEntrySwitch::instance()->resetForTesting();
    b->doSearch(QString::fromUtf8(debug));
    EXPECT_TRUE(TestEntrySwitch::instance()->isOn()) << debug;
  }
  // Still seven: neither the empty text nor the debug texts opened a result page or changed the
  // history.
  EXPECT_EQ(pushes.size(), 7);
  EXPECT_EQ(keywords.historyKeywords().first(), QStringLiteral("六"));
}

// ------------------------------------------------------------------ results

struct Record {
  // The action name, the fields flattened by LRLog::fieldsText, and the optional client time
  // passed with them.
  QString act;
  QString fields;
  std::optional<QString> clientTime;
};

class SearchResults : public SearchTest {
 protected:
  QList<Record> records;
  QList<SongList> played;

  // Wires statistics records, temporary plays and route pushes into this fixture's lists, with the
  // shared keyword model.
  SearchResultContext context() {
    SearchResultContext c;
    c.keywords = &keywords;
    c.sendMsg = [this](const QString& act, const nlohmann::ordered_json& f,
                       std::optional<QString> t) {
      records.append({act, LRLog::fieldsText(f), std::move(t)});
    };
    c.playTemp = [this](const SongList& l) { played.append(l); };
    c.push = [this](const QString& r, const RouteArgs& a) { pushes.append({r, a}); };
    return c;
  }
  // Sets the shared keyword before building the page; result tabs read it when they load, which is
  // why the records test sets it back after opening a second page.
  std::unique_ptr<SearchResultPageModel> openPage(const QString& keyword) {
    keywords.setKeyword(keyword);
    auto page = std::make_unique<SearchResultPageModel>(context());
    page->setRouteArgs(SearchRoute::args(keyword, QStringLiteral("top")).value);
    return page;
  }
  // Waits until neither the view's loading flag nor its loader state says loading.
  static void waitIdle(SearchResultViewModel* v) {
    ASSERT_TRUE(svc::spinUntil(
        [&] { return !v->loading() && v->loaderState()->state() != ViewLoaderState::Loading; }));
  }
  // The pn value of each recorded request, in order, or "" where none was sent.
  static std::vector<std::string> pagesAsked(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : svc::apiRequests(path)) out.push_back(r.at("query").value("pn", ""));
    return out;
  }
  // Songs named "晴<n>" with ids from 5001, then the given ids again; each a
  // copy of the fixture's first song.
  static json songs(int n, std::vector<int> repeats, int more) {
    std::ifstream in(lirra::testing::testingDir() + "/fakes/fixtures/catalogue.json");
    const json model = json::parse(in).at("songs").at(0);
    json out = json::array();
    auto add = [&](int id) {
      json s = model;
      s["id"] = id;
      s["name"] = s["songName"] = "晴" + std::to_string(id);
      s["musicRid"] = "MUSIC_" + std::to_string(id);
      out.push_back(s);
    };
    // Example: songs(50, {5001, 5002}, 3) gives 5001..5050, then 5001 and 5002 again, then
    // 5051..5053, 55 songs in all.
    for (int i = 0; i < n; ++i) add(5001 + i);
    for (int id : repeats) add(id);
    for (int i = 0; i < more; ++i) add(5001 + n + i);
    return out;
  }
};

TEST_F(SearchResults, TabsStayInStepAndEachLoadsWhenFirstShown) {
  auto one = openPage(QStringLiteral("晴"));
  // A second page with the same keyword, to see the tab change reach it over the event bus.
  auto two = openPage(QStringLiteral("晴"));
  EXPECT_EQ(one->heading(), QStringLiteral("搜索 晴"));
  ASSERT_EQ(one->views().size(), 4);
  one->views()[0]->shown();
  waitIdle(one->views()[0]);
  // Showing the song tab leaves the playlist tab unrequested.
  EXPECT_EQ(asked("/api/search/playlist/list"), 0u) << "a tab asks only once it shows";

  QList<QPair<QString, qint64>> changes;
  Subscription s = eventBus().on<SearchResultPageChangeEvent>(
      nullptr, [&](const SearchResultPageChangeEvent& e) {
        changes.append({e.tabName, e.index});
      });
  one->setCurrentTab(1);
  ASSERT_TRUE(svc::spinUntil([&] { return two->currentTab() == 1; }));
  // One change event, named for the playlist tab "歌单" at index 1.
  EXPECT_EQ(changes, (QList<QPair<QString, qint64>>{{QStringLiteral("歌单"), 1}}));
  one->views()[1]->shown();
  waitIdle(one->views()[1]);
  EXPECT_EQ(one->views()[1]->loaderState()->state(), int(ViewLoaderState::Succeed));
  // The first page asked is pn "0".
  EXPECT_EQ(pagesAsked("/api/search/playlist/list"), std::vector<std::string>{"0"});
}

TEST_F(SearchResults, PlaylistAlbumAndArtistTabsFillTheCardGrid) {
  auto page = openPage(QStringLiteral("晴"));
  const std::pair<int, CardGridModel::Kind> tabs[] = {{1, CardGridModel::Kind::playlist},
                                                      {2, CardGridModel::Kind::album},
                                                      {3, CardGridModel::Kind::artist}};
  for (const auto& [number, kind] : tabs) {
    SearchResultViewModel* v = page->views()[number];
    v->shown();
    waitIdle(v);
    CardGridModel* cards = v->cardGrid();
    ASSERT_GT(v->count(), 0) << number;
    ASSERT_EQ(cards->count(), v->count()) << number;
    EXPECT_EQ(cards->data(cards->index(0), CardGridModel::KindRole).toInt(), int(kind));
    EXPECT_EQ(cards->playSource(), QStringLiteral("top->search"));
    const QString sub = cards->data(cards->index(0), CardGridModel::SubLineRole).toString();
    if (kind == CardGridModel::Kind::playlist) {
      EXPECT_TRUE(sub.endsWith("首")) << sub.toStdString();
    }
    if (kind == CardGridModel::Kind::artist) {
      EXPECT_TRUE(sub.isEmpty() || sub.startsWith("专辑:") || sub.startsWith("单曲:"))
          << sub.toStdString();
    }
  }
}

TEST_F(SearchResults, PagesAdvanceOnlyWithResultsAndDuplicateSongsAreDropped) {
  // 55 songs: a first page of 50, then the remaining five, two of them repeats.
  svc::setState({{"catalogue_patch", {{"songs", songs(50, {5001, 5002}, 3)}}},
                 {"search_repeat", {{"times", 1}, {"duplicate", true}}}});
  auto page = openPage(QStringLiteral("晴"));
  SearchResultViewModel* v = page->views()[0];
  v->shown();
  waitIdle(v);
  ASSERT_EQ(v->loaderState()->state(), int(ViewLoaderState::Succeed));
  EXPECT_EQ(v->count(), 50);
  // At most four pulls, stopping once the footer reports no more.
  for (int i = 0; i < 4 && v->refreshController()->status() != RefreshController::NoMore; ++i) {
    v->refreshController()->pulledPastEnd(true);
    ASSERT_TRUE(svc::spinUntil([&] { return !v->loading(); }));
  }
  // Page 1 brought 5001, 5002 and 5051 to 5053; the empty page 2 ended paging.
  EXPECT_EQ(pagesAsked("/api/search/music/list"), (std::vector<std::string>{"0", "1", "2"}))
      << "page 1 had results, page 2 was empty";
  EXPECT_EQ(v->refreshController()->status(), int(RefreshController::NoMore));
  // 50 plus the three new songs; the repeats 5001 and 5002 are dropped.
  EXPECT_EQ(v->count(), 53) << "the two songs shown already are dropped";
  EXPECT_EQ(v->songs()->songs->size(), 53);
  for (const auto& r : svc::apiRequests("/api/search/music/list")) {
    EXPECT_EQ(r.at("query").value("rn", ""), "50");
    EXPECT_EQ(r.at("query").value("keyword", ""), "晴");
    EXPECT_EQ(r.at("query").value("correct", ""), "1");
  }

  // A song row plays that song alone as the temporary stream.
  v->playSong(2);
  ASSERT_EQ(played.size(), 1);
  EXPECT_EQ(played[0].id, -12);
  EXPECT_EQ(played[0].name, QStringLiteral("搜索推荐"));
  ASSERT_EQ(played[0].songs->size(), 1);
  EXPECT_EQ(played[0].songs->at(0)->id, 5003);
  ASSERT_TRUE(played[0].recommendInfo);
  // The keyword "晴" percent-encoded as UTF-8.
  EXPECT_EQ(played[0].recommendInfo->info, QStringLiteral("&searchKey=%E6%99%B4"));
  EXPECT_EQ(played[0].songs->at(0)->pSrc, QStringLiteral("搜索->歌曲"));
}

TEST_F(SearchResults, RecordsCarryTheirFieldsForResultsNoResultsFailuresAndClicks) {
  auto page = openPage(QStringLiteral("晴"));
  SearchResultViewModel* albums = page->views()[2];
  // A keyword with no results, opened second, so the shared keyword is now "zzz".
  auto empty = openPage(QStringLiteral("zzz"));
  SearchResultViewModel* none = empty->views()[2];
  none->shown();
  waitIdle(none);
  EXPECT_EQ(none->loaderState()->state(), int(ViewLoaderState::NoData));
  const QString tid = none->tid();
  EXPECT_TRUE(tid.endsWith(QStringLiteral("_zzz"))) << tid.toStdString();
  // Only one record so far: the "晴" page's album tab has not been shown.
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(records[0].act, QStringLiteral("LIR_SEARCH"));
  EXPECT_EQ(records[0].fields, QStringLiteral("|STYPE:4|TID:") + tid +
                                   QStringLiteral("|STEP:1|KEY:zzz|DIGEST:2|KEY_FROM:70004"));

  // Set back to "晴" before a tab of the first page loads, since openPage("zzz") changed it.
  keywords.setKeyword(QStringLiteral("晴"));
  SearchResultViewModel* artists = page->views()[3];
  artists->shown();
  waitIdle(artists);
  ASSERT_EQ(records.size(), 2);
  EXPECT_TRUE(records[1].fields.startsWith(QStringLiteral("|STYPE:2|")))
      << records[1].fields.toStdString();
  ASSERT_GE(artists->count(), 1);
  // A card click adds its own record (STYPE 1, with INDEX) and pushes the artist page.
  artists->clickCard(0);
  ASSERT_EQ(records.size(), 3);
  EXPECT_EQ(records[2].fields, QStringLiteral("|STYPE:1|TID:") + artists->tid() +
                                   QStringLiteral("|STEP:2|KEY:晴|DIGEST:3|INDEX:0"));
  EXPECT_EQ(records[2].clientTime, QStringLiteral("2025-06-15 23:06:40"));
  ASSERT_EQ(pushes.size(), 1);
  EXPECT_EQ(pushes[0].first, QStringLiteral("detailArtistPage"));
  ASSERT_TRUE(pushes[0].second.artist);
  // The artist page receives the trace id of the tab it came from.
  EXPECT_EQ(pushes[0].second.artist->searchTID, artists->tid());

  // A failed first request (also an answer with another code) ends in
  // Failed with STYPE 3; the retry loads the tab.
  svc::apiControl("POST", "/__control/faults",
                  {{"path", "/api/search/album/list"}, {"status", 500}});
  albums->shown();
  waitIdle(albums);
  svc::apiControl("DELETE", "/__control/faults");
  EXPECT_EQ(albums->loaderState()->state(), int(ViewLoaderState::Failed));
  EXPECT_TRUE(records.last().fields.startsWith(QStringLiteral("|STYPE:3|")));
  // The request now succeeds but the envelope carries code "201".
  svc::setState({{"catalogue_errors", {{"search/album/list", {{"code", "201"}}}}}});
  albums->retry();
  waitIdle(albums);
  EXPECT_EQ(albums->loaderState()->state(), int(ViewLoaderState::Failed))
      << "another code on a first load fails, never loads for ever";
  svc::setState({{"catalogue_errors", nullptr}});
  // With the override cleared, the retry loads and records STYPE 2.
  albums->retry();
  waitIdle(albums);
  EXPECT_EQ(albums->loaderState()->state(), int(ViewLoaderState::Succeed));
  EXPECT_TRUE(records.last().fields.startsWith(QStringLiteral("|STYPE:2|")));
}

TEST_F(SearchResults, TopBarRefreshStartsAShownTabAgainUnlessItIsLoading) {
  auto page = openPage(QStringLiteral("晴"));
  SearchResultViewModel* v = page->views()[0];
  // Stalls the first song request for 300 ms so the refresh below arrives while it is loading.
  svc::apiControl("POST", "/__control/faults",
                  {{"path", "/api/search/music/list"}, {"stall_ms", 300}, {"times", 1}});
  v->shown();
  // Still loading: the refresh changes nothing.
  eventBus().fire(PageRefreshEvent{});
  waitIdle(v);
  EXPECT_EQ(pagesAsked("/api/search/music/list"), std::vector<std::string>{"0"});
  const QString firstTid = v->tid();
  // Moving the test clock gives the next load a new search time.
  svc::testClock().advance(1000);
  eventBus().fire(PageRefreshEvent{});
  // Waits for the second request first; waitIdle alone could return before the refresh starts.
  ASSERT_TRUE(svc::spinUntil([&] { return pagesAsked("/api/search/music/list").size() == 2; }));
  waitIdle(v);
  EXPECT_EQ(pagesAsked("/api/search/music/list"), (std::vector<std::string>{"0", "0"}));
  EXPECT_NE(v->tid(), firstTid) << "a new search time, so a new trace id";
  // Only tabs that were shown ever request.
  EXPECT_EQ(asked("/api/search/playlist/list"), 0u) << "tabs never shown stay unloaded";
}

}  // namespace
