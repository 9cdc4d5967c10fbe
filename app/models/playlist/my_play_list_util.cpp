#include "models/playlist/my_play_list_util.h"

#include <QDateTime>
#include <QStringList>

#include "extensions/guarded_zone.h"
#include "http/api_service.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/playlist_sqlite_db.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/utils.h"

namespace {

using Json = JsonReader::Json;

std::function<void()>& deskLyricNotifier() {
  static std::function<void()> fn;
  return fn;
}

ResultHttpRequestStatePtr newState(HttpRequestState state, QuerySrc querySrc) {
  auto s = std::make_shared<ResultHttpRequestState>();
  s->delaySeconds = 5;
  s->state = state;
  s->querySrc = querySrc;
  return s;
}

// The answer of one signed list call: none without an answer or with an HTTP
// status other than 200; an unreadable body throws.
QCoro::Task<std::optional<BaseResult>> sendSigned(QString path, QString method, Json body) {
  HttpUtils http;
  HttpUtils::RequestOptions o;
  o.data = std::move(body);
  o.method = std::move(method);
  o.encrypt = true;
  auto request = http.request(std::move(path), o);
  const std::optional<HttpResponse> response = co_await std::move(request);
  if (!response || response->statusCode != 200) co_return std::nullopt;
  co_return BaseResult::fromJson(response->body);
}

// The same, with errors while reading counted as no answer.
QCoro::Task<std::optional<BaseResult>> sendSignedCaught(QString path, QString method, Json body) {
  std::optional<BaseResult> answer;
  try {
    auto t = sendSigned(path, method, std::move(body));
    answer = co_await std::move(t);
  } catch (const std::exception& e) {
    debugPrint(path + QString::fromUtf8(" answer error: ") + QString::fromUtf8(e.what()));
    answer.reset();
  }
  co_return answer;
}

Json idArray(const QList<SongPtr>& songs) {
  Json ids = Json::array();
  for (const SongPtr& s : songs) ids.push_back(s->id);
  return ids;
}

// "RID", "ARID" and "AUID" of the list records.
struct SongRecordIds {
  QString rid, arid, auid;
};
SongRecordIds recordIds(const QList<SongPtr>& songs) {
  QStringList rid, arid, auid;
  for (const SongPtr& s : songs) {
    rid << QString::number(s->id);
    arid << QString::number(s->artistId);
    auid << QString();
  }
  return {rid.join(','), arid.join(','), auid.join(',')};
}

std::string s8(const QString& s) {
  return s.toStdString();
}

void refreshPlaylistInfo(qint64 listId) {
  if (Store::playListModel)
    GuardedZone::guarded(Store::playListModel->updateCurrentPlaylistInfo(listId));
}

}  // namespace

QString toString(OPUserPlaylistType type) {
  return type == OPUserPlaylistType::add ? QString::fromUtf8("OPUserPlaylistType.add")
                                         : QString::fromUtf8("OPUserPlaylistType.delete");
}

// ---------------------------------------------------------------- loaders

void MyPlayListUtil::preLoadMyselfListSource() {
  preLoadMyCreateList(QuerySrc::dataModel);
  preLoadMyCollectList(QuerySrc::dataModel);
  preLoadMyCollectSong();
}

void MyPlayListUtil::preLoadMyCreateList(QuerySrc querySrc) {
  GuardedZone::guarded(_loadMySelfCreatePlaylist(newState(HttpRequestState::loading, querySrc)));
}

void MyPlayListUtil::preLoadMyCollectList(QuerySrc querySrc) {
  GuardedZone::guarded(_loadMyCollectPlaylist(newState(HttpRequestState::loading, querySrc)));
}

void MyPlayListUtil::preLoadMyCollectSong() {
  GuardedZone::guarded(MyPlaylistSource::getInstance().loadMyCollectSongList(
      newState(HttpRequestState::loading, QuerySrc::dataModel)));
}

