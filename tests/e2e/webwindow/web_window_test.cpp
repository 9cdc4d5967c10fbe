// The web-page window on a real X server with Qt WebEngine, against the
// music service fake's feedback pages (https through the test CA, and the
// same page over plain http from the log fake): the page receives the
// bridge's answers, its feedback link uploads the zipped logs, and the same
// link from a page that is not the trusted https feedback page uploads
// nothing; an http page gets no answer at all, so never the token. Qt
// WebEngine is mapped only once the first window is made.

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <cstdio>

#include <gtest/gtest.h>

#include "config/global_config.h"
#include "main/installed_hooks.h"
#include "pages/setting/setting_page.h"
#include "pages/web/web_page.h"
#include "pages/web/web_view_page_start.h"
#include "service_env.h"
#include "settings_env.h"
#include "utils/file_util.h"
#include "utils/sp_util.h"
#include "web/web_view_window.h"

using namespace settings_test;

namespace {

bool webEngineMapped() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return false;
  return maps.readAll().contains("libQt6WebEngineCore");
}

// Read in main(), once the application exists and before any test ran.
bool gWebEngineMappedAtStart = true;

json uploads() {
  const json s = svc::apiControl("GET", "/__control/state");
  return s.contains("uploads") ? s["uploads"] : json::array();
}

// What the page shows: its state and the answers it received.
struct PageView {
  std::string state;
  json replies;
};

std::optional<PageView> readPage(toolkit::WebViewWindow* w) {
  std::optional<PageView> out;
  bool done = false;
  w->evaluate(
      "JSON.stringify({state: (document.getElementById('state') || {}).textContent || '',"
      " replies: window.replies || {}})",
      [&](const QVariant& v) {
        done = true;
        const auto j = json::parse(v.toString().toStdString(), nullptr, false);
        if (j.is_object()) out = PageView{j["state"], j["replies"]};
      });
  spinUntil([&] { return done; });
  return out;
}

// Waits until the page asked for the upload ("sent") and the window saw
// that feedback address.
std::optional<PageView> waitForFeedbackLink(toolkit::WebViewWindow* w, int seenBefore) {
  std::optional<PageView> view;
  spinUntil([&] {
    if (WebPage::feedbackAddressesSeen() <= seenBefore) return false;
    view = readPage(w);
    return view && view->state == "sent";
  });
  return view;
}

}  // namespace

class WebWindowTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    svc::setState({{"uploads", json::array()}, {"upload_code", 200}});
    const QString logs = syncAwait(FileUtil::getInstance().requestAppCachePath());
    QFile f(logs + "/app.log");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write("a log line\n");
  }
  void TearDown() override {
    WebPage::shutdown();
    SettingsTest::TearDown();
  }
  static QString page(const std::string& base, const char* path) {
    return QString::fromStdString(base) + path;
  }
  toolkit::WebViewWindow* open(const QString& url) {
    return syncAwait(WebPage::openUrl(url, QStringLiteral("联系客服")));
  }
};

TEST_F(WebWindowTest, QtWebEngineIsLoadedWithTheFirstWindowOnly) {
  EXPECT_FALSE(gWebEngineMappedAtStart);
  const std::string http = "http://127.0.0.1:" + std::to_string(svc::env().log->port());
  toolkit::WebViewWindow* w = open(page(http, "/activity/other/index.html"));
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isOpen());
  EXPECT_NE(w->widget(), nullptr);
  EXPECT_TRUE(webEngineMapped());
}

