/*
 * Implements the frame of the song-list pages. The header getters read the page's
 * DetailsSongListModel, with fallbacks to the route list and default assets. start() builds that
 * model once from the list's header fields and calls doRequest. doRequest runs the virtual header
 * and list hooks, whose answers are counted by doRequestSuc. The fetch-all coroutine reads the
 * list's musicList pages of 100 songs, feeds each page to the model, drives the loader and footer,
 * and retries missing answers. Playback hands ContentPlayer a list built from a clone of the shown
 * one.
 */
#include "pages/detail/base_playlist_page.h"

#include <QDateTime>
#include <QDebug>

#include "data/detail_data.h"
#include "log/lr_log.h"
#include "models/playlist/catalogue_request.h"
#include "pages/common/content_player.h"
#include "utils/app_clock.h"
#include "widget/loader.h"
#include "widget/song_item/song_view_data.h"

namespace {

const QString kDefaultCover =
    QStringLiteral("qrc:/lirra/assets/images/playlistIcon/def_playlist_cover.svg");

// Builds one page request: the list id in the path, its source type, the 1-based page number pn
// and rn fixed at kPageSize.
CatalogueRequest musicListRequest(const SongList& info, int pn) {
  return makeCatalogueRequest(QStringLiteral("service/playlist/%1/musicList").arg(info.id),
                              {queryPair("source", info.sourceType), queryPair("pn", pn),
                               queryPair("rn", BasePlaylistPage::kPageSize)});
}

// Tries the fixed layouts in order and takes the first valid result, then ISO with and without
// milliseconds. An empty or unmatched text gives an invalid QDateTime, which formatShowTime turns
// into an empty string.
QDateTime parseTime(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return {};
  for (const char* f : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd",
                        "yyyy/MM/dd HH:mm:ss", "yyyy/MM/dd"}) {
    const QDateTime d = QDateTime::fromString(t, QString::fromLatin1(f));
    if (d.isValid()) return d;
  }
  QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
  if (!d.isValid()) d = QDateTime::fromString(t, Qt::ISODate);
  return d;
}

void loopLog(const QString& line) {
  qDebug().noquote() << line;
}

}  // namespace

BasePlaylistPage::BasePlaylistPage(QObject* parent) : QObject(parent) {
  connect(&m_refresh, &RefreshController::loadRequested, this, [this] { doRequest(false); });
}

BasePlaylistPage::~BasePlaylistPage() = default;

QVariant BasePlaylistPage::routeArgs() const {
  return QVariant::fromValue(m_routeList);
}

void BasePlaylistPage::setRouteArgs(const QVariant& args) {
  setRouteList(song_view::listOf(args));
}

void BasePlaylistPage::setRouteList(const SongListPtr& list) {
  // Compares pointers, so handing in the same list object again emits nothing.
  if (list == m_routeList) return;
  m_routeList = list;
  emit routeArgsChanged();
}

void BasePlaylistPage::setParentName(const QString& name) {
  if (name == m_parentName) return;
  m_parentName = name;
  emit namesChanged();
}

void BasePlaylistPage::setPageName(const QString& name) {
  if (name == m_pageName) return;
  m_pageName = name;
  emit namesChanged();
}

QString BasePlaylistPage::viewPSrc() const {
  return LoaderTexts::pSrc(m_parentName, m_pageName);
}

QString BasePlaylistPage::pSrc() const {
  return m_parentName + QStringLiteral("->") + m_pageName;
}

SongListPtr BasePlaylistPage::playSongList() const {
  if (!m_data) return {};
  // Shares the model's lifetime: the rows and the views hold the model.
  return SongListPtr(m_data, &m_data->songList);
}

QVariant BasePlaylistPage::songList() const {
  return QVariant::fromValue(playSongList());
}

int BasePlaylistPage::songCount() const {
  return m_data ? int(m_data->songList.songs->size()) : 0;
}

QString BasePlaylistPage::title() const {
  return m_data ? m_data->songList.name : QString();
}

