/*
 * Keeps the followed-artist list in step with the service. init subscribes to login and refresh
 * events, and updateData starts loadFollowSingerList. That method empties the list and lets
 * circleGetData call fetchData page by page until m_total is covered, while fromJson appends the
 * artists not yet held. The state left by the last page read decides whether the shared request
 * state is marked success or failed before it is handed to the re-check chain. Follow changes go
 * through submit, which applies the change locally, sends it, and applies the opposite change when
 * the answer is missing or refused.
 */
#include "models/follow_singer_model.h"

#include <QPointer>

#include "data/catalogue_log.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "http/api_service.h"
#include "http/service_context.h"
#include "log/lr_log.h"
#include "models/user_model.h"
#include "utils/debug_print.h"

using JsonReader::Json;

namespace {

// The collect source number for artists, used both when reading the list and when submitting a
// follow change.
constexpr int kArtistSource = 7;

bool followerLoggedIn() {
  const UserModel* user = UserModel::current();
  return user && user->isLogin();
}

}  // namespace

SingerByFollowModel::SingerByFollowModel(QObject* parent) : QObject(parent) {}

void SingerByFollowModel::init() {
  // Each login change either starts a load or empties the list.
  m_loginSub = eventBus().on<LoginChangeEvent>(
      this, [this](const LoginChangeEvent& e) { updateData(e.isLogin); });
  m_refreshSub = eventBus().on<PageRefreshEvent>(this, [this](const PageRefreshEvent&) {
    // A refresh is ignored while logged out or while updateData's load is running; otherwise it
    // resets the page counters before loading.
    if (!followerLoggedIn() || m_isLoading) return;
    m_total = 0;
    m_page = 1;
    m_list.clear();
    GuardedZone::guarded(updateData(true));
  });
}

QCoro::Task<> SingerByFollowModel::updateData(bool isLogin) {
  if (!isLogin) {
    m_list.clear();
    co_return;
  }
  // This request state carries the first re-check delay and is passed along to every retry of the
  // load.
  auto state = std::make_shared<ResultHttpRequestState>();
  state->delaySeconds = 5;
  state->state = HttpRequestState::loading;
  state->querySrc = QuerySrc::dataModel;
  QPointer<SingerByFollowModel> self(this);
  // m_isLoading covers only this first load. Retries call loadFollowSingerList directly, so they
  // do not block a refresh. The flag is cleared only if the model still exists after the await.
  m_isLoading = true;
  co_await loadFollowSingerList(state);
  if (self) m_isLoading = false;
}

