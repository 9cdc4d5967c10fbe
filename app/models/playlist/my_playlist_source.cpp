#include "models/playlist/my_playlist_source.h"

#include <QDateTime>

#include "extensions/guarded_zone.h"
#include "http/api_service.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "models/playback/play_list_model.h"
#include "models/playback/song_play_right.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/playlist_sqlite_db.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"

namespace {

const QString kFavListSrc = QString::fromUtf8("我的->音乐->我喜欢的");
const QString kCollectListSrc = QString::fromUtf8("我的->音乐->收藏歌单");

bool sameEntry(const SongList& a, const SongList& b) {
  return a.id == b.id && a.type == b.type;
}

QString joinedIds(const QList<SongListPtr>& lists) {
  QStringList ids;
  for (const auto& l : lists) ids << QString::number(l->id);
  return ids.join(QString::fromUtf8(","));
}

}  // namespace

MyPlaylistSource& MyPlaylistSource::getInstance() {
  static MyPlaylistSource* s = new MyPlaylistSource();
  return *s;
}

MyPlaylistSource::MyPlaylistSource()
    : myCollectSongList(std::make_shared<SongList>(0, QString::fromUtf8("我喜欢的"))) {}

void MyPlaylistSource::resetForTesting() {
  m_loginSub.cancel();
  m_userModel = nullptr;
  myCollectSongList = std::make_shared<SongList>(0, QString::fromUtf8("我喜欢的"));
  myCollectSongMap.clear();
  mySelfPlaylist.clear();
  collectPlaylist.clear();
}

void MyPlaylistSource::init(UserModel* userModel) {
  m_userModel = userModel;
  // The event's flag is not read: the user model's state decides.
  m_loginSub =
      eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent&) { onUserState(); });
}

UserModel* MyPlaylistSource::userModel() const {
  return m_userModel ? m_userModel.data() : UserModel::current();
}

bool MyPlaylistSource::isLogin() const {
  const UserModel* u = userModel();
  return u && u->isLogin();
}

qint64 MyPlaylistSource::userId() const {
  const UserModel* u = userModel();
  return u ? u->userId() : -1;
}

QString MyPlaylistSource::userName() const {
  const UserModel* u = userModel();
  const QString name = u ? u->nickname() : QString();
  return name.isEmpty() || name == QLatin1String("null") ? QString::fromUtf8("未登录") : name;
}

QString MyPlaylistSource::userIcon() const {
  const UserModel* u = userModel();
  return u ? u->getHeadImgUrl() : QString();
}

void MyPlaylistSource::onUserState() {
  GuardedZone::guarded(loadUserPlaylist());
  notifyListeners();
}

QCoro::Task<> MyPlaylistSource::loadUserPlaylist() {
  if (!isLogin()) {
    collectPlaylist.clear();
    _clearMyCollectData();
    mySelfPlaylist.clear();
    notifyListeners();
    co_return;
  }
  const qint64 uid = userId();
  SelfCollectSongDatabase db(uid);
  std::optional<SongList> stored = co_await db.load();
  // Another login or a logout while the file was read: that one's load
  // decides what is shown; another user's songs must never show here.
  if (!isLogin() || userId() != uid) co_return;
  if (stored) {
    myCollectSongList = std::make_shared<SongList>(std::move(*stored));
    rebuildMap();
  }
  MyPlayListUtil::preLoadMyselfListSource();
}

void MyPlaylistSource::_clearMyCollectData() {
  myCollectSongList->clear();
  myCollectSongList->id = 0;
  myCollectSongList->name = QString::fromUtf8("未初始化");
  myCollectSongList->creatorName = QString::fromUtf8("");
  myCollectSongList->creatorId = 0;
  myCollectSongMap.clear();
}

void MyPlaylistSource::rebuildMap() {
  myCollectSongMap.clear();
  for (const SongPtr& s : *myCollectSongList->songs)
    if (s) myCollectSongMap.insert(s->id, s);
}

