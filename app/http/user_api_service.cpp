/*
 * Coroutine calls to the user centre and the pay API. Each call goes through signedCall, which
 * builds an HttpUtils with optional extra headers and awaits a BaseResult. UserApiAnswers reads
 * the envelopes; rejections show the service's message or a fixed failure text as a toast, and a
 * thrown error is logged. Every login builds its parameters and ends in userLogin, which either
 * stores the login preferences and hands the user to ServiceContext::loginSuccess, or sends a
 * LIR_LOGIN record.
 */
#include "http/user_api_service.h"

#include "config/global_config.h"
#include "http/http_utils.h"
#include "http/service_context.h"
#include "log/lr_log.h"
#include "utils/debug_print.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"
#include "utils/utils.h"

namespace {

using Json = nlohmann::ordered_json;

// Empty or null text shows no toast.
void toastText(const QString& msg) {
  if (!StringExt::isEmptyOrNull(msg)) Utils::showToast(msg);
}

// Parameters are taken by value: a coroutine that held references could see them dangle across its
// co_await.
QCoro::Task<std::optional<BaseResult>> signedCall(QString path, Json data, QString method,
                                                  std::optional<Json> headers = std::nullopt) {
  HttpOptions options;
  options.headers = std::move(headers);
  HttpUtils http(options);
  co_return co_await http.request4BaseResult(path, std::move(data), method, std::nullopt, true);
}

}  // namespace

