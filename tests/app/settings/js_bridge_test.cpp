// The JavaScript bridge without a web engine: which messages run, what is
// answered to whom, and that every answer is a valid call with JSON in it.

#include "pages/web/js_bridge.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "settings_env.h"
#include "utils/sp_util.h"

using namespace settings_test;

namespace {

class ScriptRecorder : public JsBridgeWindow {
 public:
  void evaluate(const QString& script) override { scripts << script; }
  QStringList scripts;
};

// An https page on the trusted origin (the fake's host and port) and the
// same path on another origin.
QUrl pageOn(const QString& origin) {
  return QUrl(origin + "/activity/supportNestvale/index.html#/pc/submit");
}
QString apiOrigin(int portOffset = 0) {
  return QStringLiteral("https://127.0.0.1:%1").arg(svc::env().api->port() + portOffset);
}

QString message(const char* method, const char* callback = "f", const char* data = "{}") {
  return QStringLiteral(R"({"method":"%1","data":%2,"callbackFunc":"%3","error":""})")
      .arg(method, data, callback);
}

// What the App logs (standard output and error) while f runs.
std::string logged(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

// The JSON argument of the script "name(...)".
json argumentOf(const QString& script, const QString& name = "f") {
  EXPECT_TRUE(script.startsWith(name + "(") && script.endsWith(")")) << script.toStdString();
  return json::parse(script.mid(name.size() + 1, script.size() - name.size() - 2).toStdString());
}

}  // namespace

class JsBridgeTest : public SettingsTest {
 protected:
  QStringList run(const QString& text, const QUrl& origin = pageOn(apiOrigin())) {
    ScriptRecorder w;
    JsBridgeUtil::handleMessage(text, origin, w);
    return w.scripts;
  }
};

TEST(JsBridgeMessage, EveryMemberIsRequiredWithItsType) {
  const struct {
    const char* text;
    bool valid;
  } rows[] = {
      {R"({"method":"getDevInfo","data":{},"callbackFunc":"f","error":""})", true},
      {R"({"method":"getDevInfo","data":{},"callbackFunc":"f"})", false},
      {R"({"method":"getDevInfo","data":[],"callbackFunc":"f","error":""})", false},
      {R"({"method":1,"data":{},"callbackFunc":"f","error":""})", false},
      {R"({"method":"getDevInfo","data":{},"callbackFunc":null,"error":""})", false},
      {R"(["getDevInfo"])", false},
      {"not json", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(JsBridgeUtil::parseJson(QString::fromUtf8(r.text)).has_value(), r.valid);
  }
  const auto m = JsBridgeUtil::parseJson(message("getVersion", "cb", R"({"a":1})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->toString(),
            "JsBridge: {method: getVersion, data: {\"a\":1}, callbackFunc: cb, error: }");
  EXPECT_EQ(m->toJson().dump(),
            R"({"method":"getVersion","data":{"a":1},"callbackFunc":"cb","error":""})");
}

TEST_F(JsBridgeTest, AnswersOfATrustedPage) {
  const QString savedDevId = SpUtil::getString("dev_id");
  syncAwait(SpUtil::setString("dev_id", "dev-\"1\""));
  syncAwait(SpUtil::setString("version", "2.1.0"));
  syncAwait(SpUtil::setString("channel", "dmg"));
  syncAwait(SpUtil::setBool("isDark", false));

  QStringList s = run(message("getDevInfo"));
  ASSERT_EQ(s.size(), 1);
  EXPECT_EQ(s[0], R"(f({"data":{"dev_id":"dev-\"1\""}}))") << "escaped by the JSON writer";

  s = run(message("getVersion", "app.cb"));
  ASSERT_EQ(s.size(), 1);
  EXPECT_EQ(argumentOf(s[0], "app.cb"),
            json::parse(R"({"data":{"version":"2.1.0","channel":"dmg"}})"));

  s = run(message("getAppConfig"));
  ASSERT_EQ(s.size(), 1);
  const json config = argumentOf(s[0]);
  EXPECT_EQ(config["data"]["uiMode"], "false");
  EXPECT_EQ(config["data"]["isEnvTest"], false);

  s = run(message("isLogin"));
  ASSERT_EQ(s.size(), 1);
  EXPECT_EQ(argumentOf(s[0])["data"]["isLogin"], false);

  // Logged out: user -1, "未登录", no token.
  s = run(message("getUserInfo"));
  ASSERT_EQ(s.size(), 1);
  json user = argumentOf(s[0]);
  EXPECT_EQ(user["data"]["userId"], -1);
  EXPECT_EQ(user["data"]["nickName"], QUrl::toPercentEncoding("未登录").toStdString());
  EXPECT_EQ(user["token"], "");