QCoro::Task<> MyPlaylistSource::loadMyCollectSongList(ResultHttpRequestStatePtr requestState) {
  if (!isLogin()) co_return;
  const qint64 uid = userId();
  auto loader = [](ResultHttpRequestStatePtr s) {
    GuardedZone::guarded(MyPlaylistSource::getInstance().loadMyCollectSongList(s));
  };
  SongListPtr list = myCollectSongList;
  list->type = SongListType::myFav;
  list->creatorId = uid;
  list->creatorName = userName();
  list->creatorIcon = userIcon();
  list->sourceType = 5;
  list->lSrc = kFavListSrc;

  std::optional<PlayListInfo> info = co_await MyPlayListUtil::getMyFavSongListInfo(uid);
  if (!isLogin() || userId() != uid) co_return;  // a new login runs its own chain
  if (!info && myCollectSongList->id == 0) {
    requestState->state = HttpRequestState::failed;
    delayedCheckQuery(loader, requestState, QString::fromUtf8("loadMyCollectSongList"));
    co_return;
  }
  if (info) {
    myCollectSongList->id = info->id;
    myCollectSongList->name = info->name;
    myCollectSongList->storedMusicCount = info->musicCount;
  }
  const HttpRequestState state = co_await packageMyCollectSongWithLoginSuc();
  if (!isLogin() || userId() != uid) co_return;
  requestState->state = state;
  delayedCheckQuery(loader, requestState, QString::fromUtf8("loadMyCollectSongList"));
}

QCoro::Task<HttpRequestState> MyPlaylistSource::packageMyCollectSongWithLoginSuc() {
  const qint64 uid = userId();
  auto copy = std::make_shared<SongList>(myCollectSongList->clone());
  copy->songs = std::make_shared<SongSeq>();
  const HttpRequestState state = co_await PlayListModel::doCircleGetSongs(copy);
  if (!isLogin() || userId() != uid) co_return state;
  if (state == HttpRequestState::success) {
    *myCollectSongList->songs = *copy->songs;
    myCollectSongList->storedMusicCount =
        copy->storedMusicCount < 1 ? int(copy->songs->size()) : copy->storedMusicCount;
    SongList toStore = *myCollectSongList;
    GuardedZone::guarded([](qint64 id, SongList l) -> QCoro::Task<> {
      SelfCollectSongDatabase db(id);
      co_await db.flush(std::move(l));
    }(uid, std::move(toStore)));
  } else {
    debugPrint(QString::fromUtf8("packageMyCollectSongWithLoginSuc: fetch failed with ") +
               QString::number(copy->songs->size()) +
               QString::fromUtf8(" songs, the stored list is kept"));
  }
  rebuildMap();
  notifyListeners();
  eventBus().fire(RefreshUserCollectSongEvent{});
  co_return state;
}

void MyPlaylistSource::updateMyCollectSong(const SongList& l) {
  myCollectSongList->songs->clear();
  myCollectSongMap.clear();
  myCollectSongList->id = l.id;
  myCollectSongList->name = l.name;
  myCollectSongList->creatorId = userId();
  myCollectSongList->creatorName = userName();
  myCollectSongList->creatorIcon = userIcon();
  myCollectSongList->type = SongListType::myFav;
  myCollectSongList->sourceType = 5;
  myCollectSongList->storedMusicCount =
      l.storedMusicCount < 1 ? int(l.songs->size()) : l.storedMusicCount;
  myCollectSongList->coverImgUrl = l.coverImgUrl;
  for (const SongPtr& s : *l.songs) {
    if (!s) continue;
    myCollectSongList->songs->append(s);
    myCollectSongMap.insert(s->id, s);
  }
  const qint64 uid = userId();
  SongList toStore = *myCollectSongList;
  GuardedZone::guarded([](qint64 id, SongList list) -> QCoro::Task<> {
    SelfCollectSongDatabase db(id);
    co_await db.update(std::move(list));
  }(uid, std::move(toStore)));
}

