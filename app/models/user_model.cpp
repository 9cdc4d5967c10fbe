/*
 * Holds the logged-in User and keeps it in step with the encrypted stored copy, the login flags in
 * SpUtil and the service clock. init decrypts the stored user, starts autoLogin and subscribes to
 * network and page-refresh events. The login paths end in onLastLogin or offlineLogin, which set
 * the flags and fire the login event; logout removes the stored copy and the user. Membership
 * answers compare PayInfo dates with serviceTime, which adds local elapsed time to the last
 * service time taken from a login or detail answer.
 */
#include "models/user_model.h"

#include <QDateTime>
#include <limits>

#include "config/net_state_info.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "http/api_service.h"
#include "http/service_context.h"
#include "http/user_api_service.h"
#include "log/lr_log.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/encrypt.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

namespace {

QPointer<UserModel>& currentModel() {
  // A QPointer, so current() returns null once the published model is destroyed rather than a
  // dangling pointer.
  static QPointer<UserModel> model;
  return model;
}

}  // namespace

UserModel::UserModel(QObject* parent) : QObject(parent) {
  // Both anchors start at the same local time, so serviceTime follows the local clock until a
  // login or detail answer sets the service time.
  m_syncServerTime = m_syncLocalTime = AppClock::nowMs();
}

UserModel::~UserModel() = default;

UserModel* UserModel::current() {
  return currentModel().data();
}

void UserModel::setCurrent(UserModel* model) {
  currentModel() = model;
  // The service client reads the account through ServiceContext.
  ServiceContext::Account account;
  if (model) {
    // Each callback holds a QPointer, not the model, so a destroyed model reads as user id -1, an
    // empty token and no membership; with a null model the Account is installed with its callbacks
    // unset.
    QPointer<UserModel> guard(model);
    account.userId = [guard] { return guard ? guard->userId() : -1; };
    account.userToken = [guard] {
      return (guard && guard->user() && guard->user()->token) ? *guard->user()->token : QString();
    };
    account.isVip = [guard] { return guard && guard->isVip(); };
    account.loginSuccess = [guard](const User& user, bool isAuto) {
      if (guard) GuardedZone::guarded(guard->loginSuccess(user, isAuto));
    };
  }
  LRLog::Account records;
  records.userId = account.userId;
  records.isVip = account.isVip;
  ServiceContext::setAccount(std::move(account));
  LRLog::setAccount(std::move(records));
}

void UserModel::setUserForTesting(std::optional<User> user) {
  m_user = std::move(user);
  Q_EMIT changed();
}

QString UserModel::nickname() const {
  return (m_user && m_user->userInfo && m_user->userInfo->nickname) ? *m_user->userInfo->nickname
                                                                    : QString();
}

bool UserModel::isLogin() const {
  const bool flagged = SpUtil::getBool(QStringLiteral("isLogin")) ||
                       SpUtil::getBool(QStringLiteral("isOfflineLogin"));
  // Needs both a stored flag and an in-memory user whose id is not -1: after logout the flags may
  // still be true, but the reset user makes this false.
  return flagged && m_user && m_user->id && *m_user->id != -1;
}

bool UserModel::isOfflineLogin() const {
  return SpUtil::getBool(QStringLiteral("isOfflineLogin"));
}

bool UserModel::isUserChanged() const {
  return SpUtil::getBool(QStringLiteral("userchg"));
}

qint64 UserModel::serviceTime() const {
  // The service's time comes from outside (a login's or a detail answer's
  // "curTime"): a sum past either end of the range stops there instead of
  // wrapping round.
  qint64 t = 0;
  // For example, synced at local 1000 with service 5000 and read at local 1600: 600 + 5000 gives
  // 5600. On overflow a positive service time clamps to the maximum, otherwise to the minimum.
  if (__builtin_add_overflow(AppClock::nowMs() - m_syncLocalTime, m_syncServerTime, &t))
    return m_syncServerTime > 0 ? std::numeric_limits<qint64>::max()
                                : std::numeric_limits<qint64>::min();
  return t;
}

std::optional<qint64> UserModel::membershipEnd(qint64 wantedType) const {
  // Needs expireDate and a vipType equal to the wanted type; the end is the later of expireDate
  // and actExpireDate, a missing actExpireDate counting as 0. For example vipType 2, expireDate
  // 100 and actExpireDate 300 give 300 for type 2 and nothing for type 1.
  if (!m_user || !m_user->payInfo || !m_user->payInfo->expireDate) return std::nullopt;
  const PayInfo& p = *m_user->payInfo;
  if (!p.vipType || *p.vipType != wantedType) return std::nullopt;
  return std::max(*p.expireDate, p.actExpireDate.value_or(0));
}

