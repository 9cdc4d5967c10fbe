// The Qt WebEngine side of WebViewWindow, built as its own library
// (liblirra-webengine.so) and loaded by libtoolkit the first time a web
// window is made (web/web_view_backend.h).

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

#include "web/web_view_backend.h"
#include "webengine/web_view_engine_p.h"

namespace toolkit::web_detail {

// Runs the web-view backend behind a plain table of entry points that the toolkit looks up by
// name. registerSchemes records custom schemes, createBackend builds one EngineBackend per window,
// and releaseProfiles deletes the shared profiles. Each EngineBackend joins a BridgeView,
// BridgePage, QWebChannel and BridgeObject, and turns the page's events (shim posts, navigations,
// prompts, certificate errors, load and close) into the caller's callbacks. Profiles are cached
// per data folder and shared between windows. A main-frame navigation to a reported scheme is
// queued by its window, then matched through the live-backend list once the profile's scheme
// handler sees the request, so the report can carry the initiator.
class EngineBackend;

namespace {

// One profile per data folder ("" for the in-memory one).
QHash<QString, QWebEngineProfile*>& profiles() {
  // Lives until releaseProfiles; windows only borrow these profiles.
  static QHash<QString, QWebEngineProfile*> p;
  return p;
}

QStringList& reportedSchemes() {
  static QStringList s;
  return s;
}

// The windows alive, for the reported schemes' handler.
QList<EngineBackend*>& backends() {
  static QList<EngineBackend*> b;
  return b;
}
// Declared ahead because its body needs EngineBackend's full definition, which comes later.
bool reportRequest(QWebEngineProfile* profile, const QUrl& url, const QUrl& initiator);

// Matches without regard to case, so "Foo" matches a registered "foo".
bool reportedScheme(const QString& scheme) {
  for (const QString& s : reportedSchemes())
    if (s.compare(scheme, Qt::CaseInsensitive) == 0) return true;
  return false;
}

// An empty folder gives an off-the-record profile; any other folder gives a disk-backed profile
// with its cache under "<folder>/cache".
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
  // Handlers are installed only when a profile is made, so schemes registered after that never
  // reach that profile. Each handler is parented to the profile and dies with it. The lambda
  // captures the profile so only windows on it can claim the request.
  for (const QString& scheme : reportedSchemes()) {
    auto* handler = new ReportedSchemeHandler(profile);
    handler->onRequest = [profile](const QUrl& url, const QUrl& initiator) {
      return reportRequest(profile, url, initiator);
    };
    profile->installUrlSchemeHandler(scheme.toLatin1(), handler);
  }
  profiles().insert(folder, profile);
  return profile;
}

QString webChannelSource() {
  // Qt WebChannel's client script from the resource system; an empty string when it can't be
  // opened.
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

// Defines window.webkit.messageHandlers.<name>.postMessage and
// window.chrome.webview.postMessage over the channel; messages posted
// before the channel is up are queued.
QString shimSource(const QStringList& names) {
  // The names become a compact JSON array, for example ["a","b"], which replaces %1 so the script
  // loops over it.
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

// Lower-cased first, so "HTTPS" passes while "file" or any custom scheme is refused.
bool loadableScheme(const QString& scheme) {
  static const QSet<QString> allowed = {QStringLiteral("http"), QStringLiteral("https"),
                                        QStringLiteral("about"), QStringLiteral("data"),
                                        QStringLiteral("blob")};
  return allowed.contains(scheme.toLower());
}

}  // namespace

// One web window: the constructor wires the objects and callbacks, launch injects the shim, shows
// the view and loads the URL, and the destructor tears it all down.
class EngineBackend final : public WebViewBackend {
 public:
  EngineBackend(const WebViewWindowOptions& options, Events events)
      : options_(options), events_(std::move(events)) {
    profile_ = profileFor(options.dataFolder);
    // The view has no parent; the destructor is what deletes it. With delete-on-close off, closing
    // only hides it, so the page stays usable after a close.
    view_ = new BridgeView();
    view_->setAttribute(Qt::WA_DeleteOnClose, false);
    page_ = new BridgePage(profile_, view_);
    view_->setPage(page_);
    view_->resize(options.size);
    view_->setWindowTitle(options.title);
    page_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    // Ownership chain view → page → channel → bridge, so deleting the view frees all four.
    channel_ = new QWebChannel(page_);
    bridge_ = new BridgeObject();
    bridge_->setParent(channel_);
    channel_->registerObject(QStringLiteral("lirraBridge"), bridge_);
    page_->setWebChannel(channel_);

    // The page owns every object below that calls back: none outlives this.
    bridge_->onPost = [this](const QString& name, const QVariant& body) {
      // The page's current main-frame URL is read at post time, not the URL of the frame that
      // posted.
      const QUrl origin = page_->url();
      // QWebChannel hands JavaScript strings over as QString (or QJsonValue).
      QVariant text = body;
      // Only strings get through; any other value becomes a null QVariant, so posting 42 delivers
      // null.
      if (body.typeId() == qMetaTypeId<QJsonValue>()) {
        const QJsonValue v = body.value<QJsonValue>();
        text = v.isString() ? QVariant(v.toString()) : QVariant();
      } else if (body.typeId() != QMetaType::QString) {
        text = QVariant();
      }
      // The empty name is the chrome.webview route; it drops non-strings, while named handlers
      // still receive the null.
      if (name.isEmpty()) {
        if (text.isNull()) return;
        for (const auto& cb : webMessageCallbacks_) cb(text.toString(), origin);
        return;
      }
      const auto it = handlers_.constFind(name);
      if (it != handlers_.cend()) (*it)(name, text, origin);
    };
    page_->onNavigation = [this](const QUrl& url, bool mainFrame) {
      // Let through so the request reaches the scheme handler, which reports and aborts it. The
      // queue keeps the 8 newest: a 9th entry evicts the oldest.
      if (mainFrame && reportedScheme(url.scheme())) {
        // Reported by the scheme's handler, which knows who asked for it.
        awaitedRequests_.append(url);
        while (awaitedRequests_.size() > kMaxAwaitedRequests) awaitedRequests_.removeFirst();
        return true;
      }
      // Every other navigation, sub-frames included, is reported at once with an empty initiator,
      // then allowed only for loadable schemes.
      for (const auto& cb : urlCallbacks_) cb(url, mainFrame, QUrl());
      return loadableScheme(url.scheme());
    };
    page_->onPrompt = [this](const QString& text, const QString& def) {
      // With no handler the prompt still counts as answered, with an empty string.
      return prompt_ ? prompt_(text, def) : QString();
    };
    QObject::connect(
        page_, &QWebEnginePage::certificateError, page_,
        [this](const QWebEngineCertificateError& error) {
          // A non-const copy is needed to accept or reject.
          QWebEngineCertificateError e = error;
          // Accepted only when a verifier is set, the error can be overridden, and the verifier
          // approves this chain for the URL's host; everything else is rejected.
          if (verifier_ && e.isOverridable() && verifier_(e.certificateChain(), e.url().host())) {
            e.acceptCertificate();
            return;
          }
          e.rejectCertificate();
        });
    QObject::connect(page_, &QWebEnginePage::loadFinished, page_, [this](bool ok) {
      if (events_.loadFinished) events_.loadFinished(ok);
    });
    // Registered so reportRequest can offer this window scheme requests.
    backends().append(this);
    view_->onClosed = [this] {
      // open_ makes the closed event fire once per launch.
      if (!open_) return;
      open_ = false;
      if (events_.closed) events_.closed();
    };
  }

  ~EngineBackend() override {
    // Unlisted before deletion so the scheme handler can no longer reach this window.
    backends().removeAll(this);
    delete view_;  // and its page, channel and bridge
  }

  // A request of a reported scheme reached the profile's handler: reported
  // when this window's main frame was navigating to it.
  bool takeReportedRequest(QWebEngineProfile* profile, const QUrl& url, const QUrl& initiator) {
    // Needs the same profile and an exact queued URL; removeOne takes one entry, so two queued
    // navigations to one URL match two requests.
    if (profile != profile_ || !awaitedRequests_.removeOne(url)) return false;
    // Iterates a copy, so a callback that adds callbacks can't disturb the loop.
    const auto callbacks = urlCallbacks_;
    for (const auto& cb : callbacks)
      cb(url, true, initiator.isEmpty() ? QUrl(QStringLiteral("null")) : initiator);
    return true;
  }

  void registerMessageHandler(const QString& name, WebViewWindow::MessageHandler handler) override {
    // The empty name is kept for the web-message route.
    if (name.isEmpty()) return;
    // A second handler with the same name replaces the first.
    handlers_.insert(name, std::move(handler));
  }

  void addWebMessageCallback(WebViewWindow::WebMessageCallback callback) override {
    webMessageCallbacks_.append(std::move(callback));
  }

  void addUrlRequestCallback(WebViewWindow::UrlRequestCallback callback) override {
    urlCallbacks_.append(std::move(callback));
  }

  void setPromptHandler(WebViewWindow::PromptHandler handler) override {
    prompt_ = std::move(handler);
  }

  void setUserAgentSuffix(const QString& suffix) override {
    // The profile's agent is shared by its pages: the suffix is added once.
    const QString ua = profile_->httpUserAgent();
    // Calling twice with the same suffix adds it once; every window on this profile sees the
    // change.
    if (!ua.endsWith(suffix)) profile_->setHttpUserAgent(ua + suffix);
  }

  void setCertificateVerifier(WebViewWindow::CertificateVerifier verifier) override {
    verifier_ = std::move(verifier);
  }

  void launch(const QUrl& url) override {
    // Runs at document creation in the main world of the main frame only, so each new page has the
    // bridge before its own scripts. The handler names are fixed here, so handlers registered
    // after launch get no shim entry.
    QWebEngineScript shim;
    shim.setName(QStringLiteral("lirra-bridge-shim"));
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    shim.setSourceCode(shimSource(handlers_.keys()));
    page_->scripts().insert(shim);
    open_ = true;
    if (options_.maximized)
      view_->showMaximized();
    else
      view_->show();
    page_->load(url);
  }

  void evaluate(const QString& script, std::function<void(const QVariant&)> done) override {
    // Without a callback the result is discarded.
    if (done)
      page_->runJavaScript(script, QWebEngineScript::MainWorld, std::move(done));
    else
      page_->runJavaScript(script, QWebEngineScript::MainWorld);
  }

  QUrl mainFrameUrl() const override { return page_->url(); }
  bool isOpen() const override { return open_; }

  void close() override {
    if (!open_) return;
    // Goes through the view's closeEvent, whose onClosed clears open_ and fires the closed event.
    view_->close();
  }

  QWidget* widget() const override { return view_; }
  QImage picture() const override { return view_->grab().toImage(); }

 private:
  WebViewWindowOptions options_;
  Events events_;
  QWebEngineProfile* profile_ = nullptr;
  BridgeView* view_ = nullptr;
  BridgePage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  BridgeObject* bridge_ = nullptr;
  QHash<QString, WebViewWindow::MessageHandler> handlers_;
  QList<WebViewWindow::WebMessageCallback> webMessageCallbacks_;
  QList<WebViewWindow::UrlRequestCallback> urlCallbacks_;
  WebViewWindow::PromptHandler prompt_;
  WebViewWindow::CertificateVerifier verifier_;
  // Main-frame navigations to a reported scheme whose request has not
  // reached the handler yet (a navigation that never starts its request
  // stays here until newer ones push it out).
  static constexpr int kMaxAwaitedRequests = 8;
  QList<QUrl> awaitedRequests_;
  bool open_ = false;
};

namespace {
bool reportRequest(QWebEngineProfile* profile, const QUrl& url, const QUrl& initiator) {
  // Walks a copy; the first window that claims the request wins, and false makes the handler deny
  // it.
  const auto all = backends();
  for (EngineBackend* b : all)
    if (b->takeReportedRequest(profile, url, initiator)) return true;
  return false;
}
}  // namespace

// Must run before profileFor creates any profile, and Qt requires schemes to be registered before
// the web engine starts. Host syntax with NoAccessAllowed, and each name is added to the reported
// list.
void registerSchemes(const QStringList& schemes) {
  for (const QString& name : schemes) {
    QWebEngineUrlScheme scheme(name.toLatin1());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::NoAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
    reportedSchemes() << name;
  }
}

WebViewBackend* createBackend(const WebViewWindowOptions& options, WebViewBackend::Events events) {
  return new EngineBackend(options, std::move(events));
}

void releaseProfiles() {
  // The cache is emptied, so a later profileFor builds fresh profiles.
  for (QWebEngineProfile* p : std::as_const(profiles())) delete p;
  profiles().clear();
}

}  // namespace toolkit::web_detail

// A C-linkage symbol, so the loader can resolve it by name; the static table carries the ABI
// number with the three entry points.
extern "C" Q_DECL_EXPORT const toolkit::web_detail::WebViewLibrary* lirra_webengine_library() {
  static const toolkit::web_detail::WebViewLibrary library{
      toolkit::web_detail::kWebViewLibraryAbi, &toolkit::web_detail::registerSchemes,
      &toolkit::web_detail::createBackend, &toolkit::web_detail::releaseProfiles};
  return &library;
}
