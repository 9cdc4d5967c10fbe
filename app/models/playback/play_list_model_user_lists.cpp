// PlayListModel's requests for the user's lists: collected lists and list
// songs page by page with their retry rule, and the refresh of a created
// list's information.

#include <QPointer>
#include <QString>

#include "data/detail_data.h"
#include "data/playlist_data.h"
#include "eventbus/event_bus.h"
#include "extensions/guarded_zone.h"
#include "http/api_service.h"
#include "http/http_utils.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"

namespace {

using Json = JsonReader::Json;

// Both paging loops wait this long through AppClock before they ask a page again after it got no
// answer.
constexpr qint64 kRetryDelayMs = 1000;
// doCircleGetSongs asks for this many songs a page and derives its page count from it: a total of
// 250 gives 250 / 100 + 1 = 3 pages.
constexpr int kSongsPerPage = 100;
// The last page that a paging loop asks for, whatever total an answer claims.
constexpr int kMaxSongPages = 99999;

// These are source labels handed to the parsers: kFavSrc to every song that doCircleGetSongs
// reads, and kCollectSrc to the collected lists read for the logged-in user.
const QString kFavSrc = QString::fromUtf8("我的->音乐->我喜欢的");
const QString kCollectSrc = QString::fromUtf8("我的->音乐->收藏歌单");

// This is -1 when nobody is logged in. Callers also check userId != -1, so a userId of -1 never
// takes the logged-in path.
qint64 loggedInUserId() {
  return MyPlaylistSource::getInstance().isLogin() ? MyPlaylistSource::getInstance().userId() : -1;
}

// One page of a list's songs: the answer, or none without one (no answer or
// an HTTP status other than 200). Throws for an unreadable body.
struct SongsPage {
  // answered is true only for a response with status 200. Only then is the envelope parsed from
  // the body; otherwise it stays a default BaseResult.
  bool answered = false;
  BaseResult envelope;
};

// Asks for one page with source, pn and rn as query parameters. An exception from
// BaseResult::fromJson leaves this task and reaches the co_await in doCircleGetSongs, which treats
// the page as unreadable.
QCoro::Task<SongsPage> requestSongsPage(qint64 listId, int sourceType, int pn) {
  SongsPage page;
  HttpUtils http;
  HttpUtils::RequestOptions o;
  Json query = Json::object();
  query["source"] = sourceType;
  query["pn"] = pn;
  query["rn"] = kSongsPerPage;
  o.queryParameters = query;
  auto request = http.request(QString::fromUtf8("service/playlist/") + QString::number(listId) +
                                  QString::fromUtf8("/musicList"),
                              o);
  const std::optional<HttpResponse> response = co_await std::move(request);
  if (response && response->statusCode == 200) {
    page.answered = true;
    page.envelope = BaseResult::fromJson(response->body);
  }
  co_return page;
}

}  // namespace

// The id > 0 test comes first, so a song with id 0 or below never counts as liked, even if the map
// holds that key.
bool PlayListModel::bCheckInMyCollectSongList(const SongPtr& song) const {
  return song && song->id > 0 &&
         MyPlaylistSource::getInstance().myCollectSongMap.contains(song->id);
}

// Does a linear scan that skips null entries. The same id with a different type answers false.
bool PlayListModel::isCollectedPlayList(qint64 id, SongListType type) const {
  for (const SongListPtr& l : MyPlaylistSource::getInstance().collectPlaylist)
    if (l && l->id == id && l->type == type) return true;
  return false;
}

// When several created lists share the id, the one earliest in mySelfPlaylist wins.
SongListPtr PlayListModel::findMyCreatePlaylist(qint64 id) const {
  for (const SongListPtr& l : MyPlaylistSource::getInstance().mySelfPlaylist)
    if (l && l->id == id) return l;
  return nullptr;
}

// The task is handed to GuardedZone::guarded and not awaited here.
void PlayListModel::doCollectSongList(const QList<SongListPtr>& lists) {
  GuardedZone::guarded(MyPlaylistSource::getInstance().doCollectSongList(lists));
}

// With no created list of that id, doGetCurrentPlaylistInfo answers false, and the event still
// fires afterwards. The result is ignored either way. The QPointer guards only the changed signal,
// because the model may be gone after the await.
QCoro::Task<> PlayListModel::updateCurrentPlaylistInfo(qint64 listId) {
  QPointer<PlayListModel> self(this);
  auto t = doGetCurrentPlaylistInfo(findMyCreatePlaylist(listId));
  co_await std::move(t);
  eventBus().fire(NotifyRefreshUserSelfListInfoEvent{});
  if (self) emit self->changed();
}