CollectSongChange MyPlaylistSource::applyCollectSongLocally(bool bCollect,
                                                            const QList<SongPtr>& songs) {
  CollectSongChange change;
  change.bCollect = bCollect;
  for (const SongPtr& song : songs) {
    if (!song) continue;
    change.songs.append(song);
    SongList& list = *myCollectSongList;
    if (bCollect) {
      song->favorite += 1;
      change.favoriteSteps.append(1);
      if (myCollectSongMap.contains(song->id)) continue;
      const int before = list.musicCount();
      list.songs->prepend(song);
      if (song->albumPic.isEmpty())
        GuardedZone::guarded(
            [](SongPtr s) -> QCoro::Task<> { co_await SongExt::fetchBaseInfo(s); }(song));
      myCollectSongMap.insert(song->id, song);
      list.storedMusicCount = before + 1;
      change.changed.append(song);
    } else {
      const int old = song->favorite;
      song->favorite = std::max(0, old - 1);
      change.favoriteSteps.append(song->favorite - old);
      if (!myCollectSongMap.contains(song->id)) continue;
      const int before = list.musicCount();
      list.songs->removeIf([&](const SongPtr& s) { return s && s->id == song->id; });
      myCollectSongMap.remove(song->id);
      list.storedMusicCount = std::max(0, before - 1);
      change.changed.append(song);
    }
  }
  GuardedZone::guarded(ApiService::behavior(change.changed, bCollect ? 3 : 8));
  notifyListeners();
  eventBus().fire(RefreshUserCollectSongEvent{});
  eventBus().fire(CollectSongEvent{snapshot(songs)});
  return change;
}

void MyPlaylistSource::setCollectSongLocally(bool bCollect, const QList<SongPtr>& songs,
                                             QList<qint64>& changedIds) {
  const CollectSongChange change = applyCollectSongLocally(bCollect, songs);
  for (const SongPtr& s : change.changed) changedIds.append(s->id);
}

void MyPlaylistSource::undoCollectSongLocally(const CollectSongChange& change) {
  for (int i = 0; i < change.songs.size(); ++i)
    change.songs[i]->favorite =
        std::max(0, change.songs[i]->favorite - change.favoriteSteps.value(i));
  SongList& list = *myCollectSongList;
  for (const SongPtr& song : change.changed) {
    if (change.bCollect) {
      if (!myCollectSongMap.contains(song->id)) continue;
      const int before = list.musicCount();
      list.songs->removeIf([&](const SongPtr& s) { return s && s->id == song->id; });
      myCollectSongMap.remove(song->id);
      list.storedMusicCount = std::max(0, before - 1);
    } else {
      if (myCollectSongMap.contains(song->id)) continue;
      const int before = list.musicCount();
      list.songs->prepend(song);
      myCollectSongMap.insert(song->id, song);
      list.storedMusicCount = before + 1;
    }
  }
  // The service is told that the local change was taken back.
  GuardedZone::guarded(ApiService::behavior(change.changed, change.bCollect ? 8 : 3));
  notifyListeners();
  eventBus().fire(RefreshUserCollectSongEvent{});
  eventBus().fire(CollectSongEvent{snapshot(change.songs)});
}

