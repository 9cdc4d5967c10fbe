#pragma once

// WebViewWindow: a native window that hosts one web view (Qt WebEngine),
// with the facilities a page's JavaScript bridge needs.
//
//   - Message handlers by name: the page calls
//     window.webkit.messageHandlers.<name>.postMessage(body), and the
//     handler gets the name and the body (a text; anything else arrives as
//     a null QVariant). The web-message callback gets what the page passes
//     to window.chrome.webview.postMessage(text). Both reach C++ through
//     QWebChannel; the shim that defines them is injected into the main
//     frame only, and every message carries the main frame's address at
//     the moment it arrived (origin), so that a receiver can check who is
//     speaking.
//   - The URL-request callback gets every address the page asks to load,
//     with whether it is for the main frame. Only http, https, about, data
//     and blob addresses are loaded; any other scheme is reported and then
//     refused (never passed to the desktop's URL handlers). A scheme of the
//     App's own (registerReportedSchemes) reaches the callback too, never
//     loaded: for the main frame once the engine has started its request,
//     with the origin of the frame that asked for it (initiator: a
//     sub-frame that navigates the top frame gives its own origin, an
//     opaque one reads "null"); the page stays where it is. Every other
//     address comes with an empty initiator.
//   - What a page writes to its console is not passed on: only its level
//     and the origin of its script go to the program's log (a page may
//     print anything, its addresses with their tokens too).
//   - A prompt handler answers window.prompt(); a user-agent suffix; script
//     evaluation in the main frame; a certificate verifier that may accept a
//     server certificate the engine's own roots do not know (the App trusts
//     its configured extra CA this way); nothing else is accepted.
//
// The profile (cookies, storage, HTTP cache) is persistent in dataFolder
// and is one per data folder for the process; shutdown() releases the
// windows and profiles (the program calls it as it quits).
//
// Qt WebEngine itself lives in a library of its own (liblirra-webengine.so,
// beside libtoolkit), loaded when the first window is made: a run that opens
// no web page never maps it. When it cannot be loaded, that is logged, the
// window stays empty and launch() reports loadFinished(false).
//
// Root: Chromium refuses its sandbox to root; the program switches it off
// (QTWEBENGINE_DISABLE_SANDBOX=1) only when it runs as root (host/main.cpp).
//
// Thread rule: GUI thread only; needs a QApplication.

#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>

class QWidget;

namespace toolkit {

struct WebViewWindowOptions {
  QSize size{822, 583};
  QString title;
  QString dataFolder;  // persistent profile storage; empty: in memory only
  bool maximized = false;
};

class WebViewWindow : public QObject {
  Q_OBJECT
 public:
  using MessageHandler =
      std::function<void(const QString& name, const QVariant& body, const QUrl& origin)>;
  using WebMessageCallback = std::function<void(const QString& text, const QUrl& origin)>;
  using UrlRequestCallback =
      std::function<void(const QUrl& url, bool mainFrame, const QUrl& initiator)>;
  using PromptHandler = std::function<QString(const QString& text, const QString& defaultValue)>;
  using CertificateVerifier =
      std::function<bool(const QList<QSslCertificate>& chain, const QString& host)>;

  explicit WebViewWindow(const WebViewWindowOptions& options, QObject* parent = nullptr);
  ~WebViewWindow() override;

  // Before launch().
  void registerMessageHandler(const QString& name, MessageHandler handler);
  void addWebMessageCallback(WebMessageCallback callback);
  void addUrlRequestCallback(UrlRequestCallback callback);
  void setPromptHandler(PromptHandler handler);
  void setUserAgentSuffix(const QString& suffix);
  void setCertificateVerifier(CertificateVerifier verifier);

  // Shows the window and loads url.
  void launch(const QUrl& url);
  // Runs script in the main frame; its result is not read.
  void evaluate(const QString& script);
  // Runs script and hands its result (as QVariant) to done (tests).
  void evaluate(const QString& script, std::function<void(const QVariant&)> done);
  // The main frame's address now.
  QUrl mainFrameUrl() const;
  bool isOpen() const;
  // Closes the window (nothing when it is closed already).
  void close();
  QWidget* widget() const;
  // The window's content as a picture (screens of tools/screens.sh).
  QImage picture() const;

  // Releases every profile (windows first); see above.
  static void shutdown();
  // Registers the schemes that pages may navigate to only to be reported
  // (the URL-request callback), never loaded: without registration the
  // engine treats them as external protocols and reports nothing. Must be
  // called before the first window is made (the program does it at start).
  static void registerReportedSchemes(const QStringList& schemes);

 signals:
  void loadFinished(bool ok);
  void closed();

 private:
  class Private;
  friend class Private;
  std::unique_ptr<Private> d;
};

}  // namespace toolkit