QCoro::Task<> MyPlayListUtil::_loadMySelfCreatePlaylist(ResultHttpRequestStatePtr requestState) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  if (!src.isLogin()) co_return;
  const qint64 uid = src.userId();
  auto t = getSelfPlaylistData(uid, requestState);
  std::optional<QList<SongListPtr>> lists = co_await std::move(t);
  if (!src.isLogin() || src.userId() != uid) co_return;
  if (lists) {
    src.mySelfPlaylist = *lists;
    src.fireCreateListsChanged(requestState->querySrc);
    requestState->state = HttpRequestState::success;
  }
  delayedCheckQuery(
      [](ResultHttpRequestStatePtr s) { GuardedZone::guarded(_loadMySelfCreatePlaylist(s)); },
      requestState, QString::fromUtf8("_loadMySelfCreatePlaylist"));
}

QCoro::Task<> MyPlayListUtil::_loadMyCollectPlaylist(ResultHttpRequestStatePtr requestState) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  if (!src.isLogin()) co_return;
  const qint64 uid = src.userId();
  auto t = getUserCollectPlaylistSourceData(uid, requestState);
  std::optional<QList<SongListPtr>> lists = co_await std::move(t);
  if (!src.isLogin() || src.userId() != uid) co_return;
  if (lists) {
    src.collectPlaylist = *lists;
    src.fireCollectListsChanged(requestState->querySrc);
    requestState->state = HttpRequestState::success;
  }
  delayedCheckQuery(
      [](ResultHttpRequestStatePtr s) { GuardedZone::guarded(_loadMyCollectPlaylist(s)); },
      requestState, QString::fromUtf8("_loadMyCollectPlaylist"));
}

QCoro::Task<std::optional<QList<SongListPtr>>> MyPlayListUtil::getSelfPlaylistData(
    qint64 userId, ResultHttpRequestStatePtr requestState) {
  if (!requestState) requestState = newState(HttpRequestState::init, QuerySrc::dataModel);
  std::optional<QList<SongListPtr>> lists;
  try {
    HttpUtils http;
    HttpUtils::RequestOptions o;
    Json query = Json::object();
    query["userId"] = userId;
    o.queryParameters = query;
    auto request = http.request(QString::fromUtf8("service/playlist/userCreate"), o);
    const std::optional<HttpResponse> response = co_await std::move(request);
    if (response && response->statusCode == 200) {
      const BaseResult envelope = BaseResult::fromJson(response->body);
      if (envelope.isSuccess()) {
        const Json data = envelope.data.value_or(Json());
        lists = PlayListData::fromJson(data).playLists;
      }
    }
  } catch (const std::exception& e) {
    debugPrint(QString::fromUtf8("getSelfPlaylistData error: ") + QString::fromUtf8(e.what()));
    lists.reset();
  }
  requestState->state = lists ? HttpRequestState::success : HttpRequestState::failed;
  co_return lists;
}

QCoro::Task<std::optional<QList<SongListPtr>>> MyPlayListUtil::getUserCollectPlaylistSourceData(
    qint64 userId, ResultHttpRequestStatePtr requestState) {
  if (!requestState) requestState = newState(HttpRequestState::init, QuerySrc::dataModel);
  auto result = std::make_shared<QList<SongListPtr>>();
  auto t = PlayListModel::doCircleGetPlaylist(userId, result, {}, 1, 3, requestState, 50);
  co_await std::move(t);
  if (requestState->state != HttpRequestState::success) co_return std::nullopt;
  QList<SongListPtr> out = *result;
  co_return out;
}

QCoro::Task<std::optional<PlayListInfo>> MyPlayListUtil::getMyFavSongListInfo(qint64 userId) {
  std::optional<PlayListInfo> info;
  try {
    HttpUtils http;
    HttpUtils::RequestOptions o;
    Json query = Json::object();
    query["userId"] = userId;
    o.queryParameters = query;
    auto request = http.request(QString::fromUtf8("service/playlist/fond"), o);
    const std::optional<HttpResponse> response = co_await std::move(request);
    if (response && response->statusCode == 200) {
      const BaseResult envelope = BaseResult::fromJson(response->body);
      if (!envelope.isSuccess())
        debugPrint(QString::fromUtf8("getMyFavSongListInfo code: ") + envelope.code);
      if (const Json* data = envelope.dataObject(); data && data->is_object()) {
        info = PlayListInfo::fromJson(*data);
        info->name = info->creatorName + QString::fromUtf8("喜欢的音乐");
      }
    }
  } catch (const std::exception& e) {
    debugPrint(QString::fromUtf8("getMyFavSongListInfo error: ") + QString::fromUtf8(e.what()));
    info.reset();
  }
  co_return info;
}

