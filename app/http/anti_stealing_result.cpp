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
  // The query carries the address's signature: of it only the "musicId="
  // entry reaches a log line. The prefix (scheme and host) ends at the
  // first "/" of the address before its query, and what follows it is
  // looked for after the prefix, so that a "/" or "musicId=" in the query
  // or the host neither stretches the prefix into the query nor repeats it.
  const int query = url.indexOf(QLatin1Char('?'));
  const QString base = query < 0 ? url : url.left(query);
  QString prefix = QStringLiteral("/");
  int rest = 0;
  const int scheme = base.indexOf(QStringLiteral("://"));
  if (scheme >= 0) {
    const int slash = base.indexOf(QLatin1Char('/'), scheme + 3);
    if (slash >= 0) {
      prefix = url.left(slash + 1);
      rest = slash + 1;
    }
  }
  const int music = url.indexOf(QStringLiteral("musicId="), rest);
  if (music >= 0) {
    const int amp = url.indexOf(QLatin1Char('&'), music);
    return prefix + QStringLiteral("...") + url.mid(music, amp < 0 ? -1 : amp - music);
  }
  const int last = base.lastIndexOf(QLatin1Char('/'));
  if (last >= 0) return prefix + QStringLiteral("...") + base.mid(last);
  return base;
}