QString BasePlaylistPage::cover() const {
  if (!m_data) return kDefaultCover;
  const SongList& l = m_data->songList;
  QString c = l.coverImgUrl;
  // Falls back from the list's cover to the first song's album picture, then to the bundled
  // default.
  if (c.isEmpty() && !l.songs->isEmpty() && l.songs->first()) c = l.songs->first()->albumPic;
  return c.isEmpty() ? kDefaultCover : c;
}

QString BasePlaylistPage::creatorName() const {
  return m_data ? m_data->songList.creatorName : QString();
}

QString BasePlaylistPage::creatorIcon() const {
  return m_data ? m_data->songList.creatorIcon : QString();
}

QString BasePlaylistPage::formatShowTime() const {
  // Takes the first non-empty text among the model's creation time, the route list's creation time
  // and its collect time.
  QString text = m_data ? m_data->songList.createTime : QString();
  if (text.isEmpty()) text = m_info->createTime;
  if (text.isEmpty()) text = m_info->collectTime;
  const QDateTime d = parseTime(text);
  return d.isValid() ? d.toString(QStringLiteral("yyyy年MM月dd日")) : QString();
}

QString BasePlaylistPage::descText() const {
  return m_data ? m_data->songList.description : QString();
}

void BasePlaylistPage::start() {
  if (m_started) return;
  m_started = true;
  // initState runs first so a subclass's source parts and subscriptions exist before the first
  // request goes out.
  initState();
  initPageData();
}

void BasePlaylistPage::initPageData() {
  // Without a route list, m_info keeps what it had: either the empty default list or one a
  // subclass set through setInfo.
  if (m_routeList) m_info = m_routeList;
  baseInitPageData();
}

void BasePlaylistPage::baseInitPageData() {
  if (m_initialised) return;
  m_data = std::make_shared<DetailsSongListModel>();
  m_data->onSongListInfo(*m_info);
  m_initialised = true;
  redraw();
  doRequest(true);
}

void BasePlaylistPage::doRequest(bool initRequest) {
  // The counter restarts on every request round, so only this round's answers can reach the two
  // that mean Succeed.
  m_answers = 0;
  doGetHeaderInfo(initRequest);
  doGetListInfo(initRequest);
}

void BasePlaylistPage::doRequestSuc() {
  m_answers += 1;
  // Later answers beyond the second change nothing.
  if (m_answers >= 2 && m_loader.state() != ViewLoaderState::Succeed)
    m_loader.setState(ViewLoaderState::Succeed);
}

void BasePlaylistPage::doGetHeaderInfo(bool) {
  // The frame has no header request, so the header counts as answered at once.
  doRequestSuc();
}

void BasePlaylistPage::doGetListInfo(bool initRequest) {
  baseDoGetListInfo(initRequest);
}

void BasePlaylistPage::baseDoGetListInfo(bool initRequest) {
  // The frame only shows Loading here; the list's own answer must supply the second count. Because
  // doRequest calls the header hook first, its count never overrides this Loading.
  if (initRequest) m_loader.setState(ViewLoaderState::Loading);
}

void BasePlaylistPage::onTapItem(int index) {
  const SongListPtr shown = playSongList();
  // Rejects indexes outside the shown rows and does nothing without a model.
  if (!shown || index < 0 || index >= shown->songs->size()) return;
  ContentPlayer::playFromList(std::make_shared<SongList>(shown->clone()), index);
}

void BasePlaylistPage::onTapAllPlayItem() {
  const SongListPtr shown = playSongList();
  if (!shown || shown->songs->isEmpty()) return;
  ContentPlayer::playFromList(std::make_shared<SongList>(shown->clone()), 0);
}

void BasePlaylistPage::redraw() {
  m_revision += 1;
  emit changed();
}

void BasePlaylistPage::logInfo(const QString& msg) {
  LRLog::logInfo(QStringLiteral("DetailPage"), m_pageName, msg);
}

void BasePlaylistPage::logError(const QString& msg) {
  LRLog::logError(QStringLiteral("DetailPage"), m_pageName, msg);
}

