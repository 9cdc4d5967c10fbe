/*
 * Wraps the App's service calls that belong to no catalogue page as coroutines over HttpUtils:
 * each builds RequestOptions, awaits one request and turns the answer into a JSON object, an
 * optional BaseResult or a bool. The version calls share commonRequest through commonQueryData and
 * commonPostData, which reduce every failure to an empty object. getServerConfig passes the
 * configuration answer through isServerConfigKey before writing anything into SpUtil.
 * getUserCollectSource also records the transport outcome in a shared ResultHttpRequestState,
 * which the delayedCheckQuery chain reads.
 */
#include "http/api_service.h"

#include <QSet>

#include "data/song.h"
#include "http/api_url.h"
#include "http/http_utils.h"
#include "http/service_context.h"
#include "log/lr_log.h"
#include "utils/debug_print.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

// getServerConfig checks every key of the "conf" map here; the match is exact and case-sensitive,
// so "AppUid" or "appuid " is skipped.
bool ApiService::isServerConfigKey(const QString& key) {
  // The switches that only the server configuration writes. Every other
  // key belongs to the App (identity, login, environment, proxy, theme,
  // desktop lyric, ...): an answer must not be able to change who the App
  // is, who is logged in, where it sends traffic or what the user chose.
  static const QSet<QString> serverKeys = {
      QStringLiteral("openHappyDns"),     QStringLiteral("cgi_frequency"),
      QStringLiteral("zo2dOn"),           QStringLiteral("svrPCDefaultQAudio"),
      QStringLiteral("vipCenterPayHint"), QStringLiteral("showSwitchToRecommendDialog"),
      QStringLiteral("record_number"),    QStringLiteral("logintype"),
      QStringLiteral("appuid"),
  };
  return serverKeys.contains(key);
}

// Resolves to the envelope's data object only when the status is 2xx, the code is "200" and data
// is present and not null. In every other case, and on any thrown error, it resolves to an empty
// object, so callers test for keys rather than for failure.
QCoro::Task<Json> ApiService::commonRequest(QString path, QString method, Json data) {
  Json answer = Json::object();
  try {
    HttpUtils http;
    HttpUtils::RequestOptions o;
    o.data = std::move(data);
    o.method = method;
    const auto response = co_await http.request(path, o);
    if (response && response->statusCode >= 200 && response->statusCode <= 299) {
      // BaseResult::fromJson throws for a body that is not a JSON object; the catch below turns
      // that into the empty answer.
      const BaseResult r = BaseResult::fromJson(response->body);
      // requireObject throws when data is, for example, an array or a number, which also ends in
      // the empty answer.
      if (r.isSuccess() && r.dataObject())
        answer = JsonReader::requireObject(*r.dataObject(), "data");
    }
  } catch (const std::exception& e) {
    debugPrint(path + QStringLiteral(" error: ") + QString::fromUtf8(e.what()));
    answer = Json::object();
  }
  co_return answer;
}

QCoro::Task<Json> ApiService::commonQueryData(QString path) {
  // A get sends no body: the data argument is null.
  co_return co_await commonRequest(path, QStringLiteral("get"), nullptr);
}

QCoro::Task<Json> ApiService::commonPostData(Json data) {
  // Every post made through this helper goes to the version report path.
  co_return co_await commonRequest(QStringLiteral("service/version/report/pc"),
                                   QStringLiteral("post"), std::move(data));
}

