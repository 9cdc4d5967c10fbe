/*
 * Reads the messages a web page posts to the web-page window and answers them. handleMessage
 * checks the page's origin against the build setting "feedback/trustedHosts" (isTrustedPage), caps
 * the length, parses the text into a JsBridge of four typed members and passes it to
 * executeCommonMethod, which runs one of nine named commands. Commands that answer build a JSON
 * reply that exeJsAsync evaluates as "callbackFunc(reply)" in the window, logging it without its
 * token. False means the message was not taken; true means a known command, whether run or
 * refused.
 */
#include "pages/web/js_bridge.h"

#include <QDesktopServices>
#include <QRegularExpression>

#include "config/host_config.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/build_settings.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"

namespace {
using Json = nlohmann::ordered_json;

std::string text(const QString& s) {
  return s.toStdString();
}

// Percent-encodes everything except letters, digits, "-._~" and "!*'()", e.g. "a b" becomes
// "a%20b", so the page can read it back with decodeURIComponent.
std::string uriComponent(const QString& s) {
  return QUrl::toPercentEncoding(s, "!*'()").toStdString();
}

// The text of a JSON value as the page meant it: strings as they are,
// anything else written as JSON; null and absent give "".
QString valueText(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return QString();
  const Json& v = j[key];
  return v.is_string() ? QString::fromStdString(v.get<std::string>())
                       : QString::fromStdString(v.dump());
}

UserModel* user() {
  // Prefers the store's user model and falls back to UserModel::current().
  return Store::userModel ? Store::userModel : UserModel::current();
}

void logBridge(const QString& sub, const QString& msg) {
  LRLog::logInfo(QStringLiteral("h5"), sub, msg);
}

void sendLog(const JsBridge& m) {
  const Json& d = m.data;
  // Only a message whose "type" text is "liRra" is forwarded; any other is ignored without a log
  // line.
  if (valueText(d, "type") != QLatin1String("liRra")) return;
  Json fields = Json::object();
  // content may be absent or null, in which case an empty object is sent, but when present it must
  // be an object or the whole log is dropped.
  if (d.contains("content") && !d["content"].is_null()) {
    if (!d["content"].is_object()) {
      logBridge(QStringLiteral("sendLog"), QStringLiteral("dropped: content is not an object"));
      return;
    }
    fields = d["content"];
  }
  // The product name used when "prod" is absent or null; a prod that is not a text drops the log.
  QString prod = QStringLiteral("dodadovud");
  if (d.contains("prod") && !d["prod"].is_null()) {
    if (!d["prod"].is_string()) {
      logBridge(QStringLiteral("sendLog"), QStringLiteral("dropped: prod is not a text"));
      return;
    }
    prod = QString::fromStdString(d["prod"].get<std::string>());
  }
  LRLog::sendH5Msg(valueText(d, "act"), fields, prod);
}

Json userInfo() {
  UserModel* u = user();
  const bool in = u && u->isLogin();
  const QString nick = in ? u->nickname() : QString();
  Json data = Json::object();
  // userId is -1 only when there is no user model at all; a logged-out user still reports its own
  // id.
  data["userId"] = u ? u->userId() : -1;
  // Picture and nickname are percent-encoded for the page; a logged-out user gets an empty picture
  // and "未登录".
  data["headPic"] = uriComponent(in ? u->getHeadImgUrl() : QString());
  data["nickName"] = uriComponent(nick.isEmpty() ? QStringLiteral("未登录") : nick);
  Json reply = Json::object();
  reply["data"] = data;
  // The token sits beside data, not inside it, and is empty unless a logged-in user has one.
  reply["token"] = text(in && u->user() && u->user()->token ? *u->user()->token : QString());
  return reply;
}

void openBrowser(const JsBridge& m) {
  const QString raw = valueText(m.data, "url");
  if (raw.isEmpty()) return;
  // The url member is percent-decoded once before parsing, so the page may pass an address it
  // encoded itself.
  const QUrl url(QUrl::fromPercentEncoding(raw.toUtf8()));
  // Only http and https addresses leave the App; any other scheme or an address that does not
  // parse is logged and refused.
  if (!url.isValid() ||
      (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
    logBridge(QStringLiteral("openBrowser"), QStringLiteral("refused: not an http(s) address"));
    return;
  }
  if (!QDesktopServices::openUrl(url))
    logBridge(QStringLiteral("openBrowser"), QStringLiteral("the address did not open"));
}

}  // namespace

std::optional<JsBridge> JsBridge::fromMap(Json j) {
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
  // All four members must be present with their types, method, callbackFunc and error as texts and
  // data as an object; anything else gives nullopt.
  if (!str("method") || !str("callbackFunc") || !str("error") || !j.contains("data") ||
      !j["data"].is_object())
    return std::nullopt;
  JsBridge m;
  m.method = QString::fromStdString(j["method"].get<std::string>());
  // data is moved out because j is this function's own by-value copy.
  m.data = std::move(j["data"]);
  m.callbackFunc = QString::fromStdString(j["callbackFunc"].get<std::string>());
  m.error = QString::fromStdString(j["error"].get<std::string>());
  return m;
}

JsBridge::Json JsBridge::toJson() const {
  Json j = Json::object();
  j["method"] = text(method);
  j["data"] = data;
  j["callbackFunc"] = text(callbackFunc);
  j["error"] = text(error);
  return j;
}

QString JsBridge::toString() const {
  return QStringLiteral("JsBridge: {method: ") + method + QStringLiteral(", data: ") +
         QString::fromStdString(data.dump()) + QStringLiteral(", callbackFunc: ") + callbackFunc +
         QStringLiteral(", error: ") + error + QStringLiteral("}");
}

std::optional<JsBridge> JsBridgeUtil::parseJson(const QString& message) {
  Json j;
  // A text that does not parse raises JsonReader::Error, which is logged and turned into nullopt
  // instead of escaping.
  try {
    j = JsonReader::parseObject(message.toStdString());
  } catch (const JsonReader::Error& e) {
    logBridge(QStringLiteral("bridge"), QStringLiteral("dropped a message that does not read: ") +
                                            QString::fromUtf8(e.what()));
    return std::nullopt;
  }
  auto m = JsBridge::fromMap(std::move(j));
  if (!m)
    logBridge(QStringLiteral("bridge"),
              QStringLiteral("dropped a message without its four members of their types"));
  return m;
}

bool JsBridgeUtil::handleMessage(const QString& text, const QUrl& origin, JsBridgeWindow& window) {
  // The origin is checked before the length and the parsing, so text from any other page is never
  // parsed.
  if (!isTrustedPage(origin)) {
    logBridge(QStringLiteral("bridge"),
              QStringLiteral("refused a message from an untrusted page: ") +
                  origin.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString());
    return false;
  }
  // kMaxMessageLength counts the QString's UTF-16 units, not bytes.
  if (text.size() > kMaxMessageLength) {
    logBridge(QStringLiteral("bridge"),
              QStringLiteral("dropped a message of %1 characters (at most %2)")
                  .arg(text.size())
                  .arg(kMaxMessageLength));
    return false;
  }
  const auto message = parseJson(text);
  if (!message) return false;
  return executeCommonMethod(*message, origin, window);
}

bool JsBridgeUtil::isTrustedPage(const QUrl& origin) {
  if (!origin.isValid() || origin.scheme() != QLatin1String("https") || origin.host().isEmpty())
    return false;
  // The setting is a comma-separated list; blank entries are skipped.
  const QStringList entries =
      BuildSettings::value(QStringLiteral("feedback/trustedHosts")).split(QLatin1Char(','));
  for (const QString& entry : entries) {
    if (entry.trimmed().isEmpty()) continue;
    // An entry is a host with an optional port: the origin it names.
    const QUrl trusted(QStringLiteral("https://") + entry.trimmed(), QUrl::StrictMode);
    if (!trusted.isValid() || trusted.host().isEmpty() || !trusted.path().isEmpty() ||
        !trusted.userInfo().isEmpty())
      continue;
    if (origin.host().compare(trusted.host(), Qt::CaseInsensitive) == 0 &&
        origin.port(443) == trusted.port(443))
      return true;
  }
  return false;
}

bool JsBridgeUtil::isCallbackName(const QString& name) {
  // Accepts a dotted chain of identifiers such as "app.cb_1", with no brackets, parentheses or
  // spaces, because the name is pasted unquoted into the evaluated script.
  static const QRegularExpression re(
      QStringLiteral(R"(^[A-Za-z_$][A-Za-z0-9_$]*(\.[A-Za-z_$][A-Za-z0-9_$]*)*$)"));
  return re.match(name).hasMatch();
}

QString JsBridgeUtil::replyScript(const QString& callbackFunc, const Json& reply) {
  // The reply is dumped as the call's only argument, e.g. callbackFunc "cb" with
  // {"data":{"isLogin":true}} gives cb({"data":{"isLogin":true}}).
  return callbackFunc + QLatin1Char('(') + QString::fromStdString(reply.dump()) + QLatin1Char(')');
}

void JsBridgeUtil::exeJsAsync(const JsBridge& message, JsBridgeWindow& window, const Json& reply) {
  Json logged = reply;
  // The token is erased only from the logged copy; the page still receives it in the evaluated
  // script.
  if (logged.is_object()) logged.erase("token");
  logBridge(QStringLiteral("vyreToH5"), replyScript(message.callbackFunc, logged));
  window.evaluate(replyScript(message.callbackFunc, reply));
}

bool JsBridgeUtil::executeCommonMethod(const JsBridge& m, const QUrl& origin,
                                       JsBridgeWindow& window) {
  static const QStringList commands = {
      QStringLiteral("getDevInfo"), QStringLiteral("VelmoToast"),
      QStringLiteral("sendLog"),    QStringLiteral("getUserInfo"),
      QStringLiteral("getVersion"), QStringLiteral("jumpLoginPage"),
      QStringLiteral("isLogin"),    QStringLiteral("getAppConfig"),
      QStringLiteral("openBrowser")};
  // Unknown methods return false; every known method returns true from here on, even when it is
  // refused.
  if (!commands.contains(m.method)) return false;
  if (!isTrustedPage(origin)) {
    logBridge(QStringLiteral("bridge"),
              QStringLiteral("refused ") + m.method + QStringLiteral(" from an untrusted page: ") +
                  origin.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString());
    return true;
  }
  // The four commands that send no reply skip the callback check; the other five need a name that
  // isCallbackName accepts.
  const bool replies =
      m.method != QLatin1String("VelmoToast") && m.method != QLatin1String("sendLog") &&
      m.method != QLatin1String("jumpLoginPage") && m.method != QLatin1String("openBrowser");
  if (replies && !isCallbackName(m.callbackFunc)) {
    logBridge(QStringLiteral("bridge"), QStringLiteral("refused ") + m.method +
                                            QStringLiteral(": callbackFunc is not a name"));
    return true;
  }
  // These three preferences are read for every command, whether or not its branch uses them.
  const QString devId = SpUtil::getString(QStringLiteral("dev_id"));
  const QString version = SpUtil::getString(QStringLiteral("version"));
  const QString channel = SpUtil::getString(QStringLiteral("channel"));
  Json data = Json::object();
  Json reply = Json::object();
  if (m.method == QLatin1String("getDevInfo")) {
    data["dev_id"] = text(devId);
    reply["data"] = data;
  } else if (m.method == QLatin1String("VelmoToast")) {
    StringExt::toast(valueText(m.data, "content"));
    return true;
  } else if (m.method == QLatin1String("sendLog")) {
    sendLog(m);
    return true;
  } else if (m.method == QLatin1String("getUserInfo")) {
    reply = userInfo();
  } else if (m.method == QLatin1String("getVersion")) {
    data["version"] = text(version);
    data["channel"] = text(channel);
    reply["data"] = data;
  } else if (m.method == QLatin1String("jumpLoginPage")) {
    UserModel* u = user();
    // Login starts only for a user model that is logged out; with no model, or someone already
    // logged in, nothing happens.
    if (u && !u->isLogin()) GuardedZone::guarded(u->isLoginAndLogin());
    return true;
  } else if (m.method == QLatin1String("isLogin")) {
    UserModel* u = user();
    data["isLogin"] = bool(u && u->isLogin());
    reply["data"] = data;
  } else if (m.method == QLatin1String("getAppConfig")) {
    data["dev_id"] = text(devId);
    data["version"] = text(version);
    data["channel"] = text(channel);
    // uiMode is the text "true" or "false", while isEnvTest is sent as a JSON boolean.
    data["uiMode"] = SpUtil::getBool(QStringLiteral("isDark")) ? "true" : "false";
    data["isEnvTest"] = HostConfig::isEnvTest();
    reply["data"] = data;
  } else {  // openBrowser
    openBrowser(m);
    return true;
  }
  exeJsAsync(m, window, reply);
  return true;
}
