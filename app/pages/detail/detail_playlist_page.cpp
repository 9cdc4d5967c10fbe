/*
 * Loads a playlist's header and paged songs as two GuardedZone coroutines, each of which stops if
 * the page was destroyed during its await. The header only calls doRequestSuc or fails the page.
 * The song load sets the total, ends the refresh according to whether more pages remain, and logs
 * the request parameters.
 */
#include "pages/detail/detail_playlist_page.h"

#include "extensions/guarded_zone.h"

namespace {
// Log text for the header request; for example, sourceType 3 gives "{source: 3}".
QString paramText(const SongList& info) {
  return QStringLiteral("{source: %1}").arg(info.sourceType);
}
QString pageParamText(const SongList& info, int pn) {
  return QStringLiteral("{source: %1, pn: %2, rn: %3}")
      .arg(info.sourceType)
      .arg(pn)
      .arg(BasePlaylistPage::kPageSize);
}
}  // namespace

void DetailPlaylistPage::doGetHeaderInfo(bool) {
  GuardedZone::guarded(header());
}

void DetailPlaylistPage::doGetListInfo(bool initRequest) {
  baseDoGetListInfo(initRequest);
  GuardedZone::guarded(songs(initRequest));
}

QCoro::Task<> DetailPlaylistPage::header() {
  QPointer<DetailPlaylistPage> self = this;
  const SongList info = this->info();
  auto load = DetailsSongListModel::loadPlaylistHeader(m_data, info);
  const bool ok = co_await std::move(load);
  if (!self) co_return;
  if (ok) {
    doRequestSuc();
  } else {
    logError(QStringLiteral("getHeader -param:%1 - id:%2 - err:no answer")
                 .arg(paramText(info))
                 .arg(info.id));
    m_loader.setState(ViewLoaderState::Failed);
  }
  redraw();
}

QCoro::Task<> DetailPlaylistPage::songs(bool initRequest) {
  QPointer<DetailPlaylistPage> self = this;
  const SongList info = this->info();
  // The page number here feeds only the log text: an empty list gives page 1, otherwise the page
  // after curPage, so curPage 2 logs pn 3.
  const int pn = m_data->songList.songs->isEmpty() ? 1 : m_data->curPage + 1;
  auto load = DetailsSongListModel::loadPlaylistSongs(m_data, info, viewPSrc());
  const PageLoad r = co_await std::move(load);
  if (!self) co_return;
  if (r == PageLoad::Failed) {
    logError(QStringLiteral("getList - param:%1 - id:%2 - err:result.code not 200")
                 .arg(pageParamText(info, pn))
                 .arg(info.id));
    if (initRequest)
      m_loader.setState(ViewLoaderState::Failed);
    else
      m_refresh.loadFailed();
    redraw();
    co_return;
  }
  // Unlike the album and chart pages, the total is storedMusicCount rather than musicCount().
  setTotal(m_data->songList.storedMusicCount);
  if (initRequest) doRequestSuc();
  if (r == PageLoad::More)
    m_refresh.loadComplete();
  else
    m_refresh.loadNoData();
  logInfo(QStringLiteral("getList - param:%1 - id:%2}").arg(pageParamText(info, pn)).arg(info.id));
  redraw();
}