bool UserModel::isPaidVip() const {
  const auto end = membershipEnd(1);
  // Strictly before the end: when serviceTime equals the end, the membership has lapsed.
  return end && serviceTime() < *end;
}

bool UserModel::isFreeVip() const {
  const auto end = membershipEnd(2);
  return end && serviceTime() < *end;
}

bool UserModel::isVip() const {
  return isPaidVip() || isFreeVip();
}

QString UserModel::vipIcon() const {
  // vipType holds one value, so at most one of the two checks passes; with neither, the non-member
  // icon is named.
  if (isPaidVip()) return QStringLiteral("vip_icon.webp");
  if (isFreeVip()) return QStringLiteral("act_vip_icon.webp");
  return QStringLiteral("not_vip_icon.webp");
}

QString UserModel::expireDateStr() const {
  if (!m_user || !m_user->payInfo || !m_user->payInfo->expireDate) return QString();
  // Formatted in local time from expireDate alone; actExpireDate is not used here.
  return QDateTime::fromMSecsSinceEpoch(*m_user->payInfo->expireDate)
      .toString(QStringLiteral("yyyy-MM-dd"));
}

QString UserModel::getHeadImgUrl() const {
  return (m_user && m_user->userInfo && m_user->userInfo->headImg) ? *m_user->userInfo->headImg
                                                                   : QString();
}

QCoro::Task<> UserModel::init() {
  // setCurrent runs first so the service client can read the account during the requests that
  // follow.
  setCurrent(this);
  QPointer<UserModel> self(this);
  const QString stored = SpUtil::getString(QStringLiteral("encryptedUser"));
  if (!stored.isEmpty()) {
    try {
      const QString text = co_await Encrypt::aesDecrypt(stored);
      if (!self) co_return;
      // The stored record is replaced only when decryption and parsing both succeed; a wrong-typed
      // field throws from User::fromJson into the catch below.
      m_user = User::fromJson(JsonReader::parseObject(text.toStdString()));
    } catch (const std::exception&) {
      // Written with another key, or damaged: start as logged out.
      if (self) m_user.reset();
    }
  }
  if (!self) co_return;
  // init does not wait for autoLogin; the subscriptions below are installed without waiting for
  // its answer.
  GuardedZone::guarded(autoLogin());
  m_netSub = eventBus().on<NetStateChange>(this, [this](const NetStateChange& e) {
    // Only an offline login is restored on reconnect; token and id are read when the event
    // arrives, not when init ran.
    if (e.isConnected && NetStateInfo::isNetActive() && isOfflineLogin())
      GuardedZone::guarded(
          netRestoreLogin(m_user && m_user->token ? *m_user->token : QString(), userId()));
  });
  m_refreshSub = eventBus().on<PageRefreshEvent>(
      this, [this](const PageRefreshEvent&) { GuardedZone::guarded(updateVipInfo()); });
}

QCoro::Task<> UserModel::autoLogin() {
  // userchg is cleared at each start and set again by logout.
  SpUtil::setBool(QStringLiteral("userchg"), false);
  const qint64 id = userId();
  const QString token = (m_user && m_user->token) ? *m_user->token : QString();
  if (id != -1 && !token.isEmpty()) {
    if (NetStateInfo::isNetActive())
      co_await reqLogin(token, id);
    else
      co_await offlineLogin();
    co_return;
  }
  debugPrint(QStringLiteral("ID或token异常,不进行自动登录"));
}

QCoro::Task<bool> UserModel::reqLogin(QString token, qint64 id) {
  QPointer<UserModel> self(this);
  // At most two attempts. A true result ends at once; an answer with respCode 200 decides on its
  // pass, statusCode 200 keeping the login and any other logging out. No answer, an unreadable one
  // or another respCode tries once more, then keeps the stored login through onLastLogin.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<LoginResult> r;
    try {
      r = co_await UserApiService::loginByRestore(token, id);
    } catch (const std::exception& e) {
      // A user record the App cannot read counts as no answer.
      debugPrint(QStringLiteral("auto login: ") + QString::fromUtf8(e.what()));
    }
    if (!self) co_return false;
    if (r && r->result) co_return true;
    if (r && r->respCode == 200) {
      if (r->statusCode == 200)
        co_await onLastLogin(true);
      else
        logout(true);
      co_return false;
    }
  }
  if (self) co_await onLastLogin(true);
  co_return false;
}

