/*
 * Runs the search result page. SearchResultPageModel builds one SearchResultViewModel per title
 * from the first route arguments it receives, and tracks the current tab through
 * SearchResultPageChangeEvent. Each SearchResultViewModel wraps the tab model chosen by its index
 * and turns that model's collected items into song rows or cards. A view model loads on its first
 * shown call, on retry, on a PageRefreshEvent after it has started, and on the refresh
 * controller's requests for more. doRequest sends first-load outcomes to the loader state and
 * later ones to the refresh controller, and sends a LIR_SEARCH record. SearchResultContext carries
 * the log, play and navigation actions, which app() binds to the app's services.
 */
#include "pages/search/result/search_result_models.h"

#include <QPointer>
#include <QUrl>
#include <variant>

#include "data/detail_data.h"
#include "data/song_list_info.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/playback/recommend_playlist.h"
#include "models/provider_store.h"
#include "models/search/search_keyword_model.h"
#include "pages/search/search_route.h"
#include "route/page_routers.h"
#include "utils/time_formatter.h"
#include "widget/song_item/song_view_data.h"

using Json = nlohmann::ordered_json;

// Holds exactly one tab object, set by the constructor; visit forwards to whichever one it is.
struct SearchResultViewModel::Tab {
  std::variant<std::shared_ptr<SearchResultSongTab>, std::shared_ptr<SearchResultSongListTab>,
               std::shared_ptr<SearchResultAlbumTab>, std::shared_ptr<SearchResultArtistTab>>
      tab;

  template <typename Fn>
  decltype(auto) visit(Fn&& fn) const {
    // fn receives the tab object itself, not its shared_ptr.
    return std::visit([&](const auto& t) -> decltype(auto) { return fn(*t); }, tab);
  }
  // The collected items of the tab's model (empty while none is stored).
  template <typename T>
  const QList<T>* items() const {
    const QList<T>* out = nullptr;
    visit([&](const auto& t) {
      using Page = std::decay_t<decltype(*t.model()->value())>;
      // Matches at compile time on the element type of the tab's resultList. For example,
      // items<AlbumItem> on the song tab stays null, which is why cards and rebuildCards try every
      // type.
      if constexpr (std::is_same_v<decltype(Page::resultList), std::optional<QList<T>>>) {
        if (t.model() && t.model()->value() && t.model()->value()->resultList)
          out = &*t.model()->value()->resultList;
      }
    });
    return out;
  }
};

SearchResultContext SearchResultContext::app() {
  SearchResultContext c;
  c.sendMsg = [](const QString& act, const Json& fields, std::optional<QString> clientTime) {
    LRLog::sendMsg(act, fields, std::move(clientTime));
  };
  c.playTemp = [](const SongList& list) {
    RecommendPlaylist::getInstance().playTempRecommendSongList(list);
  };
  c.push = [](const QString& route, const RouteArgs& args) { pushInnerNamed(route, args); };
  return c;
}

// The order fixes the tab numbers: index 0 to 3 matches the constructor's switch.
const QStringList& SearchResultViewModel::titles() {
  static const QStringList t{QStringLiteral("歌曲"), QStringLiteral("歌单"), QStringLiteral("专辑"),
                             QStringLiteral("歌手")};
  return t;
}