QCoro::Task<bool> PlayListModel::doGetCurrentPlaylistInfo(SongListPtr list) {
  if (!list) {
    debugPrint(QString::fromUtf8(
        "doGetCurrentPlaylistInfo=====查询歌单信息==queryList=null=============error!!!"));
    co_return false;
  }
  QPointer<PlayListModel> self(this);
  // ok stays false for no response, a status other than 200, an envelope that is not a success, or
  // an exception. A success without a data object still sets it true, and the list is left
  // unchanged.
  bool ok = false;
  try {
    HttpUtils http;
    HttpUtils::RequestOptions o;
    Json query = Json::object();
    query["source"] = list->sourceType;
    o.queryParameters = query;
    auto request =
        http.request(QString::fromUtf8("service/playlist/info/") + QString::number(list->id), o);
    const std::optional<HttpResponse> response = co_await std::move(request);
    if (!response || response->statusCode != 200) {
      debugPrint(
          QString::fromUtf8("=========================>查询歌单信息接口异常<==================="));
    } else {
      const BaseResult envelope = BaseResult::fromJson(response->body);
      if (envelope.isSuccess()) {
        if (const Json* data = envelope.dataObject()) {
          // The data object overwrites the list's fields in place, so every holder of this
          // SongListPtr sees the refreshed information.
          list->fromJson(*data);
          if (self) emit self->changed();
        } else {
          debugPrint(QString::fromUtf8(
                         "=======================>查询歌单歌单已经在服务上被删除<=======code:") +
                     envelope.code);
        }
        ok = true;
      }
    }
  } catch (const std::exception&) {
    debugPrint(
        QString::fromUtf8("=======================>查询歌单信息接口数据错误<==============="));
    ok = false;
  }
  co_return ok;
}

// For the logged-in user's own id, the work goes to MyPlayListUtil with QuerySrc::page and no
// event is fired here. For anyone else, a failed read (nullopt) becomes an empty list, so the
// event fires even on failure.
QCoro::Task<> PlayListModel::loadVisitCurrentUserCreatePlaylist(qint64 userId) {
  if (userId == loggedInUserId() && userId != -1) {
    MyPlayListUtil::preLoadMyCreateList(QuerySrc::page);
    co_return;
  }
  auto t = MyPlayListUtil::getSelfPlaylistData(userId);
  const std::optional<QList<SongListPtr>> lists = co_await std::move(t);
  eventBus().fire(RefreshUserCreatePlaylistEvent{
      userId, MyPlaylistSource::snapshot(lists.value_or(QList<SongListPtr>())),
      QuerySrc::dataModel});
}

// Here querySrc reaches only the preload of the user's own lists. The event for another user
// always carries QuerySrc::dataModel.
QCoro::Task<> PlayListModel::loadVisitCurrentUserCollectPlaylist(qint64 userId, QuerySrc querySrc) {
  if (userId == loggedInUserId() && userId != -1) {
    MyPlayListUtil::preLoadMyCollectList(querySrc);
    co_return;
  }
  auto t = MyPlayListUtil::getUserCollectPlaylistSourceData(userId);
  const std::optional<QList<SongListPtr>> lists = co_await std::move(t);
  eventBus().fire(RefreshCollectPlaylistEvent{
      userId, MyPlaylistSource::snapshot(lists.value_or(QList<SongListPtr>())),
      QuerySrc::dataModel});
}

QCoro::Task<> PlayListModel::doCircleGetPlaylist(qint64 userId,
                                                 std::shared_ptr<QList<SongListPtr>> result,
                                                 PlaylistProgress onProgress, int pn,
                                                 int reTryCount,
                                                 ResultHttpRequestStatePtr requestState, int rn) {
  // Defaults let a caller pass neither a state nor a result. The pages are appended to result, and
  // requestState carries the outcome, because the task itself returns nothing.
  if (!requestState) requestState = std::make_shared<ResultHttpRequestState>();
  if (!result) result = std::make_shared<QList<SongListPtr>>();
  const qint64 me = loggedInUserId();
  // The collected-list source label goes only with the logged-in user's own lists; other users'
  // lists are parsed with an empty one.
  const QString lSrc = userId == me ? kCollectSrc : QString();
  // The retry budget is per page. With reTryCount 3, one page is asked at most 4 times, and after
  // each page that arrives the next page gets 3 retries again.
  int retries = reTryCount;
  while (true) {
    Json query = Json::object();
    query["userId"] = userId;
    query["fromUid"] = me;
    query["pn"] = pn;
    query["rn"] = rn;
    auto request = ApiService::getUserCollectSource(query, 4, requestState);
    const std::optional<BaseResult> answer = co_await std::move(request);
    // No answer means: wait, spend one retry, and ask the same pn again. It fails only when the
    // budget is spent.
    if (!answer) {
      if (retries > 0) {
        co_await AppClock::sleep(kRetryDelayMs);
        debugPrint(QString::fromUtf8(
                       "PlaylistModel===>doCircleGetPlaylist ----歌单重试机制启动---reTryCount：") +
                   QString::number(retries));
        --retries;
        continue;
      }
      requestState->state = HttpRequestState::failed;
      co_return;
    }
    const Json* data = answer->dataObject();
    if (!answer->isSuccess()) {
      requestState->state = HttpRequestState::failed;
      co_return;
    }
    if (!data) co_return;  // code "200" without data: the state stays as it is
    retries = 3;
    bool readOk = true;
    int total = 0;
    try {
      // Parsing may throw. Pages appended before the throw stay in result, but the state becomes
      // failed.
      const PlayListData page = PlayListData::fromJson(*data, lSrc);
      total = page.total;
      result->append(page.playLists);
    } catch (const std::exception& e) {
      debugPrint(QString::fromUtf8("doCircleGetPlaylist page error: ") +
                 QString::fromUtf8(e.what()));
      readOk = false;
    }
    if (!readOk) {
      requestState->state = HttpRequestState::failed;
      co_return;
    }
    // onProgress sees the whole list gathered so far. Answering false returns before this page
    // sets success, so stopping on page 1 leaves the state as it was.
    if (onProgress && !onProgress(*result)) co_return;
    debugPrint(QString::fromUtf8("PlaylistModel--getCollectPlaylist:add collectPlaylist**pn:") +
               QString::number(pn) + QString::fromUtf8(" ") + QString::number(userId));
    requestState->state = HttpRequestState::success;
    // rn <= 0 keeps the division from running with zero. With rn 50 and total 120, 120 / 50 + 1 =
    // 3, so pages 1 to 3 are read. A total of 100 also gives 3.
    if (rn <= 0 || pn >= total / rn + 1 || pn >= kMaxSongPages) co_return;
    ++pn;
  }
}

