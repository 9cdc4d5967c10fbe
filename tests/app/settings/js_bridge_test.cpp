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

const QUrl kTrusted("https://127.0.0.1:8443/activity/supportNestvale/index.html#/pc/submit");

QString message(const char* method, const char* callback = "f", const char* data = "{}") {
  return QStringLiteral(R"({"method":"%1","data":%2,"callbackFunc":"%3","error":""})")
      .arg(method, data, callback);
}

// The JSON argument of the script "name(...)".
json argumentOf(const QString& script, const QString& name = "f") {
  EXPECT_TRUE(script.startsWith(name + "(") && script.endsWith(")")) << script.toStdString();
  return json::parse(script.mid(name.size() + 1, script.size() - name.size() - 2).toStdString());
}

}  // namespace

class JsBridgeTest : public SettingsTest {
 protected:
  QStringList run(const QString& text, const QUrl& origin = kTrusted) {
    ScriptRecorder w;
    const auto m = JsBridgeUtil::parseJson(text);
    if (m) JsBridgeUtil::executeCommonMethod(*m, origin, w);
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
  for (const char* origin :
       {"http://127.0.0.1:8080/activity/supportNestvale/index.html#/pc/submit",
        "https://evil.example/activity/supportNestvale/index.html#/pc/submit", "about:blank", ""}) {
    SCOPED_TRACE(origin);
    for (const char* method : {"getUserInfo", "getDevInfo", "getAppConfig", "isLogin"})
      EXPECT_TRUE(run(message(method), QUrl(origin)).isEmpty()) << method;
  }
}

TEST_F(JsBridgeTest, MessagesThatRunNothing) {
  // No "error" member, a callback that is not a name, an unknown method.
  EXPECT_TRUE(run(R"({"method":"getDevInfo","data":{},"callbackFunc":"f"})").isEmpty());
  EXPECT_TRUE(run(message("getDevInfo", "f);alert(1")).isEmpty());
  EXPECT_TRUE(run(message("getdevinfo")).isEmpty());
  ScriptRecorder w;
  const auto m = JsBridgeUtil::parseJson(message("nothing"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(JsBridgeUtil::executeCommonMethod(*m, kTrusted, w));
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
