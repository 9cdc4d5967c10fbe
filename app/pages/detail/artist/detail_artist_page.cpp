/*
 * Runs the artist page. It keeps the route argument until start() builds a DetailsArtistModel,
 * then issues one combined first load and later load-mores for the current tab only. After each
 * load it copies the model's artist, accumulated songs and albums into the header pointer, the
 * rows' list and the album grid. Every change ends in redraw, which bumps revision and emits
 * changed so the views reread. The follow model's changed signal also redraws, and the follow
 * button goes through it.
 */
#include "pages/detail/artist/detail_artist_page.h"

#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/provider_store.h"
#include "pages/common/content_player.h"

// The rows' list is created once and only refilled later, so the pointer the views read through
// songList keeps pointing at the current songs. The footer's load request becomes a load-more.
DetailArtistPage::DetailArtistPage(QObject* parent)
    : QObject(parent),
      m_rowsList(std::make_shared<SongList>(kPlayListId, QStringLiteral("歌手页"))),
      m_follow(Store::singerByFollowModel) {
  m_albumGrid.setPlaySource(QStringLiteral("artistDetailPage"));
  connect(&m_refresh, &RefreshController::loadRequested, this, [this] { doRequest(false); });
  if (m_follow) connect(m_follow, &SingerByFollowModel::changed, this, &DetailArtistPage::redraw);
}

void DetailArtistPage::setFollowModel(SingerByFollowModel* model) {
  // Cuts every connection from the old follow model to this page before switching, so the old
  // model no longer triggers redraws.
  if (m_follow) disconnect(m_follow, nullptr, this, nullptr);
  m_follow = model;
  if (m_follow) connect(m_follow, &SingerByFollowModel::changed, this, &DetailArtistPage::redraw);
}

void DetailArtistPage::setRouteArgs(const QVariant& args) {
  if (args.canConvert<ArtistPageParam>()) setArgument(args.value<ArtistPageParam>());
}

void DetailArtistPage::setArgument(const ArtistPageParam& arg) {
  // Once started, the argument is frozen, because the model was already built from the old id and
  // search tag.
  if (m_started) return;
  m_arg = arg;
  emit changed();
}

void DetailArtistPage::start() {
  if (m_started) return;
  m_started = true;
  // A parent set earlier wins; otherwise the argument's source becomes the parent, so pSrc reads
  // "<source>->歌手详情页".
  if (m_parent.isEmpty()) m_parent = m_arg.pSrc;
  m_model = std::make_unique<DetailsArtistModel>(m_arg.id, m_arg.searchTID);
  redraw();
  doRequest(true);
}

bool DetailArtistPage::hasHeader() const {
  return m_artist != nullptr;
}

QString DetailArtistPage::artistName() const {
  return m_artist ? m_artist->name : QString();
}

QString DetailArtistPage::artistPic() const {
  return m_artist ? m_artist->pic : QString();
}

QString DetailArtistPage::followerText() const {
  if (!m_artist) return {};
  // The follow model's copy of the artist is preferred because following changes its fan text; the
  // page's own artist is used when there is no follow model or it returns no copy.
  const ArtistInfoPtr shown = m_follow ? m_follow->getArtist(m_artist) : m_artist;
  return shown ? shown->fansCntText : m_artist->fansCntText;
}

QString DetailArtistPage::countLine() const {
  if (!m_artist) return {};
  return QStringLiteral("粉丝:") + followerText() + QStringLiteral("  歌曲:") +
         QString::number(m_artist->musicCnt);
}

bool DetailArtistPage::followed() const {
  return m_artist && m_follow && m_follow->isFollowed(m_artist->id);
}

void DetailArtistPage::selectTab(int index) {
  // Only tabs 0 and 1 exist, and re-selecting the current tab does nothing. The shared footer is
  // reset to loaded, so a no-more state left by one tab does not block loading on the other.
  if (index == m_currentTab || index < 0 || index > 1) return;
  emit scrollToTopRequested();
  m_refresh.loadComplete();
  m_currentTab = index;
  redraw();
}

void DetailArtistPage::doFocus() {
  if (!m_artist || !m_follow) return;
  m_follow->submitFollowSingerSource(m_artist);
  redraw();
}

void DetailArtistPage::playAll() {
  if (m_rowsList->songs->isEmpty()) return;
  ContentPlayer::playFromList(std::make_shared<SongList>(m_rowsList->clone()), 0);
}

void DetailArtistPage::playRow(int index) {
  if (index < 0 || index >= m_rowsList->songs->size()) return;
  ContentPlayer::playFromList(std::make_shared<SongList>(m_rowsList->clone()), index);
}

