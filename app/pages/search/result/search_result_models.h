#pragma once

// The search result page (route "searchResultDefaultPage", opened by the
// search box with {keyword, pSrc}): the heading "搜索 <keyword>" and four tabs,
// songs "歌曲", playlists "歌单", albums "专辑" and artists "歌手", each asking
// the service for its kind of result, 50 per page (SearchResultTab).
//
// SearchResultPageModel: the tab in view. A change of tab on any result page
// fires SearchResultPageChangeEvent {title, number}, and every result page
// follows it.
//
// SearchResultViewModel: one tab. Its first request goes out when the tab is
// first shown; the loader is then Loading, and the first page decides it:
// Succeed with results, NoData ("暂无相关内容，换个词试试") without, Failed when
// the request fails, its answer cannot be read or its code is not "200"
// (the error view retries). Later pages, asked for by the load-more footer,
// advance only with results and only change the footer (loaded, no more
// data, failed). A song page marked "duplicate" loses the songs already
// shown. The top bar's refresh starts the tab again from page 0 unless it is
// loading.
//
// Statistics ("LIR_SEARCH"): a result record per first request (STYPE 2
// results, 4 none, 3 failed; TID, STEP 1, KEY, DIGEST the tab's number,
// KEY_FROM) and a click record per playlist, album or artist card (STYPE 1,
// TID, STEP 2, KEY, DIGEST, INDEX; client time the tab's search time).
//
// Thread rule: App thread only.

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "data/song_list.h"
#include "eventbus/event_bus.h"
#include "models/search/search_result_tab.h"
#include "pages/common/sliver_grid_mixin.h"
#include "route/route_control_manager.h"
#include "widget/loader.h"

class SearchKeywordModel;

// What the result views reach outside themselves; the defaults are the
// App's (Store's keyword model, LRLog, RecommendPlaylist, pushInnerNamed).
struct SearchResultContext {
  SearchKeywordModel* keywords = nullptr;
  std::function<void(const QString& act, const nlohmann::ordered_json& fields,
                     std::optional<QString> clientTime)>
      sendMsg;
  std::function<void(const SongList& list)> playTemp;
  std::function<void(const QString& route, const RouteArgs& args)> push;

  static SearchResultContext app();
};

class SearchResultViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(RefreshController* refreshController READ refreshController CONSTANT)
  Q_PROPERTY(int number READ number CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  // Songs: the collected songs as one opaque list (the song rows); other
  // tabs: their cards {"name", "pic", "sub", "sub2"}.
  Q_PROPERTY(QVariant songList READ songListValue NOTIFY resultsChanged)
  Q_PROPERTY(QVariantList cards READ cards NOTIFY resultsChanged)
  Q_PROPERTY(int count READ count NOTIFY resultsChanged)
  // The playlist, album and artist results as the card grid's cards; their
  // play buttons give the songs the page's source tag followed by
  // "->search". A click goes through clickCard.
  Q_PROPERTY(CardGridModel* cardGrid READ cardGrid CONSTANT)
 public:
  static const QStringList& titles();

  SearchResultViewModel(int number, QString keyword, QString pagePSrc, SearchResultContext ctx,
                        QObject* parent = nullptr);
  ~SearchResultViewModel() override;

  ViewLoaderState* loaderState() { return &m_loader; }
  RefreshController* refreshController() { return &m_refresh; }
  int number() const { return m_number; }
  QString title() const { return titles().at(m_number); }
  QString pSrc() const { return QStringLiteral("搜索->") + title(); }
  QVariant songListValue() const;
  const SongListPtr& songs() const { return m_songs; }
  QVariantList cards() const;
  CardGridModel* cardGrid() { return &m_cardGrid; }
  int count() const;
  bool loading() const { return m_loading; }
  bool started() const { return m_started; }
  QString tid() const;

  // The tab is shown: its first request, once.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void retry();
  // Song tab: plays the song at position as the temporary stream.
  Q_INVOKABLE void playSong(int position);
  // Other tabs: the click record, then the card's page.
  Q_INVOKABLE void clickCard(int index);

  QCoro::Task<> doRequest(bool initRequest = true);
  void forceRefreshPage();

 signals:
  void resultsChanged();

 private:
  struct Tab;
  void sendResultRecord(int stype);
  void rebuildSongs();
  void rebuildCards();

  int m_number;
  QString m_keyword;
  QString m_pagePSrc;
  SearchResultContext m_ctx;
  std::shared_ptr<Tab> m_tab;
  ViewLoaderState m_loader;
  RefreshController m_refresh;
  SongListPtr m_songs = std::make_shared<SongList>(-12, QStringLiteral("搜索推荐"));
  bool m_loading = false;
  bool m_started = false;
  Subscription m_refreshSub;
  CardGridModel m_cardGrid;
};

class SearchResultPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant routeArgs READ routeArgs WRITE setRouteArgs NOTIFY changed)
  Q_PROPERTY(QString keyword READ keyword NOTIFY changed)
  Q_PROPERTY(QString heading READ heading NOTIFY changed)
  Q_PROPERTY(QStringList titleList READ titleList CONSTANT)
  Q_PROPERTY(QVariantList views READ viewObjects NOTIFY changed)
  Q_PROPERTY(int currentTab READ currentTab WRITE setCurrentTab NOTIFY currentTabChanged)
 public:
  explicit SearchResultPageModel(QObject* parent = nullptr);
  SearchResultPageModel(SearchResultContext ctx, QObject* parent = nullptr);

  QVariant routeArgs() const { return m_routeArgs; }
  // Read once: the page keeps the search it was opened with.
  void setRouteArgs(const QVariant& args);
  void open(const QString& keyword, const QString& pSrc);
  QString keyword() const { return m_keyword; }
  QString heading() const { return QStringLiteral("搜索 ") + m_keyword; }
  QStringList titleList() const { return SearchResultViewModel::titles(); }
  const QList<SearchResultViewModel*>& views() const { return m_views; }
  QVariantList viewObjects() const;
  int currentTab() const { return m_currentTab; }
  // A tab chosen on this page: every result page follows.
  void setCurrentTab(int tab);

 signals:
  void changed();
  void currentTabChanged();

 private:
  SearchResultContext m_ctx;
  QVariant m_routeArgs;
  QString m_keyword;
  QString m_pSrc;
  QList<SearchResultViewModel*> m_views;
  int m_currentTab = 0;
  Subscription m_tabSub;
};
