#include "web/web_view_window.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>
#include <QSet>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>

#include "web/web_view_window_p.h"

namespace toolkit {

using web_detail::BridgeObject;
using web_detail::BridgePage;
using web_detail::BridgeView;

namespace {

// One profile per data folder ("" for the in-memory one), and the windows
// alive, so that shutdown() can release pages before their profiles.
QHash<QString, QWebEngineProfile*>& profiles() {
  static QHash<QString, QWebEngineProfile*> p;
  return p;
}
QSet<WebViewWindow*>& liveWindows() {
  static QSet<WebViewWindow*> w;
  return w;
}

QStringList& reportedSchemes() {
  static QStringList s;
  return s;
}

QWebEngineProfile* profileFor(const QString& folder) {
  auto it = profiles().find(folder);
  if (it != profiles().end()) return *it;
  QWebEngineProfile* profile = nullptr;
  if (folder.isEmpty()) {
    profile = new QWebEngineProfile();
  } else {
    profile = new QWebEngineProfile(QStringLiteral("lirra-web"));
    profile->setPersistentStoragePath(folder);
    profile->setCachePath(folder + QStringLiteral("/cache"));
  }
  for (const QString& scheme : reportedSchemes())
    profile->installUrlSchemeHandler(scheme.toLatin1(),
                                     new web_detail::DenyingSchemeHandler(profile));
  profiles().insert(folder, profile);
  return profile;
}

QString webChannelSource() {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

// Defines window.webkit.messageHandlers.<name>.postMessage and
// window.chrome.webview.postMessage over the channel; messages posted
// before the channel is up are queued.
QString shimSource(const QStringList& names) {
  const QString list =
      QString::fromUtf8(QJsonDocument::fromVariant(QVariant(names)).toJson(QJsonDocument::Compact));
  return webChannelSource() + QStringLiteral(R"JS(
;(function () {
  if (window.__lirraBridgeShim) return;
  window.__lirraBridgeShim = true;
  var bridge = null, queue = [];
  function send(name, body) {
    if (bridge) bridge.post(name, body); else queue.push([name, body]);
  }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.lirraBridge;
    queue.forEach(function (m) { bridge.post(m[0], m[1]); });
    queue = [];
  });
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  %1.forEach(function (n) {
    window.webkit.messageHandlers[n] = {
      postMessage: function (body) { send(n, typeof body === "string" ? body : null); }
    };
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (text) { send("", typeof text === "string" ? text : null); }
  };
})();
)JS")
                                  .arg(list);
}

bool loadableScheme(const QString& scheme) {
  static const QSet<QString> allowed = {QStringLiteral("http"), QStringLiteral("https"),
                                        QStringLiteral("about"), QStringLiteral("data"),
                                        QStringLiteral("blob")};
  return allowed.contains(scheme.toLower());
}

}  // namespace

class WebViewWindow::Private {
 public:
  WebViewWindowOptions options;
  QWebEngineProfile* profile = nullptr;
  BridgeView* view = nullptr;
  BridgePage* page = nullptr;
  QWebChannel* channel = nullptr;
  BridgeObject* bridge = nullptr;
  QHash<QString, MessageHandler> handlers;
  QList<WebMessageCallback> webMessageCallbacks;
  QList<UrlRequestCallback> urlCallbacks;
  PromptHandler prompt;
  CertificateVerifier verifier;
  bool open = false;
};

WebViewWindow::WebViewWindow(const WebViewWindowOptions& options, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
  d->options = options;
  d->profile = profileFor(options.dataFolder);
  d->view = new BridgeView();
  d->view->setAttribute(Qt::WA_DeleteOnClose, false);
  d->page = new BridgePage(d->profile, d->view);
  d->view->setPage(d->page);
  d->view->resize(options.size);
  d->view->setWindowTitle(options.title);
  d->page->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
  d->channel = new QWebChannel(d->page);
  d->bridge = new BridgeObject();
  d->bridge->setParent(d->channel);
  d->channel->registerObject(QStringLiteral("lirraBridge"), d->bridge);
  d->page->setWebChannel(d->channel);
  liveWindows().insert(this);

  QPointer<WebViewWindow> self(this);
  d->bridge->onPost = [self](const QString& name, const QVariant& body) {
    if (!self) return;
    const QUrl origin = self->d->page->url();
    // QWebChannel hands JavaScript strings over as QString (or QJsonValue).
    QVariant text = body;
    if (body.typeId() == qMetaTypeId<QJsonValue>()) {
      const QJsonValue v = body.value<QJsonValue>();
      text = v.isString() ? QVariant(v.toString()) : QVariant();
    } else if (body.typeId() != QMetaType::QString) {
      text = QVariant();
    }
    if (name.isEmpty()) {
      if (text.isNull()) return;
      for (const auto& cb : self->d->webMessageCallbacks) cb(text.toString(), origin);
      return;
    }
    const auto it = self->d->handlers.constFind(name);
    if (it != self->d->handlers.cend()) (*it)(name, text, origin);
  };
  d->page->onNavigation = [self](const QUrl& url, bool mainFrame) {
    if (!self) return false;
    for (const auto& cb : self->d->urlCallbacks) cb(url, mainFrame);
    return loadableScheme(url.scheme());
  };
  d->page->onPrompt = [self](const QString& text, const QString& def) {
    return self && self->d->prompt ? self->d->prompt(text, def) : QString();
  };
  connect(d->page, &QWebEnginePage::certificateError, this,
          [self](const QWebEngineCertificateError& error) {
            QWebEngineCertificateError e = error;
            if (self && self->d->verifier && e.isOverridable() &&
                self->d->verifier(e.certificateChain(), e.url().host())) {
              e.acceptCertificate();
              return;
            }
            e.rejectCertificate();
          });
  connect(d->page, &QWebEnginePage::loadFinished, this, &WebViewWindow::loadFinished);
  d->view->onClosed = [self] {
    if (!self || !self->d->open) return;
    self->d->open = false;
    emit self->closed();
  };
}

WebViewWindow::~WebViewWindow() {
  liveWindows().remove(this);
  delete d->view;  // and its page, channel and bridge
}

void WebViewWindow::registerMessageHandler(const QString& name, MessageHandler handler) {
  if (name.isEmpty()) return;
  d->handlers.insert(name, std::move(handler));
}

void WebViewWindow::addWebMessageCallback(WebMessageCallback callback) {
  d->webMessageCallbacks.append(std::move(callback));
}

void WebViewWindow::addUrlRequestCallback(UrlRequestCallback callback) {
  d->urlCallbacks.append(std::move(callback));
}

void WebViewWindow::setPromptHandler(PromptHandler handler) {
  d->prompt = std::move(handler);
}

void WebViewWindow::setUserAgentSuffix(const QString& suffix) {
  // The profile's agent is shared by its pages: the suffix is added once.
  const QString ua = d->profile->httpUserAgent();
  if (!ua.endsWith(suffix)) d->profile->setHttpUserAgent(ua + suffix);
}

void WebViewWindow::setCertificateVerifier(CertificateVerifier verifier) {
  d->verifier = std::move(verifier);
}

void WebViewWindow::launch(const QUrl& url) {
  QWebEngineScript shim;
  shim.setName(QStringLiteral("lirra-bridge-shim"));
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  shim.setRunsOnSubFrames(false);
  shim.setSourceCode(shimSource(d->handlers.keys()));
  d->page->scripts().insert(shim);
  d->open = true;
  if (d->options.maximized)
    d->view->showMaximized();
  else
    d->view->show();
  d->page->load(url);
}

void WebViewWindow::evaluate(const QString& script) {
  d->page->runJavaScript(script, QWebEngineScript::MainWorld);
}

void WebViewWindow::evaluate(const QString& script, std::function<void(const QVariant&)> done) {
  d->page->runJavaScript(script, QWebEngineScript::MainWorld, std::move(done));
}

QUrl WebViewWindow::mainFrameUrl() const {
  return d->page->url();
}

bool WebViewWindow::isOpen() const {
  return d->open;
}

void WebViewWindow::close() {
  if (!d->open) return;
  d->view->close();
}

QWidget* WebViewWindow::widget() const {
  return d->view;
}

QImage WebViewWindow::picture() const {
  return d->view->grab().toImage();
}

void WebViewWindow::registerReportedSchemes(const QStringList& schemes) {
  for (const QString& name : schemes) {
    QWebEngineUrlScheme scheme(name.toLatin1());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::NoAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
    reportedSchemes() << name;
  }
}

void WebViewWindow::shutdown() {
  const auto windows = liveWindows();
  for (WebViewWindow* w : windows) delete w;
  for (QWebEngineProfile* p : std::as_const(profiles())) delete p;
  profiles().clear();
}

}  // namespace toolkit