QCoro::Task<> MyPlaylistSource::doCollectSongList(QList<SongListPtr> lists) {
  bool bCollect = false;
  QList<SongListPtr> added;
  QList<SongListPtr> removed;
  for (const SongListPtr& l : lists) {
    if (!l) continue;
    bool found = false;
    for (qsizetype i = 0; i < collectPlaylist.size();) {
      if (sameEntry(*collectPlaylist[i], *l)) {
        if (!found) removed.append(collectPlaylist[i]);
        found = true;
        collectPlaylist.removeAt(i);
      } else {
        ++i;
      }
    }
    if (found) continue;
    bCollect = true;
    l->lSrc = kCollectListSrc;
    l->collectDate = AppClock::now();
    l->collectTime = MyPlayListUtil::localTimeText(l->collectDate);
    collectPlaylist.prepend(l);
    added.append(l);
  }
  if (added.isEmpty() && removed.isEmpty()) co_return;
  const SongList& first = *lists.first();
  const qint64 uid = userId();
  JsonReader::Json ids = JsonReader::Json::array();
  for (const SongListPtr& l : lists)
    if (l) ids.push_back(l->id);
  JsonReader::Json body = JsonReader::Json::object();
  body["source"] = first.type == SongListType::album ? 6 : first.sourceType;
  body["sourceId"] = ids;
  body["op"] = bCollect ? 2 : 4;
  body["uid"] = uid;
  const QString sid = joinedIds(lists);

  // The record names the first song of the first list (none: empty texts).
  JsonReader::Json record = JsonReader::Json::object();
  record["DIGEST"] = 3;
  record["TYPE"] = bCollect ? 2 : 4;
  record["SID"] = sid.toStdString();
  record["NA"] = first.name.toStdString();
  record["SUCC"] = 1;
  record["AR"] = first.creatorName.toStdString();
  const SongPtr song = first.songs->isEmpty() ? SongPtr() : first.songs->first();
  record["PSRC"] = song ? song->pSrc.toStdString() : std::string();
  record["SRC"] = song ? song->src.toStdString() : std::string();
  record["TID"] = song ? song->tid.toStdString() : std::string();

  notifyListeners();
  fireCollectListsChanged(QuerySrc::dataModel);

  auto task = ApiService::submitUserSource(body);
  const std::optional<BaseResult> answer = co_await std::move(task);
  const bool accepted = answer && answer->isSuccess();
  if (!accepted) {
    record["SUCC"] = 0;
    rollbackData(added, removed);
  }
  LRLog::sendMsg(QString::fromUtf8("LIR_FAVOR"), record);
  notifyListeners();
  // Also after a failed request: the screens that follow the event show the
  // lists as they are again.
  fireCollectListsChanged(QuerySrc::dataModel);
}

void MyPlaylistSource::rollbackData(const QList<SongListPtr>& added,
                                    const QList<SongListPtr>& removed) {
  for (const SongListPtr& l : added)
    collectPlaylist.removeIf([&](const SongListPtr& e) { return sameEntry(*e, *l); });
  for (const SongListPtr& l : removed) {
    const bool present = std::any_of(collectPlaylist.begin(), collectPlaylist.end(),
                                     [&](const SongListPtr& e) { return sameEntry(*e, *l); });
    if (!present) collectPlaylist.prepend(l);
  }
  notifyListeners();
}

QList<SongListPtr> MyPlaylistSource::favSonglist(std::optional<QList<SongListPtr>> list) const {
  QList<SongListPtr> out;
  for (const SongListPtr& l : list.value_or(collectPlaylist))
    if (l && l->sourceType != 6) out.append(l);
  return out;
}

QList<SongListPtr> MyPlaylistSource::favAlbumList(std::optional<QList<SongListPtr>> list) const {
  QList<SongListPtr> out;
  for (const SongListPtr& l : list.value_or(collectPlaylist))
    if (l && l->sourceType == 6) out.append(l);
  return out;
}

SharedSongLists MyPlaylistSource::snapshot(const QList<SongListPtr>& lists) {
  return std::make_shared<const std::vector<SongListPtr>>(lists.begin(), lists.end());
}

SharedSongs MyPlaylistSource::snapshot(const QList<SongPtr>& songs) {
  return std::make_shared<const std::vector<SongPtr>>(songs.begin(), songs.end());
}

void MyPlaylistSource::fireCreateListsChanged(QuerySrc querySrc) {
  eventBus().fire(RefreshUserCreatePlaylistEvent{userId(), snapshot(mySelfPlaylist), querySrc});
}

void MyPlaylistSource::fireCollectListsChanged(QuerySrc querySrc) {
  eventBus().fire(RefreshCollectPlaylistEvent{userId(), snapshot(collectPlaylist), querySrc});
}
