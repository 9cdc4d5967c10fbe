#pragma once

// The JavaScript bridge of the web-page window.
//
// A page posts a message, a JSON object with four members, all required:
//   "method" string, "data" object, "callbackFunc" string, "error" string.
// A message that is not such an object is dropped. The App runs the command
// and answers by running callbackFunc(reply) in the page, reply written by
// a JSON writer (nothing of a value can end the call early).
//
// Who is answered: only the main frame of a trusted page, that is a page
// whose address, read when the message arrives, is https on one of the
// origins of the setting "feedback/trustedHosts" (comma-separated, each
// "host" or "host:port", the port 443 when none is given): scheme, host and
// port all count. A message from any other page is neither read nor parsed,
// runs nothing and gets no answer (the login token never leaves over http).
// A trusted page's message is read by the App's JSON reader (its depth
// limit) and must be at most kMaxMessageLength long. callbackFunc must be
// a dotted JavaScript name ("f", "app.cb"); any other text is dropped.
//
// Commands (exact names; any other name does nothing):
//   getDevInfo     {"data":{"dev_id":D}}
//   VelmoToast     data.content as a toast when not empty; no answer
//   sendLog        type "liRra": one statistics record (act, content
//                  object, prod default "dodadovud"); no answer
//   getUserInfo    {"data":{"userId":U,"headPic":H,"nickName":N},"token":T};
//                  H and N URI-component encoded, N "未登录" when absent
//   getVersion     {"data":{"version":V,"channel":C}}
//   jumpLoginPage  opens the login dialog when nobody is logged in
//   isLogin        {"data":{"isLogin":B}}
//   getAppConfig   {"data":{"dev_id","version","channel","uiMode":"true" or
//                  "false","isEnvTest":bool}}
//   openBrowser    data.url URI-component decoded; an http or https address
//                  opens in the system browser
// The answers are logged (tag "h5", sub-tag "vyreToH5") without the token.
//
// Thread rule: App thread only; messages are handled one at a time.

#include <QString>
#include <QUrl>
#include <optional>

#include <nlohmann/json.hpp>

struct JsBridge {
  using Json = nlohmann::ordered_json;
  QString method;
  Json data = Json::object();
  QString callbackFunc;
  QString error;

  // Nothing when a member is missing or of another type.
  static std::optional<JsBridge> fromMap(Json j);
  Json toJson() const;
  QString toString() const;
};

// What the bridge needs of its window.
class JsBridgeWindow {
 public:
  virtual ~JsBridgeWindow() = default;
  virtual void evaluate(const QString& script) = 0;
};

namespace JsBridgeUtil {
using Json = nlohmann::ordered_json;
// The longest message text (UTF-16 code units) a page may post.
inline constexpr qsizetype kMaxMessageLength = 1 << 20;
// Nothing when the text is not a JSON object or not a message (also when it
// nests deeper than the App's JSON reader allows); the reason is logged.
std::optional<JsBridge> parseJson(const QString& text);
// One message text as it came from the page at origin: the trust check
// first (an untrusted page's text is not even parsed), then its length,
// then parseJson and executeCommonMethod. True when a command ran.
bool handleMessage(const QString& text, const QUrl& origin, JsBridgeWindow& window);
// Whether origin is a trusted page (see above).
bool isTrustedPage(const QUrl& origin);
// Whether name can be called as callbackFunc(...).
bool isCallbackName(const QString& name);
// Runs the message from the page at origin; true when its method names a
// command (also when the command refused to act).
bool executeCommonMethod(const JsBridge& message, const QUrl& origin, JsBridgeWindow& window);
// Logs and runs message.callbackFunc(reply) in the window.
void exeJsAsync(const JsBridge& message, JsBridgeWindow& window, const Json& reply);
// The script text of an answer (tests).
QString replyScript(const QString& callbackFunc, const Json& reply);
}  // namespace JsBridgeUtil
