#pragma once

// The playlist square (route "songlistAggregationPage", opened from the
// title of the discover page's playlist block): the heading, one tab per
// category of "service/finds/playlist", and under each tab its playlists,
// 50 per page (PlaylistSquare and SquareTabModel).
//
// SonglistAggregationPageModel: Loading, then Succeed with at least one
// category or Failed (no answer, a code other than "200", an answer that
// cannot be read or no category; the error view retries). A tab's title is
// the category's title without "歌单".
//
// SonglistAggregationTabModel: one tab's loader and load-more footer. A tab
// asks for its first page when it is first shown. The
// first page decides the loader (Succeed with playlists, NoData without,
// Failed when it fails, also on a code other than "200"); later pages only
// change the footer (loaded, no more data, failed). A pull while a page is
// on its way asks for nothing more.
//
// Thread rule: App thread only.

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <memory>

#include <qcoro/qcorotask.h>

#include "models/playlist/playlist_square.h"
#include "pages/common/sliver_grid_mixin.h"
#include "widget/loader.h"

class SonglistAggregationTabModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(RefreshController* refreshController READ refreshController CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  // The playlists collected so far, as opaque lists for the card grid.
  Q_PROPERTY(QVariantList lists READ lists NOTIFY listsChanged)
  // The same playlists as the card grid's cards (play button source
  // "SonglistAggregationView").
  Q_PROPERTY(CardGridModel* cardGrid READ cardGrid CONSTANT)
 public:
  explicit SonglistAggregationTabModel(SonglistAggregationItemData tab, QObject* parent = nullptr);

  ViewLoaderState* loaderState() { return &m_loader; }
  RefreshController* refreshController() { return &m_refresh; }
  QString title() const;
  QVariantList lists() const;
  CardGridModel* cardGrid() { return &m_cards; }
  const SquareTabModel& data() const { return *m_model; }
  bool loading() const { return m_loading; }

  // The tab is shown: its first load, once (a tab loads when it is first
  // shown).
  Q_INVOKABLE void shown();
  bool started() const { return m_started; }
  // A retry from the error view.
  Q_INVOKABLE void retry();
  QCoro::Task<> doRequest(bool initRequest = true);

 signals:
  void listsChanged();

 private:
  std::shared_ptr<SquareTabModel> m_model;
  ViewLoaderState m_loader;
  RefreshController m_refresh;
  CardGridModel m_cards;
  bool m_loading = false;
  bool m_started = false;
};

class SonglistAggregationPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(RefreshController* refreshController READ refreshController CONSTANT)
  Q_PROPERTY(QStringList tabTitles READ tabTitles NOTIFY tabsChanged)
  // The tabs' models (SonglistAggregationTabModel), in the answer's order.
  Q_PROPERTY(QVariantList tabs READ tabObjects NOTIFY tabsChanged)
  Q_PROPERTY(QString pSrc READ pSrc CONSTANT)
 public:
  // start: the first request at once (the view's model); tests start it.
  explicit SonglistAggregationPageModel(QObject* parent = nullptr);
  SonglistAggregationPageModel(bool start, QObject* parent);

  ViewLoaderState* loaderState() { return &m_loader; }
  RefreshController* refreshController() { return &m_refresh; }
  QStringList tabTitles() const { return m_titles; }
  const QList<SonglistAggregationTabModel*>& tabs() const { return m_tabs; }
  QVariantList tabObjects() const;
  QString pSrc() const { return QStringLiteral("歌单聚合页"); }

  Q_INVOKABLE void retry();
  QCoro::Task<> doRequest(bool initRequest = true);

 signals:
  void tabsChanged();

 private:
  ViewLoaderState m_loader;
  RefreshController m_refresh;
  QStringList m_titles;
  QList<SonglistAggregationTabModel*> m_tabs;
};