SearchResultViewModel::SearchResultViewModel(int number, QString keyword, QString pagePSrc,
                                             SearchResultContext ctx, QObject* parent)
    : QObject(parent),
      m_number(number),
      m_keyword(std::move(keyword)),
      m_pagePSrc(std::move(pagePSrc)),
      m_ctx(std::move(ctx)),
      m_tab(std::make_shared<Tab>()) {
  // Same source as cardSrc in clickCard.
  m_cardGrid.setPlaySource(m_pagePSrc + QStringLiteral("->search"));
  connect(this, &SearchResultViewModel::resultsChanged, this, &SearchResultViewModel::rebuildCards);
  const QString src = pSrc();
  switch (number) {
    case 0:
      m_tab->tab = std::make_shared<SearchResultSongTab>(m_keyword, src, m_ctx.keywords);
      break;
    case 1:
      m_tab->tab = std::make_shared<SearchResultSongListTab>(m_keyword, src, m_ctx.keywords);
      break;
    case 2:
      m_tab->tab = std::make_shared<SearchResultAlbumTab>(m_keyword, src, m_ctx.keywords);
      break;
    // Any number other than 0, 1 and 2, negatives included, gets the artist tab.
    default:
      m_tab->tab = std::make_shared<SearchResultArtistTab>(m_keyword, src, m_ctx.keywords);
      break;
  }
  // Loads for more pages pass false, and doRequest drops them while another load runs.
  connect(&m_refresh, &RefreshController::loadRequested, this,
          [this] { GuardedZone::guarded(doRequest(false)); });
  m_refreshSub = eventBus().on<PageRefreshEvent>(this, [this](const PageRefreshEvent&) {
    // Refreshes only a tab that has started and is not in its first load.
    if (m_started && m_loader.state() != ViewLoaderState::Loading) forceRefreshPage();
  });
}

SearchResultViewModel::~SearchResultViewModel() = default;

QString SearchResultViewModel::tid() const {
  return m_tab->visit([](const auto& t) { return t.tid(); });
}

QVariant SearchResultViewModel::songListValue() const {
  return QVariant::fromValue(m_songs);
}

int SearchResultViewModel::count() const {
  return m_tab->visit([](const auto& t) {
    return t.model() && t.model()->value() && t.model()->value()->resultList
               ? int(t.model()->value()->resultList->size())
               : 0;
  });
}

// At most one loop yields items, since items returns non-null only for the tab's own type; the
// song tab gives an empty list.
QVariantList SearchResultViewModel::cards() const {
  QVariantList out;
  if (const auto* lists = m_tab->items<SearchSongListData>())
    for (const SearchSongListData& l : *lists)
      out.append(QVariantMap{{"name", l.name},
                             {"pic", l.pic},
                             {"sub", QString::number(l.musicnum) + QStringLiteral("首")},
                             {"sub2", QString()}});
  if (const auto* albums = m_tab->items<AlbumItem>())
    for (const AlbumItem& a : *albums)
      out.append(
          QVariantMap{{"name", a.name}, {"pic", a.pic}, {"sub", a.artist}, {"sub2", a.showtime}});
  if (const auto* artists = m_tab->items<ArtistItem>())
    for (const ArtistItem& a : *artists)
      out.append(QVariantMap{{"name", a.name},
                             {"pic", a.pic},
                             {"sub", QString::number(a.songNum) + QStringLiteral("首歌曲")},
                             {"sub2", QString()}});
  return out;
}

void SearchResultViewModel::rebuildCards() {
  const QString trace = tid();
  if (const auto* lists = m_tab->items<SearchSongListData>()) {
    QList<SongListInfo> infos;
    for (const SearchSongListData& l : *lists) infos.append(SongListInfo::fromSearchData(l));
    m_cardGrid.setPlaylists(infos, trace);
  } else if (const auto* albums = m_tab->items<AlbumItem>()) {
    m_cardGrid.setAlbums(*albums, trace);
  } else if (const auto* artists = m_tab->items<ArtistItem>()) {
    m_cardGrid.setArtists(*artists, trace);
  }
}

void SearchResultViewModel::rebuildSongs() {
  // A new list object each time, so that the rows see the change.
  auto list = std::make_shared<SongList>(-12, QStringLiteral("搜索推荐"));
  // Only the song tab fills the list; the other tabs publish an empty one.
  if (const auto* songs = m_tab->items<SongPtr>()) *list->songs = *songs;
  m_songs = list;
}

// Loads once; later shown calls do nothing, while retry always loads.
void SearchResultViewModel::shown() {
  if (m_started) return;
  m_started = true;
  GuardedZone::guarded(doRequest(true));
}

void SearchResultViewModel::retry() {
  m_started = true;
  GuardedZone::guarded(doRequest(true));
}