QCoro::Task<> UserModel::netRestoreLogin(QString token, qint64 id) {
  QPointer<UserModel> self(this);
  try {
    const LoginResult r = co_await UserApiService::loginByRestore(token, id);
    // Only an explicit rejection logs out; any other outcome, a throw included, leaves the offline
    // login as it is.
    if (self && !r.result && r.respCode == 200 && r.statusCode != 200) logout(true);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("restore login: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<> UserModel::loginSuccess(User user, bool isAuto) {
  QPointer<UserModel> self(this);
  // The user is set before the encrypted copy is written, so the model holds the login even when
  // storing fails, and onLastLogin still runs then.
  m_user = user;
  try {
    const QString cipher =
        co_await Encrypt::aesEncrypt(QString::fromStdString(JsonReader::dump(user.toJson())));
    SpUtil::setString(QStringLiteral("encryptedUser"), cipher);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("store user: ") + QString::fromUtf8(e.what()));
  }
  if (self) co_await onLastLogin(isAuto);
}

QCoro::Task<> UserModel::onLastLogin(bool isAuto) {
  // With the network up the online flag replaces the offline one; otherwise the login is recorded
  // as offline, which counts as automatic and so never replays.
  if (NetStateInfo::isNetActive()) {
    SpUtil::setBool(QStringLiteral("isOfflineLogin"), false);
    SpUtil::setBool(QStringLiteral("isLogin"), true);
    Q_EMIT changed();
    sendLoginChangeEvent(true, isAuto);
    co_return;
  }
  co_await offlineLogin();
}

QCoro::Task<> UserModel::offlineLogin() {
  // isLogin is not set here; isLogin() accepts the offline flag instead.
  SpUtil::setBool(QStringLiteral("isOfflineLogin"), true);
  Q_EMIT changed();
  sendLoginChangeEvent(true, true);
  co_return;
}

void UserModel::logout(bool isAuto) {
  // Removing the stored copy makes the next init start logged out; the login flags are not
  // cleared, and isLogin() turns false through the reset user.
  SpUtil::remove(QStringLiteral("encryptedUser"));
  SpUtil::setBool(QStringLiteral("userchg"), true);
  m_user.reset();
  Q_EMIT changed();
  sendLoginChangeEvent(false, isAuto);
}

void UserModel::sendLoginChangeEvent(bool isLogin, bool isAuto) {
  eventBus().fire(LoginChangeEvent(isLogin));
  if (isLogin) {
    // A login takes the service time from the user's curTime, or the local clock when it has none,
    // and re-anchors the local time; a logout leaves both anchors. Only a non-automatic change
    // replays.
    m_syncServerTime = (m_user && m_user->curTime) ? *m_user->curTime : AppClock::nowMs();
    m_syncLocalTime = AppClock::nowMs();
  }
  if (!isAuto) replay();
}

void UserModel::replay() {
  if (!m_replay) return;
  // A zero-delay timer defers the action to a later event-loop turn, and m_replay is read again
  // when it fires.
  AppClock::singleShot(0, this, [this] {
    if (m_replay) m_replay();
  });
}

QCoro::Task<bool> UserModel::updateVipInfo() {
  if (!isLogin()) co_return false;
  QPointer<UserModel> self(this);
  const auto r = co_await ApiService::getUserDetailInfo(userId());
  // The login state is checked again after the await, since a logout may have run meanwhile.
  if (!self || !isLogin() || !r || !r->dataObject() || !m_user) co_return false;
  const auto* payInfo =
      r->dataObject()->is_object() ? JsonReader::optObject(*r->dataObject(), "payInfo") : nullptr;
  if (!payInfo) co_return false;
  const bool wasVip = isVip();
  const QString wasExpire = expireDateStr();
  // Only payInfo is replaced, and the anchors move only when the answer has a positive curTime.
  m_user->payInfo = PayInfo::fromJson(*payInfo);
  if (r->curTime > 0) {
    m_syncServerTime = r->curTime;
    m_syncLocalTime = AppClock::nowMs();
  }
  // changed and replay fire only when the member state or the shown expiry date moved: a renewal
  // that moves expireDate gives true, an unchanged answer false.
  if (wasVip == isVip() && wasExpire == expireDateStr()) co_return false;
  Q_EMIT changed();
  replay();
  co_return true;
}

QCoro::Task<bool> UserModel::isLoginAndLogin() {
  if (isLogin()) co_return true;
  QPointer<UserModel> self(this);
  // The login dialog hook is awaited when set; the answer is the login state afterwards, so
  // closing the dialog without logging in gives false.
  if (m_openLoginDialog) co_await m_openLoginDialog();
  co_return self&& isLogin();
}
