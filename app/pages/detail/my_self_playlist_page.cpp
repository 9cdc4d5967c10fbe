/*
 * Runs a user-created list page: a header refresh through the play-list model or a test hook, a
 * song fetch by the fetch-all loop that can resume after the last page read, and in-place edits
 * from NotifyRefreshUserPlaylistEvent. m_map indexes the model's songs by id so edits can find
 * duplicates; it is rebuilt from the model on each loop callback and at the end. m_fetching keeps
 * one loop running at a time.
 */
#include "pages/detail/my_self_playlist_page.h"

#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_play_list_util.h"
#include "models/provider_store.h"
#include "widget/dialog/del_playlist_dialog.h"

namespace {
MySelfPlaylistPage::HeaderRefresher g_refresher;

QCoro::Task<bool> refreshHeader(SongListPtr list) {
  if (g_refresher) {
    auto refresh = g_refresher(std::move(list));
    co_return co_await std::move(refresh);
  }
  // Without a play-list model the refresh counts as failed, which fails the page.
  if (!Store::playListModel) co_return false;
  auto refresh = Store::playListModel->doGetCurrentPlaylistInfo(std::move(list));
  co_return co_await std::move(refresh);
}
}  // namespace

void MySelfPlaylistPage::setHeaderRefresherForTesting(HeaderRefresher refresher) {
  g_refresher = std::move(refresher);
}

void MySelfPlaylistPage::initState() {
  setParentName(QStringLiteral("我的->音乐"));
  setPageName(QStringLiteral("自建歌单"));
  keep(eventBus().on<DelPlaylistEvent>(this, [this](const DelPlaylistEvent& e) {
    if (e.songList && e.songList->id == info().id) emit closeRequested();
  }));
  keep(eventBus().on<NotifyRefreshUserPlaylistEvent>(
      this, [this](const NotifyRefreshUserPlaylistEvent& e) {
        if (!m_data || e.playListId != info().id || e.listType != SongListType::song || !e.songs)
          return;
        SongSeq& songs = *m_data->songList.songs;
        auto removeAll = [&](qint64 id) {
          songs.removeIf([&](const SongPtr& x) { return x && x->id == id; });
        };
        if (e.opType == OPUserPlaylistType::add) {
          int at = 0;
          for (const SongPtr& s : *e.songs) {
            if (!s) continue;
            // A song already in the list is removed first, so re-adding it moves it to the top
            // instead of duplicating it.
            if (m_map.contains(s->id)) {
              m_map.remove(s->id);
              removeAll(s->id);
            }
            m_map.insert(s->id, s);
            songs.insert(at++, s);
          }
        } else {
          for (const SongPtr& s : *e.songs) {
            if (!s) continue;
            removeAll(s->id);
            m_map.remove(s->id);
          }
        }
        redraw();
        doGetHeaderInfo(false);
      }));
}

void MySelfPlaylistPage::operationPlaylist() {
  // The list pointer is a coroutine parameter, so the coroutine frame keeps it for the dialog's
  // whole await without referring to the page.
  GuardedZone::guarded([](SongListPtr list) -> QCoro::Task<> {
    auto dialog = DelPlaylistDialog::jumpToCurPage(std::move(list));
    co_await std::move(dialog);
  }(infoPtr()));
}

void MySelfPlaylistPage::doGetHeaderInfo(bool) {
  GuardedZone::guarded(header());
}

QCoro::Task<> MySelfPlaylistPage::header() {
  QPointer<MySelfPlaylistPage> self = this;
  auto refresh = refreshHeader(infoPtr());
  const bool ok = co_await std::move(refresh);
  if (!self) co_return;
  if (ok) {
    m_data->onSongListInfo(info());
    doRequestSuc();
  } else {
    m_loader.setState(ViewLoaderState::Failed);
  }
  redraw();
}

void MySelfPlaylistPage::doGetListInfo(bool initRequest) {
  baseDoGetListInfo(initRequest);
  if (m_fetching) return;
  GuardedZone::guarded(songs(initRequest));
}

QCoro::Task<> MySelfPlaylistPage::songs(bool initRequest) {
  QPointer<MySelfPlaylistPage> self = this;
  m_fetching = true;
  // A first load (also the error view's retry) reads the list anew; a
  // load-more goes on after the last page read.
  if (initRequest) m_data->clear();
  // For example, after pages 1 and 2 were read (curPage 2), a load-more starts at page 3.
  const int pn = initRequest ? 1 : m_data->curPage + 1;
  // Built outside the co_await (g++ 12 destroys temporaries of an awaited
  // expression twice).
  std::function<void()> callback = [this, self] {
    if (!self) return;
    // Rebuilding on each callback keeps m_map in line with songs as they arrive, so an add event
    // during the fetch still finds them.
    mapSongs();
    redraw();
  };
  auto loop = doCircleGetAllListInfo(initRequest, std::move(callback), pn);
  co_await std::move(loop);
  if (!self) co_return;
  mapSongs();
  m_fetching = false;
}

void MySelfPlaylistPage::mapSongs() {
  // Cleared first, so with no model the map ends empty; with duplicate ids the last song wins.
  m_map.clear();
  if (!m_data) return;
  for (const SongPtr& s : *m_data->songList.songs)
    if (s) m_map.insert(s->id, s);
}
