/*
 * Loads a chart's songs in a single request, with no header request. Any failure, whether a first
 * load or a load-more, shows the error view. Every success ends the refresh with no more data.
 */
#include "pages/detail/detail_ranking_page.h"

#include "extensions/guarded_zone.h"

// Prefixes the base description with the update-time label; base text "X" gives "更新时间: X".
QString DetailRankingPage::descText() const {
  return QStringLiteral("更新时间: ") + BasePlaylistPage::descText();
}

void DetailRankingPage::initPageData() {
  setPageName(QStringLiteral("排行榜详情页"));
  BasePlaylistPage::initPageData();
}

void DetailRankingPage::doGetListInfo(bool initRequest) {
  baseDoGetListInfo(initRequest);
  GuardedZone::guarded(songs(initRequest));
}

QCoro::Task<> DetailRankingPage::songs(bool initRequest) {
  QPointer<DetailRankingPage> self = this;
  const SongList info = this->info();
  auto load = DetailsSongListModel::loadRankingSongs(m_data, info, viewPSrc());
  const PageLoad r = co_await std::move(load);
  if (!self) co_return;
  if (r == PageLoad::Failed) {
    logError(QStringLiteral("getList - id:%1 - err:result.code not 200").arg(info.id));
    // A chart has one page: a failed load-more fails the page too.
    m_loader.setState(ViewLoaderState::Failed);
    redraw();
    co_return;
  }
  setTotal(m_data->songList.musicCount());
  if (initRequest) doRequestSuc();
  m_refresh.loadNoData();
  logInfo(QStringLiteral("getList - id:%1").arg(info.id));
  redraw();
}
