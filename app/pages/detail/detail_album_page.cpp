/*
 * Loads an album page in two independent coroutines: the header request and the paged song
 * request. Each is started under GuardedZone and checks through a QPointer that the page still
 * exists before touching it. A failed header or a failed first song load shows the error view; a
 * failed load-more only fails the refresh control.
 */
#include "pages/detail/detail_album_page.h"

#include "extensions/guarded_zone.h"

// The creator line shows the album's creation time, and stays empty until the model exists.
QString DetailAlbumPage::subText() const {
  return m_data ? m_data->songList.createTime : QString();
}

void DetailAlbumPage::initPageData() {
  setPageName(QStringLiteral("专辑详情页"));
  BasePlaylistPage::initPageData();
}

void DetailAlbumPage::doGetHeaderInfo(bool) {
  GuardedZone::guarded(header());
}

void DetailAlbumPage::doGetListInfo(bool initRequest) {
  baseDoGetListInfo(initRequest);
  GuardedZone::guarded(songs(initRequest));
}

QCoro::Task<> DetailAlbumPage::header() {
  QPointer<DetailAlbumPage> self = this;
  const SongList info = this->info();
  auto load = DetailsSongListModel::loadAlbumHeader(m_data, info);
  const bool ok = co_await std::move(load);
  if (!self) co_return;
  if (ok) {
    doRequestSuc();
    logInfo(QStringLiteral("getHeader - id:%1").arg(info.id));
  } else {
    logError(QStringLiteral("getHeader - id:%1 - err:result.code not 200").arg(info.id));
    m_loader.setState(ViewLoaderState::Failed);
  }
  redraw();
}

QCoro::Task<> DetailAlbumPage::songs(bool initRequest) {
  QPointer<DetailAlbumPage> self = this;
  const SongList info = this->info();
  auto load = DetailsSongListModel::loadAlbumSongs(m_data, info, viewPSrc());
  const PageLoad r = co_await std::move(load);
  if (!self) co_return;
  if (r == PageLoad::Failed) {
    logError(QStringLiteral("getList - id:%1 - err:result.code not 200").arg(info.id));
    if (initRequest)
      m_loader.setState(ViewLoaderState::Failed);
    else
      m_refresh.loadFailed();
    redraw();
    co_return;
  }
  setTotal(m_data->songList.musicCount());
  if (initRequest) doRequestSuc();
  // More means further pages remain, so load-more stays enabled; otherwise the list is complete.
  if (r == PageLoad::More)
    m_refresh.loadComplete();
  else
    m_refresh.loadNoData();
  logInfo(QStringLiteral("getList - id:%1").arg(info.id));
  redraw();
}