  // A nickname with quotes, spaces and Chinese still gives valid JSON.
  logIn(std::nullopt, QStringLiteral("小\"莉\" </script> x"));
  s = run(message("getUserInfo"));
  ASSERT_EQ(s.size(), 1);
  user = argumentOf(s[0]);
  EXPECT_EQ(user["data"]["userId"], 7);
  EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(user["data"]["nickName"])),
            QStringLiteral("小\"莉\" </script> x"));
  EXPECT_EQ(user["token"], "tok-7");
  syncAwait(SpUtil::setString("dev_id", savedDevId));
}

TEST_F(JsBridgeTest, UntrustedPagesGetNothing) {
  logIn();
  // Trust is scheme, host and port together: another server on the
  // trusted host is a stranger.
  const std::string http = "http://127.0.0.1:" + std::to_string(svc::env().api->port());
  for (const QUrl& origin :
       {pageOn(QString::fromStdString(http)), pageOn(apiOrigin(1)), pageOn("https://127.0.0.1"),
        pageOn("https://evil.example"), QUrl("about:blank"), QUrl()}) {
    SCOPED_TRACE(origin.toString().toStdString());
    EXPECT_FALSE(JsBridgeUtil::isTrustedPage(origin));
    for (const char* method : {"getUserInfo", "getDevInfo", "getAppConfig", "isLogin"})
      EXPECT_TRUE(run(message(method), origin).isEmpty()) << method;
  }
  EXPECT_TRUE(JsBridgeUtil::isTrustedPage(pageOn(apiOrigin())));
  EXPECT_EQ(run(message("getUserInfo")).size(), 1);
}

TEST_F(JsBridgeTest, AMessageIsReadWithinLimitsAndOnlyForATrustedPage) {
  // Nested far deeper than the App's JSON reader allows: refused while it
  // is parsed, before any value of that depth exists.
  const int depth = 200000;
  const QString deep = QStringLiteral(R"({"method":"getDevInfo","callbackFunc":"f","error":"",)") +
                       QStringLiteral(R"("data":{"a":)") + QString(depth, QChar(u'[')) +
                       QString(depth, QChar(u']')) + QStringLiteral("}}");
  EXPECT_FALSE(JsBridgeUtil::parseJson(deep));
  EXPECT_TRUE(run(deep).isEmpty());
  // An untrusted page's message is not parsed at all; a trusted page's
  // may be at most kMaxMessageLength long.
  ScriptRecorder w;
  std::string out =
      logged([&] { EXPECT_FALSE(JsBridgeUtil::handleMessage(deep, pageOn(apiOrigin(1)), w)); });
  EXPECT_NE(out.find("refused a message from an untrusted page"), std::string::npos) << out;
  EXPECT_EQ(out.find("does not read"), std::string::npos) << out;
  const QString padded =
      QStringLiteral(R"({"method":"getDevInfo","data":{"pad":"%1"},"callbackFunc":"f","error":""})")
          .arg(QString(JsBridgeUtil::kMaxMessageLength, QChar(u'x')));
  out = logged([&] { EXPECT_TRUE(run(padded).isEmpty()); });
  EXPECT_NE(out.find("dropped a message of"), std::string::npos) << out;
  EXPECT_EQ(run(message("getDevInfo")).size(), 1);
}

TEST_F(JsBridgeTest, MessagesThatRunNothing) {
  // No "error" member, a callback that is not a name, an unknown method.
  EXPECT_TRUE(run(R"({"method":"getDevInfo","data":{},"callbackFunc":"f"})").isEmpty());
  EXPECT_TRUE(run(message("getDevInfo", "f);alert(1")).isEmpty());
  EXPECT_TRUE(run(message("getdevinfo")).isEmpty());
  ScriptRecorder w;
  const auto m = JsBridgeUtil::parseJson(message("nothing"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(JsBridgeUtil::executeCommonMethod(*m, pageOn(apiOrigin()), w));
  EXPECT_TRUE(JsBridgeUtil::isCallbackName("window.app._cb$1"));
  EXPECT_FALSE(JsBridgeUtil::isCallbackName("a..b"));
  EXPECT_FALSE(JsBridgeUtil::isCallbackName("1a"));
}

TEST_F(JsBridgeTest, TheTokenIsNeverLogged) {
  logIn();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const QStringList s = run(message("getUserInfo"));
  const std::string out =
      testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_EQ(s.size(), 1);
  EXPECT_TRUE(s[0].contains("tok-7"));
  EXPECT_EQ(out.find("tok-7"), std::string::npos) << out;
}