void DetailArtistPage::doRequest(bool initRequest) {
  if (!m_model) return;
  // Before start() there is no model, so a retry or load-more does nothing.
  GuardedZone::guarded(initRequest ? firstLoad() : loadMore());
}

void DetailArtistPage::reportPage(PageLoad r) {
  // More leaves the footer able to load again; any other non-failed result marks it as having no
  // more data.
  if (r == PageLoad::More)
    m_refresh.loadComplete();
  else
    m_refresh.loadNoData();
}

QCoro::Task<> DetailArtistPage::firstLoad() {
  QPointer<DetailArtistPage> self = this;
  DetailsArtistModel* model = m_model.get();
  const QString songSrc = pSrc();
  // The three requests run at once; each is awaited in turn.
  QCoro::Task<bool> header = model->loadHeader();
  QCoro::Task<PageLoad> songs = model->loadSongs(1, songSrc);
  QCoro::Task<PageLoad> albums = model->loadAlbums(1);
  const PageLoad albumsDone = co_await std::move(albums);
  const PageLoad songsDone = co_await std::move(songs);
  const bool headerDone = co_await std::move(header);
  // The page may be destroyed during the waits; self is then null and nothing is touched.
  if (!self) co_return;
  // Loading or Failed becomes Succeed first, so a retry can recover; the checks below turn it
  // Failed again if any part failed.
  if (m_loader.state() == ViewLoaderState::Loading || m_loader.state() == ViewLoaderState::Failed)
    m_loader.setState(ViewLoaderState::Succeed);

  const QString id = QString::number(m_arg.id);
  if (albumsDone == PageLoad::Failed) {
    logError(QStringLiteral("getList - err:album request failed"));
    m_loader.setState(ViewLoaderState::Failed);
  } else {
    reportPage(albumsDone);
    logInfo(QStringLiteral("getList - id:") + id);
  }
  if (songsDone == PageLoad::Failed) {
    m_loader.setState(ViewLoaderState::Failed);
  } else {
    // The songs' report comes last and stands.
    reportPage(songsDone);
    logInfo(QStringLiteral("getList - 歌曲 - id:") + id);
  }
  if (!headerDone) {
    logError(QStringLiteral("getHeader - id:") + id + QStringLiteral(" - err:no answer"));
    m_loader.setState(ViewLoaderState::Failed);
  }
  rebuildViews();
  redraw();
}

QCoro::Task<> DetailArtistPage::loadMore() {
  QPointer<DetailArtistPage> self = this;
  DetailsArtistModel* model = m_model.get();
  // The tab and its next page are fixed before the wait, so the answer is logged for the tab that
  // asked even if the user switches meanwhile.
  const bool albumsTab = m_currentTab == 1;
  PageLoad r = PageLoad::Failed;
  auto load = albumsTab ? model->loadAlbums(model->nextAlbumPage())
                        : model->loadSongs(model->nextSongPage(), pSrc());
  r = co_await std::move(load);
  if (!self) co_return;
  if (r == PageLoad::Failed) {
    if (albumsTab) logError(QStringLiteral("getList - err:album request failed"));
    m_refresh.loadFailed();
  } else {
    reportPage(r);
    logInfo((albumsTab ? QStringLiteral("getList - id:") : QStringLiteral("getList - 歌曲 - id:")) +
            QString::number(m_arg.id));
  }
  rebuildViews();
  redraw();
}

void DetailArtistPage::rebuildViews() {
  if (!m_model) return;
  // m_artist is replaced only when the model's artist id differs, so a repeated load keeps the
  // same object the header and follow lookups use.
  if (m_model->artistInfo() && m_model->artistInfo()->artistInfo) {
    if (!m_artist || m_artist->id != m_model->artistInfo()->artistInfo->id)
      m_artist = std::make_shared<ArtistInfo>(*m_model->artistInfo()->artistInfo);
  }
  m_rowsList->songs->clear();
  if (const auto& page = m_model->artistSongList(); page && page->resultList)
    m_rowsList->songs->append(*page->resultList);
  QList<AlbumItem> albums;
  if (const auto& page = m_model->artistAlbumList(); page && page->resultList)
    albums = *page->resultList;
  // The grid is reset only when the album count differs, so a load-more on the songs tab leaves
  // the grid untouched.
  if (albums.size() != m_albumGrid.count()) m_albumGrid.setAlbums(albums);
}

void DetailArtistPage::redraw() {
  m_revision += 1;
  emit changed();
}

void DetailArtistPage::logInfo(const QString& msg) {
  LRLog::logInfo(QStringLiteral("DetailPage"), pageName(), msg);
}

void DetailArtistPage::logError(const QString& msg) {
  LRLog::logError(QStringLiteral("DetailPage"), pageName(), msg);
}