// Keys are written one at a time as they are met. An error thrown partway leaves the earlier keys
// stored and the later ones unwritten. onDone runs after the catch, whether or not an error
// occurred.
QCoro::Task<> ApiService::getServerConfig(std::function<void()> onDone) {
  try {
    const Json answer = co_await commonQueryData(QStringLiteral("service/pc/conf/all"));
    const Json& conf = JsonReader::getObject(answer, "conf");
    for (auto it = conf.begin(); it != conf.end(); ++it) {
      const QString key = QString::fromStdString(it.key());
      if (!isServerConfigKey(key)) {
        debugPrint(QStringLiteral("config: skipped the key ") + key);
        continue;
      }
      const Json& v = it.value();
      // The stored type follows the JSON type: "1" is stored as text, 1 as an integer and 1.5 as a
      // double. Null, array and object values are skipped without a log line.
      if (v.is_string())
        SpUtil::setString(key, QString::fromStdString(v.get<std::string>()));
      else if (v.is_boolean())
        SpUtil::setBool(key, v.get<bool>());
      else if (v.is_number_integer() || v.is_number_unsigned())
        SpUtil::setInt(key, v.get<qint64>());
      else if (v.is_number_float())
        SpUtil::setDouble(key, v.get<double>());
    }
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("config error: ") + QString::fromUtf8(e.what()));
  }
  if (onDone) onDone();
}

QString ApiService::operateName(int operate) {
  // Maps the operate code to its log name; any number outside -1..8 reads "null".
  switch (operate) {
    case -1:
      return QStringLiteral("OP_UNDEFINE");
    case 0:
      return QStringLiteral("OP_PLAY_COMPLETE");
    case 1:
      return QStringLiteral("OP_PLAY_SWITCH");
    case 2:
      return QStringLiteral("OP_SHARE");
    case 3:
      return QStringLiteral("OP_COLLECT");
    case 4:
      return QStringLiteral("OP_SEARCH");
    case 5:
      return QStringLiteral("OP_NONE");
    case 6:
      return QStringLiteral("OP_DEL");
    case 7:
      return QStringLiteral("OP_SINGLE_LOOP");
    case 8:
      return QStringLiteral("OP_UNDO_COLLECT");
    default:
      return QStringLiteral("null");
  }
}