// ---------------------------------------------------------------- likes

QCoro::Task<> MyPlayListUtil::submitMyCollectSong(bool bCollect, QList<SongPtr> songs,
                                                  bool showToast) {
  UserModel* user = UserModel::current();
  if (!user) co_return;
  const bool loggedIn = co_await user->isLoginAndLogin();
  if (!loggedIn || !MyPlaylistSource::getInstance().isLogin()) co_return;

  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  songs.removeAll(SongPtr());
  const CollectSongChange change = src.applyCollectSongLocally(bCollect, songs);
  if (songs.isEmpty()) {
    Utils::showToast(QString::fromUtf8("歌曲操作失败~"));
    co_return;
  }
  if (change.changed.isEmpty()) {
    // Nothing to send. An unlike of songs that are not liked says nothing.
    if (bCollect) Utils::showToast(QString::fromUtf8("歌曲已经被收藏~"));
    co_return;
  }
  bool ok = true;
  try {
    Json body = Json::object();
    body["playListId"] = src.myCollectSongList->id;
    body["musicIdList"] = idArray(change.changed);
    if (bCollect)
      GuardedZone::guarded(addCollectSongHttp(body, change, showToast));
    else
      GuardedZone::guarded(removeCollectSongHttp(body, change, showToast));

    const SongRecordIds ids = recordIds(songs);
    const Song& first = *songs.first();
    Json record = Json::object();
    record["DIGEST"] = 1;
    record["TYPE"] = bCollect ? 2 : 4;
    record["RID"] = s8(ids.rid);
    record["NA"] = s8(first.name);
    record["ARID"] = s8(ids.arid);
    record["AUID"] = s8(ids.auid);
    record["PSRC"] = s8(first.pSrc);
    record["SUCC"] = 1;
    record["SRC"] = s8(first.src);
    record["TID"] = s8(first.tid);
    LRLog::sendMsg(QString::fromUtf8("LIR_FAVOR"), record);
  } catch (const std::exception& e) {
    debugPrint(QString::fromUtf8("submitMyCollectSong error: ") + QString::fromUtf8(e.what()));
    ok = false;
  }
  if (!ok) src.undoCollectSongLocally(change);
}

namespace {

// What an accepted like or unlike changes beyond the liked list itself.
void likeAccepted(const CollectSongChange& change, OPUserPlaylistType op) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  eventBus().fire(NotifyRefreshUserPlaylistEvent{src.myCollectSongList->id, SongListType::myFav, op,
                                                 MyPlaylistSource::snapshot(change.songs)});
  eventBus().fire(FavCollectSong{});
  MyPlayListUtil::sendDeskLyricMusicLikeStatus();
  SongList toStore = *src.myCollectSongList;
  GuardedZone::guarded([](qint64 id, SongList list) -> QCoro::Task<> {
    SelfCollectSongDatabase db(id);
    co_await db.update(std::move(list));
  }(src.userId(), std::move(toStore)));
}

}  // namespace

QCoro::Task<> MyPlayListUtil::addCollectSongHttp(Json body, CollectSongChange change,
                                                 bool showToast) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  const qint64 uid = src.userId();
  auto t = sendSignedCaught(QString::fromUtf8("service/playlist/music"), QString::fromUtf8("post"),
                            std::move(body));
  const std::optional<BaseResult> answer = co_await std::move(t);
  // A logout meanwhile emptied the liked list: nothing left to undo.
  if (src.userId() != uid) co_return;
  if (!answer) {
    Utils::showToast(QString::fromUtf8("添加到我喜欢歌单失败"));
    src.undoCollectSongLocally(change);
    co_return;
  }
  if (answer->isSuccess()) {
    likeAccepted(change, OPUserPlaylistType::add);
    if (showToast) Utils::showToast(QString::fromUtf8("已添加到我喜欢的"));
  } else if (answer->code == QLatin1String("20006")) {
    Utils::showToast(QString::fromUtf8("歌曲已经被收藏~"));
  } else if (answer->code == QLatin1String("20007")) {
    Utils::showToast(QString::fromUtf8("歌曲数量达到2000上限"));
    src.undoCollectSongLocally(change);
  } else {
    src.undoCollectSongLocally(change);
  }
}