TEST_F(WebWindowTest, TheFeedbackPageGetsItsAnswersAndUploadsTheLogs) {
  logIn();
  const std::string https = "https://127.0.0.1:" + std::to_string(svc::env().api->port());
  const int seen = WebPage::feedbackAddressesSeen();
  toolkit::WebViewWindow* w =
      open(page(https, "/activity/supportNestvale/index.html#/pc/submit?appId=fb-test-app&data="));
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(WebPage::profileInUse());
  const auto view = waitForFeedbackLink(w, seen);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->replies["devInfo"]["data"]["dev_id"], SpUtil::getString("dev_id").toStdString());
  EXPECT_EQ(view->replies["userInfo"]["data"]["userId"], 7);
  EXPECT_EQ(view->replies["userInfo"]["token"], "tok-7");
  EXPECT_EQ(view->replies["appConfig"]["data"]["isEnvTest"], false);

  // A sub-frame has neither the shim nor the channel's transport.
  bool frameChecked = false;
  QString frameBridge;
  w->evaluate(
      "var f = document.createElement('iframe'); f.srcdoc = '<p>frame</p>';"
      "document.body.appendChild(f); 'added'",
      [](const QVariant&) {});
  spinUntil([&] {
    w->evaluate(
        "(function () { var f = document.querySelector('iframe');"
        " if (!f || !f.contentDocument || f.contentDocument.readyState !== 'complete') return '';"
        " return typeof f.contentWindow.qt + '/' + typeof f.contentWindow.webkit; })()",
        [&](const QVariant& v) {
          if (!v.toString().isEmpty()) {
            frameBridge = v.toString();
            frameChecked = true;
          }
        });
    return frameChecked;
  });
  EXPECT_EQ(frameBridge, "undefined/undefined");

  ASSERT_TRUE(spinUntil([] { return uploads().size() == 1; }));
  ASSERT_TRUE(spinUntil([] { return !WebViewPageStart::instance().uploading(); }));
  const json up = uploads()[0];
  EXPECT_EQ(up["query"]["fid"], "123");
  EXPECT_EQ(up["query"]["uid"], "7");
  EXPECT_EQ(up["query"]["token"], "tok-7");
  const json entries = up["files"]["file"]["entries"];
  ASSERT_TRUE(entries.is_array());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "app.log"), entries.end()) << entries.dump();
  EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"log_*.zip"}, QDir::Files).isEmpty());
  EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"lirra-feedback-*"}, QDir::Dirs).isEmpty());

  // Clearing the cache keeps the profile the open engine writes to.
  const QString base = syncAwait(GlobalConfig::lrCacheBasePath());
  ASSERT_TRUE(QDir(base + "/webview").exists());
  QFile stray(base + "/stray.tmp");
  ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
  stray.close();
  SettingPageModel settings;
  syncAwait(settings.clearCacheConfirmed());
  EXPECT_TRUE(QDir(base + "/webview").exists());
  EXPECT_FALSE(QFile::exists(base + "/stray.tmp"));
}

TEST_F(WebWindowTest, OtherPagesCannotAskForTheUpload) {
  logIn();
  const std::string https = "https://127.0.0.1:" + std::to_string(svc::env().api->port());
  const std::string http = "http://127.0.0.1:" + std::to_string(svc::env().log->port());

  // Another https page of the trusted host: it is answered, but its
  // feedback link is not the feedback page's.
  int seen = WebPage::feedbackAddressesSeen();
  toolkit::WebViewWindow* w = open(page(https, "/activity/other/index.html"));
  auto view = waitForFeedbackLink(w, seen);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->replies["userInfo"]["data"]["userId"], 7);

  // The feedback page over plain http: no answer, so no token, no upload.
  seen = WebPage::feedbackAddressesSeen();
  w = open(page(http, "/activity/supportNestvale/index.html#/pc/submit"));
  view = waitForFeedbackLink(w, seen);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->replies.empty()) << view->replies.dump();

  QCoreApplication::processEvents();
  EXPECT_FALSE(WebViewPageStart::instance().uploading());
  EXPECT_TRUE(uploads().empty());
}

