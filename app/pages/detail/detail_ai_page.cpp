/*
 * Loads the AI playlist's songs in one request after the base list setup, then sets the total and
 * marks the page loaded. A failed first load shows the error view. Each successful load ends the
 * refresh with no more data, so no load-more follows.
 */
#include "pages/detail/detail_ai_page.h"

#include "extensions/guarded_zone.h"

void DetailAIPage::initPageData() {
  BasePlaylistPage::initPageData();
  // Named after the frame's start: the first answer's songs carry the
  // source text without it.
  setPageName(QStringLiteral("ai歌单"));
}

void DetailAIPage::doGetListInfo(bool initRequest) {
  baseDoGetListInfo(initRequest);
  GuardedZone::guarded(songs(initRequest));
}

QCoro::Task<> DetailAIPage::songs(bool initRequest) {
  QPointer<DetailAIPage> self = this;
  const SongList info = this->info();
  auto load = DetailsSongListModel::loadAiSongs(m_data, info, viewPSrc());
  const PageLoad r = co_await std::move(load);
  // The page may have been destroyed during the await; self guards every later member access.
  if (!self) co_return;
  if (r == PageLoad::Failed) {
    logError(QStringLiteral("getList - id:%1 - err:result.code not 200").arg(info.id));
    if (initRequest) m_loader.setState(ViewLoaderState::Failed);
    redraw();
    co_return;
  }
  setTotal(m_data->songList.musicCount());
  doRequestSuc();
  m_refresh.loadNoData();
  redraw();
}
