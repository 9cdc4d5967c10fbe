/*
 * Loads the playlist square in two levels: the page model fetches the categories and creates one
 * tab model per category, and each tab model fetches its playlists page by page through its
 * SquareTabModel. After each await both models check a QPointer, since the model can be deleted
 * while a request is pending, and every coroutine is started through GuardedZone.
 */
#include "pages/aggregation/songlist_aggregation_models.h"

#include <QPointer>

#include "extensions/guarded_zone.h"
#include "widget/song_item/song_view_data.h"

SonglistAggregationTabModel::SonglistAggregationTabModel(SonglistAggregationItemData tab,
                                                         QObject* parent)
    : QObject(parent), m_model(std::make_shared<SquareTabModel>(std::move(tab))) {
  // A footer load-more is not an initial request, so its outcome reaches only the refresh
  // controller and never the loader state.
  connect(&m_refresh, &RefreshController::loadRequested, this,
          [this] { GuardedZone::guarded(doRequest(false)); });
  m_cards.setPlaySource(QStringLiteral("SonglistAggregationView"));
  connect(this, &SonglistAggregationTabModel::listsChanged, this,
          [this] { m_cards.setPlaylists(m_model->data().playLists); });
}

QString SonglistAggregationTabModel::title() const {
  // Works on a copy and removes every occurrence; for example, a title of 华语歌单 shows as 华语.
  return QString(m_model->tab().title).remove(QStringLiteral("歌单"));
}

QVariantList SonglistAggregationTabModel::lists() const {
  QVariantList out;
  for (const SongListInfo& info : m_model->data().playLists)
    out.append(QVariant::fromValue(std::make_shared<SongList>(SongList::fromSongListInfo(info))));
  return out;
}

void SonglistAggregationTabModel::shown() {
  if (m_started) return;
  m_started = true;
  GuardedZone::guarded(doRequest(true));
}

void SonglistAggregationTabModel::retry() {
  GuardedZone::guarded(doRequest(true));
}

QCoro::Task<> SonglistAggregationTabModel::doRequest(bool initRequest) {
  // m_loading makes a call while a page is pending return at once; it is cleared only after the
  // await, and only if the tab still exists.
  if (m_loading) co_return;
  m_loading = true;
  if (initRequest) m_loader.set(LoaderState::Loading);
  QPointer<SonglistAggregationTabModel> self(this);
  const PageLoad load = co_await SquareTabModel::loadPage(m_model);
  // The page model deletes old tabs with deleteLater on reload, so the tab may be gone by the time
  // the load finishes.
  if (!self) co_return;
  m_loading = false;
  if (load == PageLoad::Failed) {
    if (initRequest)
      m_loader.set(LoaderState::Failed);
    else
      m_refresh.loadFailed();
    co_return;
  }
  if (initRequest)
    m_loader.set(m_model->data().playLists.isEmpty() ? LoaderState::NoData : LoaderState::Succeed);
  // More means further pages exist; any other successful outcome marks the footer as having no
  // more data.
  if (load == PageLoad::More)
    m_refresh.loadComplete();
  else
    m_refresh.loadNoData();
  emit listsChanged();
}

SonglistAggregationPageModel::SonglistAggregationPageModel(QObject* parent)
    : SonglistAggregationPageModel(true, parent) {}

SonglistAggregationPageModel::SonglistAggregationPageModel(bool start, QObject* parent)
    : QObject(parent) {
  // The one-argument constructor passes true here; passing false leaves the first load to the
  // caller.
  if (start) GuardedZone::guarded(doRequest());
}

QVariantList SonglistAggregationPageModel::tabObjects() const {
  QVariantList out;
  for (SonglistAggregationTabModel* t : m_tabs)
    out.append(QVariant::fromValue(static_cast<QObject*>(t)));
  return out;
}

void SonglistAggregationPageModel::retry() {
  GuardedZone::guarded(doRequest(true));
}

QCoro::Task<> SonglistAggregationPageModel::doRequest(bool initRequest) {
  if (m_loader.state() == ViewLoaderState::Failed || initRequest)
    m_loader.set(LoaderState::Loading);
  QPointer<SonglistAggregationPageModel> self(this);
  const std::optional<SonglistAggregationData> tabs = co_await PlaylistSquare::loadTabs();
  if (!self) co_return;
  if (!tabs) {
    if (initRequest)
      m_loader.set(LoaderState::Failed);
    else
      m_refresh.loadFailed();
    co_return;
  }
  const QList<SonglistAggregationTabModel*> old = m_tabs;
  m_tabs.clear();
  m_titles.clear();
  for (const SonglistAggregationItemData& item : *tabs->lists) {
    auto* tab = new SonglistAggregationTabModel(item, this);
    m_tabs.append(tab);
    m_titles.append(tab->title());
  }
  m_loader.set(LoaderState::Succeed);
  m_refresh.loadNoData();
  emit tabsChanged();
  // The old tabs are freed only after tabsChanged has pointed the view at the new ones.
  for (SonglistAggregationTabModel* t : old) t->deleteLater();
}