TEST_F(WebWindowTest, OnlyTheFeedbackPageItselfAsksForTheUpload) {
  logIn();
  const std::string https = "https://127.0.0.1:" + std::to_string(svc::env().api->port());
  int seen = WebPage::feedbackAddressesSeen();
  toolkit::WebViewWindow* w =
      open(page(https, "/activity/supportNestvale/index.html#/pc/submit?appId=fb-test-app&data="));
  ASSERT_TRUE(waitForFeedbackLink(w, seen));
  ASSERT_TRUE(spinUntil([] { return uploads().size() == 1; }));
  ASSERT_TRUE(spinUntil([] { return !WebViewPageStart::instance().uploading(); }));
  const QUrl feedbackPage = w->mainFrameUrl();

  // A frame inside the trusted page (another origin) that may navigate the
  // top frame does so to a feedback address: that is not the page asking.
  seen = WebPage::feedbackAddressesSeen();
  w->evaluate(
      "var f = document.createElement('iframe');"
      "f.setAttribute('sandbox', 'allow-scripts allow-top-navigation');"
      "f.srcdoc = '<script>top.location.href = \"ovlet://feedback/info?data=' +"
      " encodeURIComponent('{\"id\":456}') + '\";</scr' + 'ipt>';"
      "document.body.appendChild(f); 'added'",
      [](const QVariant&) {});
  ASSERT_TRUE(spinUntil([&] { return WebPage::feedbackAddressesSeen() > seen; }))
      << "the frame's navigation reached the window";
  QCoreApplication::processEvents();
  EXPECT_FALSE(WebViewPageStart::instance().uploading());
  EXPECT_EQ(uploads().size(), 1u) << uploads().dump();
  // The page stays where it was.
  EXPECT_EQ(w->mainFrameUrl(), feedbackPage);
  const auto view = readPage(w);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, "sent");
}

namespace {
// Everything the Qt message handler receives while a test runs (any thread
// may log).
QMutex gQtMessagesMutex;
QStringList gQtMessages;
QtMessageHandler gPreviousHandler = nullptr;
void recordQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  {
    QMutexLocker lock(&gQtMessagesMutex);
    gQtMessages << msg;
  }
  if (gPreviousHandler) gPreviousHandler(type, context, msg);
}
QStringList qtMessages() {
  QMutexLocker lock(&gQtMessagesMutex);
  return gQtMessages;
}
}  // namespace

TEST_F(WebWindowTest, APagesConsoleKeepsOnlyItsLevelAndOrigin) {
  const std::string https = "https://127.0.0.1:" + std::to_string(svc::env().api->port());
  toolkit::WebViewWindow* w = open(page(https, "/activity/other/index.html?token=tok-secret"));
  ASSERT_TRUE(spinUntil([&] { return readPage(w).has_value(); }));
  {
    QMutexLocker lock(&gQtMessagesMutex);
    gQtMessages.clear();
  }
  gPreviousHandler = qInstallMessageHandler(recordQtMessage);
  w->evaluate(
      "var s = document.createElement('script');"
      "s.textContent = \"console.error('printed ' + location.href)\";"
      "document.body.appendChild(s); 'added'",
      [](const QVariant&) {});
  const bool arrived = spinUntil([] {
    return !qtMessages().filter(QStringLiteral("web page console message (error)")).isEmpty();
  });
  qInstallMessageHandler(gPreviousHandler);
  const QStringList all = qtMessages();
  ASSERT_TRUE(arrived) << all.join('\n').toStdString();
  EXPECT_TRUE(all.filter(QStringLiteral("printed")).isEmpty()) << all.join('\n').toStdString();
  EXPECT_TRUE(all.filter(QStringLiteral("tok-secret")).isEmpty()) << all.join('\n').toStdString();
  EXPECT_FALSE(all.filter(QStringLiteral("from ") + QString::fromStdString(https)).isEmpty())
      << all.join('\n').toStdString();
}

int main(int argc, char** argv) {
  // The test runs twice side by side (GPU and software drawing), and the
  // feedback upload's scratch files are looked for where they are made: in a
  // temp folder of this run's own.
  QTemporaryDir tmp;
  if (!tmp.isValid()) {
    std::fprintf(stderr, "no temp folder: %s\n", qPrintable(tmp.errorString()));
    return 1;
  }
  qputenv("TMPDIR", QFile::encodeName(tmp.path()));
  QTemporaryDir dir;
  svc::useXdgRoot(dir.path());
  // As the program does (host/main.cpp): shared GL contexts, and no
  // Chromium sandbox for root.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The feedback service's own scheme, which its pages navigate to.
  toolkit::WebViewWindow::registerReportedSchemes({QStringLiteral("ovlet")});
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  gWebEngineMappedAtStart = webEngineMapped();
  installLayerHooks();
  return svc::runServiceTests(argc, argv, dir.path());
}
