// The readers of the user centre's and the pay API's envelopes (see
// UserApiAnswers in the header).

#include "http/user_api_service.h"

#include "utils/json_reader.h"
#include "utils/string_extension.h"

nlohmann::ordered_json LoginResult::toJson() const {
  return nlohmann::ordered_json{{"result", result},
                                {"respCode", respCode},
                                {"statusCode", statusCode},
                                {"msg", msg.toStdString()}};
}

namespace UserApiAnswers {

using Json = nlohmann::ordered_json;

// Both conditions are needed: isSuccess, and a msg present that equals "success" exactly, case
// included. A missing msg rejects the answer.
bool accepted(const BaseResult& r) {
  return r.isSuccess() && r.msg && *r.msg == QLatin1String("success");
}

std::optional<QString> qrCode(const BaseResult& r) {
  if (!accepted(r)) return std::nullopt;
  const Json* data = r.dataObject();
  // An accepted answer without a data object gives empty text, not nullopt, so a caller can tell
  // "accepted, no code" apart from a rejection.
  return data ? JsonReader::get<QString>(*data, "qrCode") : QString();
}

std::optional<qint64> qrCodeStatus(const BaseResult& r) {
  if (!accepted(r)) return std::nullopt;
  const Json* data = r.dataObject();
  // An accepted answer without data gives 2; a rejected answer gives nullopt.
  return data ? JsonReader::get<qint64>(*data, "status") : 2;
}

Login login(const BaseResult& r) {
  Login out;
  // On success, statusCode is set to 200 but result is set true only when there is a data object,
  // and only then is a user read. On failure, the service's code text goes through
  // StringExt::toInt.
  if (r.isSuccess()) {
    out.result.statusCode = 200;
    if (const Json* data = r.dataObject()) {
      out.user = User::fromJson(*data);
      out.user->curTime = r.curTime;
      out.result.result = true;
    }
  } else {
    out.result.result = false;
    out.result.statusCode = StringExt::toInt(r.code);
    out.result.msg = r.msgOrEmpty();
  }
  return out;
}

std::optional<VipProduct> vipProducts(const BaseResult& r) {
  if (!accepted(r)) return std::nullopt;
  const Json* data = r.dataObject();
  // Missing data is read as an empty object, giving a VipProduct whose products are absent rather
  // than nullopt.
  return VipProduct::fromJson(data ? *data : Json::object());
}

std::optional<QString> orderId(const BaseResult& r) {
  if (!accepted(r)) return std::nullopt;
  const Json* data = r.dataObject();
  return data ? JsonReader::get<QString>(*data, "orderId") : QString();
}

std::optional<PayOrders> orderPage(const BaseResult& r) {
  if (!accepted(r)) return std::nullopt;
  const Json* data = r.dataObject();
  // Even an accepted answer gives nullopt when data is not an object or has no "payOrders" object.
  const Json* orders =
      data && data->is_object() ? JsonReader::optObject(*data, "payOrders") : nullptr;
  if (!orders) return std::nullopt;
  return PayOrders::fromJson(*orders);
}

}  // namespace UserApiAnswers