QCoro::Task<bool> BasePlaylistPage::doCircleGetAllListInfo(bool initRequest,
                                                           std::function<void()> onCallBackFun,
                                                           int pn, int reTryCount) {
  QPointer<BasePlaylistPage> self = this;
  // The loop works from this copy's id, source type and lSrc for all of its pages.
  const SongList info = *m_info;
  const QString songPSrc = viewPSrc();
  while (true) {
    if (!self) {
      loopLog(QStringLiteral("doCircleGetAllList：页面已经提前pop-抛弃后续任务！"));
      co_return false;
    }
    try {
      const CatalogueRequest request = musicListRequest(info, pn);
      auto get = CatalogueService::get(request);
      const std::optional<CatalogueReply> reply = co_await std::move(get);
      if (!self) {
        loopLog(QStringLiteral("doCircleGetAllList：页面已经提前pop-抛弃后续任务！"));
        co_return false;
      }
      // A subclass can cut the loop here; the answer is dropped before it touches the model.
      if (!fetchStillWanted()) {
        loopLog(QStringLiteral("doCircleGetAllList：第%1页的回答已过时-抛弃后续任务！").arg(pn));
        co_return false;
      }
      if (!reply) {
        // With reTryCount 3, the attempts count the retries down 3→2→1→0; a fourth failure, at 0,
        // gives up, making 4 attempts in all.
        if (reTryCount > 0) {
          loopLog(QStringLiteral("doCircleGetAllList：第%1页拉取失败-此页歌单重试-剩余尝试次数"
                                 "reTryCount：%2，1秒后启动")
                      .arg(pn)
                      .arg(reTryCount));
          reTryCount -= 1;
          auto pause = AppClock::sleep(kRetryDelayMs);
          co_await std::move(pause);
          continue;
        }
        // A failed first page shows the error view; a failed later page leaves the footer
        // loadable, so the user can pull again.
        if (initRequest)
          m_loader.setState(ViewLoaderState::Failed);
        else
          m_refresh.loadComplete();
        if (onCallBackFun) onCallBackFun();
        loopLog(QStringLiteral("doCircleGetAllList：第%1页拉取失败-此页歌单重试机剩余尝试次数用完")
                    .arg(pn));
        co_return false;
      }
      // A reply that is not a success fails the loader even on a later page, and the callback does
      // not run.
      if (!reply->isSuccess()) {
        m_loader.setState(ViewLoaderState::Failed);
        co_return false;
      }
      loopLog(QStringLiteral("doCircleGetAllList:拉取第%1页歌曲成功，歌单lSrc:%2")
                  .arg(pn)
                  .arg(info.lSrc));
      const JsonReader::Json* data = reply->dataValue();
      // A missing data field throws into the catch below, which ends the loop without changing the
      // loader.
      if (!data) throw JsonReader::Error("data", "missing");
      const DetailsSongListSongs page = DetailsSongListSongs::fromJson(*data, info.lSrc, songPSrc);
      m_data->setSongListSongs(page);
      m_total = page.total;
      // Only the first page counts as an answer and runs the callback; the callback may close the
      // page, hence the check.
      if (initRequest) {
        doRequestSuc();
        if (onCallBackFun) onCallBackFun();
        if (!self) co_return false;
      }
      redraw();
      // lastPage = total / 100 + 1, so a total of 250 gives 3 pages and a total of 0 gives 1,
      // which stops after the first page.
      const int lastPage = m_total / kPageSize + 1;
      if (pn >= lastPage) {
        m_refresh.loadNoData();
        loopLog(QStringLiteral("doCircleGetAllList:完整拉取成功,此歌单一共%1页，成功拉取%2,"
                               "歌单歌曲数量total[%3],实际数量count[%4]")
                    .arg(lastPage)
                    .arg(pn)
                    .arg(m_total)
                    .arg(m_data->songList.songs->size()));
        co_return true;
      }
      // Moving on, the next page gets a fresh retry budget and no callback, so the callback runs
      // at most once.
      m_refresh.loadComplete();
      pn += 1;
      initRequest = false;
      onCallBackFun = {};
      reTryCount = kRetries;
    } catch (const std::exception& e) {
      loopLog(QStringLiteral("doCircleGetAllList:拉取第%1页歌catch-error:%2")
                  .arg(pn)
                  .arg(QString::fromUtf8(e.what())));
      co_return false;
    }
  }
}