QCoro::Task<> ApiService::behavior(QList<std::shared_ptr<Song>> songs, int operate) {
  // An empty list sends nothing. Null entries are dropped below, so a list holding only nulls
  // still posts an empty musicList.
  if (songs.isEmpty()) co_return;
  Json list = Json::array();
  for (const auto& s : songs)
    if (s) list.push_back(Json{{"id", s->id}, {"src", s->src.toStdString()}});
  // The text is built before the try so that both the success and the failure log line carry the
  // list that was sent.
  const QString listText = QString::fromStdString(JsonReader::dump(list));
  try {
    HttpUtils http;
    HttpUtils::RequestOptions o;
    o.data = Json{{"musicList", list}, {"operate", operate}};
    o.method = QStringLiteral("post");
    const auto response = co_await http.request(QStringLiteral("service/music/record"), o);
    // The status is logged whatever its value; a non-2xx answer is not treated as an error here.
    debugPrint(QStringLiteral("behavior: ") + listText + QStringLiteral(", ") +
               operateName(operate) + QStringLiteral(", ") +
               (response ? QString::number(response->statusCode) : QStringLiteral("null")));
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("behavior: ") + listText + QStringLiteral(", ") +
               operateName(operate) + QStringLiteral(", failed: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<std::optional<BaseResult>> ApiService::getUserCollectSource(
    Json data, int sourceType, ResultHttpRequestStatePtr requestState) {
  // A caller without a state gets a private one, so the code below can write to it without checks.
  if (!requestState) requestState = std::make_shared<ResultHttpRequestState>();
  try {
    HttpUtils http;
    HttpUtils::RequestOptions o;
    // The same object is sent both as the body and as the query parameters.
    o.data = data;
    o.queryParameters = data;
    const auto response = co_await http.request(ApiUrl::getUserCollectSourceURL(sourceType), o);
    if (!response || response->statusCode != 200) {
      requestState->state = HttpRequestState::failed;
      co_return std::nullopt;
    }
    // The state reflects the transport only. A 200 whose envelope code is not "200" still counts
    // as success. A body that fails to parse after this point is caught below, and the state stays
    // at success.
    requestState->state = HttpRequestState::success;
    co_return BaseResult::fromJson(response->body);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("getUserCollectSource query error [") + QString::fromUtf8(e.what()) +
               QStringLiteral("]"));
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<BaseResult>> ApiService::submitUserSource(Json data) {
  try {
    HttpUtils http;
    HttpUtils::RequestOptions o;
    o.data = std::move(data);
    o.method = QStringLiteral("post");
    // Unlike getUserCollectSource, this call sets the encrypt option and keeps no request state.
    o.encrypt = true;
    const auto response = co_await http.request(QStringLiteral("service/collect"), o);
    if (!response || response->statusCode != 200) co_return std::nullopt;
    co_return BaseResult::fromJson(response->body);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("submitUserSource query error [") + QString::fromUtf8(e.what()) +
               QStringLiteral("]"));
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<BaseResult>> ApiService::getUserDetailInfo(qint64 uid) {
  // There is no try here, so errors from request4BaseResult reach the caller.
  HttpUtils http;
  Json query = Json::object();
  // The query carries the logged-in user's id as fromUid, while the target uid goes in the path.
  query["fromUid"] = ServiceContext::userId();
  co_return co_await http.request4BaseResult(ApiUrl::getUserInfoURL(uid), nullptr,
                                             QStringLiteral("get"), query);
}

QCoro::Task<ApiService::Json> ApiService::updateCheck() {
  co_return co_await commonQueryData(QStringLiteral("service/version/check/pc"));
}

QCoro::Task<ApiService::Json> ApiService::updateCheckPopup() {
  co_return co_await commonQueryData(QStringLiteral("service/version/popup/pc"));
}

QCoro::Task<ApiService::Json> ApiService::updateReport(qint64 vcId) {
  Json data = Json::object();
  data["op"] = "download";
  data["vcId"] = vcId;
  co_return co_await commonPostData(data);
}

QCoro::Task<bool> ApiService::uploadNewUserLog(Json info, QString filePath) {
  try {
    // "api/upload" is appended directly to the base from settings, so a base ending in "/" yields
    // ".../api/upload?fid=" followed by the encoded id.
    const QString base =
        ServiceContext::setting(ServiceContext::isEnvTest() ? QStringLiteral("feedback/testBaseUrl")
                                                            : QStringLiteral("feedback/baseUrl"));
    // When info is not an object holding "id", fid is sent empty.
    const QString id =
        info.is_object() && info.contains("id") ? HttpQuery::valueText(info["id"]) : QString();
    const QString url = base + QStringLiteral("api/upload?fid=") +
                        QString::fromLatin1(HttpQuery::encodeComponent(id));
    // The upload carries the login token in its query: https only.
    if (!base.startsWith(QLatin1String("https://"))) {
      LRLog::logError(QStringLiteral("feedBack"), QStringLiteral("upload"),
                      QStringLiteral("refused: the upload address is not https"));
      co_return false;
    }
    MultipartForm form;
    form.fileField = QStringLiteral("file");
    form.filePath = filePath;
    // Takes the text after the last "/". A path with no "/" makes lastIndexOf return -1, so mid(0)
    // keeps the whole path.
    form.fileName = filePath.mid(filePath.lastIndexOf(QLatin1Char('/')) + 1);
    form.fields = {{QStringLiteral("to_nestvale"), QStringLiteral("1")},
                   {QStringLiteral("nestvale_appid"),
                    ServiceContext::setting(QStringLiteral("feedback/appId"))},
                   {QStringLiteral("app"), QStringLiteral("lirra")},
                   {QStringLiteral("platform"), QStringLiteral("mac")}};
    // uploadNestValeFile appends uid and token to this address's query.
    const auto response = co_await HttpUtils::uploadNestValeFile(url, form);
    if (!response || response->statusCode < 200 || response->statusCode > 299) co_return false;
    const Json body = JsonReader::parse(response->body.toStdString());
    // Only an integer code equal to 200 counts: a body of {"code": "200"} or {"code": 200.0} gives
    // false.
    co_return body.is_object() && body.contains("code") && body["code"].is_number_integer() &&
        body["code"].get<qint64>() == 200;
  } catch (const std::exception&) {
  }
  co_return false;
}