// The reset and the empty rows are published before the reload, so old results are gone while the
// tab is Loading.
void SearchResultViewModel::forceRefreshPage() {
  m_tab->visit([](auto& t) { t.reset(); });
  rebuildSongs();
  emit resultsChanged();
  GuardedZone::guarded(doRequest(true));
}

// doRequest sends stype 2 for results, 3 for failure and 4 for empty. Without a keyword model, the
// view's own keyword and a fixed key source are used.
void SearchResultViewModel::sendResultRecord(int stype) {
  if (!m_ctx.sendMsg) return;
  const SearchKeywordModel* k = SearchTabDetail::keywordModel(m_ctx.keywords);
  Json f = Json::object();
  f["STYPE"] = stype;
  f["TID"] = tid().toStdString();
  f["STEP"] = 1;
  f["KEY"] = (k ? k->keyword() : m_keyword).toStdString();
  f["DIGEST"] = m_number;
  f["KEY_FROM"] = k ? k->keyFrom() : 70004;
  m_ctx.sendMsg(QStringLiteral("LIR_SEARCH"), f, std::nullopt);
}

QCoro::Task<> SearchResultViewModel::doRequest(bool initRequest) {
  // Later page loads are dropped while one runs. Initial loads always proceed and may overlap, in
  // which case the tab reports Superseded.
  if (!initRequest && m_loading) co_return;
  m_loading = true;
  if (initRequest) m_loader.set(LoaderState::Loading);
  QPointer<SearchResultViewModel> self(this);
  // The local copy keeps the tab alive through the await, even if the view model is destroyed.
  std::shared_ptr<Tab> tab = m_tab;
  const SearchLoad load = co_await tab->visit([&](auto& t) { return t.load(initRequest); });
  if (!self) co_return;
  // A later refresh runs and decides the state.
  if (load == SearchLoad::Superseded) co_return;
  m_loading = false;
  const SearchKeywordModel* k = SearchTabDetail::keywordModel(m_ctx.keywords);
  LRLog::logInfo(QStringLiteral("search"), title(),
                 QStringLiteral("key:") + (k ? k->keyword() : m_keyword) +
                     QStringLiteral(" - correct:") + QString::number(k ? k->correct() : 1) +
                     QStringLiteral(" - pSrc:") + pSrc());
  switch (load) {
    case SearchLoad::Superseded:
    case SearchLoad::Failed:
    // Unchanged is handled like a failure.
    case SearchLoad::Unchanged:
      if (initRequest) {
        m_loader.set(LoaderState::Failed);
        sendResultRecord(3);
      } else {
        m_refresh.loadFailed();
      }
      break;
    case SearchLoad::Results:
      // Songs are rebuilt only on Results. The card grid is rebuilt for every outcome through
      // resultsChanged below.
      rebuildSongs();
      m_loader.set(LoaderState::Succeed);
      m_refresh.loadComplete();
      if (initRequest) sendResultRecord(2);
      break;
    case SearchLoad::Empty:
      if (initRequest) {
        m_loader.set(LoaderState::NoData);
        sendResultRecord(4);
      } else {
        m_refresh.loadNoData();
      }
      break;
  }
  emit resultsChanged();
}

void SearchResultViewModel::playSong(int position) {
  // Plays only the chosen song. The keyword is percent-encoded, so "a b" becomes "a%20b".
  if (position < 0 || position >= m_songs->songs->size() || !m_ctx.playTemp) return;
  SongList list(-12, QStringLiteral("搜索推荐"));
  list.songs->append(m_songs->songs->at(position));
  list.recommendInfo = RecommendInfo(
      RecommendFrom::search,
      {{QStringLiteral("searchKey"), QString::fromUtf8(QUrl::toPercentEncoding(m_keyword))}});
  m_ctx.playTemp(list);
}

