/*
 * Opens the single feedback web window and wires it to the App. Page messages arrive from either
 * the web-message route or the "LirraPcApi" handler and go through runMessage into the JavaScript
 * bridge. "ovlet" navigations are screened before WebViewPageStart sees them. The window, the
 * count of "ovlet" requests and the profile flag are file-level state shared by openUrl and the
 * static accessors; shutdown is the only place the profile flag goes back to false.
 */
#include "pages/web/web_page.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QSslConfiguration>

#include "config/global_config.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "pages/web/js_bridge.h"
#include "pages/web/web_view_page_start.h"
#include "utils/build_settings.h"
#include "web/web_view_window.h"

namespace {

// A guarded pointer turns null once the window is deleted, so current() returns null rather than a
// deleted window.
QPointer<toolkit::WebViewWindow> gWindow;
// Incremented before the request is screened, so ignored "ovlet" requests are counted too.
int gFeedbackAddresses = 0;
// Set by openUrl and cleared only by shutdown.
bool gProfileOpened = false;

class WindowAdapter : public JsBridgeWindow {
 public:
  explicit WindowAdapter(toolkit::WebViewWindow* w) : m_window(w) {}
  // The window is held by a guarded pointer, so a reply meant for a window deleted during handling
  // is simply not run.
  void evaluate(const QString& script) override {
    if (m_window) m_window->evaluate(script);
  }

 private:
  QPointer<toolkit::WebViewWindow> m_window;
};

// A fresh adapter is made for each message; handleMessage's result is not used.
void runMessage(toolkit::WebViewWindow* window, const QString& text, const QUrl& origin) {
  WindowAdapter adapter(window);
  JsBridgeUtil::handleMessage(text, origin, adapter);
}

// Accepts a certificate chain that the App's extra CA file vouches for.
bool verifyWithAppRoots(const QList<QSslCertificate>& chain, const QString& host) {
  // With no extra CA file this verifier accepts nothing, so only the engine's own roots apply.
  if (BuildSettings::value(QStringLiteral("tls/extraCaFile")).isEmpty()) return false;
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  const auto roots = HttpUtils::tlsConfiguration().caCertificates();
  // QSslCertificate::verify checks against the process-wide default configuration, so the HTTPS
  // clients' CA list is copied there, written only when it differs.
  if (conf.caCertificates() != roots) {
    conf.setCaCertificates(roots);
    QSslConfiguration::setDefaultConfiguration(conf);
  }
  // verify returns the list of errors; an empty list means the chain holds for host.
  return QSslCertificate::verify(chain, host).isEmpty();
}

// Scheme, host and port (the scheme's default when none is given).
bool sameOrigin(const QUrl& a, const QUrl& b) {
  const auto defaultPort = [](const QUrl& u) {
    return u.scheme() == QLatin1String("https")  ? 443
           : u.scheme() == QLatin1String("http") ? 80
                                                 : -1;
  };
  // a must have a host, so two host-less URLs never match.
  return a.isValid() && b.isValid() && !a.host().isEmpty() && a.scheme() == b.scheme() &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// openUrl uses this only as a substring test, to decide whether to prepare the log upload.
QString feedbackStart() {
  return BuildSettings::value(QStringLiteral("feedback/webHost")) +
         QStringLiteral("/activity/supportNestvale/index.html#/pc/");
}

}  // namespace

bool WebPage::isFeedbackPage(const QUrl& url) {
  return JsBridgeUtil::isTrustedPage(url) &&
         url.path() == QLatin1String("/activity/supportNestvale/index.html") &&
         url.fragment().startsWith(QLatin1String("/pc/"));
}

int WebPage::feedbackAddressesSeen() {
  return gFeedbackAddresses;
}

toolkit::WebViewWindow* WebPage::current() {
  return gWindow;
}

bool WebPage::profileInUse() {
  return gProfileOpened;
}

void WebPage::shutdown() {
  if (gWindow) gWindow->close();
  toolkit::WebViewWindow::shutdown();
  gProfileOpened = false;
}

QCoro::Task<toolkit::WebViewWindow*> WebPage::openUrl(QString url, QString title) {
  // The earlier window is closed and deleted; its callbacks capture a guarded pointer, so from
  // then on they do nothing.
  if (gWindow) {
    gWindow->close();
    delete gWindow.data();
  }
  QString folder;
  // If the cache path cannot be found, the error is logged and the window opens with an empty data
  // folder.
  try {
    folder = co_await GlobalConfig::lrCacheBasePath() + QLatin1Char('/') + profileFolderName();
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("h5"), QStringLiteral("openUrl"), QString::fromUtf8(e.what()));
  }
  toolkit::WebViewWindowOptions options;
  options.size = QSize(822, 583);
  options.title = title;
  options.dataFolder = folder;
  auto* window = new toolkit::WebViewWindow(options, qApp);
  gProfileOpened = true;
  gWindow = window;
  QPointer<toolkit::WebViewWindow> w(window);
  // Both message routes log at most 200 characters and dispatch only while the window still
  // exists.
  window->addWebMessageCallback([w](const QString& text, const QUrl& origin) {
    qDebug().noquote() << QStringLiteral("on javaScipt message: ") + text.left(200);
    if (w) runMessage(w, text, origin);
  });
  window->registerMessageHandler(
      QStringLiteral("LirraPcApi"),
      [w](const QString& name, const QVariant& body, const QUrl& origin) {
        // A body that is not a string is ignored.
        if (body.typeId() != QMetaType::QString) return;
        qDebug().noquote() << QStringLiteral("on javaScipt message: ") + name + QLatin1Char(' ') +
                                  body.toString().left(200);
        if (w) runMessage(w, body.toString(), origin);
      });
  window->addUrlRequestCallback([w](const QUrl& requested, bool mainFrame, const QUrl& initiator) {
    if (!w) return;
    const bool ovlet = requested.scheme().startsWith(QLatin1String("ovlet"));
    if (ovlet) ++gFeedbackAddresses;
    // Only the feedback page's own main frame may ask: a frame inside it
    // that navigates the top frame is another origin.
    if (ovlet && !(mainFrame && isFeedbackPage(w->mainFrameUrl()) &&
                   sameOrigin(initiator, w->mainFrameUrl()))) {
      // The page address is logged without query or fragment, which keeps page data out of the
      // log.
      LRLog::logInfo(
          QStringLiteral("feedBack"), QStringLiteral("nestVale"),
          QStringLiteral("ignored a feedback address from a page that is not the "
                         "feedback page: ") +
              w->mainFrameUrl().adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString());
      return;
    }
    // Every main-frame navigation reaches allowNavDelegateScheme, which logs it and returns false
    // unless the scheme begins with "ovlet". Sub-frame navigations that are not "ovlet" are not
    // passed on.
    if (mainFrame) WebViewPageStart::instance().allowNavDelegateScheme(requested.toString());
  });
  window->setUserAgentSuffix(QStringLiteral(" LirraWebView/1.0.0 mac"));
  // Every JavaScript prompt is answered with an empty string.
  window->setPromptHandler([](const QString&, const QString&) { return QString(); });
  window->setCertificateVerifier(&verifyWithAppRoots);
  window->launch(QUrl(url));
  // For feedback addresses, init resets the upload flag and looks up the log folder before the
  // window is returned.
  if (url.contains(feedbackStart())) co_await WebViewPageStart::instance().init();
  co_return window;
}
