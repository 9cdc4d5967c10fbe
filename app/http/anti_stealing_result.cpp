// The reading of the audio-URL answer and the log form of its addresses,
// apart from the request so that they can be tested and fuzzed without a
// network.

#include "http/anti_stealing.h"

#include <exception>

#include "http/http_types.h"
#include "utils/json_reader.h"

namespace {

using Json = nlohmann::ordered_json;

QString textForm(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(JsonReader::dump(v));
}

}  // namespace

AntiStealingResult AntiStealingResult::fromJson(const Json& obj) {
  JsonReader::requireObject(obj, "answer");
  AntiStealingResult r;
  r.code = JsonReader::getOr<qint64>(obj, "code", 0);
  r.msg = JsonReader::getOr<QString>(obj, "msg", QString());
  if (const Json* data = JsonReader::optObject(obj, "data")) {
    auto br = data->find("bitrate");
    if (br != data->end() && !br->is_null()) r.bitrate = textForm(*br);
    r.format = JsonReader::getOr<QString>(*data, "format", QStringLiteral("mp3"));
    r.audioUrl = JsonReader::getOr<QString>(*data, "audioUrl", QString());
    r.audioHttpsUrl = JsonReader::getOr<QString>(*data, "audioHttpsUrl", QString());
    r.p2pAudioSourceId = JsonReader::getOr<QString>(*data, "p2pAudioSourceId", QString());
    r.ekey = JsonReader::getOr<QString>(*data, "ekey", QString());
  }
  return r;
}

AntiStealingResult::Json AntiStealingResult::toJson() const {
  Json j = Json::object();
  j["code"] = code;
  j["bitrate"] = bitrate.toStdString();
  j["format"] = format.toStdString();
  j["audioUrl"] = audioUrl.toStdString();
  j["audioHttpsUrl"] = audioHttpsUrl.toStdString();
  j["p2pAudioSourceId"] = p2pAudioSourceId.toStdString();
  j["ekey"] = ekey.toStdString();
  return j;
}

std::optional<AntiStealingResult> AntiStealingResult::fromResponse(const HttpResponse& response) {
  if (response.statusCode != 200) return std::nullopt;
  try {
    return fromJson(JsonReader::parseObject(response.body.toStdString()));
  } catch (const std::exception&) {
    // The caller logs the failure ("防盗链失败 ... code:null").
    return std::nullopt;
  }
}

QString AntiStealing::simplifyUrl(const QString& url) {
  if (url.isEmpty()) return url;
  QString prefix = QStringLiteral("/");
  const int scheme = url.indexOf(QStringLiteral("://"));
  if (scheme >= 0) {
    const int slash = url.indexOf(QLatin1Char('/'), scheme + 3);
    if (slash >= 0) prefix = url.left(slash + 1);
  }
  const int music = url.indexOf(QStringLiteral("musicId="));
  if (music >= 0) {
    const int amp = url.indexOf(QLatin1Char('&'), music);
    return prefix + QStringLiteral("...") + url.mid(music, amp < 0 ? -1 : amp - music);
  }
  const int last = url.lastIndexOf(QLatin1Char('/'));
  if (last >= 0) {
    const int q = url.indexOf(QLatin1Char('?'));
    if (q >= 0 && q < last) return url;
    return prefix + QStringLiteral("...") + url.mid(last, q < 0 ? -1 : q - last);
  }
  return url;
}