QCoro::Task<> MyPlayListUtil::removeCollectSongHttp(Json body, CollectSongChange change,
                                                    bool showToast) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  const qint64 uid = src.userId();
  auto t = sendSignedCaught(QString::fromUtf8("service/playlist/music/delete"),
                            QString::fromUtf8("post"), std::move(body));
  const std::optional<BaseResult> answer = co_await std::move(t);
  if (src.userId() != uid) co_return;
  if (answer && answer->isSuccess()) {
    likeAccepted(change, OPUserPlaylistType::delete_);
    if (showToast) Utils::showToast(QString::fromUtf8("已从我喜欢的移除"));
  } else {
    Utils::showToast(QString::fromUtf8("从我喜欢的移除失败"));
    src.undoCollectSongLocally(change);
  }
}

void MyPlayListUtil::setDeskLyricLikeNotifier(std::function<void()> notifier) {
  deskLyricNotifier() = std::move(notifier);
}

void MyPlayListUtil::sendDeskLyricMusicLikeStatus() {
  if (deskLyricNotifier()) GuardedZone::run(deskLyricNotifier());
}

// ---------------------------------------------------------------- own lists

QCoro::Task<int> MyPlayListUtil::submitAddSongToPlaylist(qint64 listId, QList<SongPtr> songs) {
  songs.removeAll(SongPtr());
  if (songs.isEmpty()) {
    Utils::showToast(QString::fromUtf8("添加失败"));
    co_return kAddFailed;
  }
  const SongRecordIds ids = recordIds(songs);
  Json record = Json::object();
  record["DIGEST"] = 1;
  record["LISTID"] = listId;
  record["RID"] = s8(ids.rid);
  record["ARID"] = s8(ids.arid);
  record["AUID"] = s8(ids.auid);
  record["PSRC"] = s8(songs.first()->pSrc);
  record["TID"] = s8(songs.first()->tid);
  LRLog::sendMsg(QString::fromUtf8("LIR_ADD_TO_PLAYLIST"), record);

  Json body = Json::object();
  body["playListId"] = listId;
  body["musicIdList"] = idArray(songs);
  auto t = sendSignedCaught(QString::fromUtf8("service/playlist/music"), QString::fromUtf8("post"),
                            body);
  const std::optional<BaseResult> answer = co_await std::move(t);
  if (!answer) {
    Utils::showToast(QString::fromUtf8("添加失败"));
    co_return kAddFailed;
  }
  if (answer->isSuccess()) {
    refreshPlaylistInfo(listId);
    eventBus().fire(NotifyRefreshUserPlaylistEvent{
        listId, SongListType::song, OPUserPlaylistType::add, MyPlaylistSource::snapshot(songs)});
    Utils::showToast(QString::fromUtf8("已添加至歌单"));
    co_return kAdded;
  }
  if (answer->code == QLatin1String("20006")) {
    Utils::showToast(QString::fromUtf8("歌曲已存在"));
    co_return kAlreadyInList;
  }
  if (answer->code == QLatin1String("20007")) {
    Utils::showToast(QString::fromUtf8("歌曲数量达到2000上限"));
    co_return kLimitReached;
  }
  Utils::showToast(QString::fromUtf8("添加失败"));
  co_return kAddFailed;
}

