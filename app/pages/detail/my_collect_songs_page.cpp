/*
 * Keeps the liked-songs page in step with the stored liked list across logins, route returns and
 * edits made elsewhere. The header coroutine fills the shared list info and then either starts the
 * first song fetch or settles the loader from stored songs. The song coroutine runs the fetch-all
 * loop, then either replaces the stored list or falls back to it. m_fetching allows one fetch at a
 * time, and m_loginGeneration plus the user id let a fetch that spans a login change drop its
 * result.
 */
#include "pages/detail/my_collect_songs_page.h"

#include <QDebug>

#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "route/route_control_manager.h"

namespace {
MyPlaylistSource& collectSource() {
  return MyPlaylistSource::getInstance();
}

// Process-wide, so a fetcher set here applies to every page instance until it is replaced.
MyCollectSongsPage::HeaderFetcher g_headerFetcher;

QCoro::Task<std::optional<PlayListInfo>> favHeader(qint64 userId) {
  if (g_headerFetcher) {
    auto fetch = g_headerFetcher(userId);
    co_return co_await std::move(fetch);
  }
  auto fetch = MyPlayListUtil::getMyFavSongListInfo(userId);
  co_return co_await std::move(fetch);
}
}  // namespace

void MyCollectSongsPage::setHeaderFetcherForTesting(HeaderFetcher fetcher) {
  g_headerFetcher = std::move(fetcher);
}

MyCollectSongsPage::MyCollectSongsPage(QObject* parent) : BasePlaylistPage(parent) {
  setRouteHistory(RouteControlManager::instance());
}

void MyCollectSongsPage::setRouteHistory(RouteControlManager* history) {
  // The previous connection is dropped first, so switching histories never calls onPageChanged
  // twice for one change.
  disconnect(m_routeConn);
  m_history = history;
  if (history)
    m_routeConn =
        connect(history, &RouteControlManager::changed, this, &MyCollectSongsPage::onPageChanged);
}

void MyCollectSongsPage::initState() {
  setParentName(QStringLiteral("我的->音乐"));
  setPageName(QStringLiteral("喜欢听"));
  keep(eventBus().on<NetStateChange>(this, [this](const NetStateChange&) { redraw(); }));
  keep(eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent& e) {
    // Bumped before the null check, so a running fetch sees the change even when the model is
    // absent.
    m_loginGeneration += 1;
    if (!m_data) return;
    if (e.isLogin) {
      // Only a list that already had an id is re-pointed at the stored list; a fresh page waits
      // for the header to supply one.
      if (m_data->songList.id != 0) {
        setInfo(collectSource().myCollectSongList);
        m_data->onSongListInfo(info());
      }
    } else {
      m_data->onSongListInfo(SongList(0, QString()));
      m_data->clear();
      m_ids.clear();
    }
    redraw();
  }));
  keep(eventBus().on<NotifyRefreshUserPlaylistEvent>(
      this, [this](const NotifyRefreshUserPlaylistEvent& e) {
        if (!m_data || e.listType != SongListType::myFav || !e.songs) return;
        SongSeq& songs = *m_data->songList.songs;
        if (e.opType == OPUserPlaylistType::add) {
          // Added songs go to the top in event order: new ids A then B make the list start A, B.
          // Ids already present are skipped.
          int at = 0;
          for (const SongPtr& s : *e.songs) {
            if (!s || m_ids.contains(s->id)) continue;
            m_ids.insert(s->id);
            songs.insert(at++, s);
          }
        } else {
          for (const SongPtr& s : *e.songs) {
            if (!s) continue;
            songs.removeIf([&](const SongPtr& x) { return x && x->id == s->id; });
            m_ids.remove(s->id);
          }
        }
        redraw();
        doGetHeaderInfo(false);
      }));
}

void MyCollectSongsPage::initPageData() {
  setInfo(collectSource().myCollectSongList);
  baseInitPageData();
}

void MyCollectSongsPage::onPageChanged() {
  if (!m_history || m_history->curPageName() != QLatin1String("likeMusicPage") || !m_data) return;
  if (m_fetching) {
    qDebug().noquote() << QStringLiteral(
                              "MyCollectSongsPage:%1,上一次分页请求数据没有完成,放弃当次同步操作!")
                              .arg(m_history->curPageName());
    return;
  }
  // Each accepted return starts from an empty model, so the fetch-all loop rebuilds the list from
  // page 1.
  m_loader.setState(ViewLoaderState::Loading);
  m_data->clear();
  setInfo(collectSource().myCollectSongList);
  m_data->onSongListInfo(info());
  redraw();
  doRequest(true);
}

void MyCollectSongsPage::doGetHeaderInfo(bool) {
  GuardedZone::guarded(header());
}

