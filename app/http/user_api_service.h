#pragma once

// UserApiService: the user-centre login calls (QR code, SMS code, the login
// request of every kind) and the membership calls (products, orders).
// LoginLogConfig: the login kind and open id for the automatic logins.
//
// Every call here is signed and goes through HttpUtils. Refusals are shown as
// toasts (the service's msg) where the call says so; no call throws, except
// that a login answer whose user record has wrong JSON types ends the login
// call with that JsonReader::Error.

#include <QString>
#include <optional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "http/base_result.h"
#include "http/pay_model.h"
#include "models/user/user.h"

enum class LoginType {
  LoginType_Telephone,
  LoginType_Yomsu,
  LoginType_VKO,
  LoginType_Apple,
  LoginType_QRLogin,
  LoginType_Other,
};
QString toString(LoginType type);  // "LoginType.LoginType_QRLogin"

// The answer of a login.
struct LoginResult {
  bool result = false;      // the service accepted the login and sent the user
  int respCode = 200;       // 200: an envelope or an error came back; 0: no answer
  qint64 statusCode = 200;  // the envelope code as a number, or the error's code
  QString msg;              // the refusal's message; "登录失败" without an answer

  nlohmann::ordered_json toJson() const;  // {"result", "respCode", "statusCode", "msg"}
};

// The readers of the user centre's and the pay API's envelopes, apart from
// the calls so that they can be tested and fuzzed without a network. A value
// of the wrong JSON type in the data throws JsonReader::Error; the calls
// above catch it (logged), except the login's (see userLogin).
namespace UserApiAnswers {

// Code "200" and msg "success": how the QR, SMS and membership calls accept
// an answer.
bool accepted(const BaseResult& r);
// An accepted answer's "qrCode" (a missing data object gives the empty
// text); nothing for any other answer.
std::optional<QString> qrCode(const BaseResult& r);
// An accepted answer's "status" (2 when the data object is missing);
// nothing for any other answer.
std::optional<qint64> qrCodeStatus(const BaseResult& r);

// A login answer: code "200" with data makes the user (with the envelope's
// curTime) and result true; code "200" without data: result false,
// statusCode 200; another code: result false, statusCode the code as a
// number (0 when it is not all digits), msg the envelope's. respCode 200.
struct Login {
  LoginResult result;
  std::optional<User> user;
};
Login login(const BaseResult& r);

// The data of an accepted products answer (a missing data object reads as
// {}); nothing for any other answer.
std::optional<VipProduct> vipProducts(const BaseResult& r);
// An accepted order answer's "orderId" (the empty text without data);
// nothing for any other answer.
std::optional<QString> orderId(const BaseResult& r);
// An accepted order page's "payOrders"; nothing for any other answer and
// for one without them.
std::optional<PayOrders> orderPage(const BaseResult& r);

}  // namespace UserApiAnswers

class LoginLogConfig {
 public:
  // The preference "logintype": "phonenumber", "yomsu", "vko", "apple";
  // anything else is LoginType_Other.
  static LoginType formatLoginType();
  static QString getLoginOpenId();
  // The "LOG_TYPE" text of the login record.
  static QString logTypeText(LoginType type);
};

class UserApiService {
 public:
  using Json = nlohmann::ordered_json;

  static QCoro::Task<QString> getLoginQRCode();
  static QCoro::Task<qint64> queryQRCodeStatus(QString qrCode);
  static QCoro::Task<LoginResult> loginByQRCode(QString qrCode);
  static QCoro::Task<bool> sendLoginSms(QString mobile);
  static QCoro::Task<LoginResult> loginByPhone(QString mobile, QString verifyCode);
  static QCoro::Task<LoginResult> loginByRestore(QString token, qint64 uid);
  static QCoro::Task<LoginResult> userLogin(Json params, LoginType type, bool bAutoLogin = false);

  // Membership products, order creation (answers the payment QR content),
  // and one page of the user's orders. An answer that does not read is
  // logged; createOrder then sets *unreadable (when given).
  static QCoro::Task<std::optional<VipProduct>> vipProducts();
  static QCoro::Task<std::optional<QString>> createOrder(QString sign, QString src, QString name,
                                                         QString price, bool autoPay,
                                                         QString ymTflag, QString fromSrc,
                                                         bool* unreadable = nullptr);
  static QCoro::Task<std::optional<PayOrders>> vipOrderList(qint64 pn);
};