QCoro::Task<int> MyPlayListUtil::delSongsInPlaylist(qint64 listId, QList<SongPtr> songs) {
  songs.removeAll(SongPtr());
  if (listId < 1) {
    Utils::showToast(QString::fromUtf8("移除失败"));
    co_return kRemoveFailed;
  }
  Json body = Json::object();
  body["playListId"] = listId;
  body["musicIdList"] = idArray(songs);
  auto t = sendSignedCaught(QString::fromUtf8("service/playlist/music/delete"),
                            QString::fromUtf8("post"), body);
  const std::optional<BaseResult> answer = co_await std::move(t);
  if (!answer || !answer->isSuccess()) {
    Utils::showToast(QString::fromUtf8("移除失败"));
    co_return kRemoveFailed;
  }
  refreshPlaylistInfo(listId);
  const bool liked = listId == MyPlaylistSource::getInstance().myCollectSongList->id;
  eventBus().fire(NotifyRefreshUserPlaylistEvent{
      listId, liked ? SongListType::myFav : SongListType::song, OPUserPlaylistType::delete_,
      MyPlaylistSource::snapshot(songs)});
  Utils::showToast(QString::fromUtf8("删除成功"));
  co_return kRemoved;
}

QCoro::Task<std::optional<QString>> MyPlayListUtil::createPlaylist(Json params) {
  std::optional<QString> id;
  auto t = sendSignedCaught(QString::fromUtf8("service/playlist"), QString::fromUtf8("post"),
                            std::move(params));
  const std::optional<BaseResult> answer = co_await std::move(t);
  try {
    if (answer && answer->isSuccess()) {
      const Json* data = answer->dataObject();
      if (data && data->is_object() && data->contains("id")) {
        const Json& v = (*data)["id"];
        if (v.is_number_integer())
          id = QString::number(v.get<qint64>());
        else if (v.is_string())
          id = QString::fromStdString(v.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    debugPrint(QString::fromUtf8("createPlaylist error: ") + QString::fromUtf8(e.what()));
    id.reset();
  }
  co_return id;
}

QCoro::Task<SongListPtr> MyPlayListUtil::newOnePlayListAddMySelf(qint64 id, QString name,
                                                                 bool isPrivate) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  auto list = std::make_shared<SongList>(id, name);
  list->isPrivate = isPrivate;
  list->creatorId = src.userId();
  list->creatorName = src.userName();
  list->sourceType = 5;
  list->createDate = AppClock::now();
  list->createTime = MyPlayListUtil::localTimeText(list->createDate);
  Author author;
  author.id = src.userId();
  author.name = src.userName();
  author.icon = src.userIcon();
  author.headOuterImg = QString::fromUtf8("");
  list->author = author;
  auto t = addMySelfPlayList(list);
  SongListPtr added = co_await std::move(t);
  co_return added;
}

QCoro::Task<SongListPtr> MyPlayListUtil::addMySelfPlayList(SongListPtr list) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  src.mySelfPlaylist.prepend(list);
  src.fireCreateListsChanged(QuerySrc::dataModel);
  co_return list;
}

QCoro::Task<bool> MyPlayListUtil::delUserCreatePlaylistConfirm(QList<SongListPtr> lists) {
  lists.removeAll(SongListPtr());
  Json ids = Json::array();
  for (const SongListPtr& l : lists) ids.push_back(l->id);
  Json body = Json::object();
  body["playlistIds"] = ids;
  auto t = sendSignedCaught(QString::fromUtf8("service/playlist"), QString::fromUtf8("delete"),
                            std::move(body));
  const std::optional<BaseResult> answer = co_await std::move(t);
  if (!answer || !answer->isSuccess()) co_return false;
  Utils::showToast(QString::fromUtf8("删除成功"));
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  src.mySelfPlaylist.removeIf([&](const SongListPtr& e) {
    return std::any_of(lists.begin(), lists.end(),
                       [&](const SongListPtr& l) { return l->id == e->id; });
  });
  src.fireCreateListsChanged(QuerySrc::dataModel);
  co_return true;
}

void MyPlayListUtil::setCollectSongList(SongListPtr list) {
  if (!list || !MyPlaylistSource::getInstance().isLogin()) return;
  const QList<SongListPtr> lists{list};
  if (Store::playListModel)
    Store::playListModel->doCollectSongList(lists);
  else  // what doCollectSongList does: hand it over
    GuardedZone::guarded(MyPlaylistSource::getInstance().doCollectSongList(lists));
}

QString MyPlayListUtil::localTimeText(const QDateTime& t) {
  return t.toString(QString::fromUtf8("yyyy-MM-dd HH:mm:ss.zzz"));
}