QString toString(LoginType type) {
  switch (type) {
    case LoginType::LoginType_Telephone:
      return QStringLiteral("LoginType.LoginType_Telephone");
    case LoginType::LoginType_Yomsu:
      return QStringLiteral("LoginType.LoginType_Yomsu");
    case LoginType::LoginType_VKO:
      return QStringLiteral("LoginType.LoginType_VKO");
    case LoginType::LoginType_Apple:
      return QStringLiteral("LoginType.LoginType_Apple");
    case LoginType::LoginType_QRLogin:
      return QStringLiteral("LoginType.LoginType_QRLogin");
    case LoginType::LoginType_Other:
      return QStringLiteral("LoginType.LoginType_Other");
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// Any stored text other than the four known ones, including none at all, gives LoginType_Other;
// LoginType_QRLogin is never returned.
LoginType LoginLogConfig::formatLoginType() {
  const QString t = SpUtil::getString(QStringLiteral("logintype"));
  if (t == QLatin1String("phonenumber")) return LoginType::LoginType_Telephone;
  if (t == QLatin1String("yomsu")) return LoginType::LoginType_Yomsu;
  if (t == QLatin1String("vko")) return LoginType::LoginType_VKO;
  if (t == QLatin1String("apple")) return LoginType::LoginType_Apple;
  return LoginType::LoginType_Other;
}

QString LoginLogConfig::getLoginOpenId() {
  return SpUtil::getString(QStringLiteral("openId"));
}

// Apple, QRLogin and Other all log as "unknown".
QString LoginLogConfig::logTypeText(LoginType type) {
  switch (type) {
    case LoginType::LoginType_Telephone:
      return QStringLiteral("phonenumber");
    case LoginType::LoginType_Yomsu:
      return QStringLiteral("yomsu");
    case LoginType::LoginType_VKO:
      return QStringLiteral("vko");
    default:
      return QStringLiteral("unknown");
  }
}

namespace {

// An answer that did not read (or a request that failed on the way).
void logUnreadable(const char* call, const std::exception& e) {
  LRLog::logError(QStringLiteral("UserApiService"), QString::fromLatin1(call),
                  QStringLiteral("the answer does not read: ") + QString::fromUtf8(e.what()));
}

}  // namespace

QCoro::Task<QString> UserApiService::getLoginQRCode() {
  try {
    const auto r =
        co_await signedCall(QStringLiteral("ucenter/login/qrCode"), nullptr, QStringLiteral("get"));
    // No answer gives empty text without a toast; a rejection toasts the service's message; a
    // thrown error is only logged. Every failing path returns empty text.
    if (!r) co_return QString();
    if (const auto code = UserApiAnswers::qrCode(*r)) co_return *code;
    toastText(r->msgOrEmpty());
  } catch (const std::exception& e) {
    logUnreadable("getLoginQRCode", e);
  }
  co_return QString();
}

QCoro::Task<qint64> UserApiService::queryQRCodeStatus(QString qrCode) {
  try {
    // The code is percent-encoded, so characters such as '&' or '=' in it cannot break the query.
    const QString path = QStringLiteral("ucenter/login/qrCodeStatus?qrCode=") +
                         QString::fromLatin1(HttpQuery::encodeComponent(qrCode));
    const auto r = co_await signedCall(path, nullptr, QStringLiteral("get"));
    // No answer gives 2, the same value UserApiAnswers gives for an accepted answer without data.
    if (!r) co_return 2;
    if (const auto status = UserApiAnswers::qrCodeStatus(*r)) co_return *status;
    toastText(r->msgOrEmpty());
  } catch (const std::exception& e) {
    logUnreadable("queryQRCodeStatus", e);
  }
  co_return 2;
}

QCoro::Task<LoginResult> UserApiService::loginByQRCode(QString qrCode) {
  Json params = Json::object();
  params["authType"] = 10;
  params["qrCode"] = qrCode.toStdString();
  co_return co_await userLogin(params, LoginType::LoginType_QRLogin);
}

QCoro::Task<bool> UserApiService::sendLoginSms(QString mobile) {
  const QString failed = QStringLiteral("验证码发送失败");
  try {
    Json data = Json::object();
    data["type"] = 1;
    data["mobile"] = mobile.toStdString();
    Json headers = Json::object();
    headers["api-ver"] = 1;
    // This is the only call here that sends an extra header.
    const auto r = co_await signedCall(QStringLiteral("ucenter/code/sendsms"), data,
                                       QStringLiteral("get"), headers);
    if (r && UserApiAnswers::accepted(*r)) co_return true;
    // The service's message is preferred, with the fixed failure text as the fallback.
    Utils::showToast(r && !StringExt::isEmptyOrNull(r->msgOrEmpty()) ? r->msgOrEmpty() : failed);
    co_return false;
  } catch (const std::exception& e) {
    logUnreadable("sendLoginSms", e);
  }
  Utils::showToast(failed);
  co_return false;
}

QCoro::Task<LoginResult> UserApiService::loginByPhone(QString mobile, QString verifyCode) {
  Json params = Json::object();
  params["authType"] = 1;
  params["mobile"] = mobile.toStdString();
  params["verifyCode"] = verifyCode.toStdString();
  co_return co_await userLogin(params, LoginType::LoginType_Telephone);
}

QCoro::Task<LoginResult> UserApiService::loginByRestore(QString token, qint64 uid) {
  Json params = Json::object();
  params["authType"] = 5;
  params["token"] = token.toStdString();
  params["uid"] = uid;
  // Restoring reuses the stored login type, so the failure record and the openId branch follow the
  // original login; the call is flagged automatic.
  co_return co_await userLogin(params, LoginLogConfig::formatLoginType(), true);
}

QCoro::Task<LoginResult> UserApiService::userLogin(Json params, LoginType type, bool bAutoLogin) {
  LoginResult out;
  std::optional<User> user;
  std::optional<BaseResult> r;
  // answered starts true, so a call that throws (r stays empty) skips the "no answer" branch and
  // keeps the catch's result false. Its statusCode comes from the ApiException, -2 when it has
  // none, or stays unchanged for other exceptions.
  bool answered = true;
  try {
    r = co_await signedCall(QStringLiteral("ucenter/users/login"), params, QStringLiteral("post"));
    // signedCall returning nullopt means no answer; the result is then replaced with false, 0, 0
    // and a fixed text.
    answered = r.has_value();
  } catch (const ApiException& e) {
    out.result = false;
    out.statusCode = e.code().value_or(-2);
    debugPrint(QStringLiteral("login: ") + QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    out.result = false;
    debugPrint(QStringLiteral("login: ") + QString::fromUtf8(e.what()));
  }
  if (!answered) {
    out = LoginResult{false, 0, 0, QStringLiteral("登录失败")};
  } else if (r) {
    // A user record with wrong types ends the call with that error.
    UserApiAnswers::Login answer = UserApiAnswers::login(*r);
    // An error thrown from reading the user is not caught here and propagates out of the coroutine
    // to its awaiter.
    out = answer.result;
    user = std::move(answer.user);
  }

  QString openId;
  // Only Yomsu, VKO and Apple logins carry an openId: an automatic login reads the saved one, any
  // other takes the "openId" parameter, defaulting to empty.
  if (type == LoginType::LoginType_Yomsu || type == LoginType::LoginType_VKO ||
      type == LoginType::LoginType_Apple)
    openId = bAutoLogin ? LoginLogConfig::getLoginOpenId()
                        : QString::fromStdString(params.value("openId", std::string()));
  // On success the saved openId is always overwritten, with empty text for the other login types;
  // "userchg" is set only for a login that is not automatic.
  if (out.result && user) {
    if (!bAutoLogin) SpUtil::setBool(QStringLiteral("userchg"), true);
    SpUtil::setString(QStringLiteral("openId"), openId);
    ServiceContext::loginSuccess(*user, bAutoLogin);
  } else {
    // Every failure, including a success answer without user data, sends one record whose
    // ERROR_TYPE is the statusCode as text.
    Json record = Json::object();
    record["EVENT_TYPE"] = "LOG";
    record["PSRC"] = GlobalConfig::lastPageName().toStdString();
    record["LOG_TYPE"] = LoginLogConfig::logTypeText(type).toStdString();
    record["ERROR_TYPE"] = std::to_string(out.statusCode);
    LRLog::sendMsg(QStringLiteral("LIR_LOGIN"), record);
  }
  co_return out;
}

// ------------------------------------------------------------------ membership

QCoro::Task<std::optional<VipProduct>> UserApiService::vipProducts() {
  const QString failed = QStringLiteral("会员信息获取失败");
  try {
    Json data = Json::object();
    data["ig"] = 1;
    const auto r =
        co_await signedCall(QStringLiteral("pay/pc/products"), data, QStringLiteral("get"));
    // An accepted answer still goes through vipProducts, which reads missing data as an empty
    // product list.
    if (r && UserApiAnswers::accepted(*r)) co_return UserApiAnswers::vipProducts(*r);
    Utils::showToast(r && !StringExt::isEmptyOrNull(r->msgOrEmpty()) ? r->msgOrEmpty() : failed);
    co_return std::nullopt;
  } catch (const std::exception& e) {
    logUnreadable("vipProducts", e);
  }
  Utils::showToast(failed);
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> UserApiService::createOrder(QString sign, QString src,
                                                                QString name, QString price,
                                                                bool autoPay, QString ymTflag,
                                                                QString fromSrc, bool* unreadable) {
  const QString failed = QStringLiteral("下单失败");
  try {
    Json body = Json::object();
    body["sign"] = sign.toStdString();
    body["src"] = src.toStdString();
    body["fromSrc"] = fromSrc.toStdString();
    // autoPay chooses between the two payType values the service takes.
    body["payType"] = autoPay ? 64 : 38;
    const auto r =
        co_await signedCall(QStringLiteral("pay/order/pc/create"), body, QStringLiteral("post"));
    if (r && UserApiAnswers::accepted(*r)) {
      // A missing orderId becomes empty text and is still passed on to getPayQrCode.
      const QString orderId = UserApiAnswers::orderId(*r).value_or(QString());
      const QString code = co_await PayModel::getPayQrCode(price, autoPay, orderId, name, ymTflag);
      // An empty QR code from the pay service counts as a failed order.
      if (!code.isEmpty()) co_return code;
      Utils::showToast(failed);
      co_return std::nullopt;
    }
    Utils::showToast(r && !StringExt::isEmptyOrNull(r->msgOrEmpty()) ? r->msgOrEmpty() : failed);
    co_return std::nullopt;
  } catch (const std::exception& e) {
    logUnreadable("createOrder", e);
    // Set only when an exception is caught, and only if the caller passed a pointer; it stays
    // unchanged on a rejection.
    if (unreadable) *unreadable = true;
  }
  Utils::showToast(failed);
  co_return std::nullopt;
}

QCoro::Task<std::optional<PayOrders>> UserApiService::vipOrderList(qint64 pn) {
  try {
    Json data = Json::object();
    data["pn"] = pn;
    // The page asked for is sent as pn, with rn fixed at 10.
    data["rn"] = 10;
    const auto r =
        co_await signedCall(QStringLiteral("/pay/order/list"), data, QStringLiteral("get"));
    if (!r) co_return std::nullopt;
    // An accepted answer without a payOrders object gives nullopt and shows no toast.
    if (UserApiAnswers::accepted(*r)) co_return UserApiAnswers::orderPage(*r);
    toastText(r->msgOrEmpty());
  } catch (const std::exception& e) {
    logUnreadable("vipOrderList", e);
  }
  co_return std::nullopt;
}