QCoro::Task<> MyCollectSongsPage::header() {
  QPointer<MyCollectSongsPage> self = this;
  auto fetch = favHeader(collectSource().userId());
  const std::optional<PlayListInfo> h = co_await std::move(fetch);
  if (!self) co_return;
  if (h) {
    SongList& l = *infoPtr();
    l.name = h->name;
    l.creatorName = h->creatorName;
    l.creatorId = h->creatorId;
    l.creatorIcon = h->creatorIcon;
    l.storedMusicCount = h->musicCount;
    l.coverImgUrl = h->pic;
    l.type = SongListType::myFav;
    l.sourceType = 5;
    // A stored id is kept; the header's id is used only when the list has none (id below 1).
    if (l.id < 1) l.id = h->id;
  }
  eventBus().fire(RefreshUserCollectSongEvent{});
  m_data->onSongListInfo(info());
  // Once any fetch has started, later header results, such as those after an edit, do not start
  // another.
  if (!m_listStarted) doGetListInfo(true);
  // Without a list id (nobody logged in, or no header) nothing is fetched:
  // the stored list decides, so the page does not stay loading.
  if (!m_listStarted) decideLoader();
  setHeaderImage(info().coverImgUrl);
  redraw();
}

void MyCollectSongsPage::doGetListInfo(bool initRequest) {
  const SongList& l = info();
  if (l.id <= 0 || l.sourceType != 5) {
    qDebug().noquote() << QStringLiteral("我喜欢的歌单id异常:%1, 歌单source:%2****结束这次查询")
                              .arg(l.id)
                              .arg(l.sourceType);
    return;
  }
  // One fetch at a time fills the model (a load-more between two pages of a
  // running fetch would start another from page 1).
  if (m_fetching) return;
  GuardedZone::guarded(songs(initRequest));
}

QCoro::Task<> MyCollectSongsPage::songs(bool initRequest) {
  QPointer<MyCollectSongsPage> self = this;
  m_fetching = true;
  m_listStarted = true;
  if (initRequest) m_data->clear();
  // The login generation and user are captured before the loop, so the result can be matched
  // against the login that is current when the loop ends.
  const quint64 generation = m_loginGeneration;
  const qint64 userId = collectSource().userId();
  m_fetchGeneration = generation;
  m_fetchUserId = userId;
  // Built outside the co_await (g++ 12 destroys temporaries of an awaited
  // expression twice).
  std::function<void()> callback = [this, self] {
    // This fallback runs without init, so it only settles the loader and leaves the model's songs
    // untouched. It is skipped once the page shows Succeed.
    if (self && m_loader.state() != ViewLoaderState::Succeed) dealinfoWithNetWorkFailed();
  };
  auto loop = doCircleGetAllListInfo(initRequest, std::move(callback));
  const bool all = co_await std::move(loop);
  if (!self) co_return;
  if (generation != m_loginGeneration || userId != collectSource().userId()) {
    // The login changed while the pages came: they belong to the old one.
    qDebug().noquote() << QStringLiteral("MyCollectSongsPage: 登录已变化,丢弃这次拉取的歌曲");
  } else {
    // Every fetched id goes into m_ids before the stored list is replaced, so later event adds
    // skip those songs.
    for (const SongPtr& s : *m_data->songList.songs)
      if (s) m_ids.insert(s->id);
    if (all)
      collectSource().updateMyCollectSong(m_data->songList);
    else
      dealinfoWithNetWorkFailed(true);
  }
  // Cleared only after the result is handled, so onPageChanged refuses a route return for the
  // whole loop.
  m_fetching = false;
  setHeaderImage(info().coverImgUrl);
  redraw();
}

bool MyCollectSongsPage::fetchStillWanted() const {
  return m_fetchGeneration == m_loginGeneration && m_fetchUserId == collectSource().userId();
}

void MyCollectSongsPage::dealinfoWithNetWorkFailed(bool init) {
  const SongList& stored = *collectSource().myCollectSongList;
  if (init) {
    qDebug().noquote() << QStringLiteral(
        "我喜欢歌曲进入歌单页面从网络获取列表数据失败-装载sql本地存储数据");
    // A copy: the page's later edits must not reach the stored list twice.
    *m_data->songList.songs = *stored.songs;
    // The count comes from the stored list too, so the total matches the songs shown.
    m_data->songList.storedMusicCount = stored.musicCount();
    setTotal(stored.musicCount());
    m_refresh.loadNoData();
    m_ids.clear();
    for (const SongPtr& s : *m_data->songList.songs)
      if (s) m_ids.insert(s->id);
  }
  decideLoader();
  redraw();
}

void MyCollectSongsPage::decideLoader() {
  // Songs the page fetched count as well as stored ones: a fetch that
  // succeeded shows its songs even while the local store is still empty.
  const bool any = !collectSource().myCollectSongList->songs->isEmpty() ||
                   (m_data && !m_data->songList.songs->isEmpty());
  // A stored list that is empty plus a model holding 3 songs gives Succeed; both empty gives
  // NoData.
  m_loader.setState(any ? ViewLoaderState::Succeed : ViewLoaderState::NoData);
}

void MyCollectSongsPage::setHeaderImage(const QString& url) {
  if (!m_data) return;
  // An empty list shows no cover, even when the header supplied one.
  m_data->songList.coverImgUrl = m_data->songList.songs->isEmpty() ? QString() : url;
}
