// The bridge calls that answer nothing: openBrowser opens only http(s)
// addresses, sendLog sends the page's record, VelmoToast shows its text,
// jumpLoginPage opens the login for a listener who is logged out; an
// untrusted page gets none of them.

#include <QDesktopServices>
#include <QFile>
#include <QTemporaryDir>

#include "extensions/dialog_utils.h"
#include "log/lr_log.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "pages/login/login_page.h"
#include "pages/web/js_bridge.h"
#include "settings_env.h"

using namespace settings_test;

namespace bridge_calls {

// Records each script the bridge would evaluate; run() expects none, since these methods answer
// nothing.
class ScriptRecorder : public JsBridgeWindow {
 public:
  void evaluate(const QString& script) override { scripts << script; }
  QStringList scripts;
};

// Takes the addresses QDesktopServices would hand to the system.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  // Covers every scheme the rows use, so any address openBrowser passes on is caught here instead
  // of reaching the system.
  static constexpr const char* kSchemes[] = {"http", "https", "file", "ftp", "javascript", "data"};
  OpenedUrls() {
    // The slot is named by the string "open", so renaming open() breaks this registration without
    // a compile error.
    for (const char* s : kSchemes) QDesktopServices::setUrlHandler(s, this, "open");
  }
  ~OpenedUrls() override {
    // Unset on destruction so later tests get the default handlers back.
    for (const char* s : kSchemes) QDesktopServices::unsetUrlHandler(s);
  }
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

// The feedback page on the trusted origin (the fake's host and port).
QUrl trusted() {
  // The port comes from the fake at call time, so the page matches whatever port the fake listens
  // on.
  return QUrl(QStringLiteral("https://127.0.0.1:%1/activity/supportNestvale/index.html#/pc/submit")
                  .arg(svc::env().api->port()));
}
// Same path on another host, used to check that each method does nothing for it.
const QUrl kUntrusted("https://evil.example/activity/supportNestvale/index.html#/pc/submit");

// Wraps the method and data in a message with all four members and callback "f", the form
// parseJson accepts.
bool run(const char* method, const svc::json& data, const QUrl& origin = trusted()) {
  const QString text = QString::fromStdString(
      svc::json{{"method", method}, {"data", data}, {"callbackFunc", "f"}, {"error", ""}}.dump());
  const auto m = JsBridgeUtil::parseJson(text);
  // A failed parse is both reported and returns false, so a row cannot pass without running.
  EXPECT_TRUE(m) << text.toStdString();
  if (!m) return false;
  ScriptRecorder w;
  // handled tells whether executeCommonMethod took the method; the untrusted calls ignore it.
  const bool handled = JsBridgeUtil::executeCommonMethod(*m, origin, w);
  // Checked on every call, trusted or not.
  EXPECT_TRUE(w.scripts.isEmpty()) << method << " answers nothing";
  return handled;
}

}  // namespace bridge_calls

class JsBridgeCallsTest : public SettingsTest {};

