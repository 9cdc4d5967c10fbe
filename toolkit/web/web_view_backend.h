#pragma once

// Between WebViewWindow (web_view_window.h) and the library that holds its
// Qt WebEngine side (toolkit/webengine, liblirra-webengine.so). That library
// is loaded the first time a web window is made: Qt WebEngine and what it
// pulls in stay out of a run that never opens a web page.
//
// Everything here is header-only, so that the library needs none of
// libtoolkit's symbols; kWebViewLibraryAbi changes with any change to these
// classes, and a library of another version is refused.

#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>

#include "web/web_view_window.h"

namespace toolkit::web_detail {

inline constexpr int kWebViewLibraryAbi = 2;
inline constexpr char kWebViewLibraryEntry[] = "lirra_webengine_library";

// One window's web side; WebViewWindow forwards to it.
class WebViewBackend {
 public:
  // What the window's own signals say.
  struct Events {
    std::function<void(bool ok)> loadFinished;
    std::function<void()> closed;
  };

  virtual ~WebViewBackend() = default;
  virtual void registerMessageHandler(const QString& name,
                                      WebViewWindow::MessageHandler handler) = 0;
  virtual void addWebMessageCallback(WebViewWindow::WebMessageCallback callback) = 0;
  virtual void addUrlRequestCallback(WebViewWindow::UrlRequestCallback callback) = 0;
  virtual void setPromptHandler(WebViewWindow::PromptHandler handler) = 0;
  virtual void setUserAgentSuffix(const QString& suffix) = 0;
  virtual void setCertificateVerifier(WebViewWindow::CertificateVerifier verifier) = 0;
  virtual void launch(const QUrl& url) = 0;
  virtual void evaluate(const QString& script, std::function<void(const QVariant&)> done) = 0;
  virtual QUrl mainFrameUrl() const = 0;
  virtual bool isOpen() const = 0;
  virtual void close() = 0;
  virtual QWidget* widget() const = 0;
  virtual QImage picture() const = 0;
};

// The library's entry (kWebViewLibraryEntry) returns this table.
struct WebViewLibrary {
  int abi;
  // Registers the reported schemes; called once, before the first window
  // (Qt WebEngine takes schemes only until its first profile exists).
  void (*registerReportedSchemes)(const QStringList& schemes);
  WebViewBackend* (*create)(const WebViewWindowOptions& options, WebViewBackend::Events events);
  // Releases the profiles; the windows are gone already.
  void (*shutdown)();
};

}  // namespace toolkit::web_detail