QCoro::Task<> SingerByFollowModel::loadFollowSingerList(ResultHttpRequestStatePtr requestState) {
  if (!followerLoggedIn()) co_return;
  QPointer<SingerByFollowModel> self(this);
  // A load (a second login event, a retry) starts from an empty list, so it
  // does not append the artists held once more.
  m_page = 1;
  m_list.clear();
  QString error;
  // An exception from any page ends the whole page loop; the message is kept and logged after the
  // liveness check.
  try {
    co_await circleGetData();
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (!error.isNull()) {
    // An answer that cannot be read ends the load; no retry is planned.
    debugPrint(QStringLiteral("singerByFollowModel--getSingerByFollowList:read error ") + error);
    co_return;
  }
  // m_loaderState is overwritten by each page, so only the last page fetched decides success here.
  // A page the service refused leaves the previous value in place.
  if (m_loaderState == LoaderState::Succeed || m_loaderState == LoaderState::NoData) {
    requestState->state = HttpRequestState::success;
  } else {
    requestState->state = HttpRequestState::failed;
    debugPrint(QStringLiteral("关注的歌手接口连接异常,重连接中....."));
  }
  // Called in both outcomes with the state just set. The callback restarts the whole load through
  // a weak pointer, so a destroyed model is skipped; the restarted task is not awaited.
  delayedCheckQuery(
      [self](ResultHttpRequestStatePtr s) {
        if (self) self->loadFollowSingerList(s);
      },
      requestState, QStringLiteral("loadFollowSingerList"));
}

QCoro::Task<> SingerByFollowModel::circleGetData() {
  QPointer<SingerByFollowModel> self(this);
  const qint64 userId = ServiceContext::userId();
  // The loop runs at least once and does not stop on a failed page. Example with total 450 and a
  // page size of 200: pages 1, 2 and 3 are fetched, and m_page ends at 4, since 4 > 450/200+1 = 3.
  // With total 0, only page 1 is fetched.
  do {
    const int page = m_page;
    m_page += 1;
    co_await fetchData(page, userId);
    if (!self) co_return;
  } while (m_page <= m_total / kPageSize + 1);
}

QCoro::Task<> SingerByFollowModel::fetchData(int page, qint64 userId) {
  QPointer<SingerByFollowModel> self(this);
  Json query = Json::object();
  query["userId"] = userId;
  query["pn"] = page;
  query["rn"] = kPageSize;
  query["fromUid"] = userId;
  const std::optional<BaseResult> result =
      co_await ApiService::getUserCollectSource(query, kArtistSource);
  if (!self) co_return;
  if (!result) {
    m_loaderState = LoaderState::Failed;
    debugPrint(QStringLiteral(
        "singerByFollowModel--getSingerByFollowList:result error--------------关注的歌手---------"
        "------error"));
    co_return;
  }
  // A refused answer returns without touching m_loaderState or m_total.
  if (!result->isSuccess()) co_return;
  const Json* data = result->dataObject();
  if (!data) {
    m_loaderState = LoaderState::NoData;
    co_return;
  }
  // m_total comes from this page's "total" (0 when absent) and bounds the page loop in
  // circleGetData.
  m_total = JsonReader::getOr<int>(*data, "total", 0);
  const Json* artists = JsonReader::optArray(*data, "artistList");
  if (!artists || artists->empty()) {
    m_loaderState = LoaderState::NoData;
    co_return;
  }
  fromJson(*data, userId);
  m_loaderState = LoaderState::Succeed;
  debugPrint(QStringLiteral(
      "singerByFollowModel--getSingerByFollowList:add collectData*****关注的歌手******success"));
}

void SingerByFollowModel::fromJson(const Json& data, qint64 userId) {
  const Json* artists = JsonReader::optArray(data, "artistList");
  if (!artists) return;
  // Entries are marked followed only when the user id asked for still equals the current one. A
  // list fetched before an account change therefore marks nothing as followed.
  const bool own = userId == ServiceContext::userId();
  QList<ArtistInfoPtr> read;
  CatalogueLog::forEachRecord(*artists, "artistList", QStringLiteral("follow"),
                              [&](const JsonReader::Json& e) {
                                auto a = std::make_shared<ArtistInfo>(ArtistInfo::fromJson(e));
                                a->followed = own;
                                read.append(std::move(a));
                              });
  // Artists already held (followed meanwhile, or brought by a load running
  // beside this one) are not added again.
  for (auto& a : read)
    if (!find(a->id)) m_list.append(std::move(a));
  Q_EMIT changed();
}

// Linear search; the first entry with the id wins.
ArtistInfoPtr SingerByFollowModel::find(qint64 artistId) const {
  for (const auto& a : m_list)
    if (a->id == artistId) return a;
  return nullptr;
}

bool SingerByFollowModel::isFollowed(qint64 artistId) const {
  const ArtistInfoPtr a = find(artistId);
  return a && a->followed;
}

ArtistInfoPtr SingerByFollowModel::getArtist(const ArtistInfoPtr& artist) const {
  // A null artist is returned as it is.
  if (!artist) return artist;
  const ArtistInfoPtr a = find(artist->id);
  return a ? a : artist;
}

void SingerByFollowModel::submitFollowSingerSource(ArtistInfoPtr artist) {
  if (!artist) return;
  if (!followerLoggedIn()) {
    if (UserModel* user = UserModel::current()) user->isLoginAndLogin();  // opens the login dialog
    return;
  }
  submit(std::move(artist));  // not awaited: its local change is made before it returns
  // The count event fires after the local change and before the service answers.
  eventBus().fire(NotifyFollowSingerCountChangeEvent{});
}

QCoro::Task<> SingerByFollowModel::submit(ArtistInfoPtr artist) {
  QPointer<SingerByFollowModel> self(this);
  const QString tid = artist->tid;
  const ArtistInfoPtr entry = find(artist->id);
  const ArtistInfoPtr work = entry ? entry : artist;
  // Example: an artist not in the list gives follow true (op 1). An entry held as followed gives
  // follow false (op 2). An entry held but unfollowed gives follow true again.
  const bool follow = !work->followed || !entry;
  const int op = follow ? 1 : 2;
  setFollowSourceLocally(follow, work);

  Json body = Json::object();
  body["source"] = kArtistSource;
  body["sourceId"] = Json::array({work->id});
  body["op"] = op;
  body["uid"] = ServiceContext::userId();
  body["token"] = ServiceContext::userToken().toStdString();
  const std::optional<BaseResult> result = co_await ApiService::submitUserSource(body);
  if (!self) co_return;
  if (!result) {
    debugPrint(
        QStringLiteral("+++++++++++++++关注的歌手 submitFollowFansUserSource :response-null--"));
    // No answer: the local change is reversed, and no statistics record is sent. Reversing a
    // follow of an artist that was not held leaves it in the list with followed false.
    setFollowSourceLocally(!follow, work);
    co_return;
  }
  const QString detail = result->code + QStringLiteral("___msg-") + result->msgOrEmpty();
  int success = 0;
  // Success needs both a successful result and a message exactly equal to "success"; anything else
  // reverses the local change.
  if (result->isSuccess() && result->msgOrEmpty() == QLatin1String("success")) {
    debugPrint(QStringLiteral("+++++++++++++++关注的歌手 submitFollowSingerSource :Success-") +
               detail);
    eventBus().fire(FollowedArtistEvent{work->id});
    success = 1;
  } else {
    debugPrint(QStringLiteral("+++++++++++++++关注的歌手 submitFollowSingerSource :ErrorCode-") +
               detail);
    setFollowSourceLocally(!follow, work);
  }
  // One statistics record is sent per answered request, with SUCC 1 or 0 and TYPE equal to the op
  // sent.
  Json fields = Json::object();
  fields["STYPE"] = 1;
  fields["ID"] = work->id;
  fields["NAME"] = work->name.toStdString();
  fields["SUCC"] = success;
  fields["TYPE"] = op;
  fields["TID"] = tid.toStdString();
  LRLog::sendMsg(QStringLiteral("LIR_COLL"), fields);
}

void SingerByFollowModel::setFollowSourceLocally(bool follow, const ArtistInfoPtr& artist) {
  // A follow flags the given artist too. Only a new artist is prepended, so an artist already held
  // is counted once.
  if (follow) {
    artist->followed = true;
    if (const ArtistInfoPtr entry = find(artist->id)) {
      entry->followed = true;
      entry->fansCnt += 1;
      entry->formatFansCnt();
    } else {
      artist->fansCnt += 1;
      artist->formatFansCnt();
      m_list.prepend(artist);
    }
  } else {
    // Every entry with the id is updated, and the given artist gets the same count. An artist not
    // in the list is left unchanged.
    for (const auto& entry : m_list) {
      if (entry->id != artist->id) continue;
      entry->followed = false;
      // The count is clamped at zero: 12 becomes 11, and 0 stays 0.
      const int count = qMax(entry->fansCnt - 1, 0);
      entry->fansCnt = count;
      artist->fansCnt = count;
      entry->formatFansCnt();
      artist->formatFansCnt();
    }
  }
  // Fired for follows, unfollows and reversals alike, even when no entry changed.
  eventBus().fire(FollowArtistEvent{artist->id});
  Q_EMIT changed();
}
