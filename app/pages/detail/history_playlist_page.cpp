/*
 * Shows the process-wide play history without any request. The page's info points at the history
 * singleton's list, and the model copies it at setup and on each HistoryPlaylistEvent. Every list
 * request succeeds at once with no more data.
 */
#include "pages/detail/history_playlist_page.h"

#include "eventbus/events.h"
#include "models/playlist/history_playlist_source.h"

namespace {
// The history singleton lives for the process: the page refers to its list
// without owning it.
SongListPtr historyList() {
  // The no-op deleter stops the shared pointer from deleting the singleton's member.
  return SongListPtr(&HistoryPlaylistSource::getInstance().histSongList, [](SongList*) {});
}
}  // namespace

void HistoryPlaylistPage::initState() {
  setParentName(QStringLiteral("左侧->播放历史"));
  setPageName(QStringLiteral("播放历史"));
  keep(eventBus().on<HistoryPlaylistEvent>(this, [this](const HistoryPlaylistEvent&) {
    takeHistory();
    redraw();
  }));
}

void HistoryPlaylistPage::initPageData() {
  setInfo(historyList());
  baseInitPageData();
  takeHistory();
  redraw();
}

void HistoryPlaylistPage::takeHistory() {
  if (!m_data) return;
  m_data->setSongListValue(info());
  m_data->songList.storedMusicCount = info().musicCount();
}

void HistoryPlaylistPage::doGetListInfo(bool) {
  m_refresh.loadNoData();
  doRequestSuc();
}