void SearchResultViewModel::clickCard(int index) {
  if (index < 0 || index >= count()) return;
  // The tab's stored time is sent as the record's client time.
  const QDateTime started = m_tab->visit([](const auto& t) { return t.dateTime(); });
  if (m_ctx.sendMsg) {
    Json f = Json::object();
    f["STYPE"] = 1;
    f["TID"] = tid().toStdString();
    f["STEP"] = 2;
    f["KEY"] = m_keyword.toStdString();
    f["DIGEST"] = m_number;
    f["INDEX"] = index;
    m_ctx.sendMsg(QStringLiteral("LIR_SEARCH"), f, formatDate(started));
  }
  // The click record is sent even when there is no navigation action.
  if (!m_ctx.push) return;
  RouteArgs args;
  const QString cardSrc = m_pagePSrc + QStringLiteral("->search");
  if (const auto* lists = m_tab->items<SearchSongListData>()) {
    const SongListInfo info = SongListInfo::fromSearchData(lists->at(index));
    args.songList = std::make_shared<SongList>(SongList::fromSongListInfo(info));
    args.songList->searchTID = tid();
    args.songList->lSrc = cardSrc;
    m_ctx.push(QStringLiteral("detailPlaylistPage"), args);
  } else if (const auto* albums = m_tab->items<AlbumItem>()) {
    const AlbumItem& a = albums->at(index);
    args.songList = std::make_shared<SongList>(a.albumId, a.name);
    args.songList->sourceType = 6;
    args.songList->type = SongListType::album;
    args.songList->coverImgUrl = a.pic;
    args.songList->searchTID = tid();
    args.songList->lSrc = cardSrc;
    m_ctx.push(QStringLiteral("detailAlbumPage"), args);
  } else if (const auto* artists = m_tab->items<ArtistItem>()) {
    const ArtistItem& a = artists->at(index);
    args.artist = ArtistPageParam{a.artistId, a.pSrc, tid()};
    m_ctx.push(QStringLiteral("detailArtistPage"), args);
  }
}

SearchResultPageModel::SearchResultPageModel(QObject* parent)
    : SearchResultPageModel(SearchResultContext::app(), parent) {}

SearchResultPageModel::SearchResultPageModel(SearchResultContext ctx, QObject* parent)
    : QObject(parent), m_ctx(std::move(ctx)) {
  m_tabSub = eventBus().on<SearchResultPageChangeEvent>(
      this, [this](const SearchResultPageChangeEvent& e) {
        // Ignores an out-of-range index or the current tab, so setCurrentTab's own event does not
        // emit a second time.
        if (e.index != m_currentTab && e.index >= 0 && e.index < m_views.size()) {
          m_currentTab = int(e.index);
          emit currentTabChanged();
        }
      });
}

void SearchResultPageModel::setRouteArgs(const QVariant& args) {
  // Only the first valid route arguments open the page; later ones are ignored.
  if (m_routeArgs.isValid()) return;
  m_routeArgs = args;
  open(SearchRoute::keyword(args), SearchRoute::pSrc(args));
}

void SearchResultPageModel::open(const QString& keyword, const QString& pSrc) {
  // Views are built once; later open calls keep the first keyword.
  if (!m_views.isEmpty()) return;
  m_keyword = keyword;
  m_pSrc = pSrc;
  for (int i = 0; i < SearchResultViewModel::titles().size(); ++i)
    m_views.append(new SearchResultViewModel(i, keyword, pSrc, m_ctx, this));
  emit changed();
}

QVariantList SearchResultPageModel::viewObjects() const {
  QVariantList out;
  // Passed as QObject* so the view can use each tab's properties.
  for (SearchResultViewModel* v : m_views)
    out.append(QVariant::fromValue(static_cast<QObject*>(v)));
  return out;
}

void SearchResultPageModel::setCurrentTab(int tab) {
  if (tab < 0 || tab >= m_views.size()) return;
  if (tab != m_currentTab) {
    m_currentTab = tab;
    emit currentTabChanged();
  }
  // Fired even when the tab is unchanged, so listeners hear about reselection too.
  eventBus().fire(SearchResultPageChangeEvent(SearchResultViewModel::titles().at(tab), tab));
}