QCoro::Task<HttpRequestState> PlayListModel::doCircleGetSongs(SongListPtr list, int pn,
                                                              int reTryCount) {
  // Without a list there is nothing to fill, so the call fails at once.
  if (!list) co_return HttpRequestState::failed;
  int retries = reTryCount;
  while (true) {
    const QString pnText = QString::number(pn);
    SongsPage page;
    bool readOk = true;
    // An exception means the body could not be read. Such a page fails at once without retrying,
    // unlike a page with no answer.
    try {
      auto request = requestSongsPage(list->id, list->sourceType, pn);
      page = co_await std::move(request);
    } catch (const std::exception&) {
      readOk = false;
    }
    if (readOk && !page.answered) {
      // When no retries are left, the call fails. With reTryCount 3, the page is tried 4 times in
      // all, one second apart.
      if (retries < 1) {
        debugPrint(QString::fromUtf8("当前拉取到第") + pnText +
                   QString::fromUtf8("页失败，歌单对第") + pnText +
                   QString::fromUtf8("页重试次数用完"));
        co_return HttpRequestState::failed;
      }
      --retries;
      debugPrint(QString::fromUtf8("当前拉取到第") + pnText +
                 QString::fromUtf8("页失败，歌单对第") + pnText +
                 QString::fromUtf8("页重试,剩余次数-reTryCount：") + QString::number(retries) +
                 QString::fromUtf8("，1秒后启动"));
      co_await AppClock::sleep(kRetryDelayMs);
      continue;
    }
    // An answer whose envelope is not a success is a refusal. It is not retried.
    if (readOk && !page.envelope.isSuccess()) {
      debugPrint(QString::fromUtf8("doCircleGetSongs-递归pn[") + pnText +
                 QString::fromUtf8("]-循环拉取失败result.code:") + page.envelope.code);
      co_return HttpRequestState::failed;
    }
    int total = 0;
    if (readOk) {
      try {
        // A missing data member is handed to the parser as an empty Json.
        const Json data = page.envelope.data.value_or(Json());
        const DetailsSongListSongs songs = DetailsSongListSongs::fromJson(data, kFavSrc, kFavSrc);
        total = songs.total;
        // The stored count is overwritten with each page's total. The songs are appended to
        // whatever the list already holds.
        list->storedMusicCount = songs.total;
        list->songs->append(songs.list);
      } catch (const std::exception&) {
        readOk = false;
      }
    }
    if (!readOk) {
      debugPrint(QString::fromUtf8("doCircleGetSongs:递归第[") + pnText +
                 QString::fromUtf8("]页，catch-error!!!"));
      co_return HttpRequestState::failed;
    }
    // A total of 0 still gives 1 page, so the call stops after the first page.
    const int pages = total / kSongsPerPage + 1;
    debugPrint(QString::fromUtf8("doCircleGetSongs-递归pn[") + pnText +
               QString::fromUtf8("]-循环拉取歌曲完成-总页数：") + QString::number(pages));
    if (pn >= pages || pn >= kMaxSongPages) co_return HttpRequestState::success;
    ++pn;
    // The next page gets a fresh retry budget of 3, whatever reTryCount the call began with.
    retries = 3;
  }
}