TEST_F(JsBridgeCallsTest, OpenBrowserOpensOnlyHttpAndHttpsAddresses) {
  bridge_calls::OpenedUrls opened;
  const struct {
    const char* url;
    const char* opens;  // the address opened, null for none
  } rows[] = {
      {"https://a.example/x?y=1", "https://a.example/x?y=1"},
      {"http://a.example/", "http://a.example/"},
      {"https%3A%2F%2Fb.example%2Fp%3Fq%3D1", "https://b.example/p?q=1"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"ftp://a.example/f", nullptr},
      {"data:text/html,<b>x</b>", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    // Cleared per row so each row sees only what it opened.
    opened.urls.clear();
    // Every row counts as handled even when nothing opens; the percent-encoded row is expected to
    // open in its decoded form.
    EXPECT_TRUE(bridge_calls::run("openBrowser", {{"url", r.url}}));
    if (r.opens) {
      ASSERT_EQ(opened.urls.size(), 1);
      EXPECT_EQ(opened.urls[0], QUrl(r.opens));
    } else {
      EXPECT_TRUE(opened.urls.isEmpty());
    }
  }
  opened.urls.clear();
  bridge_calls::run("openBrowser", {{"url", "https://a.example/"}}, bridge_calls::kUntrusted);
  EXPECT_TRUE(opened.urls.isEmpty()) << "not for an untrusted page";
}

TEST_F(JsBridgeCallsTest, SendLogSendsThePagesRecordAndDropsMalformedOnes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A fresh temporary folder holds the log, so records() reads only this test's lines, those
  // containing "ACT:h5_".
  LRLog::startFileLogger(dir.path() + "/lrlog");
  const auto records = [] {
    QFile f(LRLog::logFilePath());
    QStringList out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
      if (line.contains("ACT:h5_")) out << line;
    return out;
  };
  const struct {
    const char* name;
    svc::json data;
    const char* expect;  // a part of the record, null for no record
  } rows[] = {
      {"a record",
       {{"type", "liRra"}, {"act", "h5_a"}, {"content", {{"k", "v"}}}, {"prod", "p1"}},
       "PROD:p1"},
      {"the default product", {{"type", "liRra"}, {"act", "h5_b"}}, "PROD:dodadovud"},
      {"another type", {{"type", "other"}, {"act", "h5_c"}}, nullptr},
      {"content not an object", {{"type", "liRra"}, {"act", "h5_d"}, {"content", "x"}}, nullptr},
      {"prod not a text", {{"type", "liRra"}, {"act", "h5_e"}, {"prod", 5}}, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const qsizetype before = records().size();
    EXPECT_TRUE(bridge_calls::run("sendLog", r.data));
    const QStringList now = records();
    // Each row adds exactly one record or none; for example, "another type" leaves the count
    // unchanged.
    ASSERT_EQ(now.size(), before + (r.expect ? 1 : 0));
    if (r.expect) {
      EXPECT_TRUE(now.last().contains(QString::fromLatin1(r.expect))) << now.last().toStdString();
      EXPECT_TRUE(now.last().contains("ACT:" + QString::fromStdString(r.data["act"])));
    }
  }
  // The first record comes from the first row, whose content {"k":"v"} is written as k:v after the
  // act.
  EXPECT_TRUE(records().first().contains("ACT:h5_a|k:v|")) << "with the page's fields";
  const qsizetype before = records().size();
  bridge_calls::run("sendLog", {{"type", "liRra"}, {"act", "h5_f"}}, bridge_calls::kUntrusted);
  EXPECT_EQ(records().size(), before) << "not for an untrusted page";
  // Stopped so later tests do not write into this folder.
  LRLog::stopFileLogger();
}

TEST_F(JsBridgeCallsTest, VelmoToastShowsItsText) {
  EXPECT_TRUE(bridge_calls::run("VelmoToast", {{"content", "已提交"}}));
  // toastText gives the last toast shown, so the untrusted call below must leave this text in
  // place.
  EXPECT_EQ(toastText(), "已提交");
  EXPECT_TRUE(bridge_calls::run("VelmoToast", {{"content", "别的页面"}}, bridge_calls::kUntrusted));
  EXPECT_EQ(toastText(), "已提交") << "not for an untrusted page";
}

TEST_F(JsBridgeCallsTest, JumpLoginPageOpensTheLoginOnlyWhenLoggedOut) {
  // Installs the login dialog on the user model; it is cleared at the end with setLoginDialog({})
  // so later tests are unaffected.
  LoginPage::installLoginDialog(Store::userModel);
  const auto loginOpen = [] {
    for (const QString& d : openDialogs())
      if (d == LoginPage::kRouteName) return true;
    return false;
  };
  // The untrusted call comes first, while logged out, so any login opened here could only come
  // from it.
  bridge_calls::run("jumpLoginPage", svc::json::object(), bridge_calls::kUntrusted);
  // Lets a posted dialog open before the check.
  QCoreApplication::processEvents();
  EXPECT_FALSE(loginOpen()) << "not for an untrusted page";
  EXPECT_TRUE(bridge_calls::run("jumpLoginPage", svc::json::object()));
  ASSERT_TRUE(spinUntil(loginOpen));
  // Closed and waited on, so the logged-in check starts with no login dialog open.
  SafeDialogHost::instance()->close(LoginPage::kRouteName);
  ASSERT_TRUE(spinUntil([&] { return !loginOpen(); }));

  logIn();
  EXPECT_TRUE(bridge_calls::run("jumpLoginPage", svc::json::object()));
  QCoreApplication::processEvents();
  EXPECT_FALSE(loginOpen()) << "a logged-in listener stays where they are";
  Store::userModel->setLoginDialog({});
}

#include "js_bridge_calls_test.moc"
