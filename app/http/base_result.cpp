/*
 * Reads and writes the service envelope. The byte overload parses the body and hands the JSON to
 * the object overload, which turns code into text through codeText and keeps the other fields as
 * they came. toJson turns the text code back into a JSON number, null or text.
 */
#include "http/base_result.h"

#include "http/http_utils.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"

namespace {

// The number 200 and the text "200" both give "200"; other types, such as 2.5 or an array, give
// their JSON dump.
QString codeText(const BaseResult::Json& v) {
  if (v.is_null()) return QStringLiteral("null");
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number_integer()) return QString::number(v.get<qint64>());
  if (v.is_number_unsigned()) return QString::number(v.get<quint64>());
  if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return QString::fromStdString(v.dump());
}

}  // namespace

const BaseResult::Json* BaseResult::dataObject() const {
  return (data && !data->is_null()) ? &*data : nullptr;
}

BaseResult BaseResult::fromJson(const QByteArray& body) {
  return fromJson(JsonReader::parse(std::string_view(body.constData(), size_t(body.size()))));
}

BaseResult BaseResult::fromJson(const Json& obj) {
  JsonReader::requireObject(obj, "envelope");
  BaseResult r;
  auto c = obj.find("code");
  r.code = c == obj.end() ? QStringLiteral("null") : codeText(*c);
  r.msg = JsonReader::opt<QString>(obj, "msg");
  auto d = obj.find("data");
  if (d != obj.end()) r.data = *d;
  r.lrcx = JsonReader::opt<qint64>(obj, "lrcx");
  r.curTime = JsonReader::getOr<qint64>(obj, "curTime", AppClock::nowMs());
  // Only code "435" resets the server clock, using curTime, which falls back to the local clock
  // when the key is absent.
  if (r.code == QLatin1String("435")) HttpUtils::resetSvrNow(r.curTime);
  return r;
}

BaseResult::Json BaseResult::toJson() const {
  Json j = Json::object();
  // The code goes back in the form the service most often sends: a number
  // when it is one, else the text.
  bool isNumber = false;
  const qint64 n = code.toLongLong(&isNumber);
  if (code == QLatin1String("null"))
    j["code"] = nullptr;
  else if (isNumber)
    j["code"] = n;
  else
    j["code"] = code.toStdString();
  j["lrcx"] = lrcx ? Json(*lrcx) : Json(nullptr);
  j["msg"] = msg ? Json(msg->toStdString()) : Json(nullptr);
  j["data"] = data ? *data : Json(nullptr);
  return j;
}
